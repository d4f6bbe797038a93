#pragma once
// Search problems built in code: input columns drawn uniformly in a box, an
// output column computed from them, and settings for "y = f(inputs)" over
// that data, prepared without normalisation so that found formulas read in
// the data's own units.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "evo/engine/solution_front.hpp"
#include "evo/settings/settings.hpp"
#include "kel/rand48.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/parser.hpp"

namespace search_test {

using Formula = std::function<double(const std::vector<double>&)>;

/// A problem: `inputs` columns x0.. (or x for one input) uniform in [lo, hi),
/// then y = formula(inputs).
struct Problem {
    int inputs = 1;
    double lo = -1.0;
    double hi = 1.0;
    Formula formula;

    std::vector<std::string> names() const {
        std::vector<std::string> n;
        if (inputs == 1)
            n.push_back("x");
        else
            for (int i = 0; i < inputs; ++i) n.push_back("x" + std::to_string(i));
        n.push_back("y");
        return n;
    }

    /// "y = f(x)" or "y = f(x0, x1, ...)".
    std::string target() const {
        const auto n = names();
        std::string args;
        for (int i = 0; i < inputs; ++i) args += (i ? ", " : "") + n[std::size_t(i)];
        return "y = f(" + args + ")";
    }

    /// One series of `rows` rows drawn with a generator seeded with `seed`.
    math::Data_set data(int rows, std::uint32_t seed) const {
        kel::Rand48 rng(seed);
        math::Data_series series;
        series.x.resize(inputs + 1, rows);
        std::vector<double> x(static_cast<std::size_t>(inputs));
        for (int r = 0; r < rows; ++r) {
            for (int i = 0; i < inputs; ++i) {
                x[std::size_t(i)] = rng.uniform_real(lo, hi);
                series.x[i][r] = x[std::size_t(i)];
            }
            series.x[inputs][r] = formula(x);
        }
        math::Data_set d;
        d.series.push_back(std::move(series));
        d.compute_stats();
        return d;
    }

    /// Search settings over `rows` rows.
    std::shared_ptr<evo::Settings> settings(int rows, std::uint32_t seed = 7) const {
        auto s = std::make_shared<evo::Settings>();
        const auto n = names();
        s->context.variable_names = n;
        s->context.num_inputs = std::int32_t(n.size());
        for (std::int32_t i = 0; i < s->context.num_inputs; ++i) s->context.allowed_raw_vars.push_back(i);
        s->variable_options.resize(n.size());
        s->data = data(rows, seed);
        s->set_target(math::parse_expression(target(), s->context), false);
        return s;
    }
};

/// y = x^3 + x^2 + x on [-1, 1].
inline Problem cubic() {
    return {1, -1.0, 1.0, [](const std::vector<double>& x) { return x[0] * x[0] * x[0] + x[0] * x[0] + x[0]; }};
}
/// y = sin(x0) + sin(x1^2) on [0, 1]^2.
inline Problem two_sines() {
    return {2, 0.0, 1.0, [](const std::vector<double>& x) { return std::sin(x[0]) + std::sin(x[1] * x[1]); }};
}
/// y = 2.5 cos(x3) + x0^2 - 0.5 on [-3, 3]^5.
inline Problem five_inputs() {
    return {5, -3.0, 3.0,
            [](const std::vector<double>& x) { return 2.5 * std::cos(x[3]) + x[0] * x[0] - 0.5; }};
}

/// The largest difference between the solution's value of the target's
/// right side and the formula on `points` fresh points of the problem's box.
inline double largest_difference(const Problem& p, const evo::Settings& settings, const evo::Solution& s,
                                 int points = 1000, std::uint32_t seed = 99991) {
    const math::Data_set fresh = p.data(points, seed);
    std::vector<double> out(static_cast<std::size_t>(points));
    math::Block_evaluator evaluator;
    evaluator.evaluate_tree(settings.target.args.at(1), fresh, math::Row_span::range(0, 0, std::size_t(points)),
                            settings.context, &s.equations, out.data());
    double worst = 0.0;
    for (int r = 0; r < points; ++r) {
        const double want = fresh.series[0].x[p.inputs][r];
        const double d = std::fabs(out[std::size_t(r)] - want) / std::max(1.0, std::fabs(want));
        if (!(d <= worst)) worst = d;
    }
    return worst;
}

/// A front entry that recovered the formula: validation error below `error`
/// and agreement within `tolerance` on fresh points; null when none did.
inline const evo::Solution_item* recovered(const Problem& p, const evo::Settings& settings,
                                           const evo::Solution_front& front, double error = 1e-9,
                                           double tolerance = 1e-9) {
    for (const evo::Solution_item& item : front.front)
        if (item.metrics[0] < error && largest_difference(p, settings, item.object.encoding) <= tolerance)
            return &item;
    return nullptr;
}

}  // namespace search_test
