#include "math/expr/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// Project headers before Boost: their serialization macros name math::...,
// which Boost's own namespace boost::math would otherwise capture.
#include "math/expr/context.hpp"
#include "math/expr/op.hpp"

#include <boost/phoenix/core.hpp>
#include <boost/phoenix/function.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>

namespace math {
namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
namespace phx = boost::phoenix;

using Iterator = std::string::const_iterator;
// ascii::space only accepts 7-bit characters, so bytes above 127 are never
// handed to the C library's character classes.
using Skipper = ascii::space_type;

constexpr double pi_value = 3.141592653589793;

/// The grammar's own tree: nodes in one flat arena, referred to by index.
/// Rule attributes are plain ints, so backtracking never copies subtrees, and
/// nodes of abandoned alternatives are simply left unused.
class Parse_tree {
public:
    struct Node {
        Op op;
        int first_arg = 0;  // into arg_pool
        int arg_count = 0;
        std::size_t depth = 1;
    };

    int leaf(const Op& node_op) {
        nodes_.push_back(Node{node_op, 0, 0, 1});
        return int(nodes_.size() - 1);
    }

    /// A node over the given children, or -1 when it would be deeper than
    /// max_parse_depth.
    int node(const Op& node_op, const int* args, int count) {
        std::size_t depth = 0;
        for (int k = 0; k < count; ++k) depth = std::max(depth, nodes_[std::size_t(args[k])].depth);
        if (depth + 1 > max_parse_depth) return -1;
        Node n{node_op, int(arg_pool_.size()), count, depth + 1};
        arg_pool_.insert(arg_pool_.end(), args, args + count);
        nodes_.push_back(n);
        return int(nodes_.size() - 1);
    }

    std::size_t depth(int index) const { return nodes_[std::size_t(index)].depth; }

    /// Recursion is bounded by max_parse_depth.
    Expression to_expression(int index) const {
        const Node& n = nodes_[std::size_t(index)];
        std::vector<Expression> args;
        args.reserve(std::size_t(n.arg_count));
        for (int k = 0; k < n.arg_count; ++k)
            args.push_back(to_expression(arg_pool_[std::size_t(n.first_arg + k)]));
        return Expression(n.op, std::move(args));
    }

private:
    std::vector<Node> nodes_;
    std::vector<int> arg_pool_;
};

Op id_op(op::OP_ID id) { return Op(id); }

// Semantic actions. Each builder that can fail (the depth limit) returns
// false and leaves the value so far untouched, so a failing step just ends
// the operator chain it belongs to.

struct Leaf_builder {
    Parse_tree* tree;
    using result_type = void;
    void operator()(int& out, const Op& node_op) const { out = tree->leaf(node_op); }
};

struct Constant_op {
    using result_type = Op;
    Op operator()(double value) const { return Op::make_constant(value); }
};
struct Integer_op {
    using result_type = Op;
    Op operator()(int value) const { return Op::make_integer(value); }
};
struct Variable_op {
    using result_type = Op;
    Op operator()(int x_index) const { return Op::make_variable(x_index); }
};

struct Unary_builder {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(op::OP_ID id, int& value, int arg) const {
        const int n = tree->node(id_op(id), &arg, 1);
        if (n < 0) return false;
        value = n;
        return true;
    }
};

/// One level's chain of operators, a op b op c ..., as read so far. The
/// chain reads as nodes nested to the left, a - b - c as
/// subtract(subtract(a, b), c). A chain too long for that (a sum of 1,001
/// terms is printed as 1,001 terms) reads instead with each run of one
/// variadic operator as one node, subtract(a, b, c): the same value, since
/// those operators fold their arguments from the left. Only a step that even
/// the runs cannot hold within max_parse_depth ends the chain, leaving the
/// rest of the text unread.
struct Chain {
    struct Step {
        op::OP_ID id;
        int operand;  // -1 for a postfix operator (factorial)
    };
    int first = -1;
    std::vector<Step> steps;
    std::size_t nested_depth = 0;  // of the left-nested tree
    std::size_t closed_depth = 0;  // of the runs before the open one
    std::size_t open_depth = 0;    // deepest operand of the open run
    bool run_open = false;

    std::size_t run_depth() const { return run_open ? 1 + std::max(closed_depth, open_depth) : closed_depth; }
};

bool continues_run(const Chain& chain, op::OP_ID id, int operand) {
    return chain.run_open && operand >= 0 && op::is_variadic(id) && chain.steps.back().id == id &&
           chain.steps.back().operand >= 0;
}

struct Chain_start {
    Parse_tree* tree;
    using result_type = void;
    void operator()(Chain& chain, int first) const {
        chain = Chain{};
        chain.first = first;
        chain.nested_depth = chain.closed_depth = tree->depth(first);
    }
};

/// Adds a step, or refuses it (false) when no reading of the chain would
/// stay within max_parse_depth.
struct Chain_step {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(Chain& chain, op::OP_ID id, int operand) const {
        const std::size_t d = operand >= 0 ? tree->depth(operand) : 0;
        std::size_t closed = chain.closed_depth, open = chain.open_depth;
        bool run_open = chain.run_open;
        if (continues_run(chain, id, operand)) {
            open = std::max(open, d);
        } else {
            closed = chain.run_depth();
            if (operand < 0) {
                closed += 1;
                run_open = false;
            } else {
                open = d;
                run_open = true;
            }
        }
        const std::size_t runs = run_open ? 1 + std::max(closed, open) : closed;
        if (runs > max_parse_depth) return false;
        chain.closed_depth = closed;
        chain.open_depth = open;
        chain.run_open = run_open;
        chain.nested_depth = 1 + std::max(chain.nested_depth, d);
        chain.steps.push_back(Chain::Step{id, operand});
        return true;
    }
};

/// The chain's tree: nested to the left when that fits, else in runs.
struct Chain_finish {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(int& value, const Chain& chain) const {
        int current = chain.first;
        const bool nested = chain.nested_depth <= max_parse_depth;
        std::vector<int> args;
        for (std::size_t i = 0; i < chain.steps.size();) {
            const Chain::Step& s = chain.steps[i];
            args.assign(1, current);
            std::size_t j = i;
            do {
                if (chain.steps[j].operand >= 0) args.push_back(chain.steps[j].operand);
                ++j;
            } while (!nested && j < chain.steps.size() && op::is_variadic(s.id) && s.operand >= 0 &&
                     chain.steps[j].id == s.id && chain.steps[j].operand >= 0);
            current = tree->node(id_op(s.id), args.data(), int(args.size()));
            if (current < 0) return false;
            i = j;
        }
        value = current;
        return true;
    }
};

/// A call of a catalogue operator by name. The catalogue tables (0, 1, 2, 3
/// arguments, and lists) hold the same names; an operator sits in every table
/// whose argument count it allows. Trying each table as a separate
/// alternative would read the arguments again for every table, which doubles
/// the work at every nesting level (max(max(max(... takes exponential time);
/// so the arguments are read once and the count decides which table the call
/// belongs to. Since no operator name is a prefix of another one followed by
/// "(", the longest name that can start a call is the same in every table,
/// and the result equals trying the tables in turn.
struct Call_builder {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(int& value, int id, const std::vector<int>& args) const {
        const int count = int(args.size());
        const bool in_list_table = op::is_variadic(id) || op::max_args(id) > 3;
        const bool in_count_table = count <= 3 && op::min_args(id) <= count && count <= op::max_args(id);
        if (!(in_count_table || (count >= 1 && in_list_table))) return false;
        const int n = tree->node(id_op(op::OP_ID(id)), args.data(), count);
        if (n < 0) return false;
        value = n;
        return true;
    }
};

/// f_ node for unknown function `function`.
struct Function_builder {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(int& value, int function, const std::vector<int>& args) const {
        const int n = tree->node(Op::make_function(function), args.data(), int(args.size()));
        if (n < 0) return false;
        value = n;
        return true;
    }
};

/// Raw-variable form: a leaf naming the raw variable and the window.
struct Raw_history_builder {
    Parse_tree* tree;
    using result_type = void;
    void operator()(int& value, int raw_id, int raw_variable, int window) const {
        Op node_op(static_cast<op::OP_ID>(raw_id));
        node_op.misc_index = raw_variable;
        node_op.integer = window;
        value = tree->leaf(node_op);
    }
};

/// Expression form: the expression as only argument, the window in `integer`.
struct Expr_history_builder {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(int& value, int raw_id, int arg, int window) const {
        Op node_op(op::expr_history_form(static_cast<op::OP_ID>(raw_id)));
        node_op.integer = window;
        const int n = tree->node(node_op, &arg, 1);
        if (n < 0) return false;
        value = n;
        return true;
    }
};

/// Saturating a * 10 + digit, for exponents of any length.
long long add_digit(long long a, char digit) {
    constexpr long long cap = 1'000'000'000'000LL;
    return a >= cap ? cap : a * 10 + (digit - '0');
}

/// The value of a real literal the grammar has matched (sign, digits,
/// fraction, exponent), correctly rounded, so that a number printed with 17
/// digits reads back as itself. A value beyond the range of doubles is
/// infinity, one below the smallest subnormal zero, each with the literal's
/// sign: 1e400 and 1e-700 are numbers like any other.
struct Exact_real {
    using result_type = double;
    double operator()(const boost::iterator_range<Iterator>& text) const {
        const char* first = &*text.begin();
        const char* const last = first + text.size();
        if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
        double value = 0.0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) return value;
        if (error != std::errc::result_out_of_range) return std::numeric_limits<double>::quiet_NaN();
        return out_of_range(first, last);
    }

    /// Infinity when the magnitude is at least 1, else zero: only values far
    /// above 1 overflow and only values far below it underflow. The first
    /// non-zero digit, at index k of the digits with `point` digits before
    /// the decimal point, has the place value 10^(point - k - 1); with the
    /// exponent n the magnitude is at least 1 exactly when point - k + n > 0.
    static double out_of_range(const char* first, const char* last) {
        const bool negative = first != last && *first == '-';
        if (negative) ++first;
        long long point = 0, index = 0, first_non_zero = -1;
        bool in_fraction = false;
        for (; first != last && *first != 'e' && *first != 'E'; ++first) {
            if (*first == '.') {
                in_fraction = true;
                continue;
            }
            if (first_non_zero < 0 && *first != '0') first_non_zero = index;
            ++index;
            if (!in_fraction) ++point;
        }
        long long exponent = 0;
        bool exponent_negative = false;
        if (first != last) {
            ++first;
            if (first != last && (*first == '+' || *first == '-')) exponent_negative = *first++ == '-';
            for (; first != last; ++first) exponent = add_digit(exponent, *first);
        }
        if (exponent_negative) exponent = -exponent;
        const bool overflow = first_non_zero >= 0 && point - first_non_zero + exponent > 0;
        const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
};

class Grammar : public qi::grammar<Iterator, int(), Skipper> {
public:
    Grammar(const Context& context, Parse_tree& tree)
        : Grammar::base_type(start_rule),
          leaf(Leaf_builder{&tree}),
          unary(Unary_builder{&tree}),
          start(Chain_start{&tree}),
          step(Chain_step{&tree}),
          finish(Chain_finish{&tree}),
          call_node(Call_builder{&tree}),
          function_node(Function_builder{&tree}),
          raw_history_node(Raw_history_builder{&tree}),
          expr_history_node(Expr_history_builder{&tree}) {
        fill_tables(context);
        define_rules();
    }

private:
    void fill_tables(const Context& context) {
        named_constants.add("pi", pi_value)("Pi", pi_value)("PI", pi_value)(
            "nan", std::numeric_limits<double>::quiet_NaN())("inf", std::numeric_limits<double>::infinity())(
            "true", 1.0)("True", 1.0)("TRUE", 1.0)("false", 0.0)("False", 0.0)("FALSE", 0.0);

        // Of two equal names, the first position wins.
        const auto& names = context.variable_names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty()) continue;
            if (!variable_names.find(names[i])) variable_names.add(names[i], int(i));
            const std::int32_t raw = i < context.allowed_raw_vars.size() ? context.allowed_raw_vars[i] : -1;
            if (raw >= 0 && !raw_variable_names.find(names[i])) raw_variable_names.add(names[i], int(raw));
        }

        for (int id = 0; id < op::op_count; ++id) {
            if ((id >= op::custom0_ && id <= op::f_) || op::is_history_op(id)) continue;
            if (!function_names.find(op::op_name(id))) function_names.add(op::op_name(id), id);
        }
        history_names.add("delay", int(op::delay_raw))("sma", int(op::sma_raw))("wma", int(op::wma_raw))(
            "mma", int(op::mma_raw))("smm", int(op::smm_raw));
    }

    void define_rules() {
        using ascii::char_;
        using qi::_1;
        using qi::_2;
        using qi::_a;
        using qi::_b;
        using qi::_pass;
        using qi::_val;
        using qi::eps;
        using qi::int_;
        using qi::lit;
        const phx::function<Constant_op> constant_op;
        const phx::function<Integer_op> integer_op;
        const phx::function<Variable_op> variable_op;
        const phx::function<Exact_real> exact_real;

        // Each binary level is a chain, read in one loop whatever its length.
        top = level2[start(_a, _1)] >>
              *(lit(":=") >> level2[_pass = step(_a, op::equation_equal, _1)]) >> eps[_pass = finish(_val, _a)];
        level2 = level3[start(_a, _1)] >> *('|' >> level3[_pass = step(_a, op::or_, _1)]) >>
                 eps[_pass = finish(_val, _a)];
        level3 = level4[start(_a, _1)] >> *('&' >> level4[_pass = step(_a, op::and_, _1)]) >>
                 eps[_pass = finish(_val, _a)];
        level4 = level5[start(_a, _1)] >> *('=' >> level5[_pass = step(_a, op::equation_equal, _1)]) >>
                 eps[_pass = finish(_val, _a)];
        // ">" before ">=": a failed alternative gives its input back, so
        // "a >= b" still reaches the ">=" alternative.
        level5 = level6[start(_a, _1)] >>
                 *(('>' >> level6[_pass = step(_a, op::greater, _1)]) |
                   ('<' >> level6[_pass = step(_a, op::less, _1)]) |
                   (lit(">=") >> level6[_pass = step(_a, op::greater_or_equal, _1)]) |
                   (lit("<=") >> level6[_pass = step(_a, op::less_or_equal, _1)])) >>
                 eps[_pass = finish(_val, _a)];
        level6 = level7[start(_a, _1)] >> *(('-' >> level7[_pass = step(_a, op::subtract, _1)]) |
                                            ('+' >> level7[_pass = step(_a, op::add, _1)])) >>
                 eps[_pass = finish(_val, _a)];
        level7 = level8[start(_a, _1)] >> *(('/' >> level8[_pass = step(_a, op::divide, _1)]) |
                                            ('*' >> level8[_pass = step(_a, op::multiply, _1)])) >>
                 eps[_pass = finish(_val, _a)];
        // Prefix operators take a level-9 operand, so they do not repeat.
        level8 = ((lit('!') | '~') >> level9[_pass = unary(op::not_, _val, _1)]) |
                 ('-' >> level9[_pass = unary(op::negate, _val, _1)]) | ('+' >> level9[_val = _1]) |
                 level9[_val = _1];
        level9 = primary[start(_a, _1)] >> *(('^' >> primary[_pass = step(_a, op::pow, _1)]) |
                                             lit('!')[_pass = step(_a, op::factorial, -1)]) >>
                 eps[_pass = finish(_val, _a)];
        start_rule = top[_val = _1];

        primary = call[_val = _1] | unknown_function[_val = _1] | history[_val = _1] | variable[_val = _1] |
                  ('(' >> top[_val = _1] >> ')') | number[_val = _1];

        call = function_names[_a = _1] >> '(' >> -((top % ',')[_b = _1]) >> ')' >>
               eps[_pass = call_node(_val, _a, _b)];

        argument_list = '(' >> (top % ',') >> ')';
        unknown_function = ('g' >> argument_list[_pass = function_node(_val, 1, _1)]) |
                           ('f' >> int_[_a = _1] >> argument_list[_pass = function_node(_val, _a, _1)]) |
                           ('f' >> argument_list[_pass = function_node(_val, 0, _1)]);

        // The raw-variable form first: a lone raw-variable name as the first
        // argument reads the data column itself.
        history = history_names[_a = _1] >> '(' >>
                  ((raw_variable >> ',' >> int_ >> ')')[raw_history_node(_val, _a, _1, _2)] |
                   (top >> ',' >> int_ >> ')')[_pass = expr_history_node(_val, _a, _1, _2)]);
        raw_variable = raw_variable_names[_val = _1] | ('_' >> int_[_val = _1]);

        variable = variable_names[leaf(_val, variable_op(_1))] | ('_' >> int_[leaf(_val, variable_op(_1))]);

        // The look-ahead after an integer skips whitespace: "12 ." is no integer.
        number = named_constants[leaf(_val, constant_op(_1))] |
                 (int_ >> !(char_('.') | char_('e') | char_('E')))[leaf(_val, integer_op(_1))] |
                 qi::raw[real_text][leaf(_val, constant_op(exact_real(_1)))];
        // An "e" without digits after it is no exponent and stays unread.
        // No skipper: a literal has no spaces inside.
        real_text = -char_("+-") >>
                    ((+ascii::digit >> -(char_('.') >> *ascii::digit)) | (char_('.') >> +ascii::digit)) >>
                    -(char_("eE") >> -char_("+-") >> +ascii::digit);
    }

    qi::rule<Iterator, int(), Skipper> start_rule, level8, primary, variable, number, raw_variable;
    qi::rule<Iterator, int(), qi::locals<Chain>, Skipper> top, level2, level3, level4, level5, level6, level7,
        level9;
    qi::rule<Iterator, int(), qi::locals<int, std::vector<int>>, Skipper> call, history, unknown_function;
    qi::rule<Iterator, std::vector<int>(), Skipper> argument_list;

    qi::symbols<char, double> named_constants;
    qi::symbols<char, int> variable_names, raw_variable_names, function_names, history_names;
    qi::rule<Iterator> real_text;

    phx::function<Leaf_builder> leaf;
    phx::function<Unary_builder> unary;
    phx::function<Chain_start> start;
    phx::function<Chain_step> step;
    phx::function<Chain_finish> finish;
    phx::function<Call_builder> call_node;
    phx::function<Function_builder> function_node;
    phx::function<Raw_history_builder> raw_history_node;
    phx::function<Expr_history_builder> expr_history_node;
};

Expression nan_constant() { return make_constant(std::numeric_limits<double>::quiet_NaN()); }

/// Offset of the first "(" nested deeper than max_parse_nesting, or -1.
long too_deep_at(const std::string& text) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            if (++depth > max_parse_nesting) return long(i);
        } else if (text[i] == ')' && depth > 0) {
            --depth;
        }
    }
    return -1;
}

}  // namespace

int parse(const std::string& text, const Context& context, Expression& out) {
    // Offsets are ints; a text too long for them is refused whole.
    if (text.size() >= std::size_t(std::numeric_limits<int>::max())) {
        out = nan_constant();
        return 0;
    }
    const long deep = too_deep_at(text);
    if (deep >= 0) {
        out = nan_constant();
        return int(deep);
    }
    try {
        Parse_tree tree;
        const Grammar grammar(context, tree);
        Iterator first = text.begin();
        const Iterator last = text.end();
        int root = -1;
        const bool ok = qi::phrase_parse(first, last, grammar, ascii::space, root);
        if (!ok || root < 0) {
            out = nan_constant();
            return int(first - text.begin());
        }
        out = tree.to_expression(root);
        return first == last ? -1 : int(first - text.begin());
    } catch (...) {
        // Only allocation can throw here; a parser reports, it does not throw.
        out = nan_constant();
        return 0;
    }
}

Expression parse_expression(const std::string& text, const Context& context) {
    Expression e;
    if (parse(text, context, e) != -1) return nan_constant();
    return e;
}

}  // namespace math
