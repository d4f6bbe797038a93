#include "math/expr/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "math/expr/evaluator_lanes.hpp"

namespace math {
namespace eval_detail {
namespace {

/// Evaluates a tree for a group of L rows of one series.
///
/// h is the history offset: a variable reads row (current row - h). The
/// offset-carrying path (below an expression delay or window, inside a
/// whole-data statistic) differs from the top in one way only: raw-variable
/// history nodes there are rewritten into their expression forms instead of
/// being read pointwise.
template <class T, int L>
class Tree_eval {
public:
    using Group = Lanes<T, L>;

    Tree_eval(const Scope& scope, int series, const int* rows)
        : scope_(scope), series_index_(series), series_(series_at(scope.data, series)), rows_(rows) {}

    Group eval(const Expression& e, std::int64_t h, bool offset_path) const {
        const op::OP_ID id = e.op.id;
        if (id == op::f_) return call_function(e, h, offset_path);
        if (!op::is_kernel_op(id)) return special(e, h);
        if (id == op::variable) return variable(e.op.x_index, h);
        if (op::is_raw_history_op(id)) {
            if (offset_path) return raw_rewritten(e, h);
            Group g;
            raw_history_lanes<T, L>(e.op, series_, rows_, h, scope_.context, g.v);
            return g;
        }
        return kernel_node(e, h, offset_path);
    }

    const Data_series* series() const { return series_; }
    const int* rows() const { return rows_; }

private:
    Group variable(std::int64_t x, std::int64_t h) const {
        const Data_column* c = column_at(series_, x);
        Group g;
        for (int k = 0; k < L; ++k) g.v[k] = read<T>(c, std::int64_t(rows_[k]) - h);
        return g;
    }

    Group kernel_node(const Expression& e, std::int64_t h, bool offset_path) const {
        const int n = op::min_args(e.op.id);
        const std::size_t count = e.args.size();
        if (count < std::size_t(n) || n > 3) return Group::nan();
        Group a = Group::nan(), b, c;
        if (n == 0) {
            // Leaves ignore surplus arguments: the kernel does not read them.
            apply_group<T, L>(e.op, a.v, a.v, a.v, b.v);
            return b;
        }
        if (count <= std::size_t(n)) {
            a = eval(e.args[0], h, offset_path);
            b = n > 1 ? eval(e.args[1], h, offset_path) : a;
            c = n > 2 ? eval(e.args[2], h, offset_path) : a;
            Group out;
            apply_group<T, L>(e.op, a.v, b.v, c.v, out.v);
            return out;
        }
        // Surplus arguments fold from the left: op(op(a1, a2), a3) ...
        a = eval(e.args[0], h, offset_path);
        b = eval(e.args[1], h, offset_path);
        c = n > 2 ? eval(e.args[2], h, offset_path) : a;
        Group value;
        apply_group<T, L>(e.op, a.v, b.v, c.v, value.v);
        const Group none = Group::nan();
        for (std::size_t j = n > 2 ? 3 : 2; j < count; ++j) {
            const Group next = eval(e.args[j], h, offset_path);
            Group folded;
            apply_group<T, L>(e.op, value.v, next.v, n > 2 ? none.v : value.v, folded.v);
            value = folded;
        }
        return value;
    }

    Group special(const Expression& e, std::int64_t h) const {
        const op::OP_ID id = e.op.id;
        const bool has_arg = !e.args.empty();
        switch (id) {
        case op::delay_expr:
            // Consecutive delays simply add up on the offset.
            return has_arg ? eval(e.args[0], h + e.op.integer, true) : Group::nan();
        case op::sma_expr:
        case op::wma_expr:
        case op::mma_expr:
        case op::smm_expr:
            return has_arg ? window(e.args[0], id, std::llabs(std::int64_t(e.op.integer)), h) : Group::nan();
        case op::variables:
        case op::constants:
        case op::complexity:
        case op::contains:
        case op::contains_op: return Group::filled(static_cast<T>(structural(e)));
        case op::mean:
        case op::std:
        case op::median:
        case op::iqr:
        case op::iqm:
        case op::sum:
            if (!has_arg) return Group::nan();
            return Group::filled(static_cast<T>(statistic(Statistic(id - op::mean), e.args[0], scope_, h)));
        case op::N: return Group::filled(static_cast<T>(usable_rows(scope_.data, scope_.context)));
        case op::occurrences: {
            if (!has_arg) return Group::nan();
            // The current value is taken in double precision in every form,
            // so that it can equal the rows it is compared with.
            Group g;
            for (int k = 0; k < L; ++k) {
                const double v = eval_offset_path(e.args[0], scope_, series_index_, rows_[k], h);
                g.v[k] = static_cast<T>(occurrences(e.args[0], scope_, h, v));
            }
            return g;
        }
        case op::density: {
            Group g;
            for (int k = 0; k < L; ++k)
                g.v[k] = static_cast<T>(density(e, scope_, series_index_, rows_[k], h));
            return g;
        }
        default: return Group::nan();  // custom slots, D, unknown ids
        }
    }

    /// A raw-variable history node below an offset: the same window over a
    /// variable node of the raw variable's input column.
    Group raw_rewritten(const Expression& e, std::int64_t h) const {
        const Context& ctx = scope_.context;
        const std::int32_t k = ctx.raw_variable_index(e.op.misc_index);
        const std::int32_t x = ctx.input_of_raw_variable(k);
        if (ctx.raw_variable_count() == 0 || ctx.max_history_offset < 1 || !ctx.is_allowed_raw(k) || x < 0 ||
            !series_ || k >= series_->columns())
            return Group::nan();
        std::int64_t d = ctx.history_window(e.op.integer);
        if (e.op.id == op::delay_raw) return variable(x, h + d);
        if (d == 2147483647) d = 0;
        return window(make_variable(x), op::expr_history_form(e.op.id), d, h);
    }

    /// Where a window's argument can change. Its data reads land, relative
    /// to the offset it is evaluated at, `min` to `max` rows back. Window
    /// positions below `head_end` read only rows after the end of every series
    /// and positions from `tail_start` on only rows before the first one: in
    /// both stretches every read is NaN, so the value stays that of the
    /// stretch's first position. An argument that reads no data is one
    /// stretch from position 0.
    struct Stretches {
        std::int64_t head_end = 0;
        std::int64_t tail_start = 0;
    };

    /// The expression-form windows. Each lane is computed on its own, from
    /// its own row, so a row's value never depends on the rows evaluated with
    /// it.
    Group window(const Expression& arg, op::OP_ID id, std::int64_t w, std::int64_t h) const {
        if (w <= 0) return Group::nan();
        Group out;
        for (int k = 0; k < L; ++k) out.v[k] = Tree_eval<T, 1>(scope_, series_index_, rows_ + k).window_value(arg, id, w, h);
        return out;
    }

public:
    /// One row's window (L = 1).
    ///
    /// Window positions that read no data inside any series repeat a value
    /// (see Stretches), so the argument is evaluated once for each such
    /// stretch and once for every other position. Up to
    /// step_by_step_window_limit rows the repeated values are still added one
    /// step at a time, exactly as the definition's loop does; beyond it the
    /// stretches are added in closed form, so a window of 2^31 rows costs no
    /// more than the data. A NaN running value stops the window at once.
    T window_value(const Expression& arg, op::OP_ID id, std::int64_t w, std::int64_t h) const {
        static_assert(L == 1, "one row at a time");
        const Stretches st = stretches(arg, h);
        // Positions [0, head) repeat position 0, [head, body_end) are taken
        // one by one, [body_end, w) repeat position body_end - 1.
        const std::int64_t head = std::min(w, st.head_end);
        const std::int64_t body_end = std::max(head, std::min(w, st.tail_start + 1));
        const std::int64_t tail = w - body_end;
        const bool stepwise = w <= step_by_step_window_limit;
        auto at = [&](std::int64_t j) { return eval(arg, h + j, true).v[0]; };
        const T first = head > 0 ? at(0) : kernel::nan<T>();
        switch (id) {
        case op::sma_expr: {
            T sum = T(0);
            add_repeated(sum, first, head, stepwise);
            T last = first;
            for (std::int64_t j = head; j < body_end; ++j) {
                last = at(j);
                sum += last;
                if (std::isnan(sum)) return sum;
            }
            add_repeated(sum, last, tail, stepwise);
            return sum / static_cast<T>(w);
        }
        case op::wma_expr: {
            // Position j weighs w - j.
            T sum = T(0), weights = T(0);
            auto weigh = [&](std::int64_t from, std::int64_t to, T value) {
                if (stepwise) {
                    for (std::int64_t j = from; j < to && !std::isnan(sum); ++j) {
                        const T weight = static_cast<T>(w - j);
                        sum += weight * value;
                        weights += weight;
                    }
                } else if (to > from) {
                    // sum of w - j over [from, to)
                    const std::int64_t n = to - from;
                    const T weight = static_cast<T>(n * (w - from) - n * (n - 1) / 2);
                    sum += weight * value;
                    weights += weight;
                }
            };
            weigh(0, head, first);
            T last = first;
            for (std::int64_t j = head; j < body_end; ++j) {
                last = at(j);
                const T weight = static_cast<T>(w - j);
                sum += weight * last;
                weights += weight;
                if (std::isnan(sum)) return sum;
            }
            weigh(body_end, w, last);
            return sum / weights;
        }
        case op::mma_expr: {
            // Oldest first: d starts at position w - 1, then steps towards
            // each newer value.
            const T alpha = kernel::mma_alpha<T>(w);
            const T keep = T(1) - alpha;
            const T last = body_end - 1 >= head ? at(body_end - 1) : first;
            T d = w - 1 >= body_end ? last : (w - 1 >= head ? at(w - 1) : first);
            if (std::isnan(d)) return d;
            const std::int64_t tail_steps = std::max<std::int64_t>(0, (w - 1) - body_end);
            if (stepwise) step_repeated(d, last, alpha, keep, tail_steps);
            // A closed-form tail leaves d at the tail's value.
            for (std::int64_t j = std::min(w - 2, body_end - 1); j >= head; --j) {
                d = alpha * (j == body_end - 1 ? last : at(j)) + keep * d;
                if (std::isnan(d)) return d;
            }
            const std::int64_t head_steps = std::min(w - 1, head);
            if (stepwise) step_repeated(d, first, alpha, keep, head_steps);
            else if (head_steps > 0) d = toward(d, first, std::pow(1.0 - double(alpha), double(head_steps)));
            return d;
        }
        case op::smm_expr: return window_median(arg, w, h, first, head, body_end);
        default: return kernel::nan<T>();
        }
    }

private:
    /// sum += value, `count` times: one step at a time, stopping once a step
    /// no longer changes the sum (every later one would not either), or in
    /// one multiplication.
    static void add_repeated(T& sum, T value, std::int64_t count, bool stepwise) {
        if (count <= 0) return;
        if (!stepwise) {
            sum += value * static_cast<T>(count);
            return;
        }
        for (std::int64_t j = 0; j < count; ++j) {
            const T next = sum + value;
            if (same_bits(next, sum) || std::isnan(next)) {
                sum = next;
                return;
            }
            sum = next;
        }
    }

    /// d = alpha * value + keep * d, `count` times, stopping at a fixed point.
    static void step_repeated(T& d, T value, T alpha, T keep, std::int64_t count) {
        for (std::int64_t j = 0; j < count; ++j) {
            const T next = alpha * value + keep * d;
            const bool fixed = same_bits(next, d);
            d = next;
            if (fixed || std::isnan(d)) return;
        }
    }

    /// d after many equal steps towards `value`, each keeping the fraction
    /// `shrink` (in total) of the distance; infinities as the steps give them.
    static T toward(T d, T value, double shrink) {
        if (std::isnan(d) || std::isnan(value) || same_bits(d, value)) return std::isnan(d) ? d : value;
        if (std::isinf(value)) return std::isinf(d) && d != value ? kernel::nan<T>() : value;
        if (std::isinf(d)) return d;
        return static_cast<T>((1.0 - shrink) * double(value) + shrink * double(d));
    }

    static bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    /// smm: the element at floor(w / 2) of the sorted window, counted out
    /// over (value, copies) pairs so the stationary stretches are never
    /// materialised. A NaN in the window makes it NaN.
    T window_median(const Expression& arg, std::int64_t w, std::int64_t h, T first, std::int64_t head,
                    std::int64_t body_end) const {
        std::vector<std::pair<T, std::int64_t>> counted;
        if (head > 0) {
            if (std::isnan(first)) return first;
            counted.emplace_back(first, head);
        }
        for (std::int64_t j = head; j < body_end; ++j) {
            const T v = eval(arg, h + j, true).v[0];
            if (std::isnan(v)) return v;
            counted.emplace_back(v, 1);
        }
        if (w > body_end) counted.back().second += w - body_end;  // the tail repeats the last value
        std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::int64_t index = w / 2;
        for (const auto& [value, copies] : counted) {
            if (index < copies) return value;
            index -= copies;
        }
        return counted.back().first;
    }

    Stretches stretches(const Expression& arg, std::int64_t h) const {
        const Reach r = reach(arg);
        if (!r.reads) return Stretches{0, 0};
        // Reads land at rows (b - h - j - delta), delta in [min, max], for
        // every base row b: the lanes' own rows, which a caller may pass from
        // outside the series (a row past the end read through a negative
        // delay still reaches the data), and every row a nested whole-data
        // statistic visits.
        std::int64_t longest = 0;
        for (const Data_series& s : scope_.data.series) longest = std::max<std::int64_t>(longest, s.rows());
        std::int64_t low = rows_[0], high = rows_[0];
        for (int k = 1; k < L; ++k) {
            low = std::min<std::int64_t>(low, rows_[k]);
            high = std::max<std::int64_t>(high, rows_[k]);
        }
        if (r.whole_data) {
            low = std::min<std::int64_t>(low, 0);
            high = std::max<std::int64_t>(high, longest - 1);
        }
        // Past the data: low - h - j - max >= longest; before it: high - h - j - min < 0.
        Stretches st;
        st.head_end = std::max<std::int64_t>(0, low - h - r.max - longest + 1);
        st.tail_start = std::max<std::int64_t>(st.head_end, high - h - r.min + 1);
        return st;
    }

    /// The offsets, relative to a node's own, at which its subtree reads data.
    struct Reach {
        bool reads = false;
        std::int64_t min = 0, max = 0;
        // Some read covers every row of the data, not only the lanes' rows.
        bool whole_data = false;

        void join(const Reach& o) {
            if (!o.reads) return;
            min = reads ? std::min(min, o.min) : o.min;
            max = reads ? std::max(max, o.max) : o.max;
            reads = true;
            whole_data = whole_data || o.whole_data;
        }
    };

    Reach reach(const Expression& e) const {
        const op::OP_ID id = e.op.id;
        // Raw-variable reads look back at most the history depth: the tree's
        // own, or inside a function's program that of the function's context,
        // which a received context may set deeper.
        const Context& ctx = scope_.context;
        std::int64_t depth = std::max<std::int32_t>(0, ctx.max_history_offset);
        Reach r;
        if (id == op::variable) return Reach{true, 0, 0};
        if (op::is_raw_history_op(id)) return Reach{true, 0, depth};
        if (id == op::f_) {
            const std::int32_t i = e.op.misc_index;
            if (i >= 0 && std::size_t(i) < ctx.function_context.size())
                depth = std::max<std::int64_t>(depth, ctx.function_context[std::size_t(i)].max_history_offset);
            r = Reach{true, 0, depth};
        }
        for (const Expression& a : e.args) r.join(reach(a));
        if (!r.reads) return r;
        if ((id >= op::mean && id <= op::sum) || id == op::occurrences || id == op::density) r.whole_data = true;
        if (id == op::delay_expr) {
            r.min += e.op.integer;
            r.max += e.op.integer;
        } else if (op::is_expr_history_op(id)) {
            r.max += std::max<std::int64_t>(0, std::llabs(std::int64_t(e.op.integer)) - 1);
        }
        return r;
    }

    /// The structural operators look at the (function-substituted) argument
    /// trees, not at data.
    double structural(const Expression& e) const {
        const op::OP_ID id = e.op.id;
        if (e.args.size() < std::size_t(op::min_args(id))) return kernel::nan<double>();
        const Context& ctx = scope_.context;
        Expression held[2];
        auto prepared = [&](int k) -> const Expression& {
            const Expression& a = e.args[std::size_t(k)];
            if (!scope_.programs || !a.contains_f()) return a;
            held[k] = inline_functions(a, *scope_.programs, ctx);
            return held[k];
        };
        const Expression& a = prepared(0);
        switch (id) {
        case op::variables: return a.variable_count(ctx);
        case op::constants: return double(a.constant_count());
        case op::complexity: return a.complexity(ctx);
        case op::contains: return a.contains_subtree(prepared(1), ctx) ? 1.0 : 0.0;
        case op::contains_op: return a.contains_id(prepared(1).op.id) ? 1.0 : 0.0;
        default: return kernel::nan<double>();
        }
    }

    Group call_function(const Expression& e, std::int64_t h, bool offset_path) const;

    const Scope& scope_;
    int series_index_;
    const Data_series* series_;
    const int* rows_;
};

/// Program variables bound to the arguments of the f_ node that runs the
/// program; each argument is evaluated once per call, on first read (the
/// value would be the same each time).
template <class T, int L>
struct Argument_source {
    static constexpr int memo_size = 8;

    const Tree_eval<T, L>& caller;
    const Expression& call;
    std::int64_t h;
    bool offset_path;
    const Context& function_context;
    Lanes<T, L> memo[memo_size];
    unsigned have = 0;

    void variable(const Op& op, T* out) {
        const std::int32_t k = op.x_index;
        if (k < 0 || std::size_t(k) >= call.args.size()) {
            for (int lane = 0; lane < L; ++lane) out[lane] = kernel::nan<T>();
            return;
        }
        if (k >= memo_size) {
            const Lanes<T, L> v = caller.eval(call.args[std::size_t(k)], h, offset_path);
            std::memcpy(out, v.v, sizeof v.v);
            return;
        }
        if (!(have & (1u << k))) {
            memo[k] = caller.eval(call.args[std::size_t(k)], h, offset_path);
            have |= 1u << k;
        }
        std::memcpy(out, memo[k].v, sizeof memo[k].v);
    }

    // Raw-variable history instructions are not arguments: they read the
    // data at the caller's rows, under the function's own context.
    void raw_history(const Op& op, T* out) {
        raw_history_lanes<T, L>(op, caller.series(), caller.rows(), h, function_context, out);
    }
};

template <class T, int L>
Lanes<T, L> Tree_eval<T, L>::call_function(const Expression& e, std::int64_t h, bool offset_path) const {
    const std::vector<Bytecode>* programs = scope_.programs;
    const std::int32_t i = e.op.misc_index;
    const Context& ctx = scope_.context;
    if (!programs || i < 0 || std::size_t(i) >= programs->size() || i >= ctx.num_functions) return Group::nan();
    // The function's context differs from ours only in what raw-variable
    // reads need; no copy is made per call.
    const Context& fctx = std::size_t(i) < ctx.function_context.size() ? ctx.function_context[std::size_t(i)] : ctx;
    Argument_source<T, L> source{*this, e, h, offset_path, fctx, {}, 0};
    return run_program_owned<T, L>((*programs)[std::size_t(i)], source);
}

}  // namespace

double eval_offset_path(const Expression& e, const Scope& scope, int series, int row, std::int64_t h) {
    return Tree_eval<double, 1>(scope, series, &row).eval(e, h, true).v[0];
}

template <class T>
T eval_tree_row(const Expression& e, const Scope& scope, int series, int row) {
    return Tree_eval<T, 1>(scope, series, &row).eval(e, 0, false).v[0];
}
template double eval_tree_row<double>(const Expression&, const Scope&, int, int);
template float eval_tree_row<float>(const Expression&, const Scope&, int, int);

}  // namespace eval_detail

using eval_detail::Column_source;
using eval_detail::Scope;
using eval_detail::Tree_eval;

double evaluate_tree(const Expression& e, const Data_set& data, int series, int row, const Context& context,
                     const std::vector<Bytecode>& programs) {
    const Scope scope{data, context, &programs};
    return Tree_eval<double, 1>(scope, series, &row).eval(e, 0, false).v[0];
}

double evaluate_tree(const Expression& e, const Data_set& data, int series, int row, const Context& context) {
    const Scope scope{data, context, nullptr};
    return Tree_eval<double, 1>(scope, series, &row).eval(e, 0, false).v[0];
}

std::array<double, 2> evaluate_tree_pair(const Expression& e, const Data_set& data, int series,
                                         const std::array<int, 2>& rows, const Context& context,
                                         const std::vector<Bytecode>& programs) {
    const Scope scope{data, context, &programs};
    const auto g = Tree_eval<double, 2>(scope, series, rows.data()).eval(e, 0, false);
    return {g.v[0], g.v[1]};
}

std::array<float, 4> evaluate_tree_quad(const Expression& e, const Data_set& data, int series,
                                        const std::array<int, 4>& rows, const Context& context,
                                        const std::vector<Bytecode>& programs) {
    const Scope scope{data, context, &programs};
    const auto g = Tree_eval<float, 4>(scope, series, rows.data()).eval(e, 0, false);
    return {g.v[0], g.v[1], g.v[2], g.v[3]};
}

double evaluate_program(const Bytecode& program, const Data_set& data, int series, int row, const Context& context) {
    Column_source<double, 1> source{eval_detail::series_at(data, series), &row, context};
    return eval_detail::run_program_owned<double, 1>(program, source).v[0];
}

std::array<double, 2> evaluate_program_pair(const Bytecode& program, const Data_set& data, int series,
                                            const std::array<int, 2>& rows, const Context& context) {
    Column_source<double, 2> source{eval_detail::series_at(data, series), rows.data(), context};
    const auto g = eval_detail::run_program_owned<double, 2>(program, source);
    return {g.v[0], g.v[1]};
}

std::array<float, 4> evaluate_program_quad(const Bytecode& program, const Data_set& data, int series,
                                           const std::array<int, 4>& rows, const Context& context) {
    Column_source<float, 4> source{eval_detail::series_at(data, series), rows.data(), context};
    const auto g = eval_detail::run_program_owned<float, 4>(program, source);
    return {g.v[0], g.v[1], g.v[2], g.v[3]};
}

}  // namespace math
