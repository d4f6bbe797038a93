#include "math/expr/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

    /// The expression-form windows, lane by lane with the kernels' arithmetic.
    ///
    /// Windows may be up to 2^31 rows long, so two shortcuts keep the work
    /// bounded by the data instead of by the window. From offset j = `still`
    /// on, every data read of the argument falls before the first row of
    /// every series (or the argument reads no data at all), so all further
    /// values equal the value at `still`: the tail is added in one step.
    /// And a window whose every lane has turned NaN stops at once.
    Group window(const Expression& arg, op::OP_ID id, std::int64_t w, std::int64_t h) const {
        if (w <= 0) return Group::nan();
        const std::int64_t still = stationary_from(arg, h);
        const std::int64_t explicit_count = std::min(w, still + 1);
        const std::int64_t tail = w - explicit_count;  // copies of the value at `still`
        auto all_nan = [](const Group& g) {
            for (int k = 0; k < L; ++k)
                if (!std::isnan(g.v[k])) return false;
            return true;
        };
        Group out = Group::filled(T(0)), last = Group::nan();
        switch (id) {
        case op::sma_expr:
            for (std::int64_t j = 0; j < explicit_count; ++j) {
                last = eval(arg, h + j, true);
                for (int k = 0; k < L; ++k) out.v[k] += last.v[k];
                if (all_nan(out)) return Group::nan();
            }
            for (int k = 0; k < L; ++k) {
                if (tail > 0) out.v[k] += last.v[k] * static_cast<T>(tail);
                out.v[k] /= static_cast<T>(w);
            }
            return out;
        case op::wma_expr: {
            Group weights = Group::filled(T(0));
            for (std::int64_t j = 0; j < explicit_count; ++j) {
                last = eval(arg, h + j, true);
                const T weight = static_cast<T>(w - j);
                for (int k = 0; k < L; ++k) {
                    out.v[k] += weight * last.v[k];
                    weights.v[k] += weight;
                }
                if (all_nan(out)) return Group::nan();
            }
            // The tail's weights are tail, tail - 1, ..., 1.
            const T tail_weight = static_cast<T>(tail * (tail + 1) / 2);
            for (int k = 0; k < L; ++k) {
                if (tail > 0) {
                    out.v[k] += tail_weight * last.v[k];
                    weights.v[k] += tail_weight;
                }
                out.v[k] /= weights.v[k];
            }
            return out;
        }
        case op::mma_expr: {
            // Oldest first; a stationary tail leaves the running value at
            // that value, so the walk starts where the values begin to differ.
            const T alpha = kernel::mma_alpha<T>(w);
            const std::int64_t oldest = std::min(w - 1, still);
            out = eval(arg, h + oldest, true);
            for (std::int64_t j = oldest - 1; j >= 0 && !all_nan(out); --j) {
                const Group v = eval(arg, h + j, true);
                for (int k = 0; k < L; ++k) out.v[k] = alpha * v.v[k] + (T(1) - alpha) * out.v[k];
            }
            return out;
        }
        case op::smm_expr: return window_median(arg, w, h, explicit_count, tail);
        default: return Group::nan();
        }
    }

    /// smm: the element at floor(w / 2) of the sorted window, found without
    /// materialising the stationary tail. A NaN in a window makes that lane NaN.
    Group window_median(const Expression& arg, std::int64_t w, std::int64_t h, std::int64_t explicit_count,
                        std::int64_t tail) const {
        std::vector<T> values[L];
        bool dead[L] = {};
        int alive = L;
        for (std::int64_t j = 0; j < explicit_count && alive > 0; ++j) {
            const Group v = eval(arg, h + j, true);
            for (int k = 0; k < L; ++k) {
                if (dead[k]) continue;
                if (std::isnan(v.v[k])) {
                    dead[k] = true;
                    --alive;
                } else {
                    values[k].push_back(v.v[k]);
                }
            }
        }
        Group out;
        const std::int64_t index = w / 2;
        for (int k = 0; k < L; ++k) {
            if (dead[k]) {
                out.v[k] = kernel::nan<T>();
                continue;
            }
            std::vector<T>& v = values[k];
            if (tail == 0) {
                auto mid = v.begin() + std::ptrdiff_t(index);
                std::nth_element(v.begin(), mid, v.end());
                out.v[k] = *mid;
                continue;
            }
            // The tail repeats the last explicit value: below it, then every
            // copy of it, then above it.
            const T repeated = v.back();
            std::sort(v.begin(), v.end());
            const auto below = std::int64_t(std::lower_bound(v.begin(), v.end(), repeated) - v.begin());
            const auto through = std::int64_t(std::upper_bound(v.begin(), v.end(), repeated) - v.begin()) + tail;
            if (index < below) out.v[k] = v[std::size_t(index)];
            else if (index < through) out.v[k] = repeated;
            else out.v[k] = v[std::size_t(index - tail)];
        }
        return out;
    }

    /// First window position from which the argument's value no longer
    /// changes: 0 when it reads no data, otherwise the position where even
    /// its newest read lies before the first row of the longest series.
    std::int64_t stationary_from(const Expression& arg, std::int64_t h) const {
        if (!reads_data(arg)) return 0;
        std::int64_t longest = 0;
        for (const Data_series& s : scope_.data.series) longest = std::max<std::int64_t>(longest, s.rows());
        return std::max<std::int64_t>(0, longest + lookahead(arg) - h);
    }

    /// Whether the value can depend on the offset: some node reads data
    /// (variables, raw-variable forms, unknown functions through their
    /// arguments or raw reads).
    static bool reads_data(const Expression& e) {
        const op::OP_ID id = e.op.id;
        if (id == op::variable || id == op::f_ || op::is_raw_history_op(id)) return true;
        for (const Expression& a : e.args)
            if (reads_data(a)) return true;
        return false;
    }

    /// How many rows newer than its own offset a read inside e can reach
    /// (negative delays read ahead); never below 0.
    static std::int64_t lookahead(const Expression& e) {
        std::int64_t ahead = 0;
        for (const Expression& a : e.args) ahead = std::max(ahead, lookahead(a));
        if (e.op.id == op::delay_expr) ahead = std::max<std::int64_t>(0, ahead - e.op.integer);
        return ahead;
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
