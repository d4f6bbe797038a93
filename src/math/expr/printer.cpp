#include "math/expr/printer.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "math/expr/bytecode.hpp"
#include "math/expr/context.hpp"
#include "math/expr/op.hpp"

namespace math {
namespace {

constexpr char parameter_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int parameter_letter_count = sizeof parameter_letters - 1;
constexpr std::size_t max_number_text = 255;
/// Nodes print_substituted writes in full before it falls back to writing
/// each call once with its program.
constexpr std::size_t max_substituted_nodes = Bytecode::max_expanded_nodes;

/// Whether `format` formats exactly one double: "%", flags, width, precision,
/// an optional "l", one of a A e E f F g G, and no other conversion ("%%"
/// aside). Handing printf anything else would read arguments that are not
/// there, so such a format counts as failed.
bool formats_one_double(const std::string& format) {
    std::size_t i = 1;
    const auto digits = [&] {
        std::size_t n = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i, ++n;
        return n;
    };
    while (i < format.size() && format[i] != '\0' && std::strchr("-+ #0", format[i])) ++i;
    if (digits() > 3) return false;
    if (i < format.size() && format[i] == '.') {
        ++i;
        if (digits() > 3) return false;
    }
    if (i < format.size() && format[i] == 'l') ++i;
    if (i >= format.size() || format[i] == '\0' || !std::strchr("aAeEfFgG", format[i])) return false;
    for (++i; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 >= format.size() || format[i + 1] != '%') return false;
        ++i;
    }
    return true;
}

/// printf of one double into at most max_number_text characters; false on
/// failure.
bool format_double(const char* format, double value, std::string& out) {
    char buf[max_number_text + 1];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    if (n < 0 || std::size_t(n) > max_number_text) return false;
    out.assign(buf, std::size_t(n));
    return true;
}

std::string constant_token(double value, const std::string& format) {
    if (std::isnan(value)) return "(nan)";
    if (std::isinf(value)) return value > 0 ? "(+inf)" : "(-inf)";
    const char* sign = value < 0 ? "-" : "";
    if (format.empty()) return std::string(sign) + "c_";
    if (format[0] != '%') return sign + format;
    std::string text;
    if (!(formats_one_double(format) && format_double(format.c_str(), value, text))) format_double("%g", value, text);
    return shorten_exponent(std::move(text));
}

void append_variable(std::string& out, std::int32_t x_index, const Context& context) {
    if (x_index < 0) {
        out += "??";
        return;
    }
    const std::size_t i = std::size_t(x_index);
    if (i < context.variable_names.size() && !context.variable_names[i].empty()) {
        out += context.variable_names[i];
        return;
    }
    out += '_';
    out += std::to_string(x_index);
}

/// print_token, appended to `out` without a temporary for the common nodes.
void append_token(std::string& out, const Op& node, const Context& context, const std::string& format) {
    switch (node.id) {
    case op::constant: out += constant_token(node.real, format); return;
    case op::integer: out += std::to_string(node.integer); return;
    case op::variable: append_variable(out, node.x_index, context); return;
    case op::f_:
        out += 'f';
        if (context.num_functions > 1 || node.misc_index >= 1) out += std::to_string(node.misc_index);
        return;
    default: out += op::op_token(node.id); return;
    }
}

/// The raw variable the parser reads when the text of variable `x_index`
/// stands alone as the first argument of a history call ("delay(x, 2)"), or
/// -1 when that text is no raw-variable reference and the call reads as the
/// expression form.
std::int64_t raw_reading(const Context& context, std::int32_t x_index) {
    if (x_index < 0) return -1;  // "??" reads as nothing at all
    const auto& names = context.variable_names;
    const std::size_t i = std::size_t(x_index);
    if (i >= names.size() || names[i].empty()) return x_index;  // "_7" names raw variable 7
    // The parser's table maps a name to the raw variable of the first input
    // of that name that has one.
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (names[j] != names[i]) continue;
        const std::int32_t raw = j < context.allowed_raw_vars.size() ? context.allowed_raw_vars[j] : -1;
        if (raw >= 0) return raw;
    }
    return -1;
}

/// Whether an expression-form history node over `argument` would read back
/// as the raw-variable form with a different value, so that its argument
/// must be printed in parentheses ("mma((x), 3)" reads as the expression
/// form). The two forms agree only for a delay that the raw form keeps as it
/// is, over the input the raw variable stands for: raw windows wrap modulo
/// the history depth, and a raw mma scales its oldest value.
bool reads_as_other_raw_form(const Context& context, op::OP_ID id, std::int32_t window, const Expression& argument) {
    if (argument.op.id != op::variable) return false;
    const std::int64_t raw = raw_reading(context, argument.op.x_index);
    if (raw < 0) return false;
    const std::int32_t k = context.raw_variable_index(std::int32_t(raw));
    const bool same = id == op::delay_expr && context.max_history_offset >= 1 && window >= 0 &&
                      window <= context.max_history_offset && context.is_allowed_raw(k) &&
                      context.input_of_raw_variable(k) == argument.op.x_index;
    return !same;
}

/// Walks one tree and writes its text. An explicit stack replaces recursion,
/// so trees of any depth print without touching the end of the stack.
class Printer {
public:
    enum class Mode { plain, substituted, display };

    Printer(const Context& context, const std::string& format, Mode mode, const std::vector<Bytecode>* programs)
        : context_(context), format_(format), mode_(mode), programs_(programs) {
        if (programs_) bodies_.resize(programs_->size());
    }

    std::string print(const Expression& e, bool wrap) {
        if (!run(e, wrap)) {
            // Substitution copies each argument once per use in the program,
            // so nested calls can grow the text exponentially. Past the
            // budget, every call is written once with its program instead.
            compact_ = true;
            out_.clear();
            stack_.clear();
            envs_.clear();
            run(e, wrap);
        }
        return std::move(out_);
    }

private:
    /// False when the substituted text would pass the node budget.
    bool run(const Expression& e, bool wrap) {
        const Env top{nullptr, nullptr};
        Resolved root = resolve(&e, &top);
        stack_.push_back(Item{root.node, root.env, wrap, 0, nullptr, {}});
        std::size_t visits = 0;
        while (!stack_.empty()) {
            Item item = std::move(stack_.back());
            stack_.pop_back();
            if (!item.node) {
                if (item.text) out_ += item.text;
                else out_ += item.owned;
                continue;
            }
            if (mode_ == Mode::substituted && !compact_ && ++visits > max_substituted_nodes) return false;
            visit(*item.node, item.env, item.wrap, item.repeat);
        }
        return true;
    }

    /// Where variables of a substituted program body come from: the arguments
    /// of the f_ node, read in the environment of that node. The top level
    /// has no arguments.
    struct Env {
        const std::vector<Expression>* args;
        const Env* outer;
    };
    struct Resolved {
        const Expression* node;
        const Env* env;
    };
    /// Either a node to print or a piece of text.
    struct Item {
        const Expression* node;
        const Env* env;
        bool wrap;
        int repeat;  // >= 2: print node^repeat (display printer's runs of factors)
        const char* text;
        std::string owned;
    };

    static Resolved resolve(const Expression* e, const Env* env) {
        while (e->op.id == op::variable && env->args && e->op.x_index >= 0 &&
               std::size_t(e->op.x_index) < env->args->size()) {
            e = &(*env->args)[std::size_t(e->op.x_index)];
            env = env->outer;
        }
        return {e, env};
    }

    void push_text(const char* text) { stack_.push_back(Item{nullptr, nullptr, false, 0, text, {}}); }
    void push_owned(std::string text) { stack_.push_back(Item{nullptr, nullptr, false, 0, nullptr, std::move(text)}); }
    void push_child(op::OP_ID parent, const Expression& child, std::size_t position, const Env* env) {
        const Resolved c = resolve(&child, env);
        stack_.push_back(Item{c.node, c.env, needs_parentheses(parent, *c.node, position), 0, nullptr, {}});
    }

    void visit(const Expression& e, const Env* env, bool wrap, int repeat) {
        if (wrap) {
            out_ += '(';
            push_text(")");
        }
        if (repeat >= 2) {
            // Printed as pow(e, integer repeat) would be.
            push_owned(std::to_string(repeat));
            push_text("^");
            push_child(op::pow, e, 0, env);
            return;
        }
        const op::OP_ID id = e.op.id;
        if (id == op::f_ && has_program(e, env)) {
            const std::size_t i = std::size_t(e.op.misc_index);
            if (compact_) {
                push_call_arguments(e, env);
                out_ += 'f' + std::to_string(i) + '{' + program_text(i) + "}(";
                return;
            }
            envs_.push_back(Env{&e.args, env});
            const Resolved b = resolve(&program_body(i), &envs_.back());
            stack_.push_back(Item{b.node, b.env, true, 0, nullptr, {}});
            return;
        }
        if (op::is_raw_history_op(id)) {
            const std::int32_t input = context_.input_of_raw_variable(context_.raw_variable_index(e.op.misc_index));
            out_ += op::op_name(id);
            out_ += '(';
            append_variable(out_, input, context_);
            out_ += ", " + std::to_string(context_.history_window(e.op.integer)) + ")";
            return;
        }
        if (op::is_expr_history_op(id)) {
            // The window as stored, sign included: the evaluators read an
            // expression-form window as it is, not modulo the history depth,
            // so only this text reads back as a formula with the same values
            // (and the statistics cache, keyed by this text, keeps windows
            // that differ apart).
            out_ += op::op_name(id);
            out_ += '(';
            push_owned(", " + std::to_string(e.op.integer) + ")");
            if (e.args.empty()) {
                push_text("???");
            } else {
                const Resolved a = resolve(&e.args[0], env);
                const bool wrap_argument = reads_as_other_raw_form(context_, id, e.op.integer, *a.node);
                stack_.push_back(Item{a.node, a.env, wrap_argument, 0, nullptr, {}});
            }
            return;
        }
        switch (op::notation(id)) {
        case op::Notation::leaf: append_token(e.op); return;
        case op::Notation::prefix:
            if (!e.args.empty()) push_child(id, e.args[0], 0, env);
            append_token(e.op);
            return;
        case op::Notation::infix:
            if (mode_ == Mode::display && id == op::multiply) return push_factors(e, env);
            for (std::size_t k = e.args.size(); k-- > 0;) {
                push_child(id, e.args[k], k, env);
                if (k > 0) push_text(op::op_token(id));
            }
            return;
        case op::Notation::call:
            push_call_arguments(e, env);
            append_token(e.op);
            out_ += '(';
            return;
        }
        append_token(e.op);
    }

    /// The arguments of a call and its closing parenthesis.
    void push_call_arguments(const Expression& e, const Env* env) {
        push_text(")");
        for (std::size_t k = e.args.size(); k-- > 0;) {
            push_child(e.op.id, e.args[k], k, env);
            if (k > 0) push_text(", ");
        }
    }

    /// A product whose runs of equal factors print as powers.
    void push_factors(const Expression& e, const Env* env) {
        struct Run {
            std::size_t first, length;
        };
        std::vector<Run> runs;
        for (std::size_t k = 0; k < e.args.size();) {
            std::size_t j = k + 1;
            while (j < e.args.size() && e.args[j] == e.args[k]) ++j;
            runs.push_back(Run{k, j - k});
            k = j;
        }
        for (std::size_t r = runs.size(); r-- > 0;) {
            const Run& run = runs[r];
            if (run.length >= 2) {
                // A pow below a multiply needs no parentheses.
                const Resolved c = resolve(&e.args[run.first], env);
                stack_.push_back(Item{c.node, c.env, false, int(run.length), nullptr, {}});
            } else {
                push_child(op::multiply, e.args[run.first], run.first, env);
            }
            if (r > 0) push_text(op::op_token(op::multiply));
        }
    }

    /// Whether an f_ node is substituted. Only f_ nodes of the printed tree
    /// itself are: see print_substituted.
    bool has_program(const Expression& e, const Env* env) const {
        return mode_ == Mode::substituted && env->args == nullptr && context_.num_functions >= 1 &&
               e.op.misc_index >= 0 && std::size_t(e.op.misc_index) < bodies_.size();
    }

    const Expression& program_body(std::size_t i) {
        if (!bodies_[i]) bodies_[i] = std::make_unique<Expression>((*programs_)[i].to_expression());
        return *bodies_[i];
    }

    /// The program's plain text with its arguments as _0, _1, ... Raw-variable
    /// history nodes print under the function's context, as the program is
    /// evaluated, so that programs differing in a window or a raw variable
    /// differ in text too.
    std::string program_text(std::size_t i) {
        if (texts_.empty()) texts_.resize(bodies_.size());
        if (texts_[i].empty()) {
            Context bare = context_.context_for_function(std::int32_t(i));
            bare.variable_names.clear();
            texts_[i] = print_plain(program_body(i), bare, format_);
        }
        return texts_[i];
    }

    void append_token(const Op& node) {
        if (mode_ == Mode::display && node.id == op::constant && format_.empty() && std::isfinite(node.real)) {
            if (node.real < 0) out_ += '-';
            out_ += next_letter();
            return;
        }
        math::append_token(out_, node, context_, format_);
    }

    std::string next_letter() {
        for (int tries = 0; tries < parameter_letter_count; ++tries) {
            const std::string letter(1, parameter_letters[next_letter_]);
            next_letter_ = (next_letter_ + 1) % parameter_letter_count;
            if (!context_.has_variable_name(letter)) return letter;
        }
        return {};
    }

    const Context& context_;
    const std::string& format_;
    Mode mode_;
    const std::vector<Bytecode>* programs_;
    std::vector<std::unique_ptr<Expression>> bodies_;
    std::vector<std::string> texts_;
    bool compact_ = false;
    std::deque<Env> envs_;  // stable addresses for the items that point at them
    std::vector<Item> stack_;
    std::string out_;
    int next_letter_ = 0;
};

bool is_number(const Expression& e) { return e.op.id == op::constant || e.op.id == op::integer; }

}  // namespace

std::string shorten_exponent(std::string number) {
    std::size_t e = number.find_first_of("eE");
    if (e == std::string::npos || number.size() - e - 1 < 3) return number;
    const auto zero = [&](std::size_t i) { return i < number.size() && number[i] == '0'; };
    const auto digit = [&](std::size_t i) {
        return i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]));
    };
    // Zeros go only while a digit follows them, so e+00 keeps one digit.
    if (number[e + 1] == '+') {
        std::size_t n = 1;
        if (zero(e + 2) && zero(e + 3) && digit(e + 4)) n = 3;
        else if (zero(e + 2) && digit(e + 3)) n = 2;
        number.erase(e + 1, n);
    } else if (number[e + 1] == '-') {
        if (zero(e + 2) && zero(e + 3) && digit(e + 4)) number.erase(e + 2, 2);
        else if (zero(e + 2) && digit(e + 3)) number.erase(e + 2, 1);
    }
    return number;
}

std::string print_token(const Op& node, const Context& context, const std::string& format) {
    std::string out;
    append_token(out, node, context, format);
    return out;
}

bool needs_parentheses(op::OP_ID parent, const Expression& child, std::size_t position) {
    const op::OP_ID c = child.op.id;
    if (op::notation(parent) == op::Notation::call) return false;
    if (op::notation(c) == op::Notation::call || c == op::variable) return false;
    if (c == op::constant && (!std::isfinite(child.op.real) || (!(child.op.real < 0) && parent != op::negate)))
        return false;
    if (c == op::integer && child.op.integer >= 0 && parent != op::negate) return false;
    const bool arithmetic =
        parent == op::add || parent == op::subtract || parent == op::multiply || parent == op::divide;
    if (is_number(child) && position == 0 && arithmetic) return false;
    // "=" binds looser than every other infix operator: an equation inside
    // a sum, or on the right of another equation, would read back as a
    // different tree without its parentheses.
    if (c == op::equation_equal) return !(parent == op::equation_equal && position == 0);
    if (parent == op::add || parent == op::equation_equal) return false;
    if (parent == op::subtract && (position == 0 || c == op::multiply || c == op::divide || c == op::pow))
        return false;
    if (parent == op::multiply && (c == op::multiply || c == op::pow)) return false;
    if (parent == op::divide && ((c == op::multiply && position == 0) || c == op::pow)) return false;
    if (c == op::pow && parent != op::pow && op::notation(parent) != op::Notation::prefix) return false;
    return true;
}

std::string print_plain(const Expression& e, const Context& context, const std::string& format, bool wrap) {
    return Printer(context, format, Printer::Mode::plain, nullptr).print(e, wrap);
}

std::string print_substituted(const Expression& e, const std::vector<Bytecode>& programs, const Context& context,
                              const std::string& format, bool wrap) {
    return Printer(context, format, Printer::Mode::substituted, &programs).print(e, wrap);
}

std::string print_display(const Expression& e, const Context& context, const std::string& format, bool wrap) {
    return Printer(context, format, Printer::Mode::display, nullptr).print(e, wrap);
}

std::string print_program(const Bytecode& program, const Context& context, const std::string& format, bool wrap) {
    // to_expression bounds the size and depth of what a received program
    // expands to, so the text always equals print_plain of the expression.
    return print_plain(program.to_expression(), context, format, wrap);
}

}  // namespace math
