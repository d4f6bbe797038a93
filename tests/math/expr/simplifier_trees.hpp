/*
 * Parses compact tree text into math::Expression values and prints trees back in the same
 * notation, so simplifier tests can write inputs and expected results as short strings.
 * Tree_reader moves one cursor through the text by recursive descent; each node call reads one
 * number, name or operator with its argument list. The tree function wraps the reader, and text is
 * the matching printer. free_context and integer_context build the two contexts the tests evaluate
 * under.
 */
#pragma once
// Trees written as compact text for the simplifier tests, independent of the
// parser and printers: name(args) with catalogue names, x y z w for
// variables 0..3, numbers with a '.' (or nan/inf) as constants, plain whole
// numbers as integers.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"
#include "math/expr/op.hpp"

namespace simplifier_test {

using math::Expression;

class Tree_reader {
public:
    explicit Tree_reader(const std::string& text) : s_(text) {}

    // Parses one node and then insists the cursor has reached the end, so trailing text such as
    // "add(x,y) z" throws instead of being ignored.
    Expression read() {
        Expression e = node();
        if (pos_ != s_.size()) fail();
        return e;
    }

private:
    Expression node() {
        const std::size_t start = pos_;
        // A leading digit or '-' starts a number; the scan also takes letters, '.', '-' and '+',
        // so "1e-5" and "-inf" are read whole and stop only at ',' or ')'.
        if (pos_ < s_.size() && (std::isdigit((unsigned char)s_[pos_]) || s_[pos_] == '-')) {
            std::size_t end = pos_ + 1;
            while (end < s_.size() && (std::isalnum((unsigned char)s_[end]) || s_[end] == '.' || s_[end] == '-' ||
                                       s_[end] == '+'))
                ++end;
            const std::string number = s_.substr(start, end - start);
            pos_ = end;
            // Any '.', 'e' or 'n' makes the token a strtod constant: "2.5", "1e3" and "-inf"
            // become constants, while "42" or "-7" become integers.
            if (number.find_first_of(".en") != std::string::npos) return math::make_constant(std::strtod(number.c_str(), nullptr));
            // The long from strtol is narrowed to 32 bits.
            return math::make_integer(std::int32_t(std::strtol(number.c_str(), nullptr, 10)));
        }
        while (pos_ < s_.size() && (std::isalnum((unsigned char)s_[pos_]) || s_[pos_] == '_')) ++pos_;
        const std::string name = s_.substr(start, pos_ - start);
        // Unsigned "nan" and "inf" arrive here rather than in the number branch, because they do
        // not start with a digit or '-'.
        if (name == "nan" || name == "inf") return math::make_constant(std::strtod(name.c_str(), nullptr));
        const std::string variables = "xyzw";
        // Only the single letters x, y, z and w are variables, with indices 0 to 3; any other name
        // must be a catalogue operator.
        if (name.size() == 1 && variables.find(name[0]) != std::string::npos)
            return math::make_variable(std::int32_t(variables.find(name[0])));
        // id_of throws for an unknown name before the parenthesis is checked.
        Expression e{math::Op(id_of(name))};
        // Every operator needs a parenthesised list, even with no arguments, as in "name()".
        if (pos_ >= s_.size() || s_[pos_] != '(') fail();
        ++pos_;
        if (s_[pos_] == ')') {
            ++pos_;
            return e;
        }
        // After each argument the next character is consumed; ')' ends the list, and anything
        // else, normally ',', is taken as the separator.
        for (;;) {
            e.args.push_back(node());
            if (pos_ >= s_.size()) fail();
            if (s_[pos_++] == ')') return e;
        }
    }

    // A linear search over every op id by its catalogue name; fail throws, so the return below is
    // never reached.
    math::op::OP_ID id_of(const std::string& name) {
        for (int id = 0; id < math::op::op_count; ++id)
            if (name == math::op::op_name(id)) return math::op::OP_ID(id);
        fail();
        return math::op::constant;
    }

    // The message carries the cursor position and the whole text, which locates the failing
    // character.
    [[noreturn]] void fail() { throw std::invalid_argument("bad tree text at " + std::to_string(pos_) + ": " + s_); }

    std::string s_;
    std::size_t pos_ = 0;
};

inline Expression tree(const std::string& text) { return Tree_reader(text).read(); }

inline std::string text(const Expression& e) {
    char buf[40];
    switch (e.op.id) {
    case math::op::constant: {
        std::snprintf(buf, sizeof buf, "%.17g", e.op.real);
        std::string s = buf;
        // %.17g prints enough digits for the double to read back exactly. A whole value such as 2
        // prints as "2", so ".0" is appended to make the reader treat it as a constant again.
        // "inf" and "nan" already contain 'i' or 'n' and are left as they are.
        if (s.find_first_of(".ein") == std::string::npos) s += ".0";
        return s;
    }
    case math::op::integer: return std::to_string(e.op.integer);
    case math::op::variable:
        // Indices 0 to 3 print as letters; any other index prints as "x" followed by the number,
        // for example 5 as "x5".
        if (e.op.x_index >= 0 && e.op.x_index < 4) return std::string(1, "xyzw"[e.op.x_index]);
        return "x" + std::to_string(e.op.x_index);
    default: break;
    }
    std::string s = math::op::op_name(e.op.id);
    s += "(";
    // Arguments are joined by ',' with no spaces, matching what the reader accepts.
    for (std::size_t k = 0; k < e.args.size(); ++k) s += (k ? "," : "") + text(e.args[k]);
    return s + ")";
}

/// Variables x, y, z, w; an empty operator list, so constants and integers
/// are both allowed.
inline math::Context free_context() {
    // Names and allowed raw variables cover exactly the four letters the reader knows.
    math::Context c;
    c.variable_names = {"x", "y", "z", "w"};
    c.num_inputs = 4;
    c.allowed_raw_vars = {0, 1, 2, 3};
    return c;
}

/// As free_context, with integers but no constants among the operators.
inline math::Context integer_context() {
    math::Context c = free_context();
    // Starts from free_context and registers six operators with add_op, each given 1.0 as its
    // second argument.
    for (math::op::OP_ID id : {math::op::integer, math::op::variable, math::op::add, math::op::subtract,
                               math::op::multiply, math::op::divide})
        c.add_op(id, 1.0);
    return c;
}

}  // namespace simplifier_test
