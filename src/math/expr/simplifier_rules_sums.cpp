// The later main-loop rules (integer fractions, cancellation, like terms)
// and expansion, then the display rules of the post-pass.
#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "math/expr/simplifier_engine.hpp"
#include "math/expr/simplifier_terms.hpp"

namespace math::simplify_detail {

namespace {

// Caps the estimated node count of one distribution step: expanding a factor of 10 nodes into a
// sum of 50 terms and 101 nodes gives 10 * 49 + 101 = 591, which is refused.
constexpr std::size_t max_expansion_nodes = 500;

bool is_binary(const Expression& e, op::OP_ID id) { return e.op.id == id && e.args.size() == 2; }
bool is_integer(const Expression& e) { return e.op.id == op::integer; }
// Only a two-argument quotient of two integer leaves qualifies; a quotient of real constants is
// left to constant folding.
bool is_integer_fraction(const Expression& e) {
    return is_binary(e, op::divide) && is_integer(e.args[0]) && is_integer(e.args[1]);
}
// The number 1 is what cancellation writes in place of each removed factor, so excluding it keeps
// those placeholders from being matched and cancelled again on every round.
bool counts_as_factor(const Expression& e) { return !is_number_value(e, 1); }

/// Positions of trees by structural hash, for finding equal pairs among
/// many terms without comparing every pair.
class Hash_index {
public:
    // A term filed twice under one key (its two keys being equal) appears once; positions arrive
    // in ascending order, so each list stays ascending.
    void add(std::uint64_t key, std::size_t position) {
        std::vector<std::size_t>& list = buckets_[key];
        if (list.empty() || list.back() != position) list.push_back(position);
    }
    /// Positions filed under the key, ascending.
    const std::vector<std::size_t>& find(std::uint64_t key) const {
        // A static empty list lets a missing key return a reference without inserting into the
        // map.
        static const std::vector<std::size_t> none;
        const auto it = buckets_.find(key);
        return it == buckets_.end() ? none : it->second;
    }

private:
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets_;
};

/// Up to two keys under which a term can meet its partners.
struct Term_keys {
    // Only the first count entries are set and read; callers add at most two keys per term.
    std::uint64_t key[2];
    int count = 0;
    void add(std::uint64_t k) { key[count++] = k; }
};

/// The first pair (i, j), i < j, in order, whose terms share a key and for
/// which `match` returns true.
template <class Match>
bool first_pair(const std::vector<Term_keys>& keys, Match match) {
    // The index is built once for all terms; match may erase a term, which would stale it, but the
    // search stops at the first true.
    Hash_index index;
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (int k = 0; k < keys[i].count; ++k) index.add(keys[i].key[k], i);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        candidates.clear();
        for (int k = 0; k < keys[i].count; ++k)
            for (std::size_t j : index.find(keys[i].key[k]))
                if (j > i) candidates.push_back(j);
        // A partner found under both of i's keys would otherwise be tried twice; hash collisions
        // are harmless because match compares the trees themselves.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        for (std::size_t j : candidates)
            if (match(i, j)) return true;
    }
    return false;
}

/// Index of the first argument of `product` equal to x, or npos.
std::size_t find_factor(const Expression& product, const Expression& x) {
    // Compares whole trees with ==, so only a structurally identical factor counts; returns the
    // first one.
    for (std::size_t i = 0; i < product.args.size(); ++i)
        if (product.args[i] == x) return i;
    return std::size_t(-1);
}

}  // namespace

// ---- Integer fractions -----------------------------------------------------------

bool Simplifier_engine::integer_fractions(Expression& e) {
    std::vector<Expression>& args = e.args;
    // Normalizes one fraction per call: 3/-6 first becomes -3/6, then the gcd 3 gives -1/2 on a
    // later round.
    if (is_integer_fraction(e)) {
        std::int32_t& p = args[0].op.integer;
        std::int32_t& q = args[1].op.integer;
        // -2147483648 has no 32-bit negation; such a fraction keeps its sign.
        if (q < 0 && p != INT32_MIN && q != INT32_MIN) {
            p = -p;
            q = -q;
            return true;
        }
        // With p or q equal to 1 the gcd is 1, so this only skips the work; 0/0 has gcd 0 and is
        // also left.
        if (p == 1 || q == 1) return false;
        // With q = 0 the gcd is |p|, so 6/0 becomes 1/0; 0/5 becomes 0/1.
        const long long g = std::gcd(std::llabs(p), std::llabs(q));
        if (g <= 1) return false;
        p = std::int32_t(p / g);
        q = std::int32_t(q / g);
        return true;
    }
    if (e.op.id != op::add || args.size() < 2) return false;
    // Looks only at the first two terms, integer on either side: n + p/q becomes (p + q n)/q, so 2
    // + 3/4 becomes 11/4. q is 64-bit so the product cannot overflow before the check.
    for (std::size_t n = 0; n < 2; ++n) {
        const std::size_t f = 1 - n;
        if (!is_integer(args[n]) || !is_integer_fraction(args[f])) continue;
        std::int32_t& p = args[f].args[0].op.integer;
        const long long q = args[f].args[1].op.integer;
        const auto sum = checked_integer(p + q * args[n].op.integer);
        // An out-of-range sum ends the rule without trying the other pairing.
        if (!sum) return false;
        p = *sum;
        args.erase(args.begin() + std::ptrdiff_t(n));
        collapse(e, 0);
        return true;
    }
    // Two fractions in the first two places are added by cross-multiplying, not by a least common
    // denominator: 1/2 + 1/3 gives 3/6 + 2/6 = 5/6, and a later round reduces whatever gcd
    // remains. Products of two 32-bit values fit in 64 bits.
    if (!is_integer_fraction(args[0]) || !is_integer_fraction(args[1])) return false;
    long long p1 = args[0].args[0].op.integer, q1 = args[0].args[1].op.integer;
    long long p2 = args[1].args[0].op.integer, q2 = args[1].args[1].op.integer;
    if (q1 != q2) {
        const long long old_q1 = q1;
        p1 *= q2;
        q1 *= q2;
        p2 *= old_q1;
        q2 *= old_q1;
    }
    // Every value must fit before anything is written: a rewrite that
    // overflowed would change the value.
    if (!checked_integer(p1) || !checked_integer(p2) || !checked_integer(q1) || !checked_integer(q2)) return false;
    // After cross-multiplying q1 equals q2, so either serves as the denominator.
    const auto p = checked_integer(p1 + p2), q = checked_integer(q1);
    if (!p || !q) return false;
    args[0].args[0].op.integer = *p;
    args[0].args[1].op.integer = *q;
    args.erase(args.begin() + 1);
    collapse(e, 0);
    return true;
}

// ---- Cancellation ----------------------------------------------------------------

bool Simplifier_engine::cancellation(Expression& e) {
    std::vector<Expression>& args = e.args;
    // In a product, a factor equal to some quotient's divisor cancels with it: x * (y/x) becomes 1
    // * (y/1), and the identities rule removes the ones on later rounds. One pair per call.
    if (e.op.id == op::multiply) {
        if (std::none_of(args.begin(), args.end(), [](const Expression& a) { return is_binary(a, op::divide); }))
            return false;
        Hash_index index;
        for (std::size_t i = 0; i < args.size(); ++i) index.add(structural_hash(args[i]), i);
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!is_binary(args[i], op::divide) || !counts_as_factor(args[i].args[1])) continue;
            Expression& divisor = args[i].args[1];
            for (std::size_t j : index.find(structural_hash(divisor))) {
                // Skipping j == i keeps a quotient from cancelling against its own divisor; the ==
                // test rejects hash collisions.
                if (j == i || args[j] != divisor) continue;
                args[j] = number(1);
                divisor = number(1);
                return true;
            }
        }
        return false;
    }
    if (!is_binary(e, op::divide)) return false;
    Expression& a = args[0];
    Expression& b = args[1];
    if (a == b && counts_as_factor(a)) {
        e = number(1);
        return true;
    }
    // Parameters are taken by value, so the pieces are moved out of e before e is overwritten. The
    // exponent is left as a subtraction for normal form to rewrite.
    auto make_power = [&](Expression base, Expression x, Expression y) {
        e = Expression(op::pow, std::move(base), Expression(op::subtract, std::move(x), std::move(y)));
        return true;
    };
    const bool a_power = is_binary(a, op::pow) && counts_as_factor(a.args[0]);
    const bool b_power = is_binary(b, op::pow) && counts_as_factor(b.args[0]);
    // Three shapes: x^a / x gives x^(a-1), x / x^b gives x^(1-b), x^a / x^b gives x^(a-b).
    if (a_power && a.args[0] == b) return make_power(std::move(b), std::move(a.args[1]), number(1));
    if (b_power && b.args[0] == a) return make_power(std::move(a), number(1), std::move(b.args[1]));
    if (a_power && b_power && a.args[0] == b.args[0])
        return make_power(std::move(a.args[0]), std::move(a.args[1]), std::move(b.args[1]));
    // x / (x*y) becomes 1 / (1*y) with placeholder ones; only the first equal factor is cancelled.
    if (b.op.id == op::multiply && counts_as_factor(a)) {
        const std::size_t k = find_factor(b, a);
        if (k != std::size_t(-1)) {
            b.args[k] = number(1);
            a = number(1);
            return true;
        }
    }
    if (a.op.id == op::multiply && counts_as_factor(b)) {
        const std::size_t k = find_factor(a, b);
        if (k != std::size_t(-1)) {
            a.args[k] = number(1);
            b = number(1);
            return true;
        }
    }
    // Both sides products: one common factor per call, found through a hash index over the
    // denominator's factors.
    if (a.op.id == op::multiply && b.op.id == op::multiply) {
        Hash_index index;
        for (std::size_t j = 0; j < b.args.size(); ++j) index.add(structural_hash(b.args[j]), j);
        for (Expression& x : a.args) {
            if (!counts_as_factor(x)) continue;
            for (std::size_t j : index.find(structural_hash(x))) {
                if (b.args[j] != x) continue;
                b.args[j] = number(1);
                x = number(1);
                return true;
            }
        }
    }
    return false;
}

// ---- Like terms ------------------------------------------------------------------

bool Simplifier_engine::like_terms(Expression& e) {
    if (e.op.id != op::add || e.args.size() < 2) return false;
    std::vector<Expression>& terms = e.args;
    // Keys under which two terms can match: every term's own hash (equal
    // terms); for c*x the hash of x, so it meets both x and c'*x; for c*r1*r2
    // the hash of its factors after c; for c/d the hash of d.
    constexpr std::uint64_t product_tag = 0x7072'6f64, quotient_tag = 0x7175'6f74;
    // The two tags are distinct seeds that keep the combined product key and the quotient key
    // apart.
    std::vector<Term_keys> keys(terms.size());
    std::vector<char> scaled(terms.size(), 0), fraction(terms.size(), 0);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const Expression& t = terms[i];
        keys[i].add(structural_hash(t));
        // A term counts as scaled only when its first factor is constant and its second is not, so
        // c is its whole coefficient position.
        if (t.op.id == op::multiply && t.args.size() >= 2 && is_constant_expression(t.args[0]) &&
            !is_constant_expression(t.args[1])) {
            scaled[i] = 1;
            if (t.args.size() == 2) {
                keys[i].add(structural_hash(t.args[1]));
            } else {
                std::uint64_t h = product_tag;
                for (std::size_t k = 1; k < t.args.size(); ++k) h = hash_combine(h, structural_hash(t.args[k]));
                keys[i].add(hash_combine(h, t.args.size()));
            }
        } else if (is_binary(t, op::divide) && is_constant_expression(t.args[0]) &&
                   !is_constant_expression(t.args[1])) {
            fraction[i] = 1;
            keys[i].add(hash_combine(quotient_tag, structural_hash(t.args[1])));
        }
    }
    auto add_to = [](Expression& coefficient, Expression more) {
        coefficient = Expression(op::add, std::move(coefficient), std::move(more));
    };
    auto match = [&](std::size_t i, std::size_t j) {
        Expression& x = terms[i];
        Expression& y = terms[j];
        // Four merges, one per call: 2x + 3x gives (2+3) x, c x + x gives (c+1) x, x + x gives 2
        // x, and c/d + c'/d gives (c+c')/d. The coefficient sums are left for constant folding.
        if (scaled[i] && scaled[j] && x.args.size() == y.args.size() &&
            std::equal(x.args.begin() + 1, x.args.end(), y.args.begin() + 1)) {
            add_to(x.args[0], std::move(y.args[0]));
            // j is greater than i, so erasing j leaves x in place; the rule returns before any
            // index is used again.
            terms.erase(terms.begin() + std::ptrdiff_t(j));
            return true;
        }
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t p = s == 0 ? i : j, plain = s == 0 ? j : i;
            if (!scaled[p] || terms[p].args.size() != 2 || terms[p].args[1] != terms[plain]) continue;
            add_to(terms[p].args[0], number(1));
            terms.erase(terms.begin() + std::ptrdiff_t(plain));
            return true;
        }
        if (x == y) {
            x = Expression(op::multiply, number(2), std::move(x));
            terms.erase(terms.begin() + std::ptrdiff_t(j));
            return true;
        }
        if (fraction[i] && fraction[j] && x.args[1] == y.args[1]) {
            add_to(x.args[0], std::move(y.args[0]));
            terms.erase(terms.begin() + std::ptrdiff_t(j));
            return true;
        }
        return false;
    };
    if (!first_pair(keys, match)) return false;
    // A sum of two terms that merged into one becomes that term.
    collapse(e, 0);
    return true;
}

// ---- Expansion -------------------------------------------------------------------

bool Simplifier_engine::expansion(Expression& e) {
    std::vector<Expression>& args = e.args;
    if (e.op.id == op::multiply && args.size() >= 2) {
        // Distributes one factor per call into the first sum found, the factor being the argument
        // after the sum, or the first one when the sum is last: x*(a+b)*y becomes x*(a*y + b*y).
        std::size_t s = 0;
        while (s < args.size() && args[s].op.id != op::add) ++s;
        if (s == args.size() || args[s].args.empty()) return false;
        const std::size_t m = (s + 1) % args.size();
        const Expression& sum = args[s];
        const Expression& factor = args[m];
        if (factor.node_count() * (sum.args.size() - 1) + sum.node_count() >= max_expansion_nodes) return false;
        // A constant sum times a non-constant factor stays grouped so constant folding can still
        // reduce it.
        if (is_constant_expression(sum) && !is_constant_expression(factor)) return false;
        Expression moved = std::move(args[m]);
        args.erase(args.begin() + std::ptrdiff_t(m));
        // Erasing m before s shifts the sum down one place; that happens only when the sum was
        // last and m is 0.
        Expression& target = args[m < s ? s - 1 : s];
        // moved is an lvalue here, so each term gets its own copy of the factor.
        for (Expression& t : target.args) t = Expression(op::multiply, std::move(t), moved);
        collapse(e, 1);
        return true;
    }
    if (!is_binary(e, op::divide)) return false;
    Expression& a = args[0];
    Expression& d = args[1];
    // (a+b)/d becomes a/d + b/d under the same size estimate and constant-grouping condition.
    if (a.op.id == op::add && !a.args.empty() &&
        d.node_count() * (a.args.size() - 1) + a.node_count() < max_expansion_nodes &&
        !(is_constant_expression(a) && !is_constant_expression(d))) {
        Expression sum = std::move(a);
        for (Expression& t : sum.args) t = Expression(op::divide, std::move(t), d);
        e = std::move(sum);
        return true;
    }
    // A denominator sum holding a term n/q is cleared of q: a / (x + n/q) becomes (a q) / (x q +
    // n), and other terms already divided by q just lose the divisor.
    if (d.op.id != op::add) return false;
    const std::size_t sum_size = d.node_count();
    for (std::size_t i = 0; i < d.args.size(); ++i) {
        const Expression& t = d.args[i];
        if (!is_binary(t, op::divide) || !counts_as_factor(t.args[1])) continue;
        if (t.args[1].node_count() * (d.args.size() - 1) + sum_size >= max_expansion_nodes) continue;
        // q is copied because the loop below rewrites d.args[i], which t refers to.
        const Expression q = t.args[1];
        for (std::size_t j = 0; j < d.args.size(); ++j) {
            Expression& u = d.args[j];
            if (j == i || (is_binary(u, op::divide) && u.args[1] == q)) {
                Expression numerator = std::move(u.args[0]);
                u = std::move(numerator);
            } else {
                u = Expression(op::multiply, std::move(u), q);
            }
        }
        a = Expression(op::multiply, std::move(a), q);
        return true;
    }
    return false;
}

// ---- Display rules ---------------------------------------------------------------

namespace {

bool looks_negative(const Expression& t) {
    // A negation, a product led by a negative number, or a negative number itself reads as a
    // subtracted term.
    if (t.op.id == op::negate) return t.args.size() == 1;
    if (t.op.id == op::multiply) return !t.args.empty() && is_negative_number(t.args[0]);
    return is_negative_number(t);
}

void flip_number(Expression& n) {
    if (n.op.id == op::constant)
        n.op.real = -n.op.real;
    else
        n.op.integer = -n.op.integer;  // never -2147483648: looks_negative leaves it out
}

/// The positive form of a term that looks_negative.
Expression made_positive(Expression t) {
    // -x gives x, -3 gives 3, -1*x gives x and -2*x gives 2*x.
    if (t.op.id == op::negate) return std::move(t.args[0]);
    if (t.op.id != op::multiply) {
        flip_number(t);
        return t;
    }
    flip_number(t.args[0]);
    if (is_number_value(t.args[0], 1)) {
        t.args.erase(t.args.begin());
        collapse(t, 1);
    }
    return t;
}

}  // namespace

bool Simplifier_engine::display_rules(Expression& e, std::size_t depth) {
    std::vector<Expression>& args = e.args;
    // Display rules run in two steps: first a/d + b/d merges into (a+b)/d, one pair per call; only
    // when no such pair exists are negative-looking terms turned into a subtraction.
    if (e.op.id == op::add && args.size() >= 2) {
        std::vector<Term_keys> keys(args.size());
        for (std::size_t i = 0; i < args.size(); ++i)
            if (is_binary(args[i], op::divide)) keys[i].add(structural_hash(args[i].args[1]));
        auto merge = [&](std::size_t i, std::size_t j) {
            if (args[i].args[1] != args[j].args[1]) return false;
            Expression numerator(op::add, std::move(args[i].args[0]), std::move(args[j].args[0]));
            // The merged numerator is simplified with expanding off for that run and the flag
            // restored after; depth + 2 because it sits below the quotient, which sits below e.
            const bool expanding = expanding_;
            expanding_ = false;
            main_loop(numerator, depth + 2);
            expanding_ = expanding;
            // The new numerator is built after its level was passed, so it
            // gets its own display pass.
            post_pass(numerator, depth + 2);
            args[i].args[0] = std::move(numerator);
            args.erase(args.begin() + std::ptrdiff_t(j));
            return true;
        };
        if (first_pair(keys, merge)) {
            collapse(e, 0);
            return true;
        }
        // Positive terms come first and, when several, are grouped: a + b + -c gives (a+b) - c.
        // With none positive the first negative term leads unchanged, so -1*a + -3 gives -1*a - 3,
        // and a later round turns -1*a into a negation.
        if (!std::any_of(args.begin(), args.end(), looks_negative)) return false;
        std::vector<Expression> positive, negative;
        for (Expression& t : args) (looks_negative(t) ? negative : positive).push_back(std::move(t));
        Expression first;
        if (positive.empty()) {
            first = std::move(negative.front());
            negative.erase(negative.begin());
        } else if (positive.size() == 1) {
            first = std::move(positive.front());
        } else {
            first = Expression(Op(op::add), std::move(positive));
        }
        Expression difference(op::subtract);
        difference.args.reserve(negative.size() + 1);
        difference.args.push_back(std::move(first));
        for (Expression& t : negative) difference.args.push_back(made_positive(std::move(t)));
        e = std::move(difference);
        return true;
    }
    // -1*x*y becomes the negation of x*y, or of x alone when only one factor is left.
    if (e.op.id == op::multiply && !args.empty() && is_number_value(args[0], -1)) {
        args.erase(args.begin());
        collapse(e, 1);
        Expression product = std::move(e);
        e = Expression(op::negate, std::move(product));
        return true;
    }
    return false;
}

}  // namespace math::simplify_detail
