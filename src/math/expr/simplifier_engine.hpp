#pragma once
/// The simplifier's passes and rules over one tree, for one data set,
/// context and expanding flag. Internal to simplifier*.cpp.

#include <cstddef>
#include <cstdint>

#include "math/expr/expression.hpp"

namespace math {

class Context;
class Data_set;

namespace simplify_detail {

/// Runs the pre-pass, main loop and post-pass of one simplify call. Holds a
/// work budget shared by every pass so that no input, however wide, makes a
/// call run without bound: once spent, the loops stop where they are and
/// the tree so far (every step of which is a valid rewrite) is the result.
class Simplifier_engine {
public:
    /// Units are nodes looked at by one rule round (a few hundred
    /// nanoseconds each on wide sums); a typical search formula needs a few
    /// thousand, a sum of 5,000 terms about 1.5 million.
    static constexpr std::size_t default_budget = 5'000'000;
    static constexpr int max_iterations = 100;

    Simplifier_engine(const Data_set& data, const Context& context, bool expanding);

    void set_budget(std::size_t units) { budget_ = units; }
    void reset_budget() { spent_ = 0; }

    struct Loop_result {
        bool changed = false;
        /// The loop ended because nothing applied: running it again on the
        /// same tree would change nothing.
        bool settled = false;
    };

    void pre_pass(Expression& e, std::size_t depth);
    Loop_result main_loop(Expression& e, std::size_t depth);
    void post_pass(Expression& e, std::size_t depth);

private:
    bool spend(const Expression& e);
    bool apply_rules(Expression& e);

    // Main-loop rules, in the order they are tried (simplifier_rules.cpp,
    // simplifier_rules_sums.cpp).
    bool identities(Expression& e);
    bool absolute_values(Expression& e);
    bool normal_form(Expression& e);
    bool canonical_order(Expression& e);
    bool fold_constants(Expression& e);
    bool fractions(Expression& e);
    bool exponentials(Expression& e);
    bool logarithms(Expression& e);
    bool integer_fractions(Expression& e);
    bool cancellation(Expression& e);
    bool like_terms(Expression& e);
    bool expansion(Expression& e);
    bool display_rules(Expression& e, std::size_t depth);

    bool fold_node(Expression& e);
    bool combine_leading_numbers(Expression& e);
    Expression number(double v) const;
    bool constant_leaf(const Expression& e) const;

    const Data_set& data_;
    const Context& context_;
    bool expanding_;
    bool allow_constants_;
    bool allow_integers_;
    bool can_fold_statistics_;
    std::size_t budget_ = default_budget;
    std::size_t spent_ = 0;
};

/// e becomes its only argument when it has one; with none, the constant
/// `empty_value`. Used after removing arguments of add and multiply.
void collapse(Expression& e, double empty_value);

}  // namespace simplify_detail
}  // namespace math
