#pragma once
/// Inside the fitness metrics: how the rows reach a metric's accumulators.
/// The sides of the target are evaluated block by block into per-thread
/// buffers and handed on in chunks; a chunk always starts on lane 0.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "evo/settings/settings.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/evaluator_block.hpp"

namespace evo {
namespace metric_rows {

constexpr double infinity = std::numeric_limits<double>::infinity();

/// Kahan's compensated sum.
struct Kahan {
    double s = 0;
    double c = 0;
    void add(double x) {
        const double y = x - c;
        const double t = s + y;
        c = (t - s) - y;
        s = t;
    }
    /// n additions of 1.0. While the sum is a whole number with nothing to
    /// compensate, each of them is exact and leaves c at 0, so they fold into
    /// one addition.
    void add_ones(std::size_t n) {
        if (c == 0 && std::fabs(s) < 4503599627370496.0 && s == std::floor(s)) {
            s += double(n);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) add(1.0);
    }
};

/// Rows of one evaluation, lane 0 first. `w` is null when every weight is 1.
template <class T>
struct Chunk {
    const T* L;
    const T* R;
    const T* w;
    std::size_t n;
};

/// Rows per evaluate_sides call: a multiple of both lane counts and of the
/// evaluator's blocks, small enough that the sides stay in the cache between
/// the evaluation and the metric's pass over them.
constexpr std::size_t chunk_rows = 2048;

/// The calling thread's block evaluator, its target made the settings' one
/// (re-prepared only when it differs).
math::Block_evaluator& evaluator_for(const math::Expression& target);

template <class T>
struct Scratch {
    std::vector<T> left, right, weight, other;
    std::vector<T*> sides;
};
template <class T>
Scratch<T>& scratch() {
    thread_local Scratch<T> s;
    return s;
}

/// Evaluates both sides over `rows` into the scratch's left and right
/// buffers (at least rows.size() long). A target with one side gets R = 0;
/// sides beyond the second are skipped.
template <class T>
void evaluate_sides(math::Block_evaluator& ev, const std::vector<math::Bytecode>& programs,
                    const math::Data_set& data, const math::Row_span& rows, const math::Context& context,
                    Scratch<T>& sc) {
    const std::size_t sides = ev.side_count();
    sc.sides.assign(sides, nullptr);
    if (sides > 0) sc.sides[0] = sc.left.data();
    if (sides > 1) sc.sides[1] = sc.right.data();
    ev.evaluate_sides(programs, data, rows, context, sc.sides.data());
    if (sides < 2)
        for (std::size_t i = 0; i < rows.size(); ++i) sc.right[i] = T(0);
    if (sides < 1)
        for (std::size_t i = 0; i < rows.size(); ++i) sc.left[i] = std::numeric_limits<T>::quiet_NaN();
}

/// The first row a series is evaluated from.
inline int history_rows(const Settings& settings) { return std::max(settings.context.max_history_offset, 0); }

/// Rows the whole-data mode evaluates: the rows after the history of every
/// series.
inline std::int64_t whole_data_rows(const math::Data_set& data, int h) {
    std::int64_t n = 0;
    for (const math::Data_series& s : data.series) n += std::max(s.rows() - h, 0);
    return n;
}

/// The weight of a listed row: 1 outside the data or without weights.
inline double row_weight(const math::Data_set& data, const math::Row_ref& r) {
    if (r.series < 0 || std::size_t(r.series) >= data.series.size()) return 1.0;
    const math::Data_series& s = data.series[std::size_t(r.series)];
    if (r.row < 0 || r.row >= s.rows() || r.row >= int(s.w.size())) return 1.0;
    return s.w[r.row];
}

/// Whole data: every series' rows from h on, in double precision, two lanes.
struct Whole_feed {
    using value_type = double;
    static constexpr int lanes = 2;

    const std::vector<math::Bytecode>& programs;
    const math::Data_set& data;
    const Settings& settings;
    int h;

    template <class Sink>
    void operator()(Sink& sink) const {
        math::Block_evaluator& ev = evaluator_for(settings.target);
        Scratch<double>& sc = scratch<double>();
        sc.left.resize(chunk_rows);
        sc.right.resize(chunk_rows);
        sc.weight.resize(chunk_rows);
        for (std::size_t si = 0; si < data.series.size(); ++si) {
            const math::Data_series& series = data.series[si];
            const int rows = series.rows();
            for (int first = h; first < rows; first += int(chunk_rows)) {
                const std::size_t n = std::min<std::size_t>(chunk_rows, std::size_t(rows - first));
                evaluate_sides(ev, programs, data, math::Row_span::range(std::int32_t(si), first, n),
                               settings.context, sc);
                const double* w = nullptr;
                if (!series.w.empty()) {
                    const std::int64_t have = std::int64_t(series.w.size());
                    if (have >= std::int64_t(first) + std::int64_t(n)) {
                        w = series.w.data() + first;
                    } else {
                        for (std::size_t i = 0; i < n; ++i) {
                            const std::int64_t r = std::int64_t(first) + std::int64_t(i);
                            sc.weight[i] = r < have ? series.w[int(r)] : 1.0;
                        }
                        w = sc.weight.data();
                    }
                }
                sink.add(Chunk<double>{sc.left.data(), sc.right.data(), w, n});
            }
        }
    }
};

/// Listed rows (a predictor's records), in single precision, four lanes.
struct List_feed {
    using value_type = float;
    static constexpr int lanes = 4;

    const std::vector<math::Bytecode>& programs;
    const math::Row_ref* rows;
    std::size_t count;
    const math::Data_set& data;
    const Settings& settings;

    template <class Sink>
    void operator()(Sink& sink) const {
        math::Block_evaluator& ev = evaluator_for(settings.target);
        Scratch<float>& sc = scratch<float>();
        const std::size_t size = std::min(count, chunk_rows);
        sc.left.resize(size);
        sc.right.resize(size);
        sc.weight.resize(size);
        for (std::size_t first = 0; first < count; first += chunk_rows) {
            const std::size_t n = std::min(chunk_rows, count - first);
            evaluate_sides(ev, programs, data, math::Row_span::list(rows + first, n), settings.context, sc);
            bool weighted = false;
            for (std::size_t i = 0; i < n; ++i) {
                sc.weight[i] = float(row_weight(data, rows[first + i]));
                weighted = weighted || sc.weight[i] != 1.0f;
            }
            sink.add(Chunk<float>{sc.left.data(), sc.right.data(), weighted ? sc.weight.data() : nullptr, n});
        }
    }
};

/// Metric 10 in the two modes (metrics_implicit.cpp).
double implicit_derivative_error(const std::vector<math::Bytecode>& programs, const math::Data_set& data,
                                 const Settings& settings);
double implicit_derivative_error(const std::vector<math::Bytecode>& programs, const math::Row_ref* rows,
                                 std::size_t count, const math::Data_set& data, const Settings& settings);

}  // namespace metric_rows
}  // namespace evo
