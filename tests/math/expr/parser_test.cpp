/*
 * Checks the parser's two entry points. parse returns -1 when the whole text was read, and
 * otherwise the offset where reading stopped, leaving in its output either the tree read so far or
 * a NaN constant. parse_expression returns the tree only for fully read text and a NaN constant
 * otherwise. dump renders trees in a form independent of the printers, so expected trees are plain
 * strings. The cases cover precedence and associativity, name lookup against a Context, raw versus
 * expression history forms, literals at and past the range of doubles, the nesting and depth
 * limits including stack use, concurrent parsing and random input.
 */
#include "math/expr/parser.hpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "math/expr/context.hpp"
#include "math/expr/op.hpp"

namespace math {
namespace {

// Name i is raw variable i, so a history call over a plain name takes the raw-variable form; one
// function slot is set up.
Context make_context(std::vector<std::string> names) {
    Context c;
    c.variable_names = std::move(names);
    c.num_inputs = int(c.variable_names.size());
    for (std::size_t i = 0; i < c.variable_names.size(); ++i) c.allowed_raw_vars.push_back(int(i));
    c.num_functions = 1;
    c.set_history(5, 0);
    return c;
}

// A compact, unambiguous dump of a tree, independent of the printers:
// constants c<value>, integers i<value>, variables v<x_index>, f_ nodes
// f<misc_index>(...), raw-variable history nodes name@<id>[raw,window],
// expression history nodes name@<id>[window](arg), other nodes name(args).
std::string dump(const Expression& e) {
    // 64 bytes hold any %.17g rendering of a double with room to spare.
    char buf[64];
    switch (e.op.id) {
    case op::constant:
        // 17 significant digits keep distinct doubles distinct in the text, for example pi dumps
        // as c3.1415926535897931.
        std::snprintf(buf, sizeof buf, "c%.17g", e.op.real);
        return buf;
    case op::integer: return "i" + std::to_string(e.op.integer);
    case op::variable: return "v" + std::to_string(e.op.x_index);
    default: break;
    }
    std::string s;
    if (e.op.id == op::f_) {
        s = "f" + std::to_string(e.op.misc_index);
    } else if (op::is_raw_history_op(e.op.id)) {
        // A raw-variable history node has no argument, so it is closed without parentheses;
        // "delay(x, 2)" dumps as delay@45[0,2], with misc_index 0 and window 2.
        return std::string(op::op_name(e.op.id)) + "@" + std::to_string(int(e.op.id)) + "[" +
               std::to_string(e.op.misc_index) + "," + std::to_string(e.op.integer) + "]";
    } else if (op::is_expr_history_op(e.op.id)) {
        // The op id is included because the raw and expression forms share a name; only the window
        // is shown, and the argument follows as usual.
        s = std::string(op::op_name(e.op.id)) + "@" + std::to_string(int(e.op.id)) + "[" +
            std::to_string(e.op.integer) + "]";
    } else {
        s = op::op_name(e.op.id);
    }
    s += "(";
    for (std::size_t k = 0; k < e.args.size(); ++k) s += (k ? "," : "") + dump(e.args[k]);
    return s + ")";
}

// The shape a failed parse leaves behind: a leafless constant whose value is NaN.
bool is_nan_constant(const Expression& e) {
    return e.op.id == op::constant && std::isnan(e.op.real) && e.args.empty();
}

// Built once and shared by the tests; with six names, a, b and c are variables 3, 4 and 5.
const Context& xyz() {
    static const Context c = make_context({"x", "y", "z", "a", "b", "c"});
    return c;
}

// Text without a dot or exponent gives an integer node, and anything else a constant ("12" gives
// i12, "2.0" gives c2). A leading minus is a negation except right after ^, where it belongs to
// the literal ("-2" gives negate(i2), "x^-1" gives pow(v0,i-1)). ^ groups to the left, and
// 2147483648 no longer fits an int, so it becomes a constant.
TEST(Parser, ReadsWholeFormulas) {
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"x + 2*y", "add(v0,multiply(i2,v1))"},
        {"2.0*y", "multiply(c2,v1)"},
        {"1e3", "c1000"},
        {"1.5", "c1.5"},
        {"12", "i12"},
        {".5", "c0.5"},
        {"1E-2", "c0.01"},
        {"a - b - c", "subtract(subtract(v3,v4),v5)"},
        {"a/b*c", "multiply(divide(v3,v4),v5)"},
        {"a + b*c^2", "add(v3,multiply(v4,pow(v5,i2)))"},
        {"-x^2", "negate(pow(v0,i2))"},
        {"x^-1", "pow(v0,i-1)"},
        {"x^(-y)", "pow(v0,negate(v1))"},
        {"x^-2.5", "pow(v0,c-2.5)"},
        {"- -2", "negate(i-2)"},
        {"-2", "negate(i2)"},
        {"+x", "v0"},
        {"-(-x)", "negate(negate(v0))"},
        {"x ++ y", "add(v0,v1)"},
        {"3!", "factorial(i3)"},
        {"a^2!", "factorial(pow(v3,i2))"},
        {"a^b^c", "pow(pow(v3,v4),v5)"},
        {"!x", "not(v0)"},
        {"~x", "not(v0)"},
        {"y = f(x, z)", "equation_equal(v1,f0(v0,v2))"},
        {"g(x)", "f1(v0)"},
        {"f2(x)", "f2(v0)"},
        {"f0(x, 1)", "f0(v0,i1)"},
        {"a = b := c", "equation_equal(equation_equal(v3,v4),v5)"},
        {"a > b", "greater(v3,v4)"},
        {"a >= b", "greater_or_equal(v3,v4)"},
        {"a < b", "less(v3,v4)"},
        {"a <= b", "less_or_equal(v3,v4)"},
        {"a & b | c", "or(and(v3,v4),v5)"},
        {"a | b & c", "or(v3,and(v4,v5))"},
        {"a + 1 > b = c", "equation_equal(greater(add(v3,i1),v4),v5)"},
        {"add(1, 2, 3)", "add(i1,i2,i3)"},
        {"add(1, 2)", "add(i1,i2)"},
        {"sinh(x)", "sinh(v0)"},
        {"atan2(y, x)", "atan2(v1,v0)"},
        {"if(x, 1, 2)", "if(v0,i1,i2)"},
        {"D(x)", "D(v0)"},
        {"D(x, y)", "D(v0,v1)"},
        {"D(x, y, 2)", "D(v0,v1,i2)"},
        {"density(x, y)", "density(v0,v1)"},
        {"density()", "density()"},
        {"N()", "N()"},
        {"constant()", "c0"},
        {"variable()", "v0"},
        {"sin (x)", "sin(v0)"},
        {"pi", "c3.1415926535897931"},
        {"PI", "c3.1415926535897931"},
        {"Pi", "c3.1415926535897931"},
        {"nan", "cnan"},
        {"inf", "cinf"},
        {"True", "c1"},
        {"FALSE", "c0"},
        {"_3", "v3"},
        {"_17", "v17"},
        {"delay(x, 2)", "delay@45[0,2]"},
        {"delay(x + 1, 2)", "delay@47[2](add(v0,i1))"},
        {"sma(_1, -3)", "sma@46[1,-3]"},
        {"wma(y, 4)", "wma@72[1,4]"},
        {"mma(z, 1)", "mma@73[2,1]"},
        {"smm(sin(x), 3)", "smm@77[3](sin(v0))"},
        {"delay(delay(x, 1), 1)", "delay@47[1](delay@45[0,1])"},
        {"2147483647", "i2147483647"},
        {"2147483648", "c2147483648"},
        {"x^-2147483648", "pow(v0,i-2147483648)"},
        {"99999999999", "c99999999999"},
        {" \t x \n + \r 1 ", "add(v0,i1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Expression e;
        // For fully read text both entry points must give the same tree.
        EXPECT_EQ(parse(c.text, xyz(), e), -1);
        EXPECT_EQ(dump(e), c.want);
        EXPECT_EQ(dump(parse_expression(c.text, xyz())), c.want);
    }
}

// A number printed with 17 significant digits reads back as the same double.
TEST(Parser, RealLiteralsReadBackExactly) {
    // Includes subnormals, the smallest normal, the largest double and values near the edges of
    // decimal rounding.
    std::vector<double> values = {1e-25, 0.1, 2.80803361572719e-161, 4.815e227, 0.78587268863952886,
                                  1e-320, 4.9406564584124654e-324, 2.2250738585072014e-308,
                                  1.7976931348623157e308, 123456.789};
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> exponent(-300, 300), mantissa(1, 10);
    for (int i = 0; i < 2000; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    for (double v : values) {
        for (const char* format : {"%.17g", "%.17e"}) {
            char text[64];
            std::snprintf(text, sizeof text, format, v);
            SCOPED_TRACE(text);
            const Expression e = parse_expression(text, xyz());
            // A value printed without a dot or exponent reads back as an integer node, so the
            // value is taken from whichever field the node uses.
            const double got = e.op.id == op::integer ? double(e.op.integer) : e.op.real;
            EXPECT_EQ(got, v);
        }
    }
    // Out of range: the nearest the type has.
    EXPECT_EQ(parse_expression("1e-400", xyz()).op.real, 0.0);
    EXPECT_TRUE(std::isinf(parse_expression("1.798e308", xyz()).op.real));
}

// Name lookup takes the longest match: with names x and x1, "x12" reads x1 as v1 and stops at
// offset 2 on the "2". A variable named max still reads when the call max(1, 2, 3) fails, leaving
// the rest unread from offset 3.
TEST(Parser, NameTablesMatchTheLongestName) {
    const struct {
        std::vector<std::string> names;
        const char* text;
        int stop;
        const char* want;
    } cases[] = {
        {{"x", "x1"}, "x1", -1, "v1"},
        {{"x", "x1"}, "x12", 2, "v1"},
        {{"logx"}, "logx", -1, "v0"},
        {{"logx"}, "log(logx)", -1, "log(v0)"},
        // Variables are tried before named constants, calls before variables.
        {{"pi"}, "pi", -1, "v0"},
        {{"sin", "x"}, "sin(x)", -1, "sin(v1)"},
        {{"sin", "x"}, "sin*x", -1, "multiply(v0,v1)"},
        {{"max"}, "max(1, 2, 3)", 3, "v0"},
        {{"f"}, "f", -1, "v0"},
        {{"x y"}, "x y + 1", -1, "add(v0,i1)"},
        {{"x", ""}, "_1", -1, "v1"},
        {{"x", "x"}, "x", -1, "v0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Expression e;
        // A context is built per case, since each row has its own names.
        EXPECT_EQ(parse(c.text, make_context(c.names), e), c.stop);
        EXPECT_EQ(dump(e), c.want);
    }
}

TEST(Parser, RawVariableFormsFollowTheContext) {
    // "u" is derived from raw variable 0, "w" from none: only raw variables
    // give the raw-variable form.
    Context c = make_context({"x", "u", "w"});
    // One entry per name gives the raw variable it derives from, or -1 for none; both x and u map
    // to raw 0.
    c.allowed_raw_vars = {0, 0, -1};
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"delay(u, 2)", "delay@45[0,2]"},
        {"delay(w, 2)", "delay@47[2](v2)"},
        {"delay(_2, 2)", "delay@45[2,2]"},
        {"sma(x*2, 3)", "sma@48[3](multiply(v0,i2))"},
    };
    // "_2" always names raw variable 2, whatever the names say.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(dump(parse_expression(t.text, c)), t.want);
    }
}

// parse reports the offset of the first unread character and keeps the prefix it read, while
// parse_expression gives NaN. In "x^-y" the minus after ^ needs a digit, so the whole ^ is
// rejected and only x is kept, stopping at offset 1.
TEST(Parser, StopsAtUnreadText) {
    const struct {
        const char* text;
        int stop;
        const char* want;
    } cases[] = {
        {"12 .", 3, "c12"},
        {"12 e", 3, "c12"},
        {"x y", 2, "v0"},
        {"x^-y", 1, "v0"},
        {"x 12", 2, "v0"},
        {"x == y", 2, "v0"},
        {"x + 1)", 5, "add(v0,i1)"},
        {"x1", 1, "v0"},
        // An "e" without a readable exponent ends the number, whatever its length.
        {"21474836482147483648e", 20, "c2.1474836482147484e+19"},
        {"21474836482147483648.5E+", 22, "c2.1474836482147484e+19"},
        {"1e+-2", 1, "c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Expression e;
        EXPECT_EQ(parse(c.text, xyz(), e), c.stop);
        EXPECT_EQ(dump(e), c.want);
        EXPECT_TRUE(is_nan_constant(parse_expression(c.text, xyz())));
    }
}

// Failures include wrong argument counts (max takes exactly two, if three), a non-integer window,
// a bare function name, unknown names and trailing operators.
TEST(Parser, RejectsMalformedText) {
    const char* cases[] = {
        "", "   ", "x +", "(x", "--x", "x^-y", "max(a, b, c)", "max(a)", "abs(x, y)", "sin()",
        "delay(x)", "delay(x, 2.5)", "delay(x, y)", "f()", "g", "unknown(x)", "q", ")", "1 +* 2",
        "if(x, 1)", "N(x, y, z, a)", "(", "()", "sin(x", "add(1,)", "custom0_()", "f_(x)",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        Expression e = make_variable(7);
        EXPECT_NE(parse(text, xyz(), e), -1);
        EXPECT_TRUE(is_nan_constant(parse_expression(text, xyz())));
    }
}

TEST(Parser, FailureGivesTheNanConstant) {
    Expression e = make_variable(7);
    // Nothing readable at offset 0 leaves the NaN constant in place of the preset variable.
    EXPECT_EQ(parse("", xyz(), e), 0);
    EXPECT_TRUE(is_nan_constant(e));
    e = make_variable(7);
    // A call with the wrong argument count also leaves NaN, not the partial tree.
    EXPECT_GE(parse("max(a, b, c)", xyz(), e), 0);
    EXPECT_TRUE(is_nan_constant(e));
}

// The stop is the offset of the first bracket beyond max_parse_nesting; in the third case the four
// characters of "x + " shift it by 4.
TEST(Parser, DeepNestingFailsCleanly) {
    const std::size_t n = 100000;
    const struct {
        std::string text;
        int stop;
    } cases[] = {
        {std::string(n, '('), int(max_parse_nesting)},
        {std::string(n, '(') + "x" + std::string(n, ')'), int(max_parse_nesting)},
        {"x + " + std::string(n, '(') + "x" + std::string(n, ')'), 4 + int(max_parse_nesting)},
    };
    for (const auto& c : cases) {
        Expression e;
        EXPECT_EQ(parse(c.text, xyz(), e), c.stop);
        EXPECT_TRUE(is_nan_constant(e));
    }
    std::string sines;
    for (std::size_t i = 0; i < n; ++i) sines += "sin(";
    // 100000 nested calls must fail rather than exhaust the stack.
    EXPECT_TRUE(is_nan_constant(parse_expression(sines + "x" + std::string(n, ')'), xyz())));
}

TEST(Parser, ReadsNestingUpToTheLimit) {
    const std::size_t n = max_parse_nesting;
    std::string text;
    // Openings alternate "sin(" and "(": every one counts toward the nesting limit, but only the
    // sines add a tree level, so depth is n/2 sines plus the leaf.
    for (std::size_t i = 0; i < n; ++i) text += i % 2 ? "(" : "sin(";
    text += "x" + std::string(n, ')');
    Expression e = parse_expression(text, xyz());
    EXPECT_EQ(e.depth(), n / 2 + 1);
}

// The deepest text the parser accepts fits the stack of a thread smaller
// than the usual 8 MB.
TEST(Parser, DeepestNestingFitsASmallThreadStack) {
    // The parse runs on a thread whose stack is set explicitly, to check the parser's stack use at
    // the deepest accepted nesting.
    struct Job {
        std::string text;
        std::size_t depth = 0;
        static void* run(void* p) {
            Job* job = static_cast<Job*>(p);
            const Context c = make_context({"x"});
            job->depth = parse_expression(job->text, c).depth();
            return nullptr;
        }
    } job;
    for (std::size_t i = 0; i < max_parse_nesting; ++i) job.text += "sin(";
    job.text += "x" + std::string(max_parse_nesting, ')');
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 4u << 20 is 4,194,304 bytes.
    pthread_attr_setstacksize(&attr, 4u << 20);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &Job::run, &job), 0);
    // Joining before depth is read makes the thread's write to job visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // max_parse_nesting sines over one variable: depth is the limit plus 1.
    EXPECT_EQ(job.depth, max_parse_nesting + 1);
}

/// A chain of `count` operands named `operand`, joined by `ops` in turn.
std::string chain_text(const std::string& operand, std::size_t count, const std::vector<std::string>& ops) {
    // Operators cycle through ops: chain_text("x", 3, {"-", "+"}) gives "x-x+x".
    std::string text = operand;
    for (std::size_t i = 1; i < count; ++i) text += ops[(i - 1) % ops.size()] + operand;
    return text;
}

/// dump() of op_name applied to `count` copies of `arg`.
std::string flat_dump(const std::string& name, const std::string& arg, std::size_t count) {
    // flat_dump("add", "v0", 3) gives "add(v0,v0,v0)".
    std::string s = name + "(";
    for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + arg;
    return s + ")";
}

/// dump() of op_name nested to the left over `count` copies of `arg`.
std::string nested_dump(const std::string& name, const std::string& arg, std::size_t count) {
    std::string s = arg;
    // nested_dump("add", "v0", 3) gives "add(add(v0,v0),v0)".
    for (std::size_t i = 1; i < count; ++i) s = name + "(" + s + "," + arg + ")";
    return s;
}

// Literals beyond the range of doubles are numbers like any other, and an
// infix chain of any length reads: nested to the left while that fits the
// depth limit, else with each run of one variadic operator as one node (the
// same value: those operators fold their arguments from the left).
TEST(Parser, ReadsOutOfRangeLiteralsAndLongChains) {
    const std::size_t limit = max_parse_depth;
    // 600 x's joined by minus, then plus, then 600 y's joined by plus: two runs of different
    // operators.
    const std::string x1000_sub_y = chain_text("x", 600, {" - "}) + " + " + chain_text("y", 600, {" + "});
    std::string runs_dump = flat_dump("subtract", "v0", 600);
    // substr(4) drops the leading "add(" of the y run, so the subtract node becomes the first
    // argument of one add over 600 copies of v1: add(subtract(v0,...),v1,...,v1).
    runs_dump = "add(" + runs_dump + "," + flat_dump("add", "v1", 600).substr(4);
    const struct {
        std::string what, text, want;
    } cases[] = {
        {"overflow", "1e309", "cinf"},
        {"far overflow", "1e400", "cinf"},
        {"overflow in a product", "x*1e400", "multiply(v0,cinf)"},
        {"negative overflow", "x^-1e400", "pow(v0,c-inf)"},
        {"just past the largest double", "1.8e308", "cinf"},
        {"exponent beyond 32 bits", "1e99999999999", "cinf"},
        {"long mantissa, long exponent", "12345678901234567890123e99999999999", "cinf"},
        {"overflow with a fraction", "5.e400", "cinf"},
        {"digits shift the exponent", "100000e303", "c1e+308"},
        {"leading zeros shift it back", "0.0001e312", "c1e+308"},
        {"underflow", "1e-700", "c0"},
        {"underflow near the edge", "1e-400", "c0"},
        {"negative underflow", "x^-1e-700", "pow(v0,c-0)"},
        {"far underflow", "1e-99999999999", "c0"},
        {"many digits, still underflow", "99999999999999999999e-400", "c0"},
        {"leading fraction", ".5e-400", "c0"},
        {"zero with a huge exponent", "0.000e99999", "c0"},
        {"smallest subnormal", "4.9406564584124654e-324", "c4.9406564584124654e-324"},
        {"sum of the depth limit", chain_text("x", limit, {" + "}), nested_dump("add", "v0", limit)},
        {"sum past the depth limit", chain_text("x", 1001, {" + "}), flat_dump("add", "v0", 1001)},
        {"long sum without spaces", chain_text("x", 50001, {"+"}), flat_dump("add", "v0", 50001)},
        {"long difference", chain_text("x", 1001, {" - "}), flat_dump("subtract", "v0", 1001)},
        {"long product", chain_text("x", 1001, {"*"}), flat_dump("multiply", "v0", 1001)},
        {"long quotient", chain_text("x", 1001, {"/"}), flat_dump("divide", "v0", 1001)},
        {"long power", chain_text("x", 1001, {"^"}), flat_dump("pow", "v0", 1001)},
        {"long equation", chain_text("x", 1001, {" = "}), flat_dump("equation_equal", "v0", 1001)},
        {"two runs", x1000_sub_y, runs_dump},
        {"runs inside brackets", "(" + chain_text("x", 1001, {"*"}) + ")^2",
         "pow(" + flat_dump("multiply", "v0", 1001) + ",i2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Expression e;
        EXPECT_EQ(parse(c.text, xyz(), e), -1);
        EXPECT_EQ(dump(e), c.want);
        // Whatever the reading, no tree may exceed the depth limit.
        EXPECT_LE(e.depth(), limit);
    }
}

TEST(Parser, ChainsThatCannotFitStopAtTheDepthLimit) {
    // Postfix and alternating operators make a level per step, whatever the
    // reading; the tree stays within the limit and the rest is left unread.
    const std::size_t n = 50000;
    // Factorial is postfix, so each "!" adds a level: x alone has depth 1, so limit - 1 factorials
    // reach the limit, and the next "!" sits at offset max_parse_depth.
    const std::string bangs = "x" + std::string(n, '!');
    Expression e;
    EXPECT_EQ(parse(bangs, xyz(), e), int(max_parse_depth));
    EXPECT_EQ(e.depth(), max_parse_depth);
    // The text was not read through, so parse_expression fails.
    EXPECT_TRUE(is_nan_constant(parse_expression(bangs, xyz())));

    const std::string alternating = chain_text("x", 2000, {"-", "+"});
    // In "x-x+x..." operand i sits at offset 2i; max_parse_depth operands nest left to exactly
    // that depth, and the next operator is at 2*max_parse_depth - 1.
    EXPECT_EQ(parse(alternating, xyz(), e), int(2 * max_parse_depth - 1));
    EXPECT_EQ(e.depth(), max_parse_depth);

    // Comparisons are not folded into one node either, so they stop at the same offset.
    const std::string comparisons = chain_text("x", 2000, {"<"});
    EXPECT_EQ(parse(comparisons, xyz(), e), int(2 * max_parse_depth - 1));
    EXPECT_EQ(e.depth(), max_parse_depth);
}

// Every call alternative reads its arguments once, so nested calls whose
// first alternatives fail take linear time, not exponential.
// Each call level reads its arguments once; trying the argument-count tables
// one after another would re-read them per table and never finish here.
TEST(Parser, DeeplyNestedCallsParseOrFailWholly) {
    const struct {
        const char* open;
        const char* close;
        bool parses;
    } cases[] = {{"max(", ", 1)", true},     {"add(", ", 1, 2)", true}, {"if(", ", 1, 2)", true},
                 {"D(", ", x, 2)", true},    {"delay(", ", 2)", true},  {"f(", ", 1)", true},
                 {"f2(", ", 1)", true},      {"g(", ")", true},
                 // the same shapes failing at every level
                 {"max(", ", 1, 2)", false}, {"delay(", ", y)", false}, {"f2(", ",)", false},
                 {"-(", "", false},          {"sin(", ") +", false},    {"x >= (", ") <", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open);
        std::string text;
        // One level below the nesting limit, so success or failure depends only on the shape of
        // each call.
        const std::size_t n = max_parse_nesting - 1;
        for (std::size_t i = 0; i < n; ++i) text += c.open;
        text += "x";
        for (std::size_t i = 0; i < n; ++i) text += c.close;
        Expression e;
        // Failing shapes include three arguments to max, a variable as window, an empty argument,
        // unclosed brackets and a dangling operator at every level.
        EXPECT_EQ(parse(text, xyz(), e) == -1, c.parses);
    }
}

// Every parse builds its own grammar and tables, so threads share nothing.
TEST(Parser, ParsesOnSeveralThreadsAtOnce) {
    // Mixes calls, a history operator, functions and several precedence levels.
    const std::string text = "y = f(x*2.5 + sin(z)^2, delay(x, 2)) - max(a, b)/c";
    const std::string want = dump(parse_expression(text, xyz()));
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string d = dump(parse_expression(text, xyz()));
                // The first dump is kept, and any mismatch overwrites it and, unlike a matching
                // dump, is never replaced, so a single wrong parse shows up as got[t] != want.
                if (got[t].empty() || d != want) got[t] = d;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
}

std::string random_bytes(std::mt19937& rng) {
    // Lengths 0..40, with every byte value including NUL and bytes at or above 0x80.
    std::uniform_int_distribution<int> length(0, 40), byte(0, 255);
    std::string s(std::size_t(length(rng)), ' ');
    for (char& ch : s) ch = char(byte(rng));
    return s;
}

std::string random_tokens(std::mt19937& rng) {
    // Pieces of real syntax, so random text often gets deep into the grammar; brackets appear
    // twice, so they are drawn twice as often.
    static const char* tokens[] = {
        "x", "y", "z", "a", "_2", "_-1", "f", "g", "f1", "1", "-2", "2.5", "1e3", "1e400", "99999999999",
        ".", "e", "E", "pi", "nan", "inf", "True", "(", ")", "(", ")", ",", "+", "-", "*", "/", "^",
        "!", "~", "=", ":=", "<", ">", "<=", ">=", "&", "|", " ", "\t", "sin", "sinh", "max", "add",
        "if", "D", "delay", "sma", "mma", "N", "density", "constant", "f_", "custom0_", "\xff", "\x80",
    };
    std::uniform_int_distribution<int> length(0, 30);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof tokens / sizeof tokens[0] - 1);
    std::string s;
    for (int i = length(rng); i > 0; --i) s += tokens[pick(rng)];
    return s;
}

TEST(Parser, RandomInputGivesResultsOrFailures) {
    std::mt19937 rng(20261212);
    for (int i = 0; i < 20000; ++i) {
        // Odd iterations use random bytes and even ones random tokens.
        const std::string text = i % 2 ? random_bytes(rng) : random_tokens(rng);  // 10,000 of each
        SCOPED_TRACE(text);
        Expression e;
        const int stop = parse(text, xyz(), e);
        ASSERT_GE(stop, -1);
        // The stop is -1 or an offset within the text, never beyond its end.
        ASSERT_LE(stop, int(text.size()));
        // Any partial read makes parse_expression give the NaN constant.
        if (stop != -1) {
            EXPECT_TRUE(is_nan_constant(parse_expression(text, xyz())));
        }
        // Even on failure the tree left in e stays within the depth limit.
        ASSERT_LE(e.depth(), max_parse_depth);
    }
}

}  // namespace
}  // namespace math
