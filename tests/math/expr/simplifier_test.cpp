/*
 * Table-driven tests of the simplifier: each case is parsed with tree(), simplified, and compared
 * as a tree with the expected form. The changed flag must be true exactly when the input differs
 * from that form. Most cases run without data in the free context; integer_context shows which
 * numbers stay integer fractions, and two tests build data to fold a whole-data statistic. The
 * expecting strings also fix the order in which the result lists arguments, such as a constant
 * before variables.
 */
#include "math/expr/simplifier.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "math/data/data_set.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "simplifier_trees.hpp"

namespace {

using math::Expression;
using simplifier_test::free_context;
using simplifier_test::integer_context;
using simplifier_test::text;
using simplifier_test::tree;

struct Case {
    const char* input;
    const char* want;
};

void expect_simplifies(const Case& c, const math::Context& context, bool expanding) {
    SCOPED_TRACE(c.input);
    // Both strings are parsed fresh; want is never simplified.
    Expression e = tree(c.input);
    const Expression want = tree(c.want);
    const bool changed = math::simplify_expression_without_data(e, context, expanding);
    // Tree equality: both structure and argument order must match.
    EXPECT_TRUE(e == want) << text(e) << " instead of " << text(want);
    // Cases whose expected form equals the input require that no change is reported.
    EXPECT_EQ(changed, tree(c.input) != want);
}

TEST(Simplifier, RemovesIdentities) {
    const Case cases[] = {
        {"multiply(x,1.0)", "x"},          {"add(x,0.0)", "x"},
        {"multiply(0.0,x)", "0.0"},        {"divide(x,1.0)", "x"},
        {"pow(x,1.0)", "x"},               {"pow(1.0,x)", "1.0"},
        {"exp(0.0)", "1.0"},               {"divide(0.0,x)", "0.0"},
        {"multiply(1.0,1)", "1.0"},        {"abs(abs(x))", "abs(x)"},
        {"abs(exp(x))", "exp(x)"},         {"cos(abs(x))", "cos(x)"},
        {"log(exp(x))", "x"},              {"exp(log(x))", "x"},
    };
    for (const Case& c : cases) expect_simplifies(c, free_context(), false);
}

TEST(Simplifier, CollectsLikeTerms) {
    // The last case shows the order of the result: y, then the collected x, then the collected
    // sin(x).
    const Case cases[] = {
        {"subtract(x,x)", "0.0"},
        {"add(x,x)", "multiply(2.0,x)"},
        {"add(multiply(3.0,x),multiply(4.0,x))", "multiply(7.0,x)"},
        {"add(multiply(3.0,x),x)", "multiply(4.0,x)"},
        {"add(divide(3.0,x),divide(4.0,x))", "divide(7.0,x)"},
        {"add(multiply(2.0,x,y),multiply(5.0,x,y))", "multiply(7.0,x,y)"},
        {"add(2.0,3.0,x)", "add(5.0,x)"},
        {"add(y,sin(x),x,sin(x),x)", "add(y,multiply(2.0,x),multiply(2.0,sin(x)))"},
    };
    for (const Case& c : cases) expect_simplifies(c, free_context(), false);
}

TEST(Simplifier, RewritesExponentialsAndLogarithms) {
    // exp(add(20.0,x)) is left alone while the next test pulls e^2 out, so the constant is only
    // pulled out within a range; log(pow(x,2.0)) stays for the even power, while the odd 3.0 comes
    // out.
    const Case cases[] = {
        {"multiply(exp(x),exp(y))", "exp(add(x,y))"},
        {"exp(add(20.0,x))", "exp(add(20.0,x))"},
        {"log(pow(x,2.0))", "log(pow(x,2.0))"},
        {"log(pow(x,3.0))", "multiply(3.0,log(x))"},
        {"log(multiply(-2.0,x))", "log(multiply(-2.0,x))"},
        {"multiply(pow(x,y),pow(x,z))", "pow(x,add(y,z))"},
        {"multiply(pow(x,y),x)", "pow(x,add(1.0,y))"},
        {"divide(pow(x,y),pow(x,z))", "pow(x,subtract(y,z))"},
    };
    for (const Case& c : cases) expect_simplifies(c, free_context(), false);
}

TEST(Simplifier, CancelsCommonFactorsAndNestedFractions) {
    // Division by a constant becomes multiplication by its reciprocal (4.0 gives 0.25), and
    // variadic divide and pow become nested two-argument forms, grouped from the left.
    const Case cases[] = {
        {"divide(x,x)", "1.0"},
        {"divide(multiply(x,y),x)", "y"},
        {"divide(x,multiply(x,y))", "divide(1.0,y)"},
        {"divide(multiply(x,y),multiply(y,z))", "divide(x,z)"},
        {"multiply(divide(x,y),y)", "x"},
        {"divide(pow(x,y),x)", "pow(x,subtract(y,1.0))"},
        {"multiply(x,divide(y,z))", "divide(multiply(x,y),z)"},
        {"divide(x,divide(y,z))", "divide(multiply(x,z),y)"},
        {"divide(divide(x,y),z)", "divide(x,multiply(y,z))"},
        {"divide(x,y,z)", "divide(x,multiply(y,z))"},
        {"divide(x,4.0)", "multiply(0.25,x)"},
        {"divide(x,multiply(2.0,y))", "divide(multiply(0.5,x),y)"},
        {"pow(x,y,z)", "pow(pow(x,y),z)"},
    };
    for (const Case& c : cases) expect_simplifies(c, free_context(), false);
}

TEST(Simplifier, PullsFactorOutOfExponentOnlyWithinRange) {
    Expression e = tree("exp(add(2.0,x))");
    EXPECT_TRUE(math::simplify_expression_without_data(e, free_context(), false));
    // The pulled-out factor is the double value of std::exp(2.0), whether the 2 was written as a
    // constant or as an integer.
    EXPECT_EQ(e, Expression(math::op::multiply, math::make_constant(std::exp(2.0)), tree("exp(x)")));
    e = tree("exp(add(2,x))");
    math::simplify_expression_without_data(e, free_context(), false);
    EXPECT_EQ(e, Expression(math::op::multiply, math::make_constant(std::exp(2.0)), tree("exp(x)")));
    // e^2 is no integer: without constants the sum stays in the exponent.
    expect_simplifies({"exp(add(2,x))", "exp(add(2,x))"}, integer_context(), false);
}

TEST(Simplifier, ReducesConstantPhaseOfSineAndCosine) {
    // 7.0 - 6.283185307179586 = 0.7168146928204138, the phase brought into the range from 0 to 2
    // pi; 6.0 already lies there and is only moved before x.
    expect_simplifies({"sin(add(x,7.0))", "sin(add(0.7168146928204138,x))"}, free_context(), false);
    const std::string shifted = text(math::make_constant(-1.0 + 6.283185307179586));
    expect_simplifies({"cos(add(-1.0,x))", ("cos(add(" + shifted + ",x))").c_str()}, free_context(), false);
    expect_simplifies({"sin(add(x,6.0))", "sin(add(6.0,x))"}, free_context(), false);
    // Without constants the phase stays as written.
    expect_simplifies({"sin(add(x,7))", "sin(add(7,x))"}, integer_context(), false);
    // Constant terms fold first, so no rounded phase of 2 pi is left behind.
    expect_simplifies({"sin(add(1,-1.0))", "0.0"}, free_context(), false);
    expect_simplifies({"cos(add(1,-1.0))", "1.0"}, free_context(), false);
    expect_simplifies({"sin(add(x,1,-1.0))", "sin(x)"}, free_context(), false);
    const std::string folded = text(math::make_constant(-7.0 + 2 * 6.283185307179586));
    // -8.0 + 1 folds to -7 first, and then two turns of 2 pi are added.
    expect_simplifies({"sin(add(x,-8.0,1))", ("sin(add(" + folded + ",x))").c_str()}, free_context(), false);
    // Where sin(0) was a tiny negative number, a power of it was NaN.
    expect_simplifies({"pow(sin(add(1,-1.0)),y)", "pow(0.0,y)"}, free_context(), false);
}

TEST(Simplifier, KeepsIntegerFractionsWhenConstantsAreNotAllowed) {
    // In the integer context fractions are reduced with the sign in the numerator (1/-2 gives
    // -1/2); with constants they are evaluated, 1/2 + 1/3 giving the double nearest 5/6.
    const struct {
        const char* input;
        const char* integers_only;
        const char* constants_allowed;
    } cases[] = {
        {"divide(6,4)", "divide(3,2)", "1.5"},
        {"divide(1,-2)", "divide(-1,2)", "-0.5"},
        {"add(1,divide(1,2))", "divide(3,2)", "1.5"},
        {"add(divide(1,2),divide(1,3))", "divide(5,6)", "0.83333333333333326"},
        {"add(2,3)", "5", "5.0"},
        {"multiply(6,x,divide(1,4))", "multiply(divide(3,2),x)", "multiply(1.5,x)"},
    };
    for (const auto& c : cases) {
        expect_simplifies({c.input, c.integers_only}, integer_context(), false);
        expect_simplifies({c.input, c.constants_allowed}, free_context(), false);
    }
}

// Without constants among the operators, the numbers that identities leave
// behind are integers, so no forbidden constant enters the result.
TEST(Simplifier, IdentitiesLeaveNumbersOfTheAllowedKind) {
    // The same identities give 1 or 0 as integers in one context and as constants in the other.
    const struct {
        const char* input;
        const char* integers_only;
        const char* constants_allowed;
    } cases[] = {
        {"multiply(1,1)", "1", "1.0"},
        {"add(0,0)", "0", "0.0"},
        {"multiply(x,0)", "0", "0.0"},
        {"subtract(x,x)", "0", "0.0"},
        {"divide(x,x)", "1", "1.0"},
        {"exp(0)", "1", "1.0"},
    };
    for (const auto& c : cases) {
        expect_simplifies({c.input, c.integers_only}, integer_context(), false);
        expect_simplifies({c.input, c.constants_allowed}, free_context(), false);
    }
}

TEST(Simplifier, ExpandsOnlyWithTheExpandingFlag) {
    // With expanding the product is distributed; without it only the order changes, z before the
    // sum.
    expect_simplifies({"multiply(add(x,y),z)", "add(multiply(x,z),multiply(y,z))"}, free_context(), true);
    expect_simplifies({"multiply(add(x,y),z)", "multiply(z,add(x,y))"}, free_context(), false);
    // The nested fraction is cleared by multiplying by z only when expanding.
    expect_simplifies({"divide(x,add(y,divide(1.0,z)))", "divide(multiply(x,z),add(1.0,multiply(y,z)))"},
                      free_context(), true);
    expect_simplifies({"divide(x,add(y,divide(1.0,z)))", "divide(x,add(y,divide(1.0,z)))"}, free_context(), false);
    // A quotient spread over a sum is gathered again for display.
    expect_simplifies({"divide(add(x,y),z)", "divide(add(x,y),z)"}, free_context(), true);
}

TEST(Simplifier, WritesDifferencesAndNegationsForDisplay) {
    // A coefficient of -1 becomes a negation and a negative coefficient a subtraction; a shared
    // denominator is gathered into one quotient.
    const Case cases[] = {
        {"add(x,multiply(-1.0,y))", "subtract(x,y)"},
        {"multiply(-1.0,x)", "negate(x)"},
        {"negate(x)", "negate(x)"},
        {"subtract(x,y,z)", "subtract(x,y,z)"},
        {"add(x,multiply(-2.0,y))", "subtract(x,multiply(2.0,y))"},
        {"add(negate(x),negate(y))", "subtract(negate(x),y)"},
        {"add(divide(x,z),divide(y,z))", "divide(add(x,y),z)"},
    };
    for (const Case& c : cases) expect_simplifies(c, free_context(), false);
}

// One variable with the given values as rows; compute_stats is run so that statistics are
// available.
math::Data_set one_column(std::initializer_list<double> values) {
    math::Data_set data;
    data.series.resize(1);
    data.series[0].x.resize(1, int(values.size()));
    int row = 0;
    for (double v : values) data.series[0].x[0][row++] = v;
    data.compute_stats();
    return data;
}

TEST(Simplifier, FoldsWholeDataStatisticsOnlyWithData) {
    // The mean of 1, 2, 3 and 6 is 3, so the sum folds to 4.0.
    const math::Data_set data = one_column({1, 2, 3, 6});
    Expression e = tree("add(mean(x),1.0)");
    EXPECT_TRUE(math::simplify_expression(e, data, free_context(), false));
    EXPECT_EQ(text(e), "4.0");
    // An empty data set has no mean: folding it would invent a value.
    e = tree("add(mean(x),1.0)");
    math::simplify_expression_without_data(e, free_context(), false);
    // Without data the mean stays, and only the constant moves to the front.
    EXPECT_EQ(text(e), "add(1.0,mean(x))");
}

// Rewrites the plain statement of the rules would make unsound; each case
// keeps its value wherever the input is finite.
TEST(Simplifier, KeepsValuesWhereLiteralRulesWouldChangeThem) {
    const Case free_cases[] = {
        // a^1^c is a^c, not a.
        {"pow(x,1.0,y)", "pow(x,y)"},
        // log(a^b) = b log(a) fails at negative a for even b.
        {"log(pow(x,y))", "log(pow(x,y))"},
        {"log(pow(x,inf))", "log(pow(x,inf))"},
        // log(x y) is defined for x, y < 0; log(x) + log(y) is not.
        {"log(multiply(x,y))", "log(multiply(x,y))"},
        {"log(divide(x,y))", "log(divide(x,y))"},
        {"log(multiply(exp(x),y))", "add(x,log(y))"},
        {"log(divide(x,abs(y)))", "subtract(log(x),log(abs(y)))"},
    };
    for (const Case& c : free_cases) expect_simplifies(c, free_context(), false);
    // The structural operators measure their argument's shape: it is left
    // as written, and the node folds to what that shape gives.
    math::Context no_numbers = free_context();
    // Adds variable to the operators of the copy named no_numbers, used for the shape cases below.
    no_numbers.add_op(math::op::variable, 1.0);
    const Case shape_cases[] = {
        {"add(complexity(add(x,0.0)),x)", "add(complexity(add(x,0.0)),x)"},
        {"constants(multiply(x,1.0))", "constants(multiply(x,1.0))"},
    };
    for (const Case& c : shape_cases) expect_simplifies(c, no_numbers, false);
    // In the free context the complexity folds to 3.0, the node count of add(x,0.0) as written.
    expect_simplifies({"multiply(complexity(add(x,0.0)),x)", "multiply(3.0,x)"}, free_context(), false);
    const Case integer_cases[] = {
        // 32-bit results that would overflow stay unevaluated.
        {"add(2147483000,1000)", "add(2147483000,1000)"},
        {"multiply(65536,65536,x)", "multiply(multiply(65536,65536),x)"},
        {"add(divide(1,65536),divide(1,65537))", "add(divide(1,65537),divide(1,65536))"},
        {"add(3,divide(1,2147483000))", "add(3,divide(1,2147483000))"},
        // A fractional constant is not truncated into an integer sum.
        {"add(0.5,1,x)", "add(add(1,0.5),x)"},
        // -2147483648 has no 32-bit negation, so it keeps its sign.
        {"add(x,-2147483648)", "add(-2147483648,x)"},
        {"divide(3,-2147483648)", "divide(3,-2147483648)"},
        {"divide(-2147483648,-4)", "536870912"},
    };
    for (const Case& c : integer_cases) expect_simplifies(c, integer_context(), false);
}

TEST(Simplifier, ReportsWhetherAnythingChanged) {
    const struct {
        const char* input;
        bool changed;
    } cases[] = {{"x", false}, {"add(1.0,x)", false}, {"add(x,1.0)", true}, {"sin(x)", false}, {"add(x,x)", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Expression e = tree(c.input);
        // Runs with expanding on, so even the expanding passes must report no change on trees
        // already in final form.
        EXPECT_EQ(math::simplify_expression_without_data(e, free_context(), true), c.changed);
    }
}

}  // namespace
