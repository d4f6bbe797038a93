// The linear refit: the weights of a program's additive terms fitted to the
// target by regularised least squares.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "evo/engine/least_squares.hpp"
#include "evo/engine/predictor.hpp"
#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/rewrite.hpp"
#include "math/expr/simplifier.hpp"

namespace evo {

namespace op = math::op;

namespace {

constexpr std::size_t max_rows = 5000;

bool has_op(const std::vector<op::OP_ID>& ops, op::OP_ID id) {
    return std::find(ops.begin(), ops.end(), id) != ops.end();
}

// The fitting rows. Past max_rows, row i (i < max_rows) is swapped with the
// row at (next output) % count and the first max_rows are kept. The swaps
// are tracked in a map, so a large training set is never listed whole.
template <class Row_at>
std::vector<math::Row_ref> pick_rows(std::size_t count, Row_at row_at, kel::Rand48& rng) {
    std::vector<math::Row_ref> rows;
    if (count <= max_rows) {
        rows.reserve(count);
        for (std::size_t i = 0; i < count; ++i) rows.push_back(row_at(i));
        return rows;
    }
    std::unordered_map<std::size_t, std::size_t> moved;
    const auto at = [&](std::size_t i) {
        const auto it = moved.find(i);
        return it == moved.end() ? i : it->second;
    };
    for (std::size_t i = 0; i < max_rows; ++i) {
        const std::size_t j = std::size_t(rng()) % count;
        // a and b are the indices currently held at positions i and j; storing each in the other's
        // slot swaps them, and j equal to i stores the same value twice.
        const std::size_t a = at(i), b = at(j);
        moved[i] = b;
        moved[j] = a;
    }
    rows.reserve(max_rows);
    // Positions 0 to max_rows - 1 of a permuted index array now hold the sample, so no global
    // index is taken twice.
    for (std::size_t i = 0; i < max_rows; ++i) rows.push_back(row_at(at(i)));
    return rows;
}

std::vector<math::Row_ref> fitting_rows(const Predictor* predictor, const math::Data_set& data, kel::Rand48& rng) {
    if (predictor) {
        // Each record supplies four rows: global index i names record i / 4 and its row i % 4, so
        // index 9 is record 2, row 1.
        const auto& records = predictor->records;
        return pick_rows(
            records.size() * 4,
            [&](std::size_t i) { return math::Row_ref{records[i / 4].series, records[i / 4].rows[i % 4]}; }, rng);
    }
    // First global row of each series, for finding a row by its global index.
    std::vector<std::size_t> starts;
    std::size_t total = 0;
    for (const math::Data_series& s : data.series) {
        starts.push_back(total);
        total += std::size_t(std::max(s.rows(), 0));
    }
    return pick_rows(
        total,
        [&](std::size_t i) {
            // upper_bound finds the first series starting after i, and the one before it holds i;
            // with starts {0, 10, 25}, i = 12 gives series 1, row 2. An empty series shares its
            // start with the next one and is passed over this way.
            const auto it = std::upper_bound(starts.begin(), starts.end(), i) - 1;
            const auto series = std::size_t(it - starts.begin());
            return math::Row_ref{std::int32_t(series), std::int32_t(i - *it)};
        },
        rng);
}

// Square root of the variance; 1 for a column without spread, so that a
// constant term keeps its scale.
double spread(const double* v, std::size_t n) {
    // linear_refit calls this only after checking that n is above zero.
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += v[i];
    mean /= double(n);
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += (v[i] - mean) * (v[i] - mean);
    const double s = std::sqrt(ss / double(n));
    return s < 1e-9 ? 1.0 : s;
}

}  // namespace

bool linear_refit(Solution& s, kel::Rand48& rng, const Predictor* predictor, const Settings& settings) {
    const auto& ops = settings.context.ops;
    // The rebuilt body is a sum of constant-times-term products, so the function's operator set
    // must offer all three operators.
    if (!has_op(ops, op::constant) || !has_op(ops, op::add) || !has_op(ops, op::multiply)) return false;
    // Fitness metrics numbered 10 through 13 are excluded from refitting.
    if (settings.fitness_metric >= 10 && settings.fitness_metric <= 13) return false;

    math::Expression left, right;
    // The target must split into a left side and a call f_(args) on the right; the left side gives
    // the values the sum is fitted to.
    if (!math::isolate_function_call(settings.target, left, right) || right.op.id != op::f_) return false;
    const std::int32_t k = right.op.misc_index;
    // k selects the program the call refers to; an out-of-range or empty program leaves nothing to
    // refit.
    if (k < 0 || std::size_t(k) >= s.equations.size() || s.equations[std::size_t(k)].empty()) return false;

    math::Expression body = s.equations[std::size_t(k)].to_expression();
    math::flatten(body);
    const std::vector<math::Expression> terms = math::additive_terms(body);
    const std::size_t m = terms.size();

    const math::Data_set& data = settings.training_data;
    const std::vector<math::Row_ref> rows = fitting_rows(predictor, data, rng);
    const std::size_t n = rows.size();
    if (n == 0 || m == 0) return false;
    const math::Row_span span = math::Row_span::list(rows);
    math::Block_evaluator& evaluator = math::thread_block_evaluator();

    const auto rows_n = Eigen::Index(n), terms_m = Eigen::Index(m);
    Eigen::VectorXd y(rows_n);
    Eigen::MatrixXd a(rows_n, terms_m);
    // y holds the left side on each sampled row, and column j of a holds term j.
    evaluator.evaluate_tree(left, data, span, settings.context, &s.equations, y.data());
    for (std::size_t j = 0; j < m; ++j) {
        // The function's parameters are replaced by the call's argument expressions, so each term
        // is evaluated as the target uses it.
        const math::Expression bound = terms[j].substitute_variables(right.args);
        evaluator.evaluate_tree(bound, data, span, settings.context, &s.equations, a.col(Eigen::Index(j)).data());
    }

    // The target and the columns are divided by their spreads before solving; the weights are
    // scaled back below.
    const double y_spread = spread(y.data(), n);
    y /= y_spread;
    std::vector<double> spreads(m);
    for (std::size_t j = 0; j < m; ++j) {
        spreads[j] = spread(a.col(Eigen::Index(j)).data(), n);
        a.col(Eigen::Index(j)) /= spreads[j];
    }
    const Eigen::VectorXd w = regularised_least_squares(a, y, true);
    if (std::size_t(w.size()) != m) return false;

    std::vector<math::Expression> products;
    products.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        // This undoes both scalings: with y_spread 2, w 0.5 and column spread 4, the weight is 2 *
        // 0.5 / 4 = 0.25. A non-finite weight abandons the refit and leaves s unchanged.
        const double weight = y_spread * w[Eigen::Index(j)] / spreads[j];
        if (!std::isfinite(weight)) return false;
        products.push_back(math::make_multiply(math::make_constant(weight), terms[j]));
    }
    math::Expression sum = m == 1 ? std::move(products.front()) : math::Expression(math::Op(op::add), std::move(products));

    // The rebuilt program must have the program length max_expression_size, at least 1.
    const std::size_t length = std::size_t(std::max(settings.max_expression_size, 1));
    const Function_ops f = function_ops(settings, std::size_t(k));
    math::Bytecode rebuilt = math::Bytecode::compile(sum);
    // When the compiled sum cannot be brought to that length, it is simplified once and tried
    // again; only an exact length is stored.
    if (!fit_length(rebuilt, length, rng, f)) {
        math::simplify_expression(sum, settings.working_data, settings.context, false);
        rebuilt = math::Bytecode::compile(sum);
        fit_length(rebuilt, length, rng, f);
    }
    if (rebuilt.size() != length) return false;
    rebuilt.mark_dirty();
    s.equations[std::size_t(k)] = std::move(rebuilt);
    return true;
}

}  // namespace evo
