// The block kernels and the vector math, built once per instruction set and
// chosen at run time, so one binary runs on any x86-64 processor and uses the
// widest vectors the processor has. A build without the vector math library
// (another platform, or GLIMRA_NO_VECTOR_MATH) uses the standard functions
// one value at a time.

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "math/expr/kernels.hpp"

namespace math::kernel {
namespace {

using Math_d = void (*)(Vector_fn, const double*, const double*, double*, std::size_t);
using Math_f = void (*)(Vector_fn, const float*, const float*, float*, std::size_t);
using Convert = void (*)(const double*, float*, std::size_t);

/// Everything that depends on the instruction set.
struct Isa_table {
    // The tier this table was built for; vector_isa() reports it for the table in use.
    Vector_isa isa;
    // apply_block indexes this array with block_kernel_index(op.id), so the active table alone
    // decides which compiled kernel runs.
    const Block_kernel<double>* kernels_d;  // op_count + 1 entries, unknown ids last
    // Same layout as kernels_d, for float data.
    const Block_kernel<float>* kernels_f;
    // Takes any n; the part past the last whole vector is padded to a full vector rather than run
    // one value at a time.
    Math_d math_d;
    Math_f math_f;
    // Walks n in steps of the float vector width, so n is expected to be a whole number of those
    // vectors.
    Convert convert;
};

}  // namespace
}  // namespace math::kernel

#if defined(__x86_64__) && defined(__GLIBC__) && !defined(GLIMRA_NO_VECTOR_MATH)
// Marks that the three vector regions and their tables exist; table_for and the table definitions
// test it.
#define GLIMRA_VECTOR_MATH 1

// glibc's vector math library: _ZGV<isa>N<lanes><args>_<name>, b = SSE
// (x86-64 baseline), d = AVX2, e = AVX-512. Each function is declared inside
// its instruction set's region, where its vector arguments are passed in
// registers of that width.
#define GLIMRA_VM_UNARY(pd, pf, name)                  \
    extern "C" Vd pd##name(Vd);                        \
    extern "C" Vf pf##name##f(Vf);                     \
    inline Vd vm_##name(Vd x) { return pd##name(x); } \
    inline Vf vm_##name(Vf x) { return pf##name##f(x); }
// pow and atan2 take two vector arguments, which the library's names mark with vv instead of v.
#define GLIMRA_VM_BINARY(pd, pf, name)                            \
    extern "C" Vd pd##name(Vd, Vd);                               \
    extern "C" Vf pf##name##f(Vf, Vf);                            \
    inline Vd vm_##name(Vd x, Vd y) { return pd##name(x, y); }   \
    inline Vf vm_##name(Vf x, Vf y) { return pf##name##f(x, y); }
// pd1/pf1 are the one-argument prefixes for double and float, pd2/pf2 the two-argument ones. With
// the AVX2 prefixes, sin binds to _ZGVdN4v_sin for four doubles and _ZGVdN8v_sinf for eight
// floats.
#define GLIMRA_VM_ALL(pd1, pf1, pd2, pf2) \
    GLIMRA_VM_UNARY(pd1, pf1, sin)        \
    GLIMRA_VM_UNARY(pd1, pf1, cos)        \
    GLIMRA_VM_UNARY(pd1, pf1, tan)        \
    GLIMRA_VM_UNARY(pd1, pf1, exp)        \
    GLIMRA_VM_UNARY(pd1, pf1, log)        \
    GLIMRA_VM_UNARY(pd1, pf1, tanh)       \
    GLIMRA_VM_UNARY(pd1, pf1, sinh)       \
    GLIMRA_VM_UNARY(pd1, pf1, cosh)       \
    GLIMRA_VM_UNARY(pd1, pf1, asin)       \
    GLIMRA_VM_UNARY(pd1, pf1, acos)       \
    GLIMRA_VM_UNARY(pd1, pf1, atan)       \
    GLIMRA_VM_BINARY(pd2, pf2, pow)       \
    GLIMRA_VM_BINARY(pd2, pf2, atan2)

// ---- AVX-512 ------------------------------------------------------------------
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma,bmi,bmi2")
namespace math::kernel {
namespace {
namespace isa_avx512 {
// 64 bytes hold 8 doubles or 16 floats, the lane counts N8 and N16 in the prefixes below.
typedef double Vd __attribute__((vector_size(64)));
typedef float Vf __attribute__((vector_size(64)));
GLIMRA_VM_ALL(_ZGVeN8v_, _ZGVeN16v_, _ZGVeN8vv_, _ZGVeN16vv_)
#include "math/expr/kernels_block_impl.hpp"
}  // namespace isa_avx512
}  // namespace
}  // namespace math::kernel
#pragma GCC pop_options

// ---- AVX2 -------------------------------------------------------------------------
#pragma GCC push_options
#pragma GCC target("avx2,fma,bmi,bmi2")
namespace math::kernel {
namespace {
namespace isa_avx2 {
// 32 bytes hold 4 doubles or 8 floats, matching N4 and N8.
typedef double Vd __attribute__((vector_size(32)));
typedef float Vf __attribute__((vector_size(32)));
GLIMRA_VM_ALL(_ZGVdN4v_, _ZGVdN8v_, _ZGVdN4vv_, _ZGVdN8vv_)
#include "math/expr/kernels_block_impl.hpp"
}  // namespace isa_avx2
}  // namespace
}  // namespace math::kernel
#pragma GCC pop_options

// ---- x86-64 baseline (SSE2) -----------------------------------------------------------
namespace math::kernel {
namespace {
namespace isa_baseline {
typedef double Vd __attribute__((vector_size(16)));
typedef float Vf __attribute__((vector_size(16)));
GLIMRA_VM_ALL(_ZGVbN2v_, _ZGVbN4v_, _ZGVbN2vv_, _ZGVbN4vv_)
#include "math/expr/kernels_block_impl.hpp"
}  // namespace isa_baseline
}  // namespace
}  // namespace math::kernel

#endif

// ---- The standard functions, one value at a time ----------------------------------
namespace math::kernel {
namespace {
namespace isa_standard {
using Vd = double;
using Vf = float;
// Vd and Vf are plain scalars here, so the vector width is 1 and each vm_* forwards one value to
// <cmath>.
#define GLIMRA_STD_UNARY(name)                                    \
    inline double vm_##name(double x) { return std::name(x); } \
    inline float vm_##name(float x) { return std::name(x); }
GLIMRA_STD_UNARY(sin)
GLIMRA_STD_UNARY(cos)
GLIMRA_STD_UNARY(tan)
GLIMRA_STD_UNARY(exp)
GLIMRA_STD_UNARY(log)
GLIMRA_STD_UNARY(tanh)
GLIMRA_STD_UNARY(sinh)
GLIMRA_STD_UNARY(cosh)
GLIMRA_STD_UNARY(asin)
GLIMRA_STD_UNARY(acos)
GLIMRA_STD_UNARY(atan)
#undef GLIMRA_STD_UNARY
inline double vm_pow(double x, double y) { return std::pow(x, y); }
inline float vm_pow(float x, float y) { return std::pow(x, y); }
inline double vm_atan2(double x, double y) { return std::atan2(x, y); }
inline float vm_atan2(float x, float y) { return std::atan2(x, y); }
#include "math/expr/kernels_block_impl.hpp"
}  // namespace isa_standard
}  // namespace
}  // namespace math::kernel

namespace math::kernel {
namespace {

// Gathers what the included impl header defined inside namespace ns; the data() pointers point
// into namespace-scope arrays, so they stay valid for the whole run.
#define GLIMRA_ISA_TABLE(isa_value, ns) \
    Isa_table{isa_value, ns::kernels_d.data(), ns::kernels_f.data(), ns::math_d, ns::math_f, ns::convert}

// Built on every platform, so there is always a table to fall back to.
const Isa_table standard_table = GLIMRA_ISA_TABLE(Vector_isa::standard, isa_standard);
#ifdef GLIMRA_VECTOR_MATH
const Isa_table baseline_table = GLIMRA_ISA_TABLE(Vector_isa::baseline, isa_baseline);
const Isa_table avx2_table = GLIMRA_ISA_TABLE(Vector_isa::avx2, isa_avx2);
const Isa_table avx512_table = GLIMRA_ISA_TABLE(Vector_isa::avx512, isa_avx512);
#endif

// Returns null for a tier this build lacks or this processor cannot run; callers must run
// __builtin_cpu_init first so the feature tests are valid.
const Isa_table* table_for(Vector_isa isa) {
    switch (isa) {
    case Vector_isa::standard: return &standard_table;
#ifdef GLIMRA_VECTOR_MATH
    // Needs no feature test: SSE2 is part of every x86-64 processor.
    case Vector_isa::baseline: return &baseline_table;
    case Vector_isa::avx2:
        // The vector math library's AVX2 routines also use FMA.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &avx2_table : nullptr;
    case Vector_isa::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                       __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                   ? &avx512_table
                   : nullptr;
#endif
    // In a build without vector math, baseline, avx2 and avx512 also end here and yield null.
    default: return nullptr;
    }
}

// Tries the tiers from widest to narrowest and takes the first that table_for accepts. With AVX2
// and FMA but no AVX-512, avx512 yields null and the AVX2 table wins.
const Isa_table* widest() {
    __builtin_cpu_init();
    for (Vector_isa isa : {Vector_isa::avx512, Vector_isa::avx2, Vector_isa::baseline})
        if (const Isa_table* t = table_for(isa)) return t;
    // Reached only in builds without vector math, where every vector tier yields null.
    return &standard_table;
}

// Set once, before the first evaluation (a function-local static is
// initialised exactly once even when threads race to it); only the test hook
// changes it later.
std::atomic<const Isa_table*>& active_slot() {
    // widest() runs at the first call, which is the first use of any entry point below.
    static std::atomic<const Isa_table*> slot{widest()};
    return slot;
}

// Each entry point reads the slot again on every call, so a select_vector_isa affects later calls,
// while a call already running keeps the table it loaded.
inline const Isa_table& active() { return *active_slot().load(std::memory_order_relaxed); }

}  // namespace

// The tier in use, which after select_vector_isa may be narrower than the widest supported.
Vector_isa vector_isa() { return active().isa; }

const char* vector_isa_name(Vector_isa isa) {
    switch (isa) {
    case Vector_isa::standard: return "standard library";
    case Vector_isa::baseline: return "x86-64";
    case Vector_isa::avx2: return "AVX2";
    case Vector_isa::avx512: return "AVX-512";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// True for standard in every build; the vector tiers depend on both the build and the processor.
bool vector_isa_supported(Vector_isa isa) {
    __builtin_cpu_init();
    return table_for(isa) != nullptr;
}

// On false the active table is left as it was. Asking for avx512 on a processor with only AVX2
// returns false and evaluation stays on AVX2.
bool select_vector_isa(Vector_isa isa) {
    __builtin_cpu_init();
    const Isa_table* t = table_for(isa);
    if (!t) return false;
    active_slot().store(t, std::memory_order_relaxed);
    return true;
}

// n may be any size, including one that is not a whole number of vectors.
void vector_math(Vector_fn fn, const double* a, const double* b, double* out, std::size_t n) {
    active().math_d(fn, a, b, out, n);
}
void vector_math(Vector_fn fn, const float* a, const float* b, float* out, std::size_t n) {
    active().math_f(fn, a, b, out, n);
}

// The returned array has op_count + 1 entries and never goes away, but it stays tied to the tier
// active when it was fetched.
template <>
const Block_kernel<double>* block_kernels<double>() {
    return active().kernels_d;
}
template <>
const Block_kernel<float>* block_kernels<float>() {
    return active().kernels_f;
}

// n must be a whole number of vectors, as the block kernels assume; block_quantum is asserted to
// be such a multiple.
void apply_block(const Op& op, const double* a, const double* b, const double* c, double* out, std::size_t n) {
    active().kernels_d[block_kernel_index(op.id)](op, a, b, c, out, n);
}
void apply_block(const Op& op, const float* a, const float* b, const float* c, float* out, std::size_t n) {
    active().kernels_f[block_kernel_index(op.id)](op, a, b, c, out, n);
}
// Same whole-vector rule for n as the table's convert.
void convert_block(const double* in, float* out, std::size_t n) { active().convert(in, out, n); }

#define GLIMRA_SCALAR_UNARY(name)                                   \
    double name(double a) {                                         \
        double r;                                                   \
        active().math_d(Vector_fn::name, &a, nullptr, &r, 1);       \
        return r;                                                   \
    }                                                               \
    float name(float a) {                                           \
        float r;                                                    \
        active().math_f(Vector_fn::name, &a, nullptr, &r, 1);       \
        return r;                                                   \
    }
// A single value goes through vm_any with no whole vectors, so every lane is padded with it. With
// AVX2 doubles, pow(2, 3) fills all four lanes with (2, 3) and returns lane 0. The unary form
// passes nullptr for b, which vm_any never reads for a one-argument function.
#define GLIMRA_SCALAR_BINARY(name)                                  \
    double name(double a, double b) {                               \
        double r;                                                   \
        active().math_d(Vector_fn::name, &a, &b, &r, 1);            \
        return r;                                                   \
    }                                                               \
    float name(float a, float b) {                                  \
        float r;                                                    \
        active().math_f(Vector_fn::name, &a, &b, &r, 1);            \
        return r;                                                   \
    }
// Single values use the same library routine as the block kernels of the active tier.
GLIMRA_SCALAR_UNARY(sin)
GLIMRA_SCALAR_UNARY(cos)
GLIMRA_SCALAR_UNARY(tan)
GLIMRA_SCALAR_UNARY(exp)
GLIMRA_SCALAR_UNARY(log)
GLIMRA_SCALAR_UNARY(tanh)
GLIMRA_SCALAR_UNARY(sinh)
GLIMRA_SCALAR_UNARY(cosh)
GLIMRA_SCALAR_UNARY(asin)
GLIMRA_SCALAR_UNARY(acos)
GLIMRA_SCALAR_UNARY(atan)
GLIMRA_SCALAR_BINARY(pow)
GLIMRA_SCALAR_BINARY(atan2)

}  // namespace math::kernel
