#pragma once
/// math::Op (one node's operator record) and math::Expression (the formula tree).

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include <boost/serialization/version.hpp>

#include "math/expr/op.hpp"

namespace math {

class Context;
class Expression_visitor;

/// A node's operator and the fields it may use. Which fields carry meaning
/// depends on the id (op::uses_real and its sisters); the others are stored
/// and copied but ignored by equality.
struct Op {
    op::OP_ID id = op::constant;
    double real = 0.0;
    std::int32_t integer = 0;
    std::int32_t x_index = 0;
    std::int32_t misc_index = 0;

    Op() = default;
    explicit Op(op::OP_ID id_) : id(id_) {}

    static Op make_constant(double value);
    static Op make_integer(std::int32_t value);
    static Op make_variable(std::int32_t x_index);
    /// Unknown function number `function` (an f_ node).
    static Op make_function(std::int32_t function);

    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Equal ids and equal used fields; two constant NaNs are equal.
bool operator==(const Op& a, const Op& b);
inline bool operator!=(const Op& a, const Op& b) { return !(a == b); }

/// A formula tree; a value that owns its whole subtree.
///
/// Destruction walks the tree with an explicit stack, so a tree of any depth
/// can be dropped safely. Loading from an archive refuses trees deeper than
/// max_archive_depth (throwing std::length_error), which keeps every recursive
/// walk over a received tree far from the end of the thread's stack.
class Expression {
public:
    /// Deepest nesting accepted when loading; formulas from users and the
    /// search stay far below it.
    static constexpr std::size_t max_archive_depth = 1000;

    Op op;
    std::vector<Expression> args;

    Expression() = default;
    explicit Expression(const Op& op_) : op(op_) {}
    Expression(const Op& op_, std::vector<Expression> args_) : op(op_), args(std::move(args_)) {}
    /// A node with the id, all other Op fields 0, and the given arguments.
    explicit Expression(op::OP_ID id) : op(id) {}
    Expression(op::OP_ID id, Expression a);
    Expression(op::OP_ID id, Expression a, Expression b);
    Expression(op::OP_ID id, Expression a, Expression b, Expression c);

    Expression(const Expression&) = default;
    Expression(Expression&&) noexcept = default;
    Expression& operator=(const Expression& other);
    Expression& operator=(Expression&& other) noexcept;
    ~Expression();

    // Queries; all walk the whole tree.

    /// Sum of the context's op_complexities over all nodes; an id outside the
    /// table costs 1.
    double complexity(const Context& context) const;
    std::size_t node_count() const;
    /// Nodes whose id is constant or integer.
    std::size_t constant_count() const;
    bool contains_id(op::OP_ID id) const;
    bool contains_f() const;
    /// First f_ node in pre-order, or nullptr.
    const Expression* first_f() const;
    bool contains_variable(std::int32_t x_index) const;
    /// Number of inputs i < context.num_inputs used by some variable node.
    int variable_count(const Context& context) const;
    /// Some subtree equals p, or p is a variable whose raw variable is read by
    /// a raw-variable history node.
    bool contains_subtree(const Expression& p, const Context& context) const;
    bool uses_history() const;
    bool all_kernel() const;
    /// Keys of the variable nodes (x_index) and raw-variable history nodes
    /// (raw-variable index) that occur.
    std::set<int> variables_used(const Context& context) const;

    /// Depth of the tree: 1 for a leaf.
    std::size_t depth() const;

    // Rewrites.

    /// A copy in which every variable node with 0 <= x_index < a.size() is
    /// replaced by a[x_index]; the replacements themselves are not rewritten.
    Expression substitute_variables(const std::vector<Expression>& a) const;

    /// Pre-order walk with the visitor (see Expression_visitor).
    void accept(Expression_visitor& visitor) const;

    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    template <class Archive>
    void serialize(Archive& ar, unsigned version);

private:
    void release_children() noexcept;
};

/// Equal Ops, equal argument counts, pairwise equal arguments.
bool operator==(const Expression& a, const Expression& b);
inline bool operator!=(const Expression& a, const Expression& b) { return !(a == b); }

// Leaf builders.
Expression make_constant(double value);
Expression make_integer(std::int32_t value);
Expression make_variable(std::int32_t x_index);

// Arithmetic builders used by derivatives and rewriting.
Expression make_negate(Expression a);
Expression make_add(Expression a, Expression b);
Expression make_subtract(Expression a, Expression b);
Expression make_multiply(Expression a, Expression b);
Expression make_divide(Expression a, Expression b);
Expression make_exp(Expression a);
Expression make_log(Expression a);

}  // namespace math

BOOST_CLASS_VERSION(::math::Op, 0)
BOOST_CLASS_VERSION(::math::Expression, 0)
