#pragma once
/// Vocabulary of the simplifier: numbers, constant expressions, checked
/// 32-bit integer arithmetic, structural hashes and the two argument orders
/// (canonical for rewriting, display for printing).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "math/expr/expression.hpp"

namespace math::simplify_detail {

/// A constant (id 0) or integer (id 1) node.
inline bool is_number(const Expression& e) { return e.op.id == op::constant || e.op.id == op::integer; }
/// The value of a number; an integer taken as a double.
inline double number_value(const Expression& e) {
    return e.op.id == op::constant ? e.op.real : double(e.op.integer);
}
/// A number whose value equals v.
inline bool is_number_value(const Expression& e, double v) { return is_number(e) && number_value(e) == v; }
/// A number below zero; the integer -2147483648 is left out because its
/// sign cannot be flipped in 32 bits.
bool is_negative_number(const Expression& e);

/// A node whose value is the same at every row: a number; a structural
/// operator or whole-data statistic (ids 56-66) without f_ inside; or a
/// kernel operator other than the custom slots with at least one argument,
/// all of them constant expressions.
bool is_constant_expression(const Expression& e);

/// True if a whole-data statistic (mean ... sum) occurs in the tree: such a
/// value only exists where there are rows.
bool uses_data_statistic(const Expression& e);

/// The number v of the kind the context prefers: a constant, or an integer
/// when constants are not allowed but integers are.
Expression make_number(double v, bool allow_constants, bool allow_integers);

/// v as a 32-bit integer when it lies strictly between -2147483648 and
/// 2147483647. The two end values mark saturation in the integer rules; a
/// result that would reach them is not made at all, so a rewrite never
/// changes a value by overflowing.
std::optional<std::int32_t> checked_integer(long long v);
/// A whole double that checked_integer accepts.
std::optional<std::int32_t> checked_whole(double v);

/// Hash of the tree that agrees with Expression equality: unused Op fields
/// are ignored, all NaN constants hash alike, and so do 0.0 and -0.0.
std::uint64_t structural_hash(const Expression& e);
/// Folds another hash into h.
std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v);

/// Caches per node what the orders ask repeatedly (constant-expression flag,
/// node count), so comparing two deep, nearly equal subtrees costs their
/// size rather than size times depth. Node addresses must not change while
/// a cache is in use.
class Order_facts {
public:
    bool is_constant(const Expression& e);
    std::size_t size(const Expression& e);

private:
    struct Facts {
        bool constant;
        std::size_t size;
    };
    Facts facts(const Expression& e);
    // A short list searched in order serves the few nodes of a typical
    // comparison; the map takes over for large trees.
    static constexpr std::size_t list_limit = 32;
    std::vector<std::pair<const Expression*, Facts>> list_;
    std::unordered_map<const Expression*, Facts> cache_;
};

/// Canonical order, -1 / 0 / 1: constants by value, then integers by value,
/// then constant expressions, then by operator id, used Op fields and the
/// argument lists. NaN values sort after all others, which keeps the order
/// strict and weak.
int canonical_compare(const Expression& x, const Expression& y, Order_facts& facts);
/// Display order, -1 / 0 / 1: numbers by value descending, then constant
/// expressions, variables (by x_index), negate nodes, infix and leaf nodes,
/// call-form nodes; within a class smaller trees first, then the fields and
/// argument lists as in the canonical order.
int display_compare(const Expression& x, const Expression& y, Order_facts& facts);

enum class Order { canonical, display };

/// Whether the arguments of e are in the order.
bool args_in_order(const Expression& e, Order order);
/// Stable-sorts the arguments of e into the order; true if anything moved.
bool sort_args(Expression& e, Order order);

}  // namespace math::simplify_detail
