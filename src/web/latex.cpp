/*
 * Renders an expression tree as LaTeX math text, bottom-up: print handles numbers and variables
 * directly, prints each argument recursively, and hands the pieces to combine, which joins them
 * for the node's operator. Every piece carries a binding strength. When a child binds more weakly
 * than its slot needs, at_least wraps it in \left(...\right), so parentheses appear only where the
 * tree needs them. Names are split into an upright or italic stem and a numeric subscript, and
 * escaped. Recognised functions get their LaTeX command, and any other operator prints as
 * \operatorname.
 */
#include "web/latex.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/op.hpp"

namespace web {

namespace {

// Binding strengths of the pieces, weakest first.
enum Strength : int { relation = 0, additive = 1, multiplicative = 2, unary = 3, power = 4, atom = 5 };

// A rendered subexpression and how tightly it binds, so that its parent can decide on parentheses.
// The default, atom, never needs them.
struct Piece {
    std::string text;
    int strength = atom;
};

std::string paren(const std::string& text) { return "\\left(" + text + "\\right)"; }

// For example, "a + b" (additive, 1) placed where multiplicative (2) is required becomes \left(a +
// b\right), while an atom always passes unchanged.
std::string at_least(const Piece& p, int strength) { return p.strength >= strength ? p.text : paren(p.text); }

// Leading minus means unary and exponent form means multiplicative, so parents parenthesise these
// correctly. For example, %.10g turns 1e+20 into "1e+20", which becomes 10^{20}, and -1e+20
// becomes -10^{20}.
Piece number(double value) {
    if (std::isnan(value)) return {"\\mathrm{NaN}", atom};
    if (std::isinf(value)) return {value > 0 ? "\\infty" : "-\\infty", value > 0 ? atom : unary};
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    std::string s = text;
    const std::size_t e = s.find('e');
    if (e != std::string::npos) {
        // 1.5e-07 as 1.5 \cdot 10^{-7}
        std::string mantissa = s.substr(0, e);
        // atoi reads the sign and drops leading zeros: "-07" gives -7 and "+20" gives 20, and
        // to_string then prints no plus sign.
        int exponent = std::atoi(s.c_str() + e + 1);
        s = (mantissa == "1" ? "" : mantissa == "-1" ? "-" : mantissa + " \\cdot ") + "10^{" +
            std::to_string(exponent) + "}";
    }
    return {s, s[0] == '-' ? unary : (e != std::string::npos ? multiplicative : atom)};
}

// Each character in the first set gets a backslash in front and is then kept. Backslash, caret,
// tilde, control bytes and bytes from 0x7f up are dropped altogether.
std::string escape_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '_' || c == '#' || c == '$' || c == '%' || c == '&' || c == '{' || c == '}') out += '\\';
        if (c == '\\' || c == '^' || c == '~' || static_cast<unsigned char>(c) < 0x20 ||
            static_cast<unsigned char>(c) >= 0x7f)
            continue;
        out += c;
    }
    return out;
}

/// x0 as x_{0}, alpha as \mathrm{alpha}, y as y.
std::string variable_text(const std::string& name) {
    // digits ends as the length of the name without its trailing digits. For "x12" it falls from 3
    // to 1, giving stem "x" and index "12", which prints x_{12}. "alpha2" prints
    // \mathrm{alpha}_{2}, and an all-digit name such as "12" prints whole as \mathrm{12}.
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    const std::string stem = name.substr(0, digits), index = name.substr(digits);
    if (stem.empty()) return "\\mathrm{" + escape_name(name) + "}";
    std::string out = stem.size() == 1 && std::isalpha(static_cast<unsigned char>(stem[0]))
                          ? stem
                          : "\\mathrm{" + escape_name(stem) + "}";
    if (!index.empty()) out += "_{" + index + "}";
    return out;
}

// The parentheses delimit the arguments, so their strengths are not consulted. With no arguments
// the result is name\left(\right).
Piece call(const std::string& name, const std::vector<Piece>& args) {
    std::string inner;
    for (std::size_t i = 0; i < args.size(); ++i) inner += (i ? ", " : "") + args[i].text;
    return {name + paren(inner), atom};
}

const char* known_function(int id) {
    switch (id) {
    case math::op::sin: return "\\sin";
    case math::op::cos: return "\\cos";
    case math::op::tan: return "\\tan";
    case math::op::exp: return "\\exp";
    case math::op::log: return "\\ln";
    case math::op::tanh: return "\\tanh";
    case math::op::sinh: return "\\sinh";
    case math::op::cosh: return "\\cosh";
    case math::op::asin: return "\\arcsin";
    case math::op::acos: return "\\arccos";
    case math::op::atan: return "\\arctan";
    case math::op::min: return "\\min";
    case math::op::max: return "\\max";
    default: return nullptr;
    }
}

// Both equation_equal and equal print as "=". nullptr tells combine the id is not a relation.
const char* relation_token(int id) {
    switch (id) {
    case math::op::equation_equal:
    case math::op::equal: return " = ";
    case math::op::less: return " < ";
    case math::op::less_or_equal: return " \\le ";
    case math::op::greater: return " > ";
    case math::op::greater_or_equal: return " \\ge ";
    default: return nullptr;
    }
}

// The n-ary cases require two or more arguments and fold from the left. An add, multiply, divide,
// power or relation node with fewer arguments falls through to the generic \operatorname form.
Piece combine(const math::Op& node, const std::vector<Piece>& args) {
    namespace op = math::op;
    const int id = node.id;
    const std::size_t n = args.size();
    if (n >= 2 && (id == op::add || id == op::subtract)) {
        Piece out = args[0];
        for (std::size_t i = 1; i < n; ++i) {
            const bool minus = id == op::subtract;
            // a + -b reads as a - b
            if (!minus && !args[i].text.empty() && args[i].text[0] == '-' && args[i].strength == unary)
                out = {at_least(out, additive) + " " + args[i].text, additive};
            else
                out = {at_least(out, additive) + (minus ? " - " : " + ") + at_least(args[i], minus ? multiplicative : additive),
                       additive};
        }
        return out;
    }
    if (n >= 2 && id == op::multiply) {
        Piece out = args[0];
        for (std::size_t i = 1; i < n; ++i) {
            // Juxtaposition, unless the next factor starts with a digit.
            const bool digit = !args[i].text.empty() && std::isdigit(static_cast<unsigned char>(args[i].text[0]));
            // Factors must bind above unary, so a negated factor is wrapped: x times -y prints as
            // x \left(-y\right). x times 3 prints as x \cdot 3.
            out = {at_least(out, multiplicative) + (digit ? " \\cdot " : " ") + at_least(args[i], unary + 1),
                   multiplicative};
        }
        return out;
    }
    if (n >= 2 && id == op::divide) {
        Piece out = args[0];
        // Braces delimit both parts, so no strength checks are needed. a/b/c nests as
        // \frac{\frac{a}{b}}{c}.
        for (std::size_t i = 1; i < n; ++i) out = {"\\frac{" + out.text + "}{" + args[i].text + "}", atom};
        return out;
    }
    if (n >= 2 && id == op::pow) {
        Piece out = args[0];
        for (std::size_t i = 1; i < n; ++i) {
            // A call or a fraction as the base is put in parentheses.
            const bool plain = out.strength == atom && out.text.find("\\left(") == std::string::npos &&
                               out.text.compare(0, 5, "\\frac") != 0;
            // Any non-atom base is also wrapped. Because the fold makes each result
            // power-strength, x^2^3 prints as \left(x^{2}\right)^{3}.
            out = {(plain ? out.text : paren(out.text)) + "^{" + args[i].text + "}", power};
        }
        return out;
    }
    if (const char* token = relation_token(id); token && n >= 2) {
        Piece out = args[0];
        // Chained relations print flat, e.g. a < b < c, with no parentheses.
        for (std::size_t i = 1; i < n; ++i) out = {out.text + token + args[i].text, relation};
        return out;
    }
    // Recognised functions take any number of arguments.
    if (const char* name = known_function(id)) return call(name, args);
    switch (id) {
    case op::negate:
        // The operand needs multiplicative strength, so -(a + b) and a double negation
        // -\left(-x\right) are wrapped, while -x y is not.
        if (n == 1) return {"-" + at_least(args[0], multiplicative), unary};
        break;
    case op::sqrt:
        if (n == 1) return {"\\sqrt{" + args[0].text + "}", atom};
        break;
    case op::abs:
        if (n == 1) return {"\\left|" + args[0].text + "\\right|", atom};
        break;
    case op::floor:
        if (n == 1) return {"\\left\\lfloor " + args[0].text + "\\right\\rfloor", atom};
        break;
    case op::ceil:
        if (n == 1) return {"\\left\\lceil " + args[0].text + "\\right\\rceil", atom};
        break;
    case op::factorial:
        // Only atoms go unwrapped, so (n + 1)! and (2^{3})! get parentheses.
        if (n == 1) return {at_least(args[0], atom) + "!", power};
        break;
    default: break;
    }
    return call("\\operatorname{" + escape_name(math::op::op_name(id)) + "}", args);
}

Piece print(const math::Expression& e, const math::Context& context, std::size_t depth) {
    // Past this depth the subtree prints as \ldots instead of recursing further.
    if (depth > math::Expression::max_archive_depth + 100) return {"\\ldots", atom};
    switch (e.op.id) {
    case math::op::constant: return number(e.op.real);
    case math::op::integer: return number(static_cast<double>(e.op.integer));
    case math::op::variable: {
        const std::int32_t i = e.op.x_index;
        if (i < 0 || static_cast<std::size_t>(i) >= context.variable_names.size())
            return {"x_{" + std::to_string(i) + "}", atom};
        return {variable_text(context.variable_names[static_cast<std::size_t>(i)]), atom};
    }
    default: break;
    }
    std::vector<Piece> args;
    args.reserve(e.args.size());
    for (const math::Expression& a : e.args) args.push_back(print(a, context, depth + 1));
    return combine(e.op, args);
}

}  // namespace

std::string print_latex(const math::Expression& e, const math::Context& context) {
    // The top-level strength is discarded, so the whole formula is never wrapped.
    return print(e, context, 0).text;
}

}  // namespace web
