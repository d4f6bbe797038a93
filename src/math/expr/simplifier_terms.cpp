/*
 * Implements the simplifier's number tests, checked conversions to 32-bit integers, structural
 * hashing and the two argument orders. Both orders first put each node in a class, then compare
 * operator fields and recurse over argument lists. Order_facts memoises per-node constant flags
 * and sizes keyed by node address, so one Order_facts may only be used while the tree stays in
 * place. sort_args first checks whether the arguments are already in order, then sorts index
 * positions and moves arguments only once the permutation is fixed.
 */
#include "math/expr/simplifier_terms.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace math::simplify_detail {

bool is_negative_number(const Expression& e) {
    if (e.op.id == op::constant) return e.op.real < 0;
    if (e.op.id == op::integer) return e.op.integer < 0 && e.op.integer != INT32_MIN;
    return false;
}

namespace {

bool is_custom_slot(op::OP_ID id) { return id >= op::custom0_ && id <= op::custom3_; }

}  // namespace

bool is_constant_expression(const Expression& e) {
    const op::OP_ID id = e.op.id;
    if (is_number(e)) return true;
    if (id >= op::variables && id <= op::sum) return !e.contains_f();
    // A custom slot is never constant, whatever its arguments, and a kernel operator with no
    // arguments is not constant either.
    if (!op::is_kernel_op(id) || is_custom_slot(id) || e.args.empty()) return false;
    for (const Expression& a : e.args)
        if (!is_constant_expression(a)) return false;
    return true;
}

bool uses_data_statistic(const Expression& e) {
    if (e.op.id >= op::mean && e.op.id <= op::sum) return true;
    for (const Expression& a : e.args)
        if (uses_data_statistic(a)) return true;
    return false;
}

Expression make_number(double v, bool allow_constants, bool allow_integers) {
    // Example: v = 3.0 with constants disallowed and integers allowed gives integer 3, while v =
    // 2.5 in that context falls through to a constant, as does any value checked_whole rejects.
    if (!allow_constants && allow_integers) {
        if (const auto k = checked_whole(v)) return make_integer(*k);
    }
    return make_constant(v);
}

std::optional<std::int32_t> checked_integer(long long v) {
    // Both ends are rejected: 2147483647 returns nullopt, while 2147483646 passes.
    if (v <= INT32_MIN || v >= INT32_MAX) return std::nullopt;
    return std::int32_t(v);
}

std::optional<std::int32_t> checked_whole(double v) {
    // The negated range test also rejects NaN, because every comparison with NaN is false, and
    // infinities fail the range. Example: 7.0 gives 7, 7.5 gives nullopt.
    if (!(v > double(INT32_MIN) && v < double(INT32_MAX)) || std::trunc(v) != v) return std::nullopt;
    return std::int32_t(v);
}

// ---- Hashes ----------------------------------------------------------------

std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v) {
    // splitmix64 finaliser over the sum: cheap and well mixed.
    std::uint64_t z = h + 0x9e3779b97f4a7c15ULL + v;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t structural_hash(const Expression& e) {
    const int id = e.op.id;
    // The operator id goes in first, so nodes with equal fields but different operators hash
    // apart.
    std::uint64_t h = hash_combine(0, std::uint64_t(std::uint32_t(id)));
    if (op::uses_real(id)) {
        double r = e.op.real;
        // All NaN payloads are mapped to one bit pattern, matching equality that treats NaNs
        // alike.
        if (std::isnan(r)) r = std::numeric_limits<double>::quiet_NaN();
        if (r == 0) r = 0;  // -0.0 equals 0.0
        std::uint64_t bits;
        std::memcpy(&bits, &r, sizeof bits);
        h = hash_combine(h, bits);
    }
    // Only the fields the id uses are mixed in, so leftover values in unused fields do not split
    // equal nodes.
    if (op::uses_integer(id)) h = hash_combine(h, std::uint64_t(std::uint32_t(e.op.integer)));
    if (op::uses_x_index(id)) h = hash_combine(h, std::uint64_t(std::uint32_t(e.op.x_index)));
    if (op::uses_misc_index(id)) h = hash_combine(h, std::uint64_t(std::uint32_t(e.op.misc_index)));
    for (const Expression& a : e.args) h = hash_combine(h, structural_hash(a));
    // The argument count is mixed in last, so the hash also depends on how many arguments the node
    // has.
    return hash_combine(h, e.args.size());
}

// ---- Orders ----------------------------------------------------------------

Order_facts::Facts Order_facts::facts(const Expression& e) {
    // A node is stored only after both lookups miss, so it sits in either the list or the map,
    // never both.
    for (const auto& entry : list_)
        if (entry.first == &e) return entry.second;
    // Skipping the lookup on an empty map avoids hashing while only the list is in use.
    if (!cache_.empty()) {
        const auto found = cache_.find(&e);
        if (found != cache_.end()) return found->second;
    }
    // size starts at 1 for the node itself and adds each argument's size, so for a leaf it stays
    // 1.
    Facts f{true, 1};
    const op::OP_ID id = e.op.id;
    bool all_constant = true;
    for (const Expression& a : e.args) {
        // Recursion goes through size and is_constant, which answer leaf-only nodes directly and
        // store facts only for deeper ones.
        f.size += size(a);
        if (all_constant && !is_constant(a)) all_constant = false;
    }
    // Same three cases as is_constant_expression, but using the cached argument flags instead of
    // recursing.
    if (is_number(e))
        f.constant = true;
    else if (id >= op::variables && id <= op::sum)
        f.constant = !e.contains_f();
    else
        f.constant = op::is_kernel_op(id) && !is_custom_slot(id) && !e.args.empty() && all_constant;
    // The first list_limit nodes go to the linear list and later ones to the hash map.
    if (list_.size() < list_limit)
        list_.emplace_back(&e, f);
    else
        cache_.emplace(&e, f);
    return f;
}

namespace {

bool has_leaves_only(const Expression& e) {
    for (const Expression& a : e.args)
        if (!a.args.empty()) return false;
    return true;
}

}  // namespace

// Nodes over leaves only (most terms of a sum) cost less to look at than to
// cache.
bool Order_facts::is_constant(const Expression& e) {
    if (has_leaves_only(e)) return is_constant_expression(e);
    return facts(e).constant;
}

std::size_t Order_facts::size(const Expression& e) {
    // The node plus its leaf arguments: a sum of two leaves has size 3.
    if (has_leaves_only(e)) return 1 + e.args.size();
    return facts(e).size;
}

namespace {

/// Ascending with every NaN after every number and NaNs alike.
int compare_values(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    // Example: (NaN, 1.0) gives 1, (1.0, NaN) gives -1, and (NaN, NaN) gives 0.
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

template <class T>
int compare_plain(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

/// Operator id, then the Op fields the id uses.
int compare_ops(const Op& x, const Op& y) {
    if (int c = compare_plain(int(x.id), int(y.id))) return c;
    const int id = x.id;
    if (op::uses_real(id))
        if (int c = compare_values(x.real, y.real)) return c;
    if (op::uses_integer(id))
        if (int c = compare_plain(x.integer, y.integer)) return c;
    if (op::uses_x_index(id))
        if (int c = compare_plain(x.x_index, y.x_index)) return c;
    if (op::uses_misc_index(id))
        if (int c = compare_plain(x.misc_index, y.misc_index)) return c;
    return 0;
}

template <class Compare>
int compare_arg_lists(const Expression& x, const Expression& y, Order_facts& facts, Compare compare) {
    // Arguments are compared pairwise up to the shorter list's length; if all of those tie, the
    // shorter list sorts first, so (a) comes before (a, b).
    const std::size_t n = std::min(x.args.size(), y.args.size());
    for (std::size_t i = 0; i < n; ++i)
        if (int c = compare(x.args[i], y.args[i], facts)) return c;
    return compare_plain(x.args.size(), y.args.size());
}

int canonical_class(const Expression& e, Order_facts& facts) {
    // Constants and integers are tested by id before is_constant, so numbers never reach the facts
    // cache.
    if (e.op.id == op::constant) return 0;
    if (e.op.id == op::integer) return 1;
    return facts.is_constant(e) ? 2 : 3;
}

int display_class(const Expression& e, Order_facts& facts) {
    if (is_number(e)) return 0;
    if (facts.is_constant(e)) return 1;
    if (e.op.id == op::variable) return 2;
    if (e.op.id == op::negate) return 3;
    const op::Notation n = op::notation(e.op.id);
    // Call notation sorts after infix and leaf forms, which share class 4.
    if (n == op::Notation::call) return 5;
    return 4;  // infix and leaf
}

}  // namespace

int canonical_compare(const Expression& x, const Expression& y, Order_facts& facts) {
    const int cx = canonical_class(x, facts), cy = canonical_class(y, facts);
    if (cx != cy) return cx < cy ? -1 : 1;
    // In the two number classes the value decides first; equal values fall through to compare_ops.
    if (cx <= 1)
        if (int c = compare_values(number_value(x), number_value(y))) return c;
    if (int c = compare_ops(x.op, y.op)) return c;
    // Passing canonical_compare itself orders the arguments by the same rule, recursively.
    return compare_arg_lists(x, y, facts, canonical_compare);
}

int display_compare(const Expression& x, const Expression& y, Order_facts& facts) {
    const int cx = display_class(x, facts), cy = display_class(y, facts);
    if (cx != cy) return cx < cy ? -1 : 1;
    // Example: the numbers 2, NaN, 5 come out as 5, 2, NaN.
    if (cx == 0) {
        // Descending, NaN still last.
        const double a = number_value(x), b = number_value(y);
        const bool na = std::isnan(a), nb = std::isnan(b);
        if (na != nb) return na ? 1 : -1;
        // Equal values, or two NaNs, fall through to the size and field comparisons.
        if (!na && a != b) return a > b ? -1 : 1;
    }
    if (int c = compare_plain(facts.size(x), facts.size(y))) return c;
    if (int c = compare_ops(x.op, y.op)) return c;
    return compare_arg_lists(x, y, facts, display_compare);
}

namespace {

int compare_in(Order order, const Expression& x, const Expression& y, Order_facts& facts) {
    return order == Order::canonical ? canonical_compare(x, y, facts) : display_compare(x, y, facts);
}

}  // namespace

bool args_in_order(const Expression& e, Order order) {
    Order_facts facts;
    // Only adjacent pairs are checked: a later argument strictly smaller than its predecessor
    // means unsorted, while equal neighbours are allowed.
    for (std::size_t i = 1; i < e.args.size(); ++i)
        if (compare_in(order, e.args[i], e.args[i - 1], facts) < 0) return false;
    return true;
}

bool sort_args(Expression& e, Order order) {
    // An ordered list returns false before any allocation or move.
    if (args_in_order(e, order)) return false;
    // Sort positions, not the arguments themselves, so no node moves (and
    // the facts cache stays valid) until the order is known.
    Order_facts facts;
    std::vector<std::size_t> position(e.args.size());
    std::iota(position.begin(), position.end(), std::size_t(0));
    // stable_sort keeps equal arguments in their previous relative order, so sorting an already
    // sorted list again changes nothing.
    std::stable_sort(position.begin(), position.end(), [&](std::size_t a, std::size_t b) {
        return compare_in(order, e.args[a], e.args[b], facts) < 0;
    });
    std::vector<Expression> sorted;
    sorted.reserve(e.args.size());
    // Each argument is moved out exactly once, because position is a permutation.
    for (std::size_t p : position) sorted.push_back(std::move(e.args[p]));
    e.args = std::move(sorted);
    return true;
}

}  // namespace math::simplify_detail
