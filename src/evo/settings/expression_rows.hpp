#pragma once
/// Evaluating option expressions over the rows of a data set, and the
/// questions the preparation asks about them.

#include <vector>

namespace math {
class Context;
class Data_set;
class Expression;
}  // namespace math

namespace evo {

/// `e` on every row with the one-row evaluator without programs: one list
/// per series, one value per row.
std::vector<std::vector<double>> row_values(const math::Expression& e, const math::Data_set& data,
                                            const math::Context& context);

/// Whether `e` refers to no variable: no variable or raw-variable history
/// node, except inside a structural or whole-data statistic operator
/// without a function call (those are one value for the whole data).
bool is_constant_expression(const math::Expression& e);

/// Whether evaluating `e` reads whole-data statistics, which are cached by
/// the data set's hash and so need current statistics.
bool reads_whole_data(const math::Expression& e);

}  // namespace evo
