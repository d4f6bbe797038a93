#include "math/expr/python_printer.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/op.hpp"

namespace math {

namespace {

// Python binding strengths of the texts written here, weakest first. Every
// call, name and non-negative number is an atom.
enum Strength : int { additive = 1, multiplicative = 2, unary = 3, power = 4, atom = 5 };

struct Piece {
    std::string text;
    int strength = atom;
};

using Result = std::optional<Piece>;

std::string number_text(double value) {
    if (std::isnan(value)) return "np.nan";
    if (std::isinf(value)) return value > 0 ? "np.inf" : "-np.inf";
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

Piece number(double value) {
    std::string text = number_text(value);
    const bool negative = !text.empty() && text[0] == '-';
    return {std::move(text), negative ? unary : atom};
}

/// The piece's text, in parentheses unless it binds at least `strength`.
std::string at_least(const Piece& p, int strength) {
    return p.strength >= strength ? p.text : "(" + p.text + ")";
}

Piece call(const char* name, const std::vector<Piece>& args) {
    std::string text = std::string("np.") + name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text += ", ";
        text += args[i].text;
    }
    return {text + ")", atom};
}

Piece where(const std::string& condition, const std::string& yes, const std::string& no) {
    return {"np.where(" + condition + ", " + yes + ", " + no + ")", atom};
}

/// NaN when any argument is NaN, else 1.0 or 0.0 by `truth` (a Python
/// boolean expression over the arguments).
Piece truth_value(const std::vector<Piece>& args, const std::string& truth) {
    std::string nan_test;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) nan_test += " | ";
        nan_test += "np.isnan(" + args[i].text + ")";
    }
    return where(nan_test, "np.nan", "(" + truth + ") * 1.0");
}

/// a > 0 as Python text: the piece binds more strongly than a comparison.
std::string positive(const Piece& a) { return a.text + " > 0"; }

/// Kernel operators with a NumPy function of the same meaning.
const char* numpy_function(int id) {
    switch (id) {
    case op::sin: return "sin";
    case op::cos: return "cos";
    case op::tan: return "tan";
    case op::exp: return "exp";
    case op::log: return "log";
    case op::abs: return "abs";
    case op::sqrt: return "sqrt";
    case op::floor: return "floor";
    case op::ceil: return "ceil";
    case op::sgn: return "sign";
    case op::tanh: return "tanh";
    case op::sinh: return "sinh";
    case op::cosh: return "cosh";
    case op::asin: return "arcsin";
    case op::acos: return "arccos";
    case op::atan: return "arctan";
    case op::atan2: return "arctan2";
    case op::min: return "minimum";
    case op::max: return "maximum";
    case op::mod: return "fmod";
    default: return nullptr;
    }
}

/// Two pieces joined by an infix operator that groups to the left; the right
/// one is wrapped unless it binds more strongly, so the text keeps the
/// tree's order of evaluation (and its rounding).
Piece infix(const Piece& a, const char* token, const Piece& b, int strength) {
    return {at_least(a, strength) + token + at_least(b, strength + 1), strength};
}

Result comparison(int id, const Piece& a, const Piece& b) {
    const char* token = nullptr;
    switch (id) {
    case op::equal:
    case op::equation_equal: token = " == "; break;
    case op::less: token = " < "; break;
    case op::less_or_equal: token = " <= "; break;
    case op::greater: token = " > "; break;
    case op::greater_or_equal: token = " >= "; break;
    default: return std::nullopt;
    }
    return truth_value({a, b}, a.text + token + b.text);
}

/// A node whose arguments are printed already; empty when NumPy has no
/// counterpart.
Result combine(const Op& node, const std::vector<Piece>& args) {
    const int id = node.id;
    const std::size_t n = args.size();

    // The arithmetic operators take any number of arguments, folded left.
    if (id == op::add || id == op::subtract || id == op::multiply || id == op::divide || id == op::pow) {
        if (n < 2) return std::nullopt;
        Piece out = args[0];
        for (std::size_t i = 1; i < n; ++i) {
            switch (id) {
            case op::add: out = infix(out, " + ", args[i], additive); break;
            case op::subtract: out = infix(out, " - ", args[i], additive); break;
            case op::multiply: out = infix(out, "*", args[i], multiplicative); break;
            case op::divide: out = infix(out, "/", args[i], multiplicative); break;
            default:
                // "**" groups to the right and binds more strongly than a
                // unary minus on its left: (a**b)**c, (-2)**x, x**-1.
                out = {at_least(out, atom) + "**" + at_least(args[i], unary), power};
            }
        }
        return out;
    }
    if (id == op::equation_equal) {
        if (n < 2) return std::nullopt;
        Piece out = args[0];
        for (std::size_t i = 1; i < n; ++i) out = *comparison(id, out, args[i]);
        return out;
    }

    if (n != static_cast<std::size_t>(op::min_args(id))) return std::nullopt;
    if (const char* name = numpy_function(id)) return call(name, args);
    switch (id) {
    case op::negate: return Piece{"-" + at_least(args[0], power), unary};
    case op::step: return call("heaviside", {args[0], Piece{"0.0"}});
    // The kernels give NaN where these would be infinite.
    case op::asinh: return call("arcsinh", {where("np.isinf(" + args[0].text + ")", "np.nan", args[0].text)});
    case op::acosh: return call("arccosh", {where("np.isinf(" + args[0].text + ")", "np.nan", args[0].text)});
    case op::atanh: return call("arctanh", {where("np.abs(" + args[0].text + ") < 1", args[0].text, "np.nan")});
    case op::round: {
        // Halves away from zero.
        const std::string a = at_least(args[0], additive);
        return where(args[0].text + " < 0", "np.ceil(" + a + " - 0.5)", "np.floor(" + a + " + 0.5)");
    }
    case op::logistic: return Piece{"1/(np.exp(-" + at_least(args[0], power) + ") + 1)", multiplicative};
    case op::gauss: {
        const std::string a = at_least(args[0], unary);
        return call("exp", {Piece{"-(" + a + "*" + a + ")"}});
    }
    // A NaN condition is not positive.
    case op::if_: return where(positive(args[0]), args[1].text, args[2].text);
    case op::require: return where(positive(args[0]), "0.0", "np.nan");
    case op::constrain: return call("maximum", {args[1], call("minimum", {args[0], args[2]})});
    case op::between:
        return truth_value(args, "(" + args[1].text + " <= " + args[0].text + ") & (" + args[0].text +
                                     " <= " + args[2].text + ")");
    case op::and_: return truth_value(args, "(" + positive(args[0]) + ") & (" + positive(args[1]) + ")");
    case op::or_: return truth_value(args, "(" + positive(args[0]) + ") | (" + positive(args[1]) + ")");
    case op::xor_: return truth_value(args, "(" + positive(args[0]) + ") != (" + positive(args[1]) + ")");
    case op::not_: return truth_value(args, args[0].text + " <= 0");
    default: return comparison(id, args[0], args[1]);
    }
}

Result print(const Expression& e, const Context& context, std::size_t depth) {
    // Trees from the parser and the archives are far shallower.
    if (depth > Expression::max_archive_depth + 100) return std::nullopt;
    switch (e.op.id) {
    case op::constant: return number(e.op.real);
    case op::integer: return number(e.op.integer);
    case op::variable: {
        const std::int32_t i = e.op.x_index;
        if (i < 0 || static_cast<std::size_t>(i) >= context.variable_names.size()) return std::nullopt;
        const std::string& name = context.variable_names[static_cast<std::size_t>(i)];
        if (!is_python_variable_name(name)) return std::nullopt;
        return Piece{name, atom};
    }
    default: break;
    }
    if (!op::is_kernel_op(e.op.id) && e.op.id != op::equation_equal) return std::nullopt;
    if (op::is_history_op(e.op.id) || (e.op.id >= op::custom0_ && e.op.id <= op::custom3_)) return std::nullopt;
    std::vector<Piece> args;
    args.reserve(e.args.size());
    for (const Expression& a : e.args) {
        Result p = print(a, context, depth + 1);
        if (!p) return std::nullopt;
        args.push_back(std::move(*p));
    }
    return combine(e.op, args);
}

}  // namespace

bool is_python_variable_name(const std::string& name) {
    static const char* const reserved[] = {
        "False", "None",   "True",    "and",      "as",   "assert", "async",  "await",    "break",
        "class", "continue", "def",   "del",      "elif", "else",   "except", "finally",  "for",
        "from",  "global", "if",      "import",   "in",   "is",     "lambda", "nonlocal", "not",
        "or",    "pass",   "raise",   "return",   "try",  "while",  "with",   "yield",    "np"};
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    for (const char* word : reserved)
        if (name == word) return false;
    return true;
}

std::optional<std::string> print_python(const Expression& e, const Context& context) {
    Result p = print(e, context, 0);
    if (!p) return std::nullopt;
    return std::move(p->text);
}

}  // namespace math
