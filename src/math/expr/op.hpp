#pragma once
/// The operator catalogue: ids, names, argument counts, print forms, default
/// options and classification flags of every operator. Everything that needs
/// to know about an operator asks here, so the table below is the only place
/// where an operator is described.
///
/// Ids are stored as 32-bit integers in every archive: the numbering is wire
/// format and must never change. Any value outside 0..82 is an unknown id:
/// named "???", with no arguments, false for every flag, and NaN when evaluated.

#include <cstdint>

namespace math::op {

// Enumerator names follow the catalogue names; C++ keywords get a trailing
// underscore, and the two forms of each history operator are told apart by
// _raw (leaf over a raw variable) and _expr (one argument expression).
enum OP_ID : std::int32_t {
    constant = 0,
    integer = 1,
    variable = 2,
    add = 3,
    subtract = 4,
    multiply = 5,
    divide = 6,
    sin = 7,
    cos = 8,
    negate = 9,
    factorial = 10,
    pow = 11,
    exp = 12,
    log = 13,
    abs = 14,
    if_ = 15,
    equation_equal = 16,
    custom0_ = 17,
    custom1_ = 18,
    custom2_ = 19,
    custom3_ = 20,
    f_ = 21,
    D = 22,
    logistic = 23,
    step = 24,
    sgn = 25,
    gauss = 26,
    min = 27,
    max = 28,
    mod = 29,
    floor = 30,
    ceil = 31,
    round = 32,
    tan = 33,
    equal = 34,
    less = 35,
    less_or_equal = 36,
    greater = 37,
    greater_or_equal = 38,
    and_ = 39,
    or_ = 40,
    xor_ = 41,
    not_ = 42,
    tanh = 43,
    sqrt = 44,
    delay_raw = 45,
    sma_raw = 46,
    delay_expr = 47,
    sma_expr = 48,
    asin = 49,
    acos = 50,
    atan = 51,
    atan2 = 52,
    require = 53,
    between = 54,
    constrain = 55,
    variables = 56,
    constants = 57,
    complexity = 58,
    contains = 59,
    contains_op = 60,
    mean = 61,
    std = 62,
    median = 63,
    iqr = 64,
    iqm = 65,
    sum = 66,
    N = 67,
    occurrences = 68,
    density = 69,
    erf = 70,
    erfc = 71,
    wma_raw = 72,
    mma_raw = 73,
    smm_raw = 74,
    wma_expr = 75,
    mma_expr = 76,
    smm_expr = 77,
    sinh = 78,
    cosh = 79,
    asinh = 80,
    acosh = 81,
    atanh = 82,
};

/// Number of operator ids; every per-operator table has exactly this many entries.
constexpr int op_count = 83;

/// max_args of operators that take any number of arguments.
constexpr int unbounded_args = 2147483647;

enum class Notation : int { leaf = 0, prefix = 1, infix = 2, call = 4 };

namespace detail {

enum Flag : unsigned {
    variadic_flag = 1u << 0,
    kernel_flag = 1u << 1,
    history_flag = 1u << 2,
    real_flag = 1u << 3,
    integer_flag = 1u << 4,
    x_index_flag = 1u << 5,
    misc_index_flag = 1u << 6,
    commutative_flag = 1u << 7,
    enabled_flag = 1u << 8,  // enabled by default in new settings
};

struct Op_info {
    const char* name;
    const char* token;
    int min_args;
    int max_args;
    Notation notation;
    int default_complexity;
    unsigned flags;
};

constexpr int n = unbounded_args;
constexpr Notation L = Notation::leaf;
constexpr Notation P = Notation::prefix;
constexpr Notation I = Notation::infix;
constexpr Notation C = Notation::call;
constexpr unsigned V = variadic_flag, K = kernel_flag, H = history_flag, R = real_flag,
                   Z = integer_flag, X = x_index_flag, M = misc_index_flag,
                   S = commutative_flag, E = enabled_flag;

// clang-format off
inline constexpr Op_info catalogue[op_count] = {
    {"constant",        "c_",  0, 0, L, 1, K | R | E},
    {"integer",         "n_",  0, 0, L, 1, K | Z},
    {"variable",        "x_",  0, 0, L, 1, K | X | E},
    {"add",             " + ", 2, n, I, 1, V | K | S | E},
    {"subtract",        " - ", 2, n, I, 1, V | K | E},
    {"multiply",        "*",   2, n, I, 1, V | K | S | E},
    {"divide",          "/",   2, n, I, 2, V | K | E},
    {"sin",             "sin", 1, 1, C, 3, K | E},
    {"cos",             "cos", 1, 1, C, 3, K | E},
    {"negate",          "-",   1, 1, P, 1, K},
    {"factorial",       "factorial", 1, 1, C, 4, K},
    {"pow",             "^",   2, n, I, 5, V | K},
    {"exp",             "exp", 1, 1, C, 4, K},
    {"log",             "log", 1, 1, C, 4, K},
    {"abs",             "abs", 1, 1, C, 4, K},
    {"if",              "if",  3, 3, C, 5, K},
    {"equation_equal",  " = ", 2, n, I, 4, V | K | S},
    {"custom0_",        "custom0_", 0, 0, L, 4, K | M},
    {"custom1_",        "custom1_", 1, 1, L, 4, K | M},
    {"custom2_",        "custom2_", 2, 2, L, 4, K | M},
    {"custom3_",        "custom3_", 3, 3, L, 4, K | M},
    {"f_",              "f",   0, n, C, 4, V | M},
    {"D",               "D",   1, 3, C, 4, 0},
    {"logistic",        "logistic", 1, 1, C, 4, K},
    {"step",            "step", 1, 1, C, 4, K},
    {"sgn",             "sgn", 1, 1, C, 4, K},
    {"gauss",           "gauss", 1, 1, C, 4, K},
    {"min",             "min", 2, 2, C, 4, K},
    {"max",             "max", 2, 2, C, 4, K},
    {"mod",             "mod", 2, 2, C, 4, K},
    {"floor",           "floor", 1, 1, C, 4, K},
    {"ceil",            "ceil", 1, 1, C, 4, K},
    {"round",           "round", 1, 1, C, 4, K},
    {"tan",             "tan", 1, 1, C, 4, K},
    {"equal",           "equal", 2, 2, C, 4, K},
    {"less",            "less", 2, 2, C, 4, K},
    {"less_or_equal",   "less_or_equal", 2, 2, C, 4, K},
    {"greater",         "greater", 2, 2, C, 4, K},
    {"greater_or_equal", "greater_or_equal", 2, 2, C, 4, K},
    {"and",             "and", 2, 2, C, 4, K},
    {"or",              "or",  2, 2, C, 4, K},
    {"xor",             "xor", 2, 2, C, 4, K},
    {"not",             "not", 1, 1, C, 4, K},
    {"tanh",            "tanh", 1, 1, C, 4, K},
    {"sqrt",            "sqrt", 1, 1, C, 4, K},
    {"delay",           "delay", 0, 0, C, 4, K | H | Z | M},
    {"sma",             "sma", 0, 0, C, 4, K | H | Z | M},
    {"delay",           "delay", 1, 1, C, 4, H | Z},
    {"sma",             "sma", 1, 1, C, 4, H | Z},
    {"asin",            "asin", 1, 1, C, 4, K},
    {"acos",            "acos", 1, 1, C, 4, K},
    {"atan",            "atan", 1, 1, C, 4, K},
    {"atan2",           "atan2", 2, 2, C, 4, K},
    {"require",         "require", 1, 1, C, 4, K},
    {"between",         "between", 3, 3, C, 4, K},
    {"constrain",       "constrain", 3, 3, C, 4, K},
    {"variables",       "variables", 1, 1, C, 4, 0},
    {"constants",       "constants", 1, 1, C, 4, 0},
    {"complexity",      "complexity", 1, 1, C, 4, 0},
    {"contains",        "contains", 2, 2, C, 4, 0},
    {"contains_op",     "contains_op", 2, 2, C, 4, 0},
    {"mean",            "mean", 1, 1, C, 4, 0},
    {"std",             "std", 1, 1, C, 4, 0},
    {"median",          "median", 1, 1, C, 4, 0},
    {"iqr",             "iqr", 1, 1, C, 4, 0},
    {"iqm",             "iqm", 1, 1, C, 4, 0},
    {"sum",             "sum", 1, 1, C, 4, 0},
    {"N",               "N",   0, 0, C, 4, 0},
    {"occurrences",     "occurrences", 1, 1, C, 4, 0},
    {"density",         "density", 0, n, C, 4, V},
    {"erf",             "erf", 1, 1, C, 4, K},
    {"erfc",            "erfc", 1, 1, C, 4, K},
    {"wma",             "wma", 0, 0, C, 4, K | H | Z | M},
    {"mma",             "mma", 0, 0, C, 4, K | H | Z | M},
    {"smm",             "smm", 0, 0, C, 4, K | H | Z | M},
    {"wma",             "wma", 1, 1, C, 4, H | Z},
    {"mma",             "mma", 1, 1, C, 4, H | Z},
    {"smm",             "smm", 1, 1, C, 4, H | Z},
    {"sinh",            "sinh", 1, 1, C, 4, K},
    {"cosh",            "cosh", 1, 1, C, 4, K},
    {"asinh",           "asinh", 1, 1, C, 4, K},
    {"acosh",           "acosh", 1, 1, C, 4, K},
    {"atanh",           "atanh", 1, 1, C, 4, K},
};
// clang-format on

constexpr bool known(int id) { return id >= 0 && id < op_count; }
constexpr unsigned flags(int id) { return known(id) ? catalogue[id].flags : 0u; }

}  // namespace detail

/// True for ids 0..82.
constexpr bool is_valid(int id) { return detail::known(id); }

/// Function name used by the parser's call syntax and the printers; "???" for an unknown id.
constexpr const char* op_name(int id) { return detail::known(id) ? detail::catalogue[id].name : "???"; }
/// What the plain printer writes for the operator; "???" for an unknown id.
constexpr const char* op_token(int id) { return detail::known(id) ? detail::catalogue[id].token : "???"; }
constexpr int min_args(int id) { return detail::known(id) ? detail::catalogue[id].min_args : 0; }
constexpr int max_args(int id) { return detail::known(id) ? detail::catalogue[id].max_args : 0; }
/// Unknown ids report leaf notation (0), the zero of the enumeration.
constexpr Notation notation(int id) { return detail::known(id) ? detail::catalogue[id].notation : Notation::leaf; }

constexpr bool is_variadic(int id) { return (detail::flags(id) & detail::variadic_flag) != 0; }
/// Evaluated pointwise by the per-operator kernels (or, for variables and the
/// raw-variable history forms, by reading the data directly).
constexpr bool is_kernel_op(int id) { return (detail::flags(id) & detail::kernel_flag) != 0; }
constexpr bool is_history_op(int id) { return (detail::flags(id) & detail::history_flag) != 0; }
constexpr bool uses_real(int id) { return (detail::flags(id) & detail::real_flag) != 0; }
constexpr bool uses_integer(int id) { return (detail::flags(id) & detail::integer_flag) != 0; }
constexpr bool uses_x_index(int id) { return (detail::flags(id) & detail::x_index_flag) != 0; }
constexpr bool uses_misc_index(int id) { return (detail::flags(id) & detail::misc_index_flag) != 0; }
constexpr bool is_commutative(int id) { return (detail::flags(id) & detail::commutative_flag) != 0; }

/// Complexity of the operator in new settings; 0 for an unknown id.
constexpr int default_complexity(int id) { return detail::known(id) ? detail::catalogue[id].default_complexity : 0; }
/// Whether new settings enable the operator for building formulas.
constexpr bool default_enabled(int id) { return (detail::flags(id) & detail::enabled_flag) != 0; }

/// History operators over a raw variable (leaves): 45, 46, 72, 73, 74.
constexpr bool is_raw_history_op(int id) {
    return id == delay_raw || id == sma_raw || id == wma_raw || id == mma_raw || id == smm_raw;
}
/// History operators over an argument expression: 47, 48, 75, 76, 77.
constexpr bool is_expr_history_op(int id) {
    return id == delay_expr || id == sma_expr || id == wma_expr || id == mma_expr || id == smm_expr;
}
/// The expression form of a raw-variable history operator (45 -> 47 ...); other ids unchanged.
constexpr OP_ID expr_history_form(OP_ID id) {
    switch (id) {
    case delay_raw: return delay_expr;
    case sma_raw: return sma_expr;
    case wma_raw: return wma_expr;
    case mma_raw: return mma_expr;
    case smm_raw: return smm_expr;
    default: return id;
    }
}
/// The raw-variable form of an expression history operator (47 -> 45 ...); other ids unchanged.
constexpr OP_ID raw_history_form(OP_ID id) {
    switch (id) {
    case delay_expr: return delay_raw;
    case sma_expr: return sma_raw;
    case wma_expr: return wma_raw;
    case mma_expr: return mma_raw;
    case smm_expr: return smm_raw;
    default: return id;
    }
}
/// Whole-data statistics memoised per expression: mean, std, median, iqr, iqm, sum, occurrences.
constexpr bool is_statistic_op(int id) { return (id >= mean && id <= sum) || id == occurrences; }
/// Operators that look at the argument expressions instead of data: 56..60.
constexpr bool is_structural_op(int id) { return id >= variables && id <= contains_op; }

}  // namespace math::op
