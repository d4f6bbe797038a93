/*
 * Checks the NumPy printer on parsed formulas. The output must keep the tree's grouping and
 * meaning, so a sum keeps its parentheses and Python's own precedence decides where the others go.
 * Operators with no NumPy counterpart make print_python return an empty optional. Variable names
 * must be Python identifiers that are not keywords and not np.
 */
#include "math/expr/python_printer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "math/expr/context.hpp"
#include "math/expr/parser.hpp"

namespace {

math::Context xyz() {
    math::Context c;
    c.variable_names = {"x", "y", "z"};
    c.num_inputs = 3;
    c.allowed_raw_vars = {0, 1, 2};
    // A depth of 5 lets the history formulas in the tests parse.
    c.max_history_offset = 5;
    return c;
}

math::Expression read(const std::string& text, const math::Context& context) {
    math::Expression e;
    // parse returns -1 on success; a failure is reported with its text, and the empty tree is
    // returned.
    EXPECT_EQ(math::parse(text, context, e), -1) << text;
    return e;
}

TEST(Python_printer, WritesNumPyTextThatKeepsTheTreesOrder) {
    const math::Context c = xyz();
    const struct {
        const char* formula;
        const char* python;
    } cases[] = {
        {"x + 2*y", "x + 2*y"},
        {"x - (y + z)", "x - (y + z)"},
        {"x + (y + z)", "x + (y + z)"},  // not x + y + z: the sum is rounded in the tree's order
        {"x/(y*z)", "x/(y*z)"},
        {"(x/y)*z", "x/y*z"},
        {"x^2", "x**2"},
        {"(x^2)^3", "(x**2)**3"},
        {"x^(y^z)", "x**y**z"},
        {"x^(-1)", "x**-1"},
        {"-(x^2)", "-x**2"},
        {"(-x)^2", "(-x)**2"},
        {"-(x + y)", "-(x + y)"},
        {"x*(-2.5)", "x*-2.5"},
        {"0.1*x + 1e20", "0.1*x + 1e+20"},
        {"sin(x) + atan2(y, x)", "np.sin(x) + np.arctan2(y, x)"},
        {"asin(x)*sgn(y)", "np.arcsin(x)*np.sign(y)"},
        {"max(x, min(y, z))", "np.maximum(x, np.minimum(y, z))"},
        {"mod(x, 3)", "np.fmod(x, 3)"},
        {"step(x)", "np.heaviside(x, 0.0)"},
        {"if(x - 1, y, z)", "np.where(x - 1 > 0, y, z)"},
        {"less(x, y)", "np.where(np.isnan(x) | np.isnan(y), np.nan, (x < y) * 1.0)"},
        {"logistic(x + y)", "1/(np.exp(-(x + y)) + 1)"},
        {"gauss(x)", "np.exp(-(x*x))"},
        {"constrain(x, y, z)", "np.maximum(y, np.minimum(x, z))"},
        {"nan + x", "np.nan + x"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.formula);
        const std::optional<std::string> p = math::print_python(read(k.formula, c), c);
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, k.python);
    }
}

TEST(Python_printer, OperatorsWithoutNumPyCounterpartGiveNothing) {
    const math::Context c = xyz();
    for (const char* formula : {"delay(x, 2) + 1", "sma(x + y, 2)", "mean(x)", "x - median(y)", "erf(x)",
                                "erfc(x)", "factorial(x)", "f(x) + 1", "D(x)", "complexity(x)", "N()"}) {
        SCOPED_TRACE(formula);
        math::Expression e;
        // The parse result is not checked; whatever tree comes back must still print as nothing.
        math::parse(formula, c, e);
        EXPECT_FALSE(math::print_python(e, c));
    }
}

TEST(Python_printer, VariablesMustBePythonNames) {
    for (const char* good : {"x", "x0", "_hidden", "Temperature_2", "Np", "lambda_"})
        EXPECT_TRUE(math::is_python_variable_name(good)) << good;
    // Keywords, None and np are rejected, np because it would name something other than the NumPy
    // module in the printed text.
    for (const char* bad : {"", "0x", "a-b", "a b", "lambda", "None", "np", "<row>", "é"})
        EXPECT_FALSE(math::is_python_variable_name(bad)) << bad;

    math::Context c;
    c.variable_names = {"<row>", "lambda", "v"};
    c.num_inputs = 3;
    EXPECT_FALSE(math::print_python(math::make_variable(0), c));
    EXPECT_FALSE(math::print_python(math::make_variable(1), c));
    EXPECT_EQ(math::print_python(math::make_variable(2), c), std::optional<std::string>("v"));
    // Index 7 is past the three names, so nothing is printed.
    EXPECT_FALSE(math::print_python(math::make_variable(7), c));  // no name at all
}

}  // namespace
