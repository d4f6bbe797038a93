#pragma once
/// evo::Computed_var_creator: turns derived sub-expressions of a target
/// relationship (log(y), D(y, t) ...) into data columns the search sees as
/// plain variables.

#include <functional>
#include <string>
#include <vector>

#include "math/expr/expression_mutator.hpp"

namespace math {
class Context;
class Data_set;
}  // namespace math

namespace evo {

/// Highest derivative order a D node may ask for; lower orders start at 1.
/// A fractional order is cut to its whole part, as the integer field holds it.
constexpr int max_derivative_order = 10;

/// The n-th derivative of e with respect to the abscissa t on every row of
/// `data`: one column per series, one value per row of that series. Both
/// expressions are evaluated with the one-row evaluator without programs
/// under `context`. Rows where no estimate exists are NaN.
using Derivative_estimator = std::function<std::vector<std::vector<double>>(
    const math::Data_set& data, const math::Expression& e, const math::Expression& t, int order,
    const math::Context& context)>;

/// The data preparation's estimator: one smoothing spline set of degree
/// order + 1 fitted to the points (t, e) with weight 1, series by series
/// (points with a non-finite coordinate left out), its strength chosen by
/// generalised cross-validation; a row gets the order-th derivative at its
/// t, read from the pieces of its own series. NaN where t is not finite or
/// no piece of the series covers it.
std::vector<std::vector<double>> spline_derivative(const math::Data_set& data, const math::Expression& e,
                                                   const math::Expression& t, int order,
                                                   const math::Context& context);

/// A simpler Derivative_estimator, for callers that want exact differences
/// of the data rather than a smoothed estimate: per series, the points (t, e) with both
/// coordinates finite are sorted by t (equal abscissas averaged) and
/// differentiated `order` times with the three-point formulas for uneven
/// spacing (one-sided at the ends, a plain slope with two points), which are
/// exact for quadratics. A row gets the value at its t, linearly
/// interpolated between neighbouring abscissas; NaN when t is not finite,
/// lies outside the series' points, or the series has fewer than two
/// distinct abscissas.
std::vector<std::vector<double>> finite_difference_derivative(const math::Data_set& data, const math::Expression& e,
                                                              const math::Expression& t, int order,
                                                              const math::Context& context);

/// Rewrites each sub-expression without an unknown-function call into a
/// variable whose column holds its values: an existing variable named like
/// the sub-expression's text, or else a new column "(" + text + ")" added to
/// the context and to both data sets. Derivative nodes D(e, t, n) get their
/// column from the derivative estimator; other nodes are evaluated row by
/// row, unless plain columns are forbidden.
///
/// The arguments of contains and contains_op are patterns and are left
/// alone. A new variable is appended as the last input and is its own raw
/// variable (so history operators over raw variables read it like any other
/// column; an explicit raw-variable count grows to include it, in the
/// function contexts too). It is not added to the function contexts' variable
/// lists, which hold the functions' argument positions and are rebuilt from
/// the rewritten target.
/// When a data set's columns do not match the context's variables no column
/// can be added consistently: such a node is left alone and its name is
/// listed in unreplaced(), which callers check.
///
/// Statistics (and hash) of both data sets are recomputed before anything
/// reads them (a whole-data statistic, the derivative estimator) and when
/// the walk leaves its root, not after every column, so a target with many
/// computed columns costs time in proportion to their number.
///
/// The context and data sets are modified in place and must outlive the
/// creator; `data` and `working_data` may be the same object.
class Computed_var_creator : public math::Expression_mutator {
public:
    Computed_var_creator(math::Context& context, math::Data_set& data, math::Data_set& working_data,
                         bool forbid_plain_columns,
                         Derivative_estimator estimator = spline_derivative);

    bool visit(const math::Expression& node) override;
    void leave(math::Expression& node) override;

    /// Whether some node was replaced since construction.
    bool changed() const noexcept { return changed_; }

    /// Names ("(" + text + ")") of the nodes that should have become columns
    /// but were left because a data set's columns do not match the context,
    /// in the order met.
    const std::vector<std::string>& unreplaced() const noexcept { return unreplaced_; }

private:
    void rewrite(math::Expression& node);
    void refresh_stats();
    /// The first variable named `plain` or `name`, or -1.
    int find_variable(const std::string& plain, const std::string& name) const;
    /// Whether every series of `d` has one column per context variable.
    bool fits_context(const math::Data_set& d) const;
    /// One column per series of `d` for the D node.
    std::vector<std::vector<double>> derivative_columns(const math::Expression& node, const math::Data_set& d);
    /// One column per series of `d`: the node's value on each row.
    std::vector<std::vector<double>> value_columns(const math::Expression& node, const math::Data_set& d);
    /// Appends the columns and the variable `name`; returns its index.
    int add_variable(const std::string& name, std::vector<std::vector<double>> data_columns,
                     std::vector<std::vector<double>> working_columns);

    math::Context& context_;
    math::Data_set& data_;
    math::Data_set& working_data_;
    bool forbid_plain_columns_;
    Derivative_estimator estimator_;
    bool changed_ = false;
    std::vector<std::string> unreplaced_;
    /// Nodes entered and not yet left; 0 again means the root was left.
    int depth_ = 0;
    bool stats_stale_ = false;
};

}  // namespace evo
