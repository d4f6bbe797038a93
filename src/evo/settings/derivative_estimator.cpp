/*
 * Estimates a derivative of expression e along expression t, series by series. Both are evaluated
 * on every row with row_values, and the finite (t, e) pairs become unit-weight spline points. One
 * Spline_set is fitted over all series at once. Each row's output is that series' spline read at
 * the row's own t value with the requested order.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "evo/settings/computed_var_creator.hpp"
#include "evo/settings/expression_rows.hpp"
#include "math/data/data_set.hpp"
#include "math/data/spline_set.hpp"

namespace evo {

std::vector<std::vector<double>> spline_derivative(const math::Data_set& data, const math::Expression& e,
                                                   const math::Expression& t, int order,
                                                   const math::Context& context) {
    // A negative order is treated as 0, so fit_chosen always receives at least 1.
    order = std::max(order, 0);
    const auto along = row_values(t, data, context);
    const auto values = row_values(e, data, context);
    std::vector<std::vector<math::Spline_point>> points(data.series.size());
    // Rows where t or e is NaN or infinite stay out of the fit, but they still get an output entry
    // below.
    for (std::size_t s = 0; s < data.series.size(); ++s)
        for (std::size_t r = 0; r < along[s].size(); ++r)
            if (std::isfinite(along[s][r]) && std::isfinite(values[s][r]))
                points[s].push_back({along[s][r], values[s][r], 1.0});
    // The fit is asked for order + 1; for example, order 2 passes 3.
    const math::Spline_set spline = math::Spline_set::fit_chosen(points, order + 1);
    std::vector<std::vector<double>> out(data.series.size());
    for (std::size_t s = 0; s < data.series.size(); ++s) {
        // The output keeps one value per row of t, including rows that were left out of the fit.
        out[s].resize(along[s].size());
        for (std::size_t r = 0; r < along[s].size(); ++r)
            out[s][r] = spline.series_value(static_cast<int>(s), along[s][r], order);
    }
    return out;
}

}  // namespace evo
