// Printed history formulas read back as formulas with the same values, and
// the whole-data statistics, keyed by printed text, keep them apart.

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator_fixture.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"

namespace math {
namespace {

using test::history;
using test::node;
using test::same_or_both_nan;

const op::OP_ID raw_forms[] = {op::delay_raw, op::sma_raw, op::wma_raw, op::mma_raw, op::smm_raw};

/// Every row of every series, evaluated on a copy of the data under its own
/// hash, so no statistic computed for another formula can answer for this one.
std::vector<double> values_of(const Expression& e, const Context& context, const std::string& hash) {
    const Data_set data = test::small_data(hash);
    std::vector<double> values;
    for (int s = 0; s < int(data.series.size()); ++s)
        for (int r = 0; r < data.series[std::size_t(s)].rows(); ++r)
            values.push_back(evaluate_tree(e, data, s, r, context));
    return values;
}

void expect_same_values(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(same_or_both_nan(got[i], want[i])) << "row " << i << ": " << got[i] << " vs " << want[i];
}

/// Random formulas full of history nodes of both forms, with windows inside
/// and outside the history depth, of either sign, over plain variables and
/// over formulas, some inside whole-data statistics.
class Tree_maker {
public:
    explicit Tree_maker(unsigned seed) : gen_(seed) {}

    Expression make(int depth) {
        const unsigned pick = depth <= 0 ? gen_() % 3 : gen_() % 12;
        switch (pick) {
        case 0: return make_variable(std::int32_t(gen_() % 3));
        case 1: return make_constant(double(int(gen_() % 17) - 8) / 4);
        case 2: return make_integer(std::int32_t(gen_() % 5));
        // Operators whose text reads back with the same grouping: a sum or
        // product of three terms may read back grouped the other way, which
        // changes the last bits of its value and is no concern here.
        case 3: return node(op::subtract, {make(depth - 1), make(depth - 1)});
        case 4: return node(op::divide, {make(depth - 1), make(depth - 1)});
        case 5: return node(gen_() % 2 ? op::min : op::max, {make(depth - 1), make(depth - 1)});
        case 6: return node(op::sin, {make(depth - 1)});
        case 7:
            return history(raw_forms[gen_() % 5], {}, window(), std::int32_t(gen_() % 9) - 4);
        case 8:
        case 9: {
            // Plain variables often, the case the raw form can be mistaken for.
            Expression arg = gen_() % 2 ? make_variable(std::int32_t(gen_() % 3)) : make(depth - 1);
            return history(op::expr_history_form(raw_forms[gen_() % 5]), {std::move(arg)}, window());
        }
        default: {
            const op::OP_ID stats[] = {op::mean, op::std, op::median, op::sum};
            return node(stats[gen_() % 4], {make(depth - 1)});
        }
        }
    }

private:
    std::int32_t window() { return std::int32_t(gen_() % 19) - 9; }

    std::mt19937 gen_;
};

TEST(PrinterHistory, PrintedFormulasReadBackWithTheSameValues) {
    for (const int depth : {0, 2, 5}) {
        const Context context = test::small_context(depth);
        Tree_maker maker(1234u + unsigned(depth));
        for (int i = 0; i < 300; ++i) {
            const Expression e = maker.make(3);
            const std::string text = print_plain(e, context, "%.17g");
            SCOPED_TRACE(text);
            Expression back;
            ASSERT_EQ(parse(text, context, back), -1);
            const std::string tag = std::to_string(depth) + "/" + std::to_string(i);
            expect_same_values(values_of(back, context, "printer-history-back-" + tag),
                               values_of(e, context, "printer-history-orig-" + tag));
        }
    }
}

// Two history nodes that print alike must evaluate alike: the statistics
// cache takes the text for the formula. Every single node of a small space
// is printed; within each group of equal texts the values, and the means
// read through one shared cache key space, must be those of the group's first.
TEST(PrinterHistory, NodesThatPrintAlikeEvaluateAlike) {
    const Context context = test::small_context(5);
    const std::vector<Expression> arguments = {test::x(), test::y(), node(op::add, {test::x(), make_integer(1)})};
    std::map<std::string, std::vector<Expression>> by_text;
    for (const op::OP_ID raw : raw_forms) {
        for (std::int32_t w = -8; w <= 8; ++w) {
            for (std::int32_t k = 0; k < 3; ++k) {
                const Expression e = history(raw, {}, w, k);
                by_text[print_plain(e, context, "%.15g")].push_back(e);
            }
            for (const Expression& a : arguments) {
                const Expression e = history(op::expr_history_form(raw), {a}, w);
                by_text[print_plain(e, context, "%.15g")].push_back(e);
            }
        }
    }
    int n = 0;
    for (const auto& [text, nodes] : by_text) {
        SCOPED_TRACE(text);
        const std::vector<double> first = values_of(nodes.front(), context, "printer-alike-" + text);
        for (const Expression& e : nodes) {
            expect_same_values(values_of(e, context, "printer-alike-" + std::to_string(n++)), first);
            // Through the cache shared by every node of the space, and alone.
            const Expression mean = node(op::mean, {e});
            const double shared = values_of(mean, context, "printer-alike-shared").front();
            const double alone = values_of(mean, context, "printer-alike-" + std::to_string(n++)).front();
            EXPECT_TRUE(same_or_both_nan(shared, alone)) << shared << " vs " << alone;
        }
    }
}

TEST(PrinterHistory, MeansOfWindowsBeyondTheDepthKeepTheirOwnCacheEntries) {
    const Context context = test::small_context(5);
    const Expression e = node(op::add, {test::x(), make_integer(1)});
    const Expression wide = node(op::mean, {history(op::mma_expr, {e}, 6)});
    const Expression empty = node(op::mean, {history(op::mma_expr, {e}, 0)});
    EXPECT_NE(print_plain(wide, context, "%.15g"), print_plain(empty, context, "%.15g"));

    const double empty_value = values_of(empty, context, "printer-mma-shared").front();
    const double wide_value = values_of(wide, context, "printer-mma-shared").front();
    EXPECT_TRUE(std::isnan(empty_value));  // a window of 0 rows has no value
    EXPECT_TRUE(std::isfinite(wide_value));
    EXPECT_EQ(wide_value, values_of(wide, context, "printer-mma-alone").front());
}

}  // namespace
}  // namespace math
