#pragma once
/// math::Expression_mutator: a walk over a tree that may replace nodes in place.

#include "math/expr/expression.hpp"

namespace math {

/// Called by apply_mutator in the visitor's order: visit on the way down
/// (false skips the node's arguments and its leave), leave after the
/// arguments. leave may replace the node's Op and arguments; the new
/// arguments are not walked, because the walk has already passed below.
class Expression_mutator {
public:
    virtual bool visit(const Expression& node);
    virtual void leave(Expression& node);
    virtual ~Expression_mutator();
};

/// Walks `e` with the mutator. The walk keeps its own stack, so a tree of
/// any depth is safe.
void apply_mutator(Expression& e, Expression_mutator& mutator);

}  // namespace math
