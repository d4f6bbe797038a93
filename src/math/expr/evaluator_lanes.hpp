#pragma once
/// Internal to the evaluators: lane groups, data reads and the register
/// program loop shared by every evaluator form. Include only from the
/// evaluator .cpp files.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/kernels.hpp"
#include "math/expr/stats_cache.hpp"

namespace math::eval_detail {

/// The values of one node for a group of L rows (one per lane).
template <class T, int L>
struct Lanes {
    T v[L];

    static Lanes filled(T x) {
        Lanes r;
        for (int k = 0; k < L; ++k) r.v[k] = x;
        return r;
    }
    static Lanes nan() { return filled(kernel::nan<T>()); }
};

// GCC vector types for the lane groups, so the basic arithmetic compiles to
// one SIMD instruction per group whatever the optimiser's cost model says.
template <class T, int L>
struct Simd {
    typedef T type __attribute__((vector_size(sizeof(T) * L)));
};
template <class T>
struct Simd<T, 1> {
    using type = T;
};

template <class T, int L, class F>
inline void simd_binary(const T* a, const T* b, T* out, F f) {
    using V = typename Simd<T, L>::type;
    static_assert(sizeof(V) == sizeof(T) * L, "one vector per lane group");
    V x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    const V r = f(x, y);
    std::memcpy(out, &r, sizeof r);
}

/// One kernel operator on L lanes, as every evaluator form computes it.
template <class T, int L>
inline void apply_group(const Op& op, const T* a, const T* b, const T* c, T* out) {
    kernel::apply_lanes<T, L>(op, a, b, c, out);
}

/// What an evaluation call reads besides its rows.
struct Scope {
    const Data_set& data;
    const Context& context;
    const std::vector<Bytecode>* programs;  // null: f_ is NaN
};

/// Series `s` of the data, or null when it does not exist.
inline const Data_series* series_at(const Data_set& data, int s) {
    return s >= 0 && std::size_t(s) < data.series.size() ? &data.series[std::size_t(s)] : nullptr;
}

/// Column j of the series, or null.
inline const Data_column* column_at(const Data_series* s, std::int64_t j) {
    if (!s || j < 0 || j >= s->x.columns()) return nullptr;
    return &s->x.cols[std::size_t(j)];
}

/// Value at `row` of the column, NaN outside it (each column is checked on
/// its own, so ragged data cannot be read past its end).
template <class T>
inline T read(const Data_column* c, std::int64_t row) {
    if (!c || row < 0 || row >= c->size()) return kernel::nan<T>();
    return static_cast<T>((*c)[int(row)]);
}

/// A raw-variable history instruction read pointwise: column k of the data
/// (k = the raw-variable index of misc_index under `context`), window or
/// delay d = the context's history window of `integer`.
template <class T, int L>
void raw_history_lanes(const Op& op, const Data_series* series, const int* rows, std::int64_t h,
                       const Context& context, T* out) {
    const std::int32_t k = context.raw_variable_index(op.misc_index);
    const Data_column* column = column_at(series, k);
    if (context.raw_variable_count() == 0 || context.max_history_offset < 1 || !context.is_allowed_raw(k) ||
        !column) {
        for (int lane = 0; lane < L; ++lane) out[lane] = kernel::nan<T>();
        return;
    }
    const std::int64_t d = context.history_window(op.integer);
    thread_local std::vector<T> scratch;  // smm's window; grows once per thread
    for (int lane = 0; lane < L; ++lane) {
        const std::int64_t newest = std::int64_t(rows[lane]) - h;
        auto value_at = [&](std::int64_t j) { return read<T>(column, newest - j); };
        switch (op.id) {
        case op::delay_raw: out[lane] = value_at(d); break;
        case op::sma_raw: out[lane] = kernel::window_sma<T>(d, value_at); break;
        case op::wma_raw: out[lane] = kernel::window_wma<T>(d, value_at); break;
        case op::mma_raw: out[lane] = kernel::window_mma_raw<T>(d, value_at); break;
        case op::smm_raw: out[lane] = kernel::window_smm<T>(d, value_at, scratch); break;
        default: out[lane] = kernel::nan<T>(); break;
        }
    }
}

/// Program variables read data columns directly (a program evaluated on its own).
template <class T, int L>
struct Column_source {
    const Data_series* series;
    const int* rows;
    const Context& context;

    void variable(const Op& op, T* out) const {
        const Data_column* c = column_at(series, op.x_index);
        for (int lane = 0; lane < L; ++lane) out[lane] = read<T>(c, rows[lane]);
    }
    void raw_history(const Op& op, T* out) const {
        raw_history_lanes<T, L>(op, series, rows, 0, context, out);
    }
};

/// Programs shorter than this run on a register file on the stack.
constexpr std::size_t stack_registers = 100;

/// Runs the live instructions of the program on `regs` (L values per
/// register, at least program.size() registers) and returns the last
/// register. Source supplies variable and raw-history reads.
///
/// One dispatch per instruction, then a fixed-count loop over the lanes. An
/// argument register that does not name an earlier instruction reads a NaN
/// group instead, so a malformed program never leaves its register file.
template <class T, int L, class Source>
inline const T* run_program(const Bytecode& program, T* regs, Source& source) {
    static const Lanes<T, L> nan_group = Lanes<T, L>::nan();
    const std::vector<std::uint8_t>& live = program.live_flags();
    const RegisterOp* ops = program.ops.data();
    const std::size_t n = program.ops.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!live[i]) continue;
        const RegisterOp& ins = ops[i];
        T* out = regs + i * L;
        auto arg = [&](int k) -> const T* {
            const std::uint32_t r = std::uint32_t(ins.r[k]);
            return r < i ? regs + std::size_t(r) * L : nan_group.v;
        };
        switch (ins.op.id) {
        case op::constant:
            for (int k = 0; k < L; ++k) out[k] = static_cast<T>(ins.op.real);
            break;
        case op::variable: source.variable(ins.op, out); break;
        case op::add: simd_binary<T, L>(arg(0), arg(1), out, [](auto x, auto y) { return x + y; }); break;
        case op::subtract: simd_binary<T, L>(arg(0), arg(1), out, [](auto x, auto y) { return x - y; }); break;
        case op::multiply: simd_binary<T, L>(arg(0), arg(1), out, [](auto x, auto y) { return x * y; }); break;
        case op::divide: simd_binary<T, L>(arg(0), arg(1), out, [](auto x, auto y) { return x / y; }); break;
        case op::delay_raw:
        case op::sma_raw:
        case op::wma_raw:
        case op::mma_raw:
        case op::smm_raw: source.raw_history(ins.op, out); break;
        default: {
            // Unused arguments repeat the first; non-kernel and unknown
            // operators come out NaN from the kernels.
            const int used = op::min_args(ins.op.id);
            const T* a = used > 0 ? arg(0) : nan_group.v;
            const T* b = used > 1 ? arg(1) : a;
            const T* c = used > 2 ? arg(2) : a;
            apply_group<T, L>(ins.op, a, b, c, out);
            break;
        }
        }
    }
    return regs + (n - 1) * L;
}

/// Evaluates the program with a register file of its own: on the stack below
/// stack_registers instructions, allocated (16-byte aligned) above.
template <class T, int L, class Source>
inline Lanes<T, L> run_program_owned(const Bytecode& program, Source& source) {
    Lanes<T, L> result;
    const std::size_t n = program.ops.size();
    if (n == 0) return Lanes<T, L>::nan();
    if (n < stack_registers) {
        alignas(16) T regs[stack_registers * L];
        std::memcpy(result.v, run_program<T, L>(program, regs, source), sizeof result.v);
    } else {
        std::vector<T> regs(n * L);  // operator new aligns to 16 bytes
        std::memcpy(result.v, run_program<T, L>(program, regs.data(), source), sizeof result.v);
    }
    return result;
}

// ---- Between the tree evaluator and the statistics -------------------------

/// One row, double precision, on the offset-carrying path (raw-variable
/// forms rewritten into expression forms). Defined in evaluator.cpp.
double eval_offset_path(const Expression& e, const Scope& scope, int series, int row, std::int64_t h);

/// One row of a tree at the top (offset 0), in double (the one-row form) or
/// single precision (one lane of the quad form). Defined in evaluator.cpp.
template <class T>
T eval_tree_row(const Expression& e, const Scope& scope, int series, int row);

/// The whole-data statistics of the offset-carrying path; defined in
/// evaluator_stats.cpp.
double statistic(Statistic s, const Expression& argument, const Scope& scope, std::int64_t h);
double occurrences(const Expression& argument, const Scope& scope, std::int64_t h, double value);
double density(const Expression& node, const Scope& scope, int series, int row, std::int64_t h);
long long usable_rows(const Data_set& data, const Context& context);

/// The text that names an expression in a statistics cache key: the plain
/// printer's text with unknown functions substituted.
std::string statistic_key_text(const Expression& e, const Scope& scope);

}  // namespace math::eval_detail
