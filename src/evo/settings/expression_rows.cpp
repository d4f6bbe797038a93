/*
 * Evaluates an expression on every row of every series, and answers two questions about expression
 * trees with visitor walks. The first is whether the tree depends on per-row variables. The second
 * is whether it reads whole-data statistics. Each visitor stops descending once its answer is
 * known.
 */
#include "evo/settings/expression_rows.hpp"

#include <cstddef>

#include "math/data/data_set.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/expression_visitor.hpp"

namespace evo {

std::vector<std::vector<double>> row_values(const math::Expression& e, const math::Data_set& data,
                                            const math::Context& context) {
    std::vector<std::vector<double>> out(data.series.size());
    for (std::size_t s = 0; s < data.series.size(); ++s) {
        const int rows = data.series[s].rows();
        out[s].resize(static_cast<std::size_t>(rows));
        // The layout mirrors data.series: out[s][r] is the value at series s, row r.
        for (int r = 0; r < rows; ++r)
            out[s][static_cast<std::size_t>(r)] = math::evaluate_tree(e, data, static_cast<int>(s), r, context);
    }
    return out;
}

bool is_constant_expression(const math::Expression& e) {
    struct Finder : math::Expression_visitor {
        bool refers = false;
        bool visit(const math::Expression& node) override {
            // Once a reference is found, no further node is examined.
            if (refers) return false;
            const int id = node.op.id;
            // mean(x), variables(...) ... are one number for the whole data.
            if (id >= math::op::variables && id <= math::op::sum) {
                refers = node.contains_f();
                return false;
            }
            refers = id == math::op::variable || math::op::is_raw_history_op(id);
            return !refers;
        }
    } finder;
    e.accept(finder);
    return !finder.refers;
}

bool reads_whole_data(const math::Expression& e) {
    struct Finder : math::Expression_visitor {
        bool found = false;
        bool visit(const math::Expression& node) override {
            const math::op::OP_ID id = node.op.id;
            // Unlike a variable test, plain variables do not count here; only statistic operators,
            // N and density do.
            found = found || math::op::is_statistic_op(id) || id == math::op::N || id == math::op::density;
            return !found;
        }
    } finder;
    e.accept(finder);
    return finder.found;
}

}  // namespace evo
