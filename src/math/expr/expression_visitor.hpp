#pragma once
/// math::Expression_visitor, the hook for Expression::accept, and var_finder.

#include <map>
#include <set>

#include "math/expr/expression.hpp"

namespace math {

class Context;

/// Called by Expression::accept in pre-order: visit on the way down (false
/// skips the subtree and its leave), leave after the arguments.
class Expression_visitor {
public:
    virtual bool visit(const Expression& node);
    virtual void leave(const Expression& node);
    virtual ~Expression_visitor();
};

/// Counts the variable keys of an expression: the x_index of each variable
/// node and the raw-variable index of each raw-variable history node.
class var_finder : public Expression_visitor {
public:
    /// The context gives the raw-variable index; it must outlive the finder.
    explicit var_finder(const Context& context) : context_(context) {}

    bool visit(const Expression& node) override;

    /// Key -> number of nodes that refer to it.
    const std::map<int, int>& counts() const { return counts_; }
    std::set<int> keys() const;

private:
    const Context& context_;
    std::map<int, int> counts_;
};

}  // namespace math
