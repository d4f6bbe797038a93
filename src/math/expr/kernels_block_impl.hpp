// The block kernels for one instruction set. Included only by
// kernels_block.cpp, once per instruction set, inside a namespace of its own
// and under that instruction set's target options; no include guard on
// purpose. Every standard and project header is included by the includer
// first, so the inline functions they define keep the baseline target (and
// may be inlined here), and everything defined here has internal linkage:
// no function compiled for a wider instruction set can stand in for a
// baseline one at link time.
//
// The includer provides the vector types Vd and Vf (GCC vector extensions;
// plain double and float where there is no vector math library) and vm_*
// overloads on them that call the vector math library.

template <class T>
struct Vec;
template <>
struct Vec<double> {
    using type = Vd;
};
template <>
struct Vec<float> {
    using type = Vf;
};
template <class T>
using V = typename Vec<T>::type;
template <class T>
constexpr std::size_t width = sizeof(V<T>) / sizeof(T);

static_assert(block_quantum % width<double> == 0 && block_quantum % width<float> == 0,
              "a block is a whole number of vectors");

template <class T>
inline V<T> load(const T* p) {
    V<T> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(T* p, const V<T>& v) {
    std::memcpy(p, &v, sizeof v);
}

// ---- Elementwise loops ------------------------------------------------------
// Plain loops over the scalar rule, left to the vectoriser. n is a whole
// number of vectors; masking it says so, so no scalar tail is generated.

template <class T>
inline std::size_t whole(std::size_t n) {
    return n & ~(width<T> - 1);
}

template <class T, class F>
inline void each1(const T* a, T* out, std::size_t n, F f) {
    n = whole<T>(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i]);
}
template <class T, class F>
inline void each2(const T* a, const T* b, T* out, std::size_t n, F f) {
    n = whole<T>(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}
template <class T, class F>
inline void each3(const T* a, const T* b, const T* c, T* out, std::size_t n, F f) {
    n = whole<T>(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i], c[i]);
}

// The four arithmetic operators on whole vectors, so they are one instruction
// per vector whatever the optimiser's cost model decides. (No lambdas on
// vector types: a lambda's body need not carry the instruction set of the
// function it is written in.)
enum class Arith { add, subtract, multiply, divide };

template <class T, Arith A>
inline void arith(const T* a, const T* b, T* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += width<T>) {
        const V<T> x = load<T>(a + i), y = load<T>(b + i);
        if constexpr (A == Arith::add) store<T>(out + i, x + y);
        else if constexpr (A == Arith::subtract) store<T>(out + i, x - y);
        else if constexpr (A == Arith::multiply) store<T>(out + i, x * y);
        else store<T>(out + i, x / y);
    }
}

// ---- Vector math ------------------------------------------------------------

template <class T>
inline V<T> vm_call(Vector_fn fn, const V<T>& x, const V<T>& y) {
    switch (fn) {
    case Vector_fn::sin: return vm_sin(x);
    case Vector_fn::cos: return vm_cos(x);
    case Vector_fn::tan: return vm_tan(x);
    case Vector_fn::exp: return vm_exp(x);
    case Vector_fn::log: return vm_log(x);
    case Vector_fn::pow: return vm_pow(x, y);
    case Vector_fn::tanh: return vm_tanh(x);
    case Vector_fn::sinh: return vm_sinh(x);
    case Vector_fn::cosh: return vm_cosh(x);
    case Vector_fn::asin: return vm_asin(x);
    case Vector_fn::acos: return vm_acos(x);
    case Vector_fn::atan: return vm_atan(x);
    case Vector_fn::atan2: return vm_atan2(x, y);
    }
    return x;
}

template <class T>
inline bool binary_fn(Vector_fn fn) {
    return fn == Vector_fn::pow || fn == Vector_fn::atan2;
}

/// fn over n values, n a multiple of the vector width.
template <class T>
__attribute__((always_inline)) inline void vm_whole(Vector_fn fn, const T* a, const T* b, T* out, std::size_t n) {
    constexpr std::size_t w = width<T>;
    switch (fn) {
// One loop per function, so the call in it is direct.
#define GLIMRA_VM_LOOP(name)                                                               \
    case Vector_fn::name:                                                                  \
        for (std::size_t i = 0; i < n; i += w) store<T>(out + i, vm_##name(load<T>(a + i))); \
        return;
        GLIMRA_VM_LOOP(sin)
        GLIMRA_VM_LOOP(cos)
        GLIMRA_VM_LOOP(tan)
        GLIMRA_VM_LOOP(exp)
        GLIMRA_VM_LOOP(log)
        GLIMRA_VM_LOOP(tanh)
        GLIMRA_VM_LOOP(sinh)
        GLIMRA_VM_LOOP(cosh)
        GLIMRA_VM_LOOP(asin)
        GLIMRA_VM_LOOP(acos)
        GLIMRA_VM_LOOP(atan)
#undef GLIMRA_VM_LOOP
    case Vector_fn::pow:
        for (std::size_t i = 0; i < n; i += w) store<T>(out + i, vm_pow(load<T>(a + i), load<T>(b + i)));
        return;
    case Vector_fn::atan2:
        for (std::size_t i = 0; i < n; i += w) store<T>(out + i, vm_atan2(load<T>(a + i), load<T>(b + i)));
        return;
    }
}

/// fn over any n: whole vectors in place, then the rest padded with copies
/// of its first value (a real argument, so the padding never takes a slow
/// path of the library).
template <class T>
inline void vm_any(Vector_fn fn, const T* a, const T* b, T* out, std::size_t n) {
    constexpr std::size_t w = width<T>;
    const std::size_t whole = n - n % w;
    if (whole > 0) vm_whole<T>(fn, a, b, out, whole);
    if (whole == n) return;
    T x[w], y[w];
    for (std::size_t k = 0; k < w; ++k) {
        const std::size_t j = whole + (whole + k < n ? k : 0);
        x[k] = a[j];
        y[k] = binary_fn<T>(fn) ? b[j] : x[k];
    }
    store<T>(x, vm_call<T>(fn, load<T>(x), load<T>(y)));
    for (std::size_t j = whole; j < n; ++j) out[j] = x[j - whole];
}

// ---- One operator over a block ------------------------------------------------

// Written once, instantiated once per operator id below, so that each
// operator's kernel is a function of its own with no dispatch inside.
template <class T>
__attribute__((always_inline)) inline void block_body(op::OP_ID id, const Op& op, const T* a, const T* b,
                                                      const T* c, T* out, std::size_t n) {
    Vector_fn fn;
    if (vector_fn_of(id, fn)) return vm_whole<T>(fn, a, b, out, n);
    switch (id) {
    case op::constant:
    case op::integer: {
        const T v = op.id == op::constant ? static_cast<T>(op.real) : static_cast<T>(op.integer);
        for (std::size_t i = 0; i < n; ++i) out[i] = v;
        return;
    }
    case op::add: return arith<T, Arith::add>(a, b, out, n);
    case op::subtract: return arith<T, Arith::subtract>(a, b, out, n);
    case op::multiply: return arith<T, Arith::multiply>(a, b, out, n);
    case op::divide: return arith<T, Arith::divide>(a, b, out, n);
    case op::negate: return each1<T>(a, out, n, [](T x) { return -x; });
    case op::logistic:
        each1<T>(a, out, n, [](T x) { return -x; });
        vm_whole<T>(Vector_fn::exp, out, nullptr, out, n);
        return each1<T>(out, out, n, [](T x) { return T(1) / (x + T(1)); });
    case op::gauss:
        each1<T>(a, out, n, [](T x) { return -(x * x); });
        return vm_whole<T>(Vector_fn::exp, out, nullptr, out, n);
    case op::abs: return each1<T>(a, out, n, [](T x) { return std::abs(x); });
    case op::step: return each1<T>(a, out, n, [](T x) { return step(x); });
    case op::sgn: return each1<T>(a, out, n, [](T x) { return sgn(x); });
    case op::floor: return each1<T>(a, out, n, [](T x) { return std::floor(x); });
    case op::ceil: return each1<T>(a, out, n, [](T x) { return std::ceil(x); });
    case op::round:
        // kernel::round with both candidates computed, so the loop has no branch.
        return each1<T>(a, out, n, [](T x) {
            const T up = std::ceil(x - T(0.5)), down = std::floor(x + T(0.5));
            return x < T(0) ? up : down;
        });
    case op::not_: return each1<T>(a, out, n, [](T x) { return logical_not(x); });
    case op::sqrt: return each1<T>(a, out, n, [](T x) { return std::sqrt(x); });
    case op::require: return each1<T>(a, out, n, [](T x) { return require(x); });
    case op::factorial: return each1<T>(a, out, n, [](T x) { return kernel::factorial(x); });
    case op::erf: return each1<T>(a, out, n, [](T x) { return kernel::erf(x); });
    case op::erfc: return each1<T>(a, out, n, [](T x) { return kernel::erfc(x); });
    case op::asinh: return each1<T>(a, out, n, [](T x) { return kernel::asinh(x); });
    case op::acosh: return each1<T>(a, out, n, [](T x) { return kernel::acosh(x); });
    case op::atanh: return each1<T>(a, out, n, [](T x) { return kernel::atanh(x); });
    case op::equation_equal:
    case op::equal: return each2<T>(a, b, out, n, [](T x, T y) { return equal(x, y); });
    case op::min: return each2<T>(a, b, out, n, [](T x, T y) { return kernel::min(x, y); });
    case op::max: return each2<T>(a, b, out, n, [](T x, T y) { return kernel::max(x, y); });
    case op::mod: return each2<T>(a, b, out, n, [](T x, T y) { return std::fmod(x, y); });
    case op::less: return each2<T>(a, b, out, n, [](T x, T y) { return less(x, y); });
    case op::less_or_equal: return each2<T>(a, b, out, n, [](T x, T y) { return less_or_equal(x, y); });
    case op::greater: return each2<T>(a, b, out, n, [](T x, T y) { return greater(x, y); });
    case op::greater_or_equal: return each2<T>(a, b, out, n, [](T x, T y) { return greater_or_equal(x, y); });
    case op::and_: return each2<T>(a, b, out, n, [](T x, T y) { return logical_and(x, y); });
    case op::or_: return each2<T>(a, b, out, n, [](T x, T y) { return logical_or(x, y); });
    case op::xor_: return each2<T>(a, b, out, n, [](T x, T y) { return logical_xor(x, y); });
    case op::if_: return each3<T>(a, b, c, out, n, [](T x, T y, T z) { return if_(x, y, z); });
    case op::between: return each3<T>(a, b, c, out, n, [](T x, T y, T z) { return between(x, y, z); });
    case op::constrain: return each3<T>(a, b, c, out, n, [](T x, T y, T z) { return constrain(x, y, z); });
    default:
        for (std::size_t i = 0; i < n; ++i) out[i] = nan<T>();
        return;
    }
}

template <class T, int Id>
void block_one(const Op& op, const T* a, const T* b, const T* c, T* out, std::size_t n) {
    block_body<T>(op::OP_ID(Id), op, a, b, c, out, n);
}

/// One kernel per operator id, and the NaN kernel of unknown ids last.
template <class T, std::size_t... Id>
constexpr std::array<Block_kernel<T>, op::op_count + 1> make_kernels(std::index_sequence<Id...>) {
    return {&block_one<T, int(Id)>..., &block_one<T, -1>};
}
const std::array<Block_kernel<double>, op::op_count + 1> kernels_d =
    make_kernels<double>(std::make_index_sequence<op::op_count>());
const std::array<Block_kernel<float>, op::op_count + 1> kernels_f =
    make_kernels<float>(std::make_index_sequence<op::op_count>());

void math_d(Vector_fn fn, const double* a, const double* b, double* out, std::size_t n) {
    vm_any<double>(fn, a, b, out, n);
}
void math_f(Vector_fn fn, const float* a, const float* b, float* out, std::size_t n) {
    vm_any<float>(fn, a, b, out, n);
}
void convert(const double* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += width<float>)
        for (std::size_t k = 0; k < width<float>; ++k) out[i + k] = static_cast<float>(in[i + k]);
}
