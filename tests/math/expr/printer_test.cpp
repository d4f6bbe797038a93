/*
 * Checks the printers on hand-built expression trees. It covers plain text and its parentheses,
 * number formats and shortened exponents, function and history tokens, display text with parameter
 * letters and powers, substitution of function programs, program text, and very deep trees. The
 * helpers build a Context in which each named variable is an input and an allowed raw variable of
 * the same index. Small constructors make variables, numbers, operator nodes, function calls and
 * history nodes, and each test compares the printed string with the text it expects.
 */
#include "math/expr/printer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/op.hpp"

namespace math {
namespace {

// Variable i becomes input i and allowed raw variable i. The functions count is what decides
// whether a function token carries its index. The depth goes through set_history with 0 as its
// second argument, while the history test below passes num_raw_variables there.
Context make_context(std::vector<std::string> names, int functions = 1, int history = 5) {
    Context c;
    c.variable_names = std::move(names);
    c.num_inputs = int(c.variable_names.size());
    for (std::size_t i = 0; i < c.variable_names.size(); ++i) c.allowed_raw_vars.push_back(int(i));
    c.num_functions = functions;
    c.set_history(history, 0);
    return c;
}

// Built on the first call and then shared by every test that prints over x, y and z; the reference
// stays valid for the whole run because the object is static.
const Context& xyz() {
    static const Context c = make_context({"x", "y", "z"});
    return c;
}

Expression x() { return make_variable(0); }
Expression y() { return make_variable(1); }
Expression z() { return make_variable(2); }
Expression n(int v) { return make_integer(v); }
Expression c(double v) { return make_constant(v); }
Expression node(op::OP_ID id, std::vector<Expression> args) { return Expression(Op(id), std::move(args)); }
Expression f(int function, std::vector<Expression> args) {
    return Expression(Op::make_function(function), std::move(args));
}
// The raw variable index goes into misc_index and the window into integer. Raw forms leave args
// empty, and expression forms pass their argument tree in args.
Expression history(op::OP_ID id, int raw_variable, int window, std::vector<Expression> args = {}) {
    Op o(id);
    o.misc_index = raw_variable;
    o.integer = window;
    return Expression(o, std::move(args));
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(Printer, PlainTextFollowsTheParenthesesRule) {
    using namespace op;
    const struct {
        Expression e;
        const char* want;
    } cases[] = {
        {node(add, {x(), node(multiply, {n(2), y()})}), "x + 2*y"},
        {node(subtract, {x(), node(add, {y(), z()})}), "x - (y + z)"},
        {node(divide, {x(), node(multiply, {y(), z()})}), "x/(y*z)"},
        {node(divide, {node(multiply, {x(), y()}), z()}), "x*y/z"},
        {node(multiply, {node(divide, {x(), y()}), z()}), "(x/y)*z"},
        {node(subtract, {x(), node(multiply, {y(), z()})}), "x - y*z"},
        {node(subtract, {x(), node(pow, {y(), n(2)})}), "x - y^2"},
        {node(subtract, {node(subtract, {x(), y()}), z()}), "x - y - z"},
        {node(subtract, {x(), node(subtract, {y(), z()})}), "x - (y - z)"},
        {node(pow, {x(), n(-1)}), "x^(-1)"},
        {node(negate, {node(pow, {x(), n(2)})}), "-(x^2)"},
        {node(pow, {node(pow, {x(), n(2)}), n(3)}), "(x^2)^3"},
        {node(pow, {x(), node(add, {y(), n(1)})}), "x^(y + 1)"},
        {node(add, {c(-2), x()}), "-2 + x"},
        {node(add, {x(), c(-2)}), "x + -2"},
        {node(multiply, {x(), c(-2)}), "x*(-2)"},
        {node(multiply, {c(-2), x()}), "-2*x"},
        {node(pow, {c(-2), x()}), "(-2)^x"},
        {node(negate, {c(2)}), "-(2)"},
        {node(negate, {x()}), "-x"},
        {node(negate, {node(negate, {x()})}), "-(-x)"},
        {node(multiply, {x(), node(negate, {y()})}), "x*(-y)"},
        {node(add, {x(), node(negate, {y()})}), "x + -y"},
        {node(add, {x(), y(), z()}), "x + y + z"},
        {node(multiply, {x(), node(multiply, {y(), z()})}), "x*y*z"},
        {node(divide, {x(), node(pow, {y(), n(2)})}), "x/y^2"},
        {node(divide, {node(divide, {x(), y()}), z()}), "(x/y)/z"},
        {node(sin, {node(add, {x(), y()})}), "sin(x + y)"},
        {node(less, {x(), y()}), "less(x, y)"},
        {node(max, {node(negate, {x()}), c(-1.5)}), "max(-x, -1.5)"},
        {node(N, {}), "N()"},
        {node(density, {}), "density()"},
        {node(equation_equal, {y(), f(0, {x()})}), "y = f(x)"},
        {node(equation_equal, {node(equation_equal, {x(), y()}), z()}), "x = y = z"},
        // An equation below a sum or on the right of an equation keeps its
        // parentheses, or it would read back as a different tree.
        {node(equation_equal, {x(), node(equation_equal, {y(), z()})}), "x = (y = z)"},
        {node(add, {x(), node(equation_equal, {y(), z()})}), "x + (y = z)"},
        {node(subtract, {node(equation_equal, {x(), y()}), z()}), "(x = y) - z"},
        {node(equation_equal, {x(), node(add, {y(), z()})}), "x = y + z"},
        {make_variable(5), "_5"},
        {make_variable(-1), "??"},
        {c(nan), "(nan)"},
        {c(inf), "(+inf)"},
        {c(-inf), "(-inf)"},
        {node(multiply, {x(), c(-inf)}), "x*(-inf)"},
        {n(-7), "-7"},
        {f(0, {x(), y()}), "f(x, y)"},
        {f(1, {x()}), "f1(x)"},
        {f(0, {}), "f()"},
    };
    for (const auto& t : cases) {
        // Ten significant digits are enough here, since every constant in the table is short.
        EXPECT_EQ(print_plain(t.e, xyz(), "%.10g"), t.want);
    }
}

TEST(Printer, WrapFlagParenthesisesTheWholeText) {
    // The flag adds one outer pair even around a single variable, which needs none by itself.
    EXPECT_EQ(print_plain(node(op::add, {x(), y()}), xyz(), "%g", true), "(x + y)");
    EXPECT_EQ(print_plain(x(), xyz(), "%g", true), "(x)");
}

TEST(Printer, NumberFormats) {
    const struct {
        double value;
        const char* format;
        const char* want;
    } cases[] = {
        {1234567, "%.4g", "1.235e6"},
        {0.5, "%.4g", "0.5"},
        {nan, "%.4g", "(nan)"},
        {-inf, "", "(-inf)"},
        {1e-20, "%.15g", "1e-20"},
        {1e100, "%g", "1e100"},
        {2.5, "", "c_"},
        {-2.5, "", "-c_"},
        {2.5, "p", "p"},
        {-2.5, "p", "-p"},
        // A format that does not format one double falls back to %g.
        {2.5, "%s", "2.5"},
        {2.5, "%d", "2.5"},
        {2.5, "%g%n", "2.5"},
        {2.5, "%*g", "2.5"},
        {1e300, "%.300f", "1e300"},
        {2.5, "%5.2f", " 2.50"},
        {2.5, "%g%%", "2.5%"},
        {1e5, "%e", "1.000000e5"},
        {1.0, "%e", "1.000000e0"},
    };
    for (const auto& t : cases) {
        // Labels each failure with its format, since several cases share one value.
        SCOPED_TRACE(t.format);
        EXPECT_EQ(print_token(Op::make_constant(t.value), xyz(), t.format), t.want);
    }
    EXPECT_EQ(print_token(Op::make_integer(-12), xyz(), "%.4g"), "-12");
    EXPECT_EQ(print_token(Op(op::add), xyz(), ""), " + ");
    EXPECT_EQ(print_token(Op(op::OP_ID(99)), xyz(), ""), "???");
}

// The exponent loses its plus sign and its leading zeros but keeps a minus, so 1e+005 becomes 1e5
// and 1e-00 becomes 1e-0. A one-digit exponent such as 1e+5 is left as it is, and text with no
// exponent comes back unchanged.
TEST(Printer, ShortensExponents) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"1e+005", "1e5"},   {"1e+015", "1e15"}, {"1e+100", "1e100"}, {"1e-005", "1e-5"},
        {"1e-015", "1e-15"}, {"1e+05", "1e5"},   {"1e-05", "1e-5"},   {"1e-10", "1e-10"},
        {"1.5E+20", "1.5E20"}, {"1e+00", "1e0"}, {"1e-00", "1e-0"},   {"1e+5", "1e+5"},
        {"12", "12"},        {"", ""},
    };
    for (const auto& t : cases) EXPECT_EQ(shorten_exponent(t.in), t.want) << t.in;
}

TEST(Printer, FunctionTokensNumberOnlyWhenNeeded) {
    const struct {
        int functions, misc_index;
        const char* want;
    } cases[] = {{1, 0, "f(x)"}, {0, 0, "f(x)"}, {2, 0, "f0(x)"}, {2, 1, "f1(x)"}, {1, 3, "f3(x)"}};
    for (const auto& t : cases) {
        EXPECT_EQ(print_plain(f(t.misc_index, {x()}), make_context({"x"}, t.functions), ""), t.want);
    }
}

// Raw-variable forms print the window they are evaluated with (modulo the
// depth + 1); expression forms the window as stored, which is what they are
// evaluated with.
TEST(Printer, HistoryNodesPrintTheWindowTheyAreEvaluatedWith) {
    using namespace op;
    // Both variables map to raw variable 0, so a raw delay over y would read x's data.
    Context partial = make_context({"x", "y"});
    partial.allowed_raw_vars = {0, 0};
    partial.num_raw_variables = 2;  // raw variable 1 has no input
    const struct {
        Expression e;
        int max_history;
        const Context* context;
        const char* want;
    } cases[] = {
        {history(delay_raw, 0, 3), 2, nullptr, "delay(x, 0)"},
        {history(delay_raw, 1, 3), 5, nullptr, "delay(y, 3)"},
        {history(sma_raw, -4, -2), 5, nullptr, "sma(y, 2)"},  // raw variable 4 mod 3
        {history(mma_raw, 0, 3), 0, nullptr, "mma(x, 0)"},
        {history(delay_raw, 1, 1), 5, &partial, "delay(??, 1)"},
        {history(delay_expr, 0, 2, {node(add, {x(), n(1)})}), 5, nullptr, "delay(x + 1, 2)"},
        {history(smm_expr, 0, -3, {node(sin, {x()})}), 5, nullptr, "smm(sin(x), -3)"},
        {history(wma_expr, 0, 9, {node(negate, {x()})}), 5, nullptr, "wma(-x, 9)"},
        {history(delay_expr, 0, 7, {node(add, {x(), n(1)})}), 5, nullptr, "delay(x + 1, 7)"},
        {history(mma_expr, 0, 6, {node(add, {x(), n(1)})}), 5, nullptr, "mma(x + 1, 6)"},
        // Over a plain variable the text must not read back as the raw form
        // with another value: only a delay within the depth reads the same.
        {history(delay_expr, 0, 3, {x()}), 5, nullptr, "delay(x, 3)"},
        {history(delay_expr, 0, 0, {y()}), 5, nullptr, "delay(y, 0)"},
        {history(delay_expr, 0, 7, {x()}), 5, nullptr, "delay((x), 7)"},
        {history(delay_expr, 0, -1, {x()}), 5, nullptr, "delay((x), -1)"},
        {history(delay_expr, 0, 1, {x()}), 0, nullptr, "delay((x), 1)"},
        {history(mma_expr, 0, 3, {x()}), 5, nullptr, "mma((x), 3)"},
        {history(sma_expr, 0, 2, {z()}), 5, nullptr, "sma((z), 2)"},
        {history(delay_expr, 0, 1, {make_variable(7)}), 5, nullptr, "delay((_7), 1)"},
        {history(delay_expr, 0, 1, {y()}), 5, &partial, "delay((y), 1)"},  // y stands for raw variable 0, x's
        {history(delay_expr, 0, 1, {make_variable(-1)}), 5, nullptr, "delay(??, 1)"},
        {history(sma_expr, 0, 2), 5, nullptr, "sma(???, 2)"},
        {node(multiply, {history(delay_raw, 0, 1), y()}), 5, nullptr, "delay(x, 1)*y"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.want);
        // Each case gets its own copy of the context, so changing the depth here never touches the
        // shared context or partial.
        Context context = t.context ? *t.context : make_context({"x", "y", "z"});
        // The case's depth is set while the context's own raw variable count is kept, which leaves
        // partial's count at 2.
        context.set_history(t.max_history, context.num_raw_variables);
        EXPECT_EQ(print_plain(t.e, context, "%g"), t.want);
    }
}

// Constants print as parameter letters in order of appearance, with the sign outside. A letter
// that is also a variable name is skipped, so with variables x and a the letters start at b. A
// non-empty format prints the numbers themselves.
TEST(Printer, DisplayUsesParameterLetters) {
    const Expression e = node(op::add, {node(op::multiply, {c(2), x()}), c(-1)});
    EXPECT_EQ(print_display(e, make_context({"x", "y"}), ""), "a*x + -b");
    EXPECT_EQ(print_display(e, make_context({"x", "a"}), ""), "b*x + -c");
    EXPECT_EQ(print_display(e, make_context({"x", "y"}), "%.4g"), "2*x + -1");
    // Non-finite constants keep their own text; integers are not parameters.
    EXPECT_EQ(print_display(node(op::add, {c(nan), n(3), c(1.5)}), xyz(), ""), "(nan) + 3 + a");

    // The sequence wraps around after its 52 letters.
    std::vector<Expression> terms;
    std::string want;
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Constants i + 0.5 are never integers, so all 54 print as letters. Terms 53 and 54 take
    // letters 0 and 1 again, since 52 % 52 = 0 and 53 % 52 = 1.
    for (int i = 0; i < 54; ++i) {
        terms.push_back(c(i + 0.5));
        want += (i ? " + " : "") + letters.substr(std::size_t(i % 52), 1);
    }

    EXPECT_EQ(print_display(node(op::add, terms), make_context({"v1"}), ""), want);

    // Every letter a variable name: no letter is left to print.
    std::vector<std::string> names;
    // All 52 letters are taken as names, so each constant prints as an empty string and only the
    // operator and the sign of -1 are left.
    for (char ch : letters) names.push_back(std::string(1, ch));
    EXPECT_EQ(print_display(node(op::add, {c(1), c(-1)}), make_context(names), ""), " + -");
}

// Only adjacent equal factors merge: x*x*x*y becomes x^3*y, but x*y*x stays as it is. A sum used
// as the base is parenthesised, and a negated power keeps its parentheses.
TEST(Printer, DisplayPrintsRunsOfFactorsAsPowers) {
    using namespace op;
    const Expression sum = node(add, {x(), y()});
    const struct {
        Expression e;
        const char* want;
    } cases[] = {
        {node(multiply, {x(), x(), x(), y()}), "x^3*y"},
        {node(multiply, {x(), y(), x()}), "x*y*x"},
        {node(multiply, {x(), x()}), "x^2"},
        {node(multiply, {y(), x(), x()}), "y*x^2"},
        {node(multiply, {sum, sum}), "(x + y)^2"},
        {node(multiply, {c(1.5), c(1.5)}), "1.5^2"},
        {node(add, {node(multiply, {x(), x()}), n(1)}), "x^2 + 1"},
        {node(negate, {node(multiply, {x(), x()})}), "-(x^2)"},
    };
    for (const auto& t : cases) EXPECT_EQ(print_display(t.e, xyz(), "%g"), t.want);
    // The plain printer keeps the factors.
    EXPECT_EQ(print_plain(node(multiply, {x(), x(), x(), y()}), xyz(), "%g"), "x*x*x*y");
}

TEST(Printer, SubstitutesFunctionPrograms) {
    using namespace op;
    // f(a) = a + 1, g(a, b) = b, h(a) = f(a): a program that calls a function.
    const std::vector<Bytecode> programs = {
        Bytecode::compile(node(add, {x(), n(1)})),
        Bytecode::compile(y()),
        Bytecode::compile(f(0, {x()})),
    };
    // One function, so calls print as f and index 0 selects programs[0].
    const Context one = make_context({"x", "y"}, 1);
    const struct {
        Expression e;
        const char* want;
    } cases[] = {
        {node(equation_equal, {y(), f(0, {node(multiply, {x(), n(2)})})}), "y = (x*2 + 1)"},
        {f(0, {f(0, {x()})}), "((x + 1) + 1)"},
        {f(1, {x(), node(sin, {y()})}), "(sin(y))"},
        {node(multiply, {f(0, {x()}), y()}), "(x + 1)*y"},
        // Programs keep no f_ arguments (f_ takes none by minimum); the call
        // inside is printed, not expanded again.
        {f(2, {y()}), "(f())"},
        {f(3, {x()}), "f3(x)"},
    };
    for (const auto& t : cases) EXPECT_EQ(print_substituted(t.e, programs, one, "%.15g"), t.want);

    const Context none = make_context({"x", "y"}, 0);
    // With no functions in the context, or with no programs at all, calls are printed as they are.
    EXPECT_EQ(print_substituted(f(0, {x()}), programs, none, "%g"), "f(x)");
    EXPECT_EQ(print_substituted(f(0, {x()}), {}, one, "%g"), "f(x)");
}

// Two levels expand fully. Full expansion of 40 levels would need about 2^40 copies of y, so deep
// nesting falls back to a compact form. Each level prints as f0 followed by the program's text in
// braces, with variables written as _index, then the argument in parentheses.
TEST(Printer, NestedSubstitutionStaysBounded) {
    using namespace op;
    // f(a) = a*a + 1 doubles its argument's text at every level of nesting.
    const std::vector<Bytecode> programs = {Bytecode::compile(node(add, {node(multiply, {x(), x()}), n(1)}))};
    const Context one = make_context({"x", "y"}, 1);
    Expression shallow = y();
    for (int i = 0; i < 2; ++i) shallow = f(0, {shallow});
    EXPECT_EQ(print_substituted(shallow, programs, one, "%g"), "((y*y + 1)*(y*y + 1) + 1)");

    Expression deep = y();
    for (int i = 0; i < 40; ++i) deep = f(0, {deep});
    const std::string text = print_substituted(deep, programs, one, "%g");
    std::string want;
    for (int i = 0; i < 40; ++i) want += "f0{_0*_0 + 1}(";
    EXPECT_EQ(text, want + "y" + std::string(40, ')'));

    // A different program gives a different text.
    const std::vector<Bytecode> other = {Bytecode::compile(node(add, {node(multiply, {x(), x()}), n(2)}))};
    // The program body is part of the compact text, so changing its constant from 1 to 2 changes
    // the text.
    EXPECT_NE(print_substituted(deep, other, one, "%g"), text);

    // So do programs that differ only in a raw-variable window or variable,
    // which read the data themselves rather than their arguments.
    std::vector<std::string> texts;
    // Programs differing only in a raw delay's variable or window must begin with their own
    // delay(_raw, window) text, so that each pair of texts differs.
    for (const auto& [raw, window] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 1}}) {
        const std::vector<Bytecode> reading = {
            Bytecode::compile(node(add, {node(multiply, {x(), x()}), history(delay_raw, raw, window)}))};
        texts.push_back(print_substituted(deep, reading, one, "%g"));
        const std::string start =
            "f0{_0*_0 + delay(_" + std::to_string(raw) + ", " + std::to_string(window) + ")}(";
        EXPECT_EQ(texts.back().substr(0, start.size()), start);
    }
    EXPECT_NE(texts[0], texts[1]);
    EXPECT_NE(texts[0], texts[2]);
}

TEST(Printer, ProgramTextEqualsItsExpressionText) {
    using namespace op;
    const Expression exprs[] = {
        node(add, {x(), node(multiply, {n(2), y()})}),
        node(subtract, {node(divide, {x(), c(0.25)}), node(pow, {y(), n(-2)}), z()}),
        node(if_, {x(), node(sin, {y()}), node(negate, {z()})}),
        history(delay_expr, 0, 2, {node(add, {x(), y()})}),
        c(nan),
    };
    for (const auto& e : exprs) {
        const Bytecode program = Bytecode::compile(e);
        // Each program is printed straight from its instructions and compared with the printed
        // tree it converts back into; the cases include a history node and NaN.
        EXPECT_EQ(print_program(program, xyz(), "%.10g"), print_plain(program.to_expression(), xyz(), "%.10g"));
    }
    // A register that names no earlier instruction reads as NaN.
    const Bytecode broken({RegisterOp(Op::make_variable(0)), RegisterOp(Op(add), 0, 5)});
    EXPECT_EQ(print_program(broken, xyz(), "%g"), "x + (nan)");
}

TEST(Printer, DeepTreesPrintWithoutRecursion) {
    Expression e = x();
    const int depth = 200000;
    // 200000 nested sin calls would likely overflow the call stack in a recursive printer.
    for (int i = 0; i < depth; ++i) e = Expression(op::sin, std::move(e));
    const std::string text = print_plain(e, xyz(), "%g");
    // Each level adds sin( and ) for 5 characters, plus 1 for x: 200000*5 + 1.
    EXPECT_EQ(text.size(), std::size_t(depth) * 5 + 1);
    EXPECT_EQ(text.substr(0, 8), "sin(sin(");
}

}  // namespace
}  // namespace math
