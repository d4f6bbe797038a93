/*
 * Checks the expression evaluator against hand-computed values and against itself. Single-row tree
 * evaluation is the reference, and compiled programs, the two-row double form, the four-row
 * single-precision form and the block evaluator must each reproduce it. Every test builds its data
 * with small_data under its own hash and a context from small_context, whose history depth decides
 * how many leading rows the raw-variable forms and the statistics skip. Hand-written expectations
 * go through check_cases, while randomized tests draw trees or programs from fixed-seed generators
 * so a failure repeats. The last tests feed malformed bytecode and expect NaN rather than a crash
 * or an out-of-range read.
 */
#include "math/expr/evaluator.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator_fixture.hpp"
#include "kel/archive.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/evaluator_lanes.hpp"
#include "math/expr/printer.hpp"

namespace math {
namespace {

using namespace math::test;

// Expected value of every case that must give NaN; since NaN never equals itself, results are
// compared with same_or_both_nan rather than ==.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// One hand-computed expectation: e evaluated as a single-row tree on the given series and row must
// give want, and what names the case in failure traces.
struct Tree_case {
    const char* what;
    Expression e;
    int series, row;
    double want;
};

// Runs each case through evaluate_tree with the optional function programs; EXPECT keeps going
// after a mismatch, so one run reports every failing case under its own trace.
void check_cases(const std::vector<Tree_case>& cases, const Data_set& data, const Context& ctx,
                 const std::vector<Bytecode>& programs = {}) {
    for (const Tree_case& c : cases) {
        SCOPED_TRACE(c.what);
        const double got = evaluate_tree(c.e, data, c.series, c.row, ctx, programs);
        EXPECT_TRUE(same_or_both_nan(got, c.want)) << got << " want " << c.want;
    }
}

// Series 0 row 4 holds x = 5; a column, row or series outside the data gives NaN. Surplus
// arguments fold from the left: add of x, y, 1, 2 at row 1 is 2 + 4 + 1 + 2 = 9, subtract of 10,
// 1, 2 is 10 - 1 - 2 = 7, and pow of 2, 3, 2 is (2^3)^2 = 64. N is 14, the ten rows of series 0
// plus the four of series 1.
TEST(Evaluator, ReadsDataAndFoldsSurplusArguments) {
    const Data_set data = small_data("evaluator-basics");
    const Context ctx = small_context();
    check_cases({
                    {"variable", x(), 0, 4, 5},
                    {"second series", y(), 1, 2, 1},
                    {"column past the end", make_variable(3), 0, 4, nan_value},
                    {"negative column", make_variable(-1), 0, 4, nan_value},
                    {"row past the series", x(), 0, 10, nan_value},
                    {"negative row", x(), 0, -1, nan_value},
                    {"series past the data", x(), 2, 0, nan_value},
                    {"add folds", node(op::add, {x(), y(), num(1), num(2)}), 0, 1, 9},
                    {"subtract folds", node(op::subtract, {num(10), num(1), num(2)}), 0, 0, 7},
                    {"pow folds", node(op::pow, {num(2), num(3), num(2)}), 0, 0, 64},
                    {"too few arguments", node(op::add, {x()}), 0, 0, nan_value},
                    {"unknown operator", Expression(Op(op::OP_ID(99))), 0, 0, nan_value},
                    {"negative operator", Expression(Op(op::OP_ID(-4))), 0, 0, nan_value},
                    {"derivative", node(op::D, {x()}), 0, 0, nan_value},
                    {"custom slot", node(op::custom1_, {x()}), 0, 0, nan_value},
                    {"NaN data", z(), 0, 3, nan_value},
                    {"N", node(op::N), 0, 0, 14},
                },
                data, ctx);
    // No function programs are passed here, so a call to function 0 has nothing to run and gives
    // NaN.
    EXPECT_TRUE(std::isnan(evaluate_tree(call_f(0, {x()}), data, 0, 0, ctx)));
}

// At row 5 of series 0 (x = 6): delay 2 reads row 3 (x = 4); nested delays of 1 and 2 add up to
// row 2 (x = 3); delay -2 reads ahead to row 7 (x = 8). sma 3 averages 6, 5 and 4 to 5; wma 2
// weights the current row by 2 and the previous one by 1, giving (12 + 5) / 3. smm 4 at row 3
// sorts 1, 2, 3, 4 and takes index 2, which is 3. A window of -3 acts as 3; a window of 0 gives
// NaN.
TEST(Evaluator, HistoryOperatorsLookBack) {
    const Data_set data = small_data("evaluator-history");
    const Context ctx = small_context();
    // Smoothing factor for a window of 2, the same rule the later tests use for any w: 1 -
    // exp(ln(0.001) / w).
    const double alpha = 1 - std::exp(std::log(0.001) / 2);
    check_cases({
                    {"delay", history(op::delay_expr, {x()}, 2), 0, 5, 4},
                    {"delays add up", history(op::delay_expr, {history(op::delay_expr, {x()}, 1)}, 2), 0, 5, 3},
                    {"delay before the start", history(op::delay_expr, {x()}, 6), 0, 5, nan_value},
                    {"negative delay reads ahead", history(op::delay_expr, {x()}, -2), 0, 5, 8},
                    {"sma", history(op::sma_expr, {x()}, 3), 0, 5, 5},
                    {"sma of a negative window", history(op::sma_expr, {x()}, -3), 0, 5, 5},
                    {"sma of window 0", history(op::sma_expr, {x()}, 0), 0, 5, nan_value},
                    {"wma", history(op::wma_expr, {x()}, 2), 0, 5, 17.0 / 3},
                    {"mma of window 1", history(op::mma_expr, {x()}, 1), 0, 5, 6},
                    {"mma", history(op::mma_expr, {x()}, 2), 0, 5, alpha * 6 + (1 - alpha) * 5},
                    {"smm takes the upper median", history(op::smm_expr, {x()}, 4), 0, 3, 3},
                    {"smm of an even window", history(op::smm_expr, {z()}, 2), 0, 5, 3},
                    {"smm over a NaN", history(op::smm_expr, {z()}, 3), 0, 5, nan_value},
                    {"window under a delay", history(op::delay_expr, {history(op::sma_expr, {x()}, 2)}, 1), 0, 5, 4.5},
                    // Huge windows stop once every value is NaN instead of running on.
                    {"huge sma", history(op::sma_expr, {x()}, 2000000000), 0, 5, nan_value},
                    {"huge mma", history(op::mma_expr, {x()}, INT_MAX), 0, 5, nan_value},
                    {"huge smm", history(op::smm_expr, {x()}, INT_MIN), 0, 5, nan_value},
                    {"missing argument", node(op::sma_expr), 0, 5, nan_value},
                },
                data, ctx);
}

// In the two-billion-row cases below the loop, args[0] is 10 where x - 3 is positive and -10
// elsewhere. From row 5, only rows 3, 4 and 5 give 10, so sma is (-10 N + 60) / N. From row
// 1000000000 the window reaches back over all ten data rows, and seven of them (x = 4 to 10) give
// 10. In reading far ahead, only four positions land on rows 6 to 9 and give 1; the rest read NaN
// and give 2, so the median is 2.
TEST(Evaluator, WindowsWithAStationaryTailMatchTheFullWindow) {
    // Before the first row every read is NaN, so these arguments settle on
    // one value; the windows must still equal the value-by-value rule. Rows
    // -4 and 14 lie outside series 0, yet negative delays reach its data.
    const Data_set data = small_data("evaluator-stationary");
    const Context ctx = small_context();
    // args[0] is 10 on rows 3 to 9 and -10 on every other row, including rows before and after the
    // data where x is NaN; args[1] is its mirror image. Each argument therefore repeats one value
    // over most window positions.
    const Expression args[] = {
        node(op::if_, {make_subtract(x(), num(3)), num(10), num(-10)}),
        node(op::if_, {make_subtract(x(), num(3)), num(-10), num(10)}),
        node(op::if_, {history(op::delay_expr, {make_subtract(x(), num(7))}, -2), num(4), num(1)}),
        // Reads 15 rows ahead: the first window positions lie past the end.
        node(op::if_, {history(op::delay_expr, {make_subtract(x(), num(7))}, -15), num(4), num(1)}),
        make_add(history(op::sma_expr, {x()}, 3), history(op::delay_expr, {num(1)}, -4)),
        num(2),
        node(op::N),
        // A statistic reads every row: 4 at offset 0 only, where no read is NaN.
        node(op::if_, {make_subtract(node(op::mean, {x()}), num(5)), num(4), num(1)}),
    };
    for (const Expression& arg : args) {
        for (int w = 1; w <= 32; ++w) {
            for (int row : {-4, 0, 5, 9, 14}) {
                // values[j] is the argument read j rows back through a delay, so values[0] is the
                // newest position and values.back() the oldest.
                std::vector<double> values;
                for (int j = 0; j < w; ++j)
                    values.push_back(evaluate_tree(history(op::delay_expr, {arg}, j), data, 0, row, ctx));
                // Reference sums: sma is sum / w, and wma gives the newest position weight w and
                // the oldest weight 1, so w = 3 uses weights 3, 2, 1 over a total of 6.
                double sum = 0, weighted = 0, weights = 0;
                for (int j = 0; j < w; ++j) {
                    sum += values[std::size_t(j)];
                    weighted += (w - j) * values[std::size_t(j)];
                    weights += w - j;
                }
                // One NaN anywhere makes the reference median NaN; otherwise it is sorted[w / 2],
                // the upper middle for an even w (w = 4 takes index 2 of four).
                const bool any_nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
                std::vector<double> sorted = values;
                if (!any_nan) std::sort(sorted.begin(), sorted.end());
                const double median = any_nan ? nan_value : sorted[std::size_t(w / 2)];
                SCOPED_TRACE(testing::Message() << "w " << w << " row " << row);
                auto at = [&](op::OP_ID id) { return evaluate_tree(history(id, {arg}, w), data, 0, row, ctx); };
                EXPECT_TRUE(same_or_both_nan(at(op::sma_expr), sum / w));
                EXPECT_TRUE(same_or_both_nan(at(op::wma_expr), weighted / weights));
                EXPECT_TRUE(same_or_both_nan(at(op::smm_expr), median));
                // Reference mma starts from the oldest value and blends each newer one in with
                // factor alpha; for w = 1 the loop does not run and the result is the single
                // value.
                const double alpha = 1 - std::exp(std::log(0.001) / w);
                double d = values.back();
                for (int j = w - 2; j >= 0; --j) d = alpha * values[std::size_t(j)] + (1 - alpha) * d;
                EXPECT_TRUE(same_or_both_nan(at(op::mma_expr), d));
            }
        }
    }
    // Windows of two billion rows finish at once.
    check_cases({
                    {"constant", history(op::sma_expr, {num(2)}, INT_MAX), 0, 5, 2},
                    {"never NaN", history(op::sma_expr, {args[0]}, 2000000000), 0, 5, -10 + 60.0 / 2000000000},
                    {"median", history(op::smm_expr, {args[0]}, 2000000000), 0, 5, -10},
                    {"weighted", history(op::wma_expr, {num(3)}, INT_MAX), 0, 5, 3},
                    {"moving", history(op::mma_expr, {args[0]}, INT_MAX), 0, 0, -10},
                    // Only window positions near a billion reach the data.
                    {"row far outside the series", history(op::sma_expr, {args[0]}, 2000000000), 0, 1000000000,
                     (-10.0 * (2000000000 - 7) + 10 * 7) / 2000000000},
                    {"statistic", history(op::sma_expr, {node(op::density)}, INT_MAX), 0, 5, INFINITY},
                    {"reading far ahead",
                     history(op::smm_expr, {node(op::if_, {history(op::delay_expr, {x()}, -2000000000), num(1), num(2)})},
                             2000000000),
                     0, 5, 2},
                },
                data, ctx);
}

// Up to a million rows a window is its definition's loop, one step per
// position, even where positions repeat a value; beyond, the repeats are
// added in closed form.
TEST(Evaluator, WindowsAreStepByStepUpToAMillionRows) {
    // Row 5 is the default of the at helper below, so every window here is read from x = 6
    // backwards.
    const Data_set data = small_data("evaluator-step-by-step");
    const Context ctx = small_context();
    auto at = [&](const Expression& e, int row = 5) { return evaluate_tree(e, data, 0, row, ctx); };
    // Ten additions of 0.1 are not 1.
    EXPECT_EQ(at(history(op::sma_expr, {num(0.1)}, 10)), 0.09999999999999999);
    // Reference wma over seven copies of 0.1: weights 7 down to 1, 28 in all, summed in the same
    // order the evaluator is expected to use.
    double sum = 0, weighted = 0, weights = 0;
    for (int j = 0; j < 7; ++j) {
        weighted += (7 - j) * 0.1;
        weights += 7 - j;
    }
    EXPECT_EQ(at(history(op::wma_expr, {num(0.1)}, 7)), weighted / weights);
    // An infinite repeated value stays infinite, in both regimes.
    const Expression infinite = num(INFINITY);
    // Window 5 uses the step-by-step loop and window 3000000 the closed form; a repeated infinity
    // must stay infinite in both instead of turning into NaN.
    EXPECT_EQ(at(history(op::mma_expr, {infinite}, 5)), INFINITY);
    EXPECT_EQ(at(history(op::mma_expr, {infinite}, 3000000)), INFINITY);
    EXPECT_EQ(at(history(op::sma_expr, {infinite}, 3000000)), INFINITY);
    // Infinite before the series start (x - 3 is NaN there, so if takes inf),
    // data inside it: the stationary stretch is infinite.
    const Expression tail_inf = node(op::if_, {x(), x(), infinite});
    // Window 12 at row 5 reaches positions 6 to 11, which lie before row 0, so the stretch of
    // repeated infinities enters the result.
    EXPECT_EQ(at(history(op::mma_expr, {tail_inf}, 12)), INFINITY);
    EXPECT_EQ(at(history(op::mma_expr, {tail_inf}, 3000000)), INFINITY);
    // The largest step-by-step window is the loop itself.
    sum = 0;
    // Reference sum adds 0.3 one million times in order, so the exact equality below holds only if
    // the evaluator adds one position at a time.
    for (int j = 0; j < 1000000; ++j) sum += 0.3;
    EXPECT_EQ(at(history(op::sma_expr, {num(0.3)}, 1000000)), sum / 1000000);
    // At row 5, positions j = 0 to 5 read x = 6 - j; deeper positions lie before the start, where
    // x is NaN, so if_ gives -2.
    const double d = at(history(op::mma_expr, {node(op::if_, {x(), x(), num(-2)})}, 1000000));
    double want = -2;
    const double alpha = 1 - std::exp(std::log(0.001) / 1000000);
    for (int j = 1000000 - 2; j >= 0; --j) want = alpha * (j <= 5 ? 6.0 - j : -2.0) + (1 - alpha) * want;
    EXPECT_EQ(d, want);
    // One more row: closed form, close to the loop.
    EXPECT_NEAR(at(history(op::sma_expr, {num(0.3)}, 1000001)), 0.3, 1e-12);
}

// A row's window depends on that row alone: rows evaluated together (pair,
// quad, block) cannot move the stretches another row sees.
TEST(Evaluator, WindowsDoNotDependOnTheOtherRowsOfTheCall) {
    const Data_set data = small_data("evaluator-window-partners");
    // History depth 2 is needed for the raw-variable delay in args[2].
    const Context ctx = small_context(2);
    // Each argument is evaluated at rows -3 to 13, inside and outside series 0, and each row is
    // paired with partner rows that lie both inside and far outside the data.
    const Expression args[] = {
        node(op::if_, {history(op::delay_expr, {make_subtract(x(), num(7))}, -2), num(4), num(1)}),
        node(op::if_, {make_subtract(x(), num(3)), num(0.1), num(INFINITY)}),
        make_add(x(), history(op::delay_raw, {}, 1, 1)),
    };
    // One block evaluator serves every case in the loop, so any state it carries from one call
    // must not change a later result.
    Block_evaluator ev;
    for (const Expression& arg : args)
        for (op::OP_ID id : {op::sma_expr, op::wma_expr, op::mma_expr, op::smm_expr})
            for (std::int32_t w : {3, 12, 40, 3000000}) {
                const Expression e = history(id, {arg}, w);
                for (int a = -3; a < 14; ++a) {
                    float alone;
                    // A one-row block span starting at row a writes a single float; this is the
                    // reference for the four-row form.
                    ev.evaluate_tree(e, data, Row_span::range(0, a, 1), ctx, nullptr, &alone);
                    const double one = evaluate_tree(e, data, 0, a, ctx);
                    for (int b : {-12, -1, 0, 4, 9, 13, 60}) {
                        SCOPED_TRACE(testing::Message() << print_plain(e, ctx, "%g") << " rows " << a << ", " << b);
                        // Lane 0 of the pair holds row a, and it must equal the one-row double
                        // result whatever row b is.
                        EXPECT_TRUE(same_or_both_nan(evaluate_tree_pair(e, data, 0, {a, b}, ctx, {})[0], one));
                        const auto quad = evaluate_tree_quad(e, data, 0, {b, a, b, b}, ctx, {});
                        // The quad puts row a in lane 1 between copies of b; it must match the
                        // block's float, and signbit also tells -0 from +0.
                        EXPECT_TRUE(same_or_both_nan(quad[1], alone) && std::signbit(quad[1]) == std::signbit(alone));
                    }
                }
            }
}

// A compiled program is the tree it came from, nodes short of arguments
// included.
TEST(Evaluator, CompiledProgramsAgreeWithTheirTrees) {
    const Data_set data = small_data("evaluator-compiled");
    const Context ctx = small_context(2);
    const auto ids = kernel_ops(true);
    std::mt19937 gen(47);
    // Builds random trees up to five levels deep. Leaves are one of x, y, z or a constant from -2
    // to 2 in steps of 0.5, since (0..8 - 4) / 2.
    std::function<Expression(int)> make = [&](int depth) -> Expression {
        if (depth == 0 || gen() % 4 == 0) return gen() % 2 ? make_variable(std::int32_t(gen() % 3)) : num(double(int(gen() % 9) - 4) / 2);
        Op o(ids[gen() % ids.size()]);
        o.integer = std::int32_t(gen() % 4);
        o.misc_index = std::int32_t(gen() % 3);
        // Starts from the operator's minimum argument count, so most nodes are well formed and
        // only the marked ones are short or have extra arguments.
        int count = op::min_args(o.id);
        if (count > 0 && gen() % 6 == 0) --count;             // short: NaN
        else if (count == 2 && gen() % 6 == 0) count += 2;    // surplus: a left fold
        std::vector<Expression> args;
        for (int k = 0; k < count; ++k) args.push_back(make(depth - 1));
        return Expression(o, std::move(args));
    };
    // ASSERT stops at the first mismatch, and the printed tree makes that round's expression
    // readable.
    for (int round = 0; round < 1000; ++round) {
        const Expression e = make(5);
        const Bytecode p = Bytecode::compile(e);
        for (int row = 0; row < 10; row += 3)
            ASSERT_TRUE(same_or_both_nan(evaluate_program(p, data, 0, row, ctx), evaluate_tree(e, data, 0, row, ctx)))
                << print_plain(e, ctx, "%g") << " row " << row;
    }
}

TEST(Evaluator, RawVariableHistoryIsPointwiseAtTheTopAndRewrittenBelowAnOffset) {
    const Data_set data = small_data("evaluator-raw-history");
    // History depth 3 lets raw delays reach back up to three rows.
    const Context ctx = small_context(3);
    const double alpha = 1 - std::exp(std::log(0.001) / 2);
    const Expression raw_mma = history(op::mma_raw, {}, 2, 0);
    // At row 5: delay 2 reads x = 4 at row 3; delay 7 also reads row 2 (x = 3), which is three
    // rows back. Raw variable index -4 gives 25, y at row 4. The raw mma term for the oldest value
    // is alpha * 5 rather than 5. Wrapped in delay 0 it becomes the ordinary mma, alpha * 6 + (1 -
    // alpha) * 5. A delay of 1 over a raw delay of 1 on y reads row 3, 16.
    check_cases({
                    {"delay", history(op::delay_raw, {}, 2, 0), 0, 5, 4},
                    {"delay window wraps at the depth", history(op::delay_raw, {}, 7, 0), 0, 5, 3},
                    {"raw variable index wraps", history(op::delay_raw, {}, 1, -4), 0, 5, 25},
                    {"sma", history(op::sma_raw, {}, 3, 0), 0, 5, 5},
                    {"sma of window 0", history(op::sma_raw, {}, 0, 0), 0, 5, nan_value},
                    {"wma", history(op::wma_raw, {}, 2, 0), 0, 5, 17.0 / 3},
                    {"smm", history(op::smm_raw, {}, 3, 0), 0, 5, 5},
                    {"before the start", history(op::delay_raw, {}, 3, 0), 0, 1, nan_value},
                    {"mma scales the oldest value", raw_mma, 0, 5, (1 - alpha) * (alpha * 5) + alpha * 6},
                    {"mma below an offset does not", history(op::delay_expr, {raw_mma}, 0), 0, 5,
                     alpha * 6 + (1 - alpha) * 5},
                    {"delay below an offset", history(op::delay_expr, {history(op::delay_raw, {}, 1, 1)}, 1), 0, 5, 16},
                },
                data, ctx);
    // Without history depth, or for a raw variable no input derives from, NaN.
    check_cases({{"no depth", history(op::delay_raw, {}, 1, 0), 0, 5, nan_value}}, data, small_context(0));
    // allowed_raw_vars lists 0, 0 and 2, so raw variable 1 (y) is not allowed, while raw variable
    // 2 reads z at row 4, 2.5.
    Context no_raw = small_context(3);
    no_raw.allowed_raw_vars = {0, 0, 2};
    check_cases({{"raw variable not allowed", history(op::delay_raw, {}, 1, 1), 0, 5, nan_value},
                 {"allowed one", history(op::delay_raw, {}, 1, 2), 0, 5, 2.5}},
                data, no_raw);
}

// Statistics span every series, whatever the row: x sums to 55 + 86 = 141 over 14 rows. Sorted,
// the x values are 1 to 10 then 20 to 23; index 7 gives the median 8, and iqr 16 is 20 - 4
// (indices 10 and 3). occurrences of y = 1 counts row 0 of series 0 and the four rows of series 1,
// 5. The median 8 plus x = 3 at row 2 gives 11.
TEST(Evaluator, WholeDataStatistics) {
    const Data_set data = small_data("evaluator-statistics");
    check_cases({
                    {"mean", node(op::mean, {x()}), 0, 0, 141.0 / 14},
                    {"sum", node(op::sum, {x()}), 1, 2, 141},
                    {"median", node(op::median, {x()}), 0, 0, 8},
                    {"iqr", node(op::iqr, {x()}), 0, 0, 16},
                    {"iqm", node(op::iqm, {x()}), 0, 0, (4 + 5 + 6 + 7 + 8 + 9 + 10) / 7.0},
                    {"std of a constant", node(op::std, {num(3)}), 0, 0, 0},
                    {"a NaN row makes it NaN", node(op::mean, {z()}), 0, 0, nan_value},
                    {"occurrences", node(op::occurrences, {y()}), 1, 0, 5},
                    {"occurrences of NaN", node(op::occurrences, {z()}), 0, 3, 0},
                    {"statistic of a delay", node(op::mean, {history(op::delay_expr, {x()}, 1)}), 0, 0, nan_value},
                    {"statistic plus the row", make_add(node(op::median, {x()}), x()), 0, 2, 11},
                },
                data, small_context());
    // With depth 3, the first three rows of each series are skipped: N is 14 - 6 = 8. The mean is
    // (4 + ... + 10 + 23) / 8 = 72 / 8 = 9. A raw delay of 1 over the same rows reads x one row
    // earlier, from 3 to 9 and 22.
    check_cases({
                    {"N skips the history rows", node(op::N), 0, 0, 8},
                    {"mean skips them", node(op::mean, {x()}), 0, 0, 9},
                    {"raw forms inside are rewritten", node(op::mean, {history(op::delay_raw, {}, 1, 0)}), 0, 0,
                     (3 + 4 + 5 + 6 + 7 + 8 + 9 + 22) / 8.0},
                },
                data, small_context(3));
    // Series shorter than the history depth leave no rows at all.
    check_cases({
                    {"mean of nothing", node(op::mean, {num(5)}), 0, 0, 0},
                    {"median of nothing", node(op::median, {x()}), 0, 0, 0},
                    {"N of nothing", node(op::N), 0, 0, 0},
                },
                data, small_context(20));
    // A single series with one column and one row; its x = 7 is the whole statistic.
    Data_set one_row;
    one_row.series.resize(1);
    one_row.series[0].x.resize(1, 1);
    one_row.series[0].x.cols[0][0] = 7;
    one_row.hash = "evaluator-statistics-one-row";
    check_cases({{"mean of one row", node(op::mean, {x()}), 0, 0, 7}}, one_row, small_context());
}

// Values bunch up near 0 and spread out towards 20, so row 2 (0.2) lies in the crowd and row 8
// (20) stands alone.
TEST(Evaluator, DensityIsHigherWhereRowsCrowd) {
    Data_set data;
    data.series.resize(1);
    data.series[0].x.resize(1, 9);
    const double values[] = {0, 0.1, 0.2, 0.3, 0.4, 5, 9, 14, 20};
    for (int r = 0; r < 9; ++r) data.series[0].x.cols[0][r] = values[r];
    data.hash = "evaluator-density";
    const Context ctx = small_context();
    const Expression d = node(op::density, {x()});
    // At row 2 the three nearest distances are 0 (the row itself), 0.1 and 0.1; 3 divided by their
    // sum 0.2 gives 15.
    const double crowded = evaluate_tree(d, data, 0, 2, ctx);
    const double lonely = evaluate_tree(d, data, 0, 8, ctx);
    EXPECT_GT(crowded, lonely);
    EXPECT_GT(lonely, 0);
    // Without statistics the variable's scale is 1: three nearest distances
    // at row 2 are 0, 0.1, 0.1.
    EXPECT_DOUBLE_EQ(crowded, 3 / 0.2);
    // No arguments: every distance is 0, so the density is infinite.
    EXPECT_EQ(evaluate_tree(node(op::density), data, 0, 0, ctx), INFINITY);
}

TEST(Evaluator, StructuralOperatorsSeeSubstitutedFunctions) {
    const Data_set data = small_data("evaluator-structural");
    const Context ctx = small_context();
    // f0 is x + x, so a call's structure is measured on that body with the call's arguments put
    // in.
    const std::vector<Bytecode> programs = {Bytecode::compile(make_add(x(), x()))};
    const Expression sum = make_add(x(), Expression(op::sin, y()));
    // variables of x + sin(y) counts two; f0(z) becomes z + z, one variable; complexity of f0(y)
    // is that of y + y, 3 here. contains needs an exact subtree, so sin(x) is not found, while
    // contains_op only looks for the operator, so sin(z) still matches the sin in the sum.
    check_cases({
                    {"variables", node(op::variables, {sum}), 0, 0, 2},
                    {"variables through f", node(op::variables, {call_f(0, {z()})}), 0, 0, 1},
                    {"constants", node(op::constants, {make_add(num(1), make_integer(2))}), 0, 0, 2},
                    {"complexity", node(op::complexity, {make_add(x(), Expression(op::sin, x()))}), 0, 0, 6},
                    {"complexity through f", node(op::complexity, {call_f(0, {y()})}), 0, 0, 3},
                    {"contains", node(op::contains, {sum, Expression(op::sin, y())}), 0, 0, 1},
                    {"does not contain", node(op::contains, {sum, Expression(op::sin, x())}), 0, 0, 0},
                    {"contains_op", node(op::contains_op, {sum, Expression(op::sin, z())}), 0, 0, 1},
                    {"not contains_op", node(op::contains_op, {sum, Expression(op::cos, x())}), 0, 0, 0},
                    {"missing argument", node(op::contains, {sum}), 0, 0, nan_value},
                },
                data, ctx, programs);
}

TEST(Evaluator, UnknownFunctionsRunTheirPrograms) {
    const Data_set data = small_data("evaluator-functions");
    const Context ctx = small_context(3);
    // f0(a, b) = a + b*b
    const std::vector<Bytecode> programs = {Bytecode::compile(make_add(x(), make_multiply(y(), y())))};
    check_cases({
                    {"arguments bound", call_f(0, {x(), y()}), 0, 2, 3 + 81},
                    {"argument expressions", call_f(0, {x(), make_add(y(), num(1))}), 0, 1, 2 + 25},
                    {"function past the programs", call_f(1, {x(), y()}), 0, 2, nan_value},
                    {"negative function", call_f(-1, {x(), y()}), 0, 2, nan_value},
                    {"missing argument", call_f(0, {x()}), 0, 2, nan_value},
                    {"under a delay", history(op::delay_expr, {call_f(0, {x(), y()})}, 2), 0, 4, 84},
                    {"in a statistic", node(op::sum, {call_f(0, {num(1), num(0)})}), 0, 0, 8},
                },
                data, ctx, programs);
    Context none = ctx;
    // Programs are passed, but a context with no functions rejects the call, so the result is NaN.
    none.num_functions = 0;
    check_cases({{"context without functions", call_f(0, {x(), y()}), 0, 2, nan_value}}, data, none, programs);

    // Raw-variable reads inside a program use the function's own context.
    const std::vector<Bytecode> raw = {Bytecode({RegisterOp([] {
        // A one-instruction program: raw variable 0 delayed by one row.
        Op o(op::delay_raw);
        o.integer = 1;
        return o;
    }())})};
    // The call has no arguments, yet row 5 gives 5, x at row 4, read through the function's own
    // context.
    check_cases({{"raw read in a function", call_f(0, {}), 0, 5, 5}}, data, ctx, raw);
    Context shallow = ctx;
    // Without history depth in the function's context, the raw delay inside the program gives NaN.
    shallow.function_context[0].max_history_offset = 0;
    check_cases({{"function without depth", call_f(0, {}), 0, 5, nan_value}}, data, shallow, raw);
    // A function deeper than the tree: a window over it must see that the
    // call reads one row further back (row 9 at window position 1, while
    // position 0 reads past the end).
    Context deep = small_context(0);
    // The tree's context has no depth, but the function's reaches three rows.
    deep.function_context[0].max_history_offset = 3;
    const Expression window_over_call = history(
        op::delay_expr, {history(op::sma_expr, {node(op::if_, {call_f(0, {}), num(4), num(1)})}, 2)}, -11);
    check_cases({{"function deeper than the tree", window_over_call, 0, 0, 2.5}}, data, deep, raw);
}

// A direct recursive walk over the expanded tree, the reference for programs.
double walk(const Expression& e, const Data_set& data, int series, int row) {
    // Same bounds rule as the evaluator: a bad column or a row outside the series gives NaN.
    if (e.op.id == op::variable) {
        const auto& s = data.series[std::size_t(series)];
        if (e.op.x_index < 0 || e.op.x_index >= s.columns() || row < 0 || row >= s.rows()) return nan_value;
        return s.x.cols[std::size_t(e.op.x_index)][row];
    }
    // Reads at most three arguments and leaves missing slots at 0, so it only fits the kernel
    // operators that random_program emits.
    double v[3] = {0, 0, 0};
    for (std::size_t k = 0; k < e.args.size() && k < 3; ++k) v[k] = walk(e.args[k], data, series, row);
    double out;
    // Runs the operator on one lane with the evaluator's own kernel, so only the order of
    // traversal is under test.
    eval_detail::apply_group<double, 1>(e.op, &v[0], &v[1], &v[2], &out);
    return out;
}

TEST(Evaluator, ProgramMatchesTreeWalkOnRandomPrograms) {
    const Data_set data = small_data("evaluator-random-walk");
    const Context ctx = small_context();
    // No raw history forms, since walk has no context to resolve them.
    const auto ids = kernel_ops(false);
    std::mt19937 gen(5);
    for (int round = 0; round < 400; ++round) {
        const Bytecode p = random_program(gen, 1 + int(gen() % 40), ids);
        const Expression e = p.to_expression();
        // Row 10 is past both series, and rows 4 to 10 are past series 1, so out-of-range reads
        // occur in many rounds.
        const int series = int(gen() % 2), row = int(gen() % 11);
        const double want = walk(e, data, series, row);
        ASSERT_TRUE(same_or_both_nan(evaluate_program(p, data, series, row, ctx), want)) << "round " << round;
        ASSERT_TRUE(same_or_both_nan(evaluate_tree(e, data, series, row, ctx), want)) << "round " << round;
    }
}

TEST(Evaluator, PairFormMatchesOneRowExactly) {
    const Data_set data = small_data("evaluator-random-pair");
    const Context ctx = small_context(3);
    const auto ids = kernel_ops(true);
    std::mt19937 gen(9);
    for (int round = 0; round < 400; ++round) {
        const std::vector<Bytecode> programs = {random_program(gen, 1 + int(gen() % 40), ids)};
        // Binds three argument expressions, so the program's variables read x, z and y + 1 instead
        // of raw columns.
        const Expression call = call_f(0, {x(), z(), make_add(y(), num(1))});
        const std::array<int, 2> rows = {int(gen() % 11), int(gen() % 11)};
        const auto direct = evaluate_program_pair(programs[0], data, 0, rows, ctx);
        // The pair form must agree with the one-row form exactly, both when run directly and
        // through a bound call, for each lane.
        const auto bound = evaluate_tree_pair(call, data, 0, rows, ctx, programs);
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(testing::Message() << "round " << round << " lane " << k);
            ASSERT_TRUE(same_or_both_nan(direct[std::size_t(k)],
                                         evaluate_program(programs[0], data, 0, rows[std::size_t(k)], ctx)));
            ASSERT_TRUE(same_or_both_nan(bound[std::size_t(k)],
                                         evaluate_tree(call, data, 0, rows[std::size_t(k)], ctx, programs)));
        }
    }
}

TEST(Evaluator, TreeVectorFormsMatchOneRowOnTheOffsetPath) {
    const Data_set data = small_data("evaluator-vector-tree");
    const Context ctx = small_context(2);
    // f0 is x * (y + 0.5), called as f0(x, z), so it carries z's NaN at row 3 into the windows and
    // statistics.
    const std::vector<Bytecode> programs = {Bytecode::compile(make_multiply(x(), make_add(y(), num(0.5))))};
    const Expression f = call_f(0, {x(), z()});
    const Expression exprs[] = {
        make_add(history(op::sma_expr, {f}, 3), node(op::mean, {y()})),
        history(op::delay_expr, {history(op::wma_raw, {}, 2, 0)}, 1),
        make_subtract(history(op::smm_expr, {z()}, 3), node(op::occurrences, {y()})),
        make_divide(node(op::N), node(op::density, {x(), y()})),
        node(op::if_, {make_subtract(x(), num(5)), history(op::mma_expr, {f}, 2), num(-1)}),
        // Windows longer than the data: stationary stretches set by all lanes.
        history(op::sma_expr,
                {node(op::if_, {history(op::delay_expr, {make_subtract(x(), num(7))}, -2), num(4), num(1)})}, 40),
        history(op::smm_expr, {node(op::if_, {make_subtract(f, num(20)), num(4), num(1)})}, 40),
    };
    for (const Expression& e : exprs) {
        for (int start = 0; start < 8; ++start) {
            // Lanes hold three consecutive rows and one mirrored row, so lanes sometimes share a
            // row and sometimes lie far apart.
            const std::array<int, 4> rows = {start, start + 1, start + 2, 9 - start};
            // The pair takes lanes 0 and 3 of the quad, which is why it is only checked at k equal
            // to 0 and 3.
            const auto pair = evaluate_tree_pair(e, data, 0, {rows[0], rows[3]}, ctx, programs);
            const auto quad = evaluate_tree_quad(e, data, 0, rows, ctx, programs);
            for (int k = 0; k < 4; ++k) {
                const double one = evaluate_tree(e, data, 0, rows[std::size_t(k)], ctx, programs);
                if (k == 0) {
                    EXPECT_TRUE(same_or_both_nan(pair[0], one));
                }
                if (k == 3) {
                    EXPECT_TRUE(same_or_both_nan(pair[1], one));
                }
                const double q = quad[std::size_t(k)];
                // The quad works in single precision, so NaN placement must match exactly, while
                // values only have to be within 1e-4, relative above 1.
                EXPECT_EQ(std::isnan(q), std::isnan(one)) << start << " lane " << k;
                if (!std::isnan(one)) {
                    EXPECT_NEAR(q, one, 1e-4 * (1 + std::abs(one)));
                }
            }
        }
    }
}

// Largest magnitude among the live registers of the program at this row.
double largest_register(const Bytecode& p, const Data_set& data, int row, const Context& ctx) {
    // Stays 0 when every live register is NaN, so such lanes are still compared.
    double largest = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!p.is_live(std::ptrdiff_t(i))) continue;
        // Evaluates the prefix ending at instruction i as a program of its own, to get that
        // register's value at this row.
        const Bytecode prefix(std::vector<RegisterOp>(p.ops.begin(), p.ops.begin() + std::ptrdiff_t(i) + 1));
        const double v = evaluate_program(prefix, data, 0, row, ctx);
        if (!std::isnan(v)) largest = std::max(largest, std::abs(v));
    }
    return largest;
}

TEST(Evaluator, QuadFormMatchesOneRowWithinSinglePrecision) {
    const Data_set data = small_data("evaluator-random-quad");
    const Context ctx = small_context();
    // Operators that stay smooth and bounded on bounded inputs, so float rounding stays within the
    // tolerance.
    const std::vector<op::OP_ID> smooth = {op::add, op::subtract, op::multiply, op::sin, op::cos, op::negate};
    std::mt19937 gen(13);
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        const Bytecode p = random_program(gen, 1 + int(gen() % 16), smooth);
        // Row 3 holds a NaN in z, so NaN lanes are mixed with finite ones.
        const std::array<int, 4> rows = {3, int(gen() % 10), int(gen() % 10), int(gen() % 10)};
        const auto quad = evaluate_program_quad(p, data, 0, rows, ctx);
        for (int k = 0; k < 4; ++k) {
            const int row = rows[std::size_t(k)];
            const double one = evaluate_program(p, data, 0, row, ctx);
            const double scale = largest_register(p, data, row, ctx);
            // Skips lanes whose intermediates exceed 1e30, where single-precision rounding no
            // longer fits the tolerance.
            if (!(scale < 1e30)) continue;  // beyond single precision's range
            SCOPED_TRACE(testing::Message() << "round " << round << " lane " << k);
            ASSERT_EQ(std::isnan(quad[std::size_t(k)]), std::isnan(one));
            if (!std::isnan(one)) {
                ASSERT_NEAR(quad[std::size_t(k)], one, 1e-4 * (1 + scale));
            }
            ++compared;
        }
    }
    // At most 400 rounds times 4 lanes, 1600, so this checks that the skip rule leaves most lanes
    // compared.
    EXPECT_GT(compared, 1000);
}

TEST(Evaluator, LongProgramEqualsItsSimplifiedForm) {
    const Data_set data = small_data("evaluator-long");
    const Context ctx = small_context();
    // sin(x) * sin(x), the second sin computed again at the end, with 145 dead
    // instructions in between: 150 in all.
    std::mt19937 gen(17);
    Bytecode junk = random_program(gen, 145, kernel_ops(false));
    // Register 0 is x and register 1 is sin(x); the junk follows at positions 2 to 146, then x
    // again at 147, sin at 148 and a multiply of registers 1 and 148 at 149.
    Bytecode p({RegisterOp(Op::make_variable(0)), RegisterOp(Op(op::sin), 0)});
    for (RegisterOp ins : junk.ops) {
        // Shifts each junk register by the two instructions placed in front, so junk reads still
        // point at the same junk instructions.
        for (int& r : ins.r) r += 2;
        p.ops.push_back(ins);
    }
    p.ops.push_back(RegisterOp(Op::make_variable(0)));
    p.ops.emplace_back(Op(op::sin), 147);
    p.ops.emplace_back(Op(op::multiply), 1, 148);
    ASSERT_EQ(p.size(), 150u);
    Bytecode simple = p;
    simple.simplify();
    // Simplification must drop the 145 dead instructions and the repeated sin, leaving x, sin and
    // the multiply.
    ASSERT_EQ(simple.size(), 3u);
    for (int row = 0; row < 10; row += 2) {
        const double want = evaluate_program(simple, data, 0, row, ctx);
        EXPECT_EQ(evaluate_program(p, data, 0, row, ctx), want);
        // All three forms must give bit-equal results for the long program and its simplified
        // form.
        EXPECT_EQ(evaluate_program_pair(p, data, 0, {row, row + 1}, ctx),
                  evaluate_program_pair(simple, data, 0, {row, row + 1}, ctx));
        EXPECT_EQ(evaluate_program_quad(p, data, 0, {row, 1, 2, 3}, ctx),
                  evaluate_program_quad(simple, data, 0, {row, 1, 2, 3}, ctx));
    }
}

TEST(Evaluator, MalformedProgramsGiveNaN) {
    const Data_set data = small_data("evaluator-malformed");
    const Context ctx = small_context();
    auto with = [](std::vector<RegisterOp> ops) { return Bytecode(std::move(ops)); };
    const RegisterOp xs(Op::make_variable(0));
    Bytecode long_forward({xs});
    // Each add reads register i + 7, which has not been computed yet.
    for (int i = 1; i < 150; ++i) long_forward.ops.emplace_back(Op(op::add), i - 1, i + 7);
    const struct {
        const char* what;
        Bytecode p;
    } cases[] = {
        {"forward register", with({xs, RegisterOp(Op(op::sin), 5)})},
        {"own register", with({xs, RegisterOp(Op(op::add), 1, 0)})},
        {"negative register", with({xs, RegisterOp(Op(op::add), 0, -1)})},
        {"largest register", with({xs, RegisterOp(Op(op::add), 0, INT_MAX)})},
        {"smallest register", with({xs, RegisterOp(Op(op::multiply), INT_MIN, 0)})},
        {"unknown operator", with({xs, RegisterOp(Op(op::OP_ID(500)), 0)})},
        {"negative operator", with({xs, RegisterOp(Op(op::OP_ID(-7)), 0)})},
        {"statistic in a program", with({xs, RegisterOp(Op(op::mean), 0)})},
        {"function in a program", with({xs, RegisterOp(Op(op::f_), 0)})},
        {"empty", Bytecode()},
        {"long with forward registers", long_forward},
    };
    // Each malformed program must give NaN in every form, and also when run as function 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(std::isnan(evaluate_program(c.p, data, 0, 4, ctx)));
        for (double v : evaluate_program_pair(c.p, data, 0, {4, 5}, ctx)) EXPECT_TRUE(std::isnan(v));
        for (float v : evaluate_program_quad(c.p, data, 0, {4, 5, 6, 7}, ctx)) EXPECT_TRUE(std::isnan(v));
        EXPECT_TRUE(std::isnan(evaluate_tree(call_f(0, {x()}), data, 0, 4, ctx, {c.p})));
    }
    // A malformed instruction that nothing reads is skipped.
    const Bytecode dead({xs, RegisterOp(Op(op::add), 5, 7), RegisterOp(Op(op::negate), 0)});
    EXPECT_EQ(evaluate_program(dead, data, 0, 4, ctx), -5);
}

TEST(Evaluator, RandomMalformedProgramsStayInsideTheirRegisters) {
    // Registers anywhere in the 32-bit range and ids outside the catalogue;
    // every form must agree with the one-row form and nothing may crash (the
    // sanitizer builds watch the reads).
    const Data_set data = small_data("evaluator-random-malformed");
    const Context ctx = small_context(3);
    std::mt19937 gen(23);
    std::uniform_int_distribution<std::int32_t> any_register(INT_MIN, INT_MAX);
    for (int round = 0; round < 300; ++round) {
        const int length = 1 + int(gen() % 120);
        Bytecode p;
        for (int i = 0; i < length; ++i) {
            // Ids from -6 to 88, including negative and unknown ones.
            RegisterOp ins(Op(op::OP_ID(int(gen() % 95) - 6)));
            // Two in three registers fall between -1 and length, near the valid range; the rest
            // can be any 32-bit value.
            for (int& r : ins.r) r = gen() % 3 ? std::int32_t(gen() % std::uint32_t(length + 2)) - 1 : any_register(gen);
            p.ops.push_back(ins);
        }
        const auto pair = evaluate_program_pair(p, data, 0, {4, 9}, ctx);
        ASSERT_TRUE(same_or_both_nan(pair[0], evaluate_program(p, data, 0, 4, ctx))) << round;
        ASSERT_TRUE(same_or_both_nan(pair[1], evaluate_program(p, data, 0, 9, ctx))) << round;
        (void)evaluate_program_quad(p, data, 0, {4, 9, 0, 11}, ctx);
        (void)evaluate_tree(call_f(0, {x(), y()}), data, 0, 4, ctx, {p});
        (void)p.complexity(ctx);
        (void)p.to_expression();
        // The program is simplified and then evaluated again, so the simplifier must also cope
        // with malformed input.
        p.simplify();
        (void)evaluate_program(p, data, 0, 4, ctx);
    }
}

TEST(Evaluator, LoadedProgramComputesItsLiveFlagsOnFirstUse) {
    const Data_set data = small_data("evaluator-loaded");
    const Context ctx = small_context();
    Bytecode p;
    // A program reloaded from text starts with its live flags marked dirty.
    kel::load_text(kel::save_text(Bytecode::compile(make_subtract(y(), x()))), p);
    EXPECT_TRUE(p.dirty());
    // y - x at row 2 is 9 - 3 = 6; evaluating the non-const program fills in its live flags, so it
    // is no longer dirty.
    EXPECT_EQ(evaluate_program(p, data, 0, 2, ctx), 6);
    EXPECT_FALSE(p.dirty());
}

}  // namespace
}  // namespace math
