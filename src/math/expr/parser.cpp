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

struct Binary_builder {
    Parse_tree* tree;
    using result_type = bool;
    bool operator()(op::OP_ID id, int& value, int rhs) const {
        const int args[2] = {value, rhs};
        const int n = tree->node(id_op(id), args, 2);
        if (n < 0) return false;
        value = n;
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

/// Reals as the grammar writes them: sign, digits, fraction, exponent. The
/// library's "nan"/"inf" spellings are left to the named-constant table.
struct Real_policies : qi::real_policies<double> {
    template <typename It, typename Attribute>
    static bool parse_nan(It&, const It&, Attribute&) { return false; }
    template <typename It, typename Attribute>
    static bool parse_inf(It&, const It&, Attribute&) { return false; }

    /// Takes the "e" only when a readable exponent follows. The library's own
    /// way of giving back an "e" without one drops the digits beyond its
    /// integer capacity, so 21474836482147483648e read 1000 times too small;
    /// left unread here, the "e" ends the number with its full value.
    template <typename It>
    static bool parse_exp(It& first, const It& last) {
        if (first == last || (*first != 'e' && *first != 'E')) return false;
        It it = first;
        ++it;
        const bool negative = it != last && *it == '-';
        if (it != last && (*it == '+' || *it == '-')) ++it;
        if (it == last || *it < '0' || *it > '9') return false;
        const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                         : std::numeric_limits<int>::max();
        long long value = 0;
        for (; it != last && *it >= '0' && *it <= '9'; ++it) {
            value = value * 10 + (*it - '0');
            if (value > limit) return false;
        }
        ++first;
        return true;
    }
};

/// The value of a real literal the grammar has matched, correctly rounded.
/// The library's own conversion can be a unit in the last place off (1e-25
/// read as 9.9999999999999992e-26), so a number printed with 17 digits would
/// not read back as itself. Where the exact conversion reports the value out
/// of range, the library's value (infinity, zero) stands.
struct Exact_real {
    using result_type = double;
    double operator()(const boost::iterator_range<Iterator>& text) const {
        const char* first = &*text.begin();
        const char* const last = first + text.size();
        if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
        double value = 0.0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) return value;
        Iterator it = text.begin();
        value = std::numeric_limits<double>::quiet_NaN();
        qi::parse(it, text.end(), qi::real_parser<double, Real_policies>(), value);
        return value;
    }
};

class Grammar : public qi::grammar<Iterator, int(), Skipper> {
public:
    Grammar(const Context& context, Parse_tree& tree)
        : Grammar::base_type(top),
          leaf(Leaf_builder{&tree}),
          unary(Unary_builder{&tree}),
          binary(Binary_builder{&tree}),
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

        top = level2[_val = _1] >> *(lit(":=") >> level2[_pass = binary(op::equation_equal, _val, _1)]);
        level2 = level3[_val = _1] >> *('|' >> level3[_pass = binary(op::or_, _val, _1)]);
        level3 = level4[_val = _1] >> *('&' >> level4[_pass = binary(op::and_, _val, _1)]);
        level4 = level5[_val = _1] >> *('=' >> level5[_pass = binary(op::equation_equal, _val, _1)]);
        // ">" before ">=": a failed alternative gives its input back, so
        // "a >= b" still reaches the ">=" alternative.
        level5 = level6[_val = _1] >>
                 *(('>' >> level6[_pass = binary(op::greater, _val, _1)]) |
                   ('<' >> level6[_pass = binary(op::less, _val, _1)]) |
                   (lit(">=") >> level6[_pass = binary(op::greater_or_equal, _val, _1)]) |
                   (lit("<=") >> level6[_pass = binary(op::less_or_equal, _val, _1)]));
        level6 = level7[_val = _1] >> *(('-' >> level7[_pass = binary(op::subtract, _val, _1)]) |
                                        ('+' >> level7[_pass = binary(op::add, _val, _1)]));
        level7 = level8[_val = _1] >> *(('/' >> level8[_pass = binary(op::divide, _val, _1)]) |
                                        ('*' >> level8[_pass = binary(op::multiply, _val, _1)]));
        // Prefix operators take a level-9 operand, so they do not repeat.
        level8 = ((lit('!') | '~') >> level9[_pass = unary(op::not_, _val, _1)]) |
                 ('-' >> level9[_pass = unary(op::negate, _val, _1)]) | ('+' >> level9[_val = _1]) |
                 level9[_val = _1];
        level9 = primary[_val = _1] >> *(('^' >> primary[_pass = binary(op::pow, _val, _1)]) |
                                         lit('!')[_pass = unary(op::factorial, _val, _val)]);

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
                 qi::raw[real][leaf(_val, constant_op(exact_real(_1)))];
    }

    qi::rule<Iterator, int(), Skipper> top, level2, level3, level4, level5, level6, level7, level8, level9,
        primary, variable, number, raw_variable;
    qi::rule<Iterator, int(), qi::locals<int, std::vector<int>>, Skipper> call, history, unknown_function;
    qi::rule<Iterator, std::vector<int>(), Skipper> argument_list;

    qi::symbols<char, double> named_constants;
    qi::symbols<char, int> variable_names, raw_variable_names, function_names, history_names;
    qi::real_parser<double, Real_policies> real;

    phx::function<Leaf_builder> leaf;
    phx::function<Unary_builder> unary;
    phx::function<Binary_builder> binary;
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
