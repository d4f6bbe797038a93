/*
 * Checks evo::evaluate_metric in two modes: over a whole data set, where history rows are skipped,
 * and in predictor mode over listed Row_refs. The fixture's target is y = f0(x) and the program is
 * the identity, so the observed side L is column y and the model side R is column x. reference()
 * recomputes most metrics directly from per-row L, R and w so that randomised data can be compared
 * against it. Hand-worked cases pin exact values, and edge cases pin how non-finite values,
 * unknown ids, empty data, malformed programs and out-of-range rows are scored. The file also
 * checks AICc coefficient counting, implicit-derivative column qualification and the three-point
 * slope.
 */
#include "evo/settings/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/weighted_p_square_quantile.hpp>
#include <gtest/gtest.h>

#include "evo/settings/metrics_fixture.hpp"
#include "math/data/data_stats.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/evaluator_block.hpp"

namespace {

using namespace metrics_test;
namespace metric = evo::metric;
namespace op = math::op;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

/// The metric over the whole of a one-series fixture with L = y, R = x.
double whole(int m, const std::vector<double>& L, const std::vector<double>& R, const std::vector<double>& w = {}) {
    // R goes into column x and L into column y, so with f0(x) = x the left side of the target
    // reads L and the right side reads R.
    const evo::Settings s = make_settings({Series{R, L, w}});
    return evo::evaluate_metric(m, identity(), s.training_data, s);
}

/// The same rows listed in order (predictor mode).
double listed(int m, const std::vector<double>& L, const std::vector<double>& R, const std::vector<double>& w = {}) {
    const evo::Settings s = make_settings({Series{R, L, w}});
    std::vector<math::Row_ref> rows;
    // Each Row_ref is {series, row}. Here it is series 0 in order, so predictor mode sees the same
    // rows that whole() sees.
    for (std::size_t i = 0; i < L.size(); ++i) rows.push_back({0, std::int32_t(i)});
    return evo::evaluate_metric(m, identity(), rows, s.training_data, s);
}

// ---- Straightforward references over per-row values ------------------------------

struct Rows {
    // e = L - R, so a model that predicts too high gives a negative error, which metric 8 keeps.
    std::vector<double> L, R, w;
    std::size_t size() const { return L.size(); }
    double e(std::size_t i) const { return L[i] - R[i]; }
};

template <class F>
double weighted_mean(const Rows& r, F term) {
    double s = 0, w = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        s += r.w[i] * term(i);
        w += r.w[i];
    }
    // With a total weight of 0 the sum is divided by 1, so all-zero weights give 0 rather than
    // NaN. This matches what ZeroWeightsAndZeroWeightLanes expects from the real metric.
    return s / (w == 0 ? 1 : w);
}

// A NaN or infinite error becomes +inf, so a single bad row pushes absolute-error averages to inf.
double absolute(double e) { return std::isfinite(e) ? std::fabs(e) : inf; }

struct Moments {
    double mean_l, mean_r, var_l, var_r, cov;
};

/// Two-pass weighted (population) moments.
Moments moments(const Rows& r) {
    // The value-initialised struct starts every sum at zero.
    Moments m{};
    double w = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        m.mean_l += r.w[i] * r.L[i];
        m.mean_r += r.w[i] * r.R[i];
        w += r.w[i];
    }
    m.mean_l /= w;
    m.mean_r /= w;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double dl = r.L[i] - m.mean_l, dr = r.R[i] - m.mean_r;
        m.var_l += r.w[i] * dl * dl;
        m.var_r += r.w[i] * dr * dr;
        m.cov += r.w[i] * dl * dr;
    }
    // These divide by the total weight, not n - 1, which gives population moments.
    m.var_l /= w;
    m.var_r /= w;
    m.cov /= w;
    return m;
}

// This is Boost's weighted P² estimate of the 0.5 quantile, an approximation rather than an exact
// median. Only the implicit-derivative reference uses it.
double p_square_median(const std::vector<double>& values, const std::vector<double>& weights) {
    namespace acc = boost::accumulators;
    acc::accumulator_set<double, acc::stats<acc::tag::weighted_p_square_quantile>, double> set(
        acc::quantile_probability = 0.5);
    for (std::size_t i = 0; i < values.size(); ++i) set(values[i], acc::weight = weights[i]);
    return acc::weighted_p_square_quantile(set);
}

/// Metrics 0 to 9 and 14 to 16 as their definitions read (AICc with k
/// coefficients and errors scaled by sd). Finite data only.
double reference(int m, const Rows& r, double k = 1, double sd = 1) {
    const auto mae = [&] { return weighted_mean(r, [&](std::size_t i) { return absolute(r.e(i)); }); };
    const auto mse = [&] { return weighted_mean(r, [&](std::size_t i) { return r.e(i) * r.e(i); }); };
    const double n = double(r.size());
    switch (m) {
    case 0: return mae();
    case 1: return mse();
    // The variance of L is floored at 1e-6. For L = {3, 3} and R = {3, 4} the mse is 0.5, so the
    // score is 0.5 / 1e-6.
    case 2: return mse() / std::max(moments(r).var_l, 1e-6);
    case 3: {
        const Moments s = moments(r);
        const double sl = std::sqrt(s.var_l), sr = std::sqrt(s.var_r);
        // The correlation is capped at 1, so 1 - c lies in [0, 2]. The small log term grows with
        // the gaps between the two sides' spreads and means. For fully anti-correlated sides with
        // equal spread and mean it gives 2 + 0.001 * log(1) = 2.
        double c = s.cov / (std::max(sl, 1e-6) * std::max(sr, 1e-6));
        c = std::min(c, 1.0);
        return std::fabs(1 - std::max(c, -1.0)) +
               0.001 * std::log(1 + (sl - sr) * (sl - sr) + (s.mean_l - s.mean_r) * (s.mean_l - s.mean_r));
    }
    case 4: {
        double largest = -inf;
        // The largest error is weighted per row. On the four-row fixture, mae 0.625 and largest 1
        // give 1 + log(1.625).
        for (std::size_t i = 0; i < r.size(); ++i) largest = std::max(largest, r.w[i] * absolute(r.e(i)));
        return std::log(1 + mae()) + largest;
    }
    case 5: return weighted_mean(r, [&](std::size_t i) { return std::log(1 + r.e(i) * r.e(i)); });
    case 6: {
        // The smallest |e| whose rows at or below it weigh half the total.
        std::vector<std::size_t> order(r.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        // A stable sort keeps tied errors in row order, so the weighted median is well defined
        // when |e| values repeat.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return absolute(r.e(a)) < absolute(r.e(b)); });
        double total = 0, below = 0;
        for (double w : r.w) total += w;
        for (std::size_t i : order)
            if ((below += r.w[i]) >= total / 2) return absolute(r.e(i));
        // With non-negative weights the last row always brings below up to total, so this line is
        // reached only when there are no rows.
        return nan;
    }
    case 7: {
        std::vector<std::size_t> order(r.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return absolute(r.e(a)) < absolute(r.e(b)); });
        double s = 0, w = 0;
        // Positions run from n/4 up to, but not including, 3n/4 in sorted order. n = 4 gives
        // positions 1 and 2. n = 2 gives position 0 only, so for errors 1 and 3 the result is 1.
        for (std::size_t i = r.size() / 4; i < 3 * r.size() / 4; ++i) {
            s += r.w[order[i]] * absolute(r.e(order[i]));
            w += r.w[order[i]];
        }
        return s / w;
    }
    case 8: return weighted_mean(r, [&](std::size_t i) { return r.e(i); });
    case 9: {
        const Moments s = moments(r);
        const double sl = std::sqrt(s.var_l), sr = std::sqrt(s.var_r);
        double c = s.cov / (std::max(sl, 1e-6) * std::max(sr, 1e-6));
        // Unlike metric 3, a rounded correlation above 1 is reflected to 2 - c. Only positive
        // correlations earn the q * g blend. A negative correlation adds |c| on top of 2, so c =
        // -1 gives 3, and c = 1 with mae 0 gives g = 0 and a score of 0.
        if (c > 1) c = 2 - c;
        c = std::max(c, -1.0);
        const double q = c >= 0 ? c * c : 0;
        const double g = std::min(std::log(mae() / std::max(std::min(sl, sr), 1.0) + 1), 2.0);
        return q * g + (1 - q) * 2 + (c < 0 ? -c : 0);
    }
    case 14:
    case 15: {
        // m = n - k - 1 is floored at 1. With n = 4 and k = 1, m = 2 and d = 2 + 4/2 = 4. With k =
        // 2, m = 1 and d = 4 + 12 = 16, which is what AiccScaleIsTheObservedColumnsSpread expects.
        const double mm = n - k - 1 > 1 ? n - k - 1 : 1;
        const double d = 2 * k + 2 * k * (k + 1) / mm;
        return m == 14 ? n * std::log(mse() / sd + 1e-10) + d : 2 * n * std::log(mae() / sd + 1e-10) + d;
    }
    case 16: {
        // Mann-Whitney: the share of (positive, negative) pairs ordered right.
        double pairs = 0, right = 0;
        for (std::size_t i = 0; i < r.size(); ++i)
            for (std::size_t j = 0; j < r.size(); ++j)
                if (r.L[i] > 0 && !(r.L[j] > 0)) {
                    pairs += 1;
                    right += r.R[i] > r.R[j] ? 1 : 0;
                }
        return 0.001 * mae() + (1 - right / pairs);
    }
    }
    // Ids outside the switch give NaN, just as unknown ids do in evaluate_metric.
    return nan;
}

// ---- Worked fixtures ----------------------------------------------------------------

TEST(Metrics, WorkedValuesOnFourRows) {
    // e = L - R = -0.5, 0, 1, -1.
    const std::vector<double> L = {1, 2, 3, 4}, R = {1.5, 2, 2, 5};
    // Mean of L is 2.5 and its variance is (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25. The squared
    // errors 0.25, 0, 1, 1 give 0.5625, and the signed errors sum to -0.5, giving -0.125.
    const struct { int m; double expected; } cases[] = {
        {metric::mean_absolute_error, 0.625},
        {metric::mean_squared_error, 0.5625},
        {metric::normalized_squared_error, 0.5625 / 1.25},
        {metric::maximum_error, 1 + std::log(1.625)},
        {metric::mean_log_squared_error, (std::log(1.25) + 2 * std::log(2.0)) / 4},
        // Fewer than five samples: the exact weighted median of 0, 0.5, 1, 1.
        {metric::median_absolute_error, 0.5},
        // Sorted |e| 0, 0.5, 1, 1: positions 1 and 2.
        {metric::interquartile_absolute_error, 0.75},
        {metric::mean_signed_error, -0.125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("metric " + std::to_string(c.m));
        EXPECT_NEAR(whole(c.m, L, R), c.expected, 1e-12);
        // Predictor mode is compared at 1e-6 rather than 1e-12, in line with its single-precision
        // row evaluation.
        EXPECT_NEAR(listed(c.m, L, R), c.expected, 1e-6);
    }
}

TEST(Metrics, WeightedValues) {
    // Lane 0 holds rows 0 and 2, lane 1 rows 1 and 3.
    const std::vector<double> L = {1, 2, 3, 4}, R = {1.5, 2, 2, 5}, w = {2, 1, 0.5, 0.5};
    // Σw = 4; Σw|e| = 1 + 0 + 0.5 + 0.5 = 2; Σw e² = 0.5 + 0 + 0.5 + 0.5 = 1.5.
    EXPECT_NEAR(whole(metric::mean_absolute_error, L, R, w), 0.5, 1e-12);
    // Σw e² / Σw = 1.5 / 4.
    EXPECT_NEAR(whole(metric::mean_squared_error, L, R, w), 0.375, 1e-12);
    EXPECT_NEAR(whole(metric::mean_signed_error, L, R, w), (-1 + 0 + 0.5 - 0.5) / 4, 1e-12);
    // Largest w|e| is 2 * 0.5 = 1 (row 0) against 0.5 (rows 2, 3).
    EXPECT_NEAR(whole(metric::maximum_error, L, R, w), 1 + std::log(1.5), 1e-12);
    // Weighted mean of L = (2 + 2 + 1.5 + 2) / 4 = 1.875; variance
    // (2 * 0.765625 + 0.015625 + 0.5 * 1.265625 + 0.5 * 4.515625) / 4.
    const double v = (2 * 0.765625 + 0.015625 + 0.5 * 1.265625 + 0.5 * 4.515625) / 4;
    EXPECT_NEAR(whole(metric::normalized_squared_error, L, R, w), 0.375 / v, 1e-12);
    // |e| sorted 0 (w 1), 0.5 (w 2), 1 (w .5), 1 (w .5): half the weight (2)
    // is reached at 0.5.
    EXPECT_NEAR(whole(metric::median_absolute_error, L, R, w), 0.5, 1e-12);
    // Middle positions: 0.5 (w 2) and 1 (w .5): 1.5 / 2.5.
    EXPECT_NEAR(whole(metric::interquartile_absolute_error, L, R, w), 0.6, 1e-12);
}

TEST(Metrics, MedianIsTheWeightedMedianWhateverTheRowOrder) {
    // |e| = 1 .. 8: the smallest value with half the weight at or below it.
    std::vector<double> L, R;
    for (int i = 1; i <= 8; ++i) {
        L.push_back(i);
        R.push_back(0);
    }
    // Eight equal weights: half of the total (4) is reached at the fourth value, 4. With seven
    // values, 3.5 is also first reached at 4.
    EXPECT_DOUBLE_EQ(whole(metric::median_absolute_error, L, R), 4);
    L.resize(7);
    R.resize(7);
    EXPECT_DOUBLE_EQ(whole(metric::median_absolute_error, L, R), 4);
    const std::vector<double> five_l = {5, 1, 4, 2, 3}, five_r(5, 0.0);
    // Sorted |e| 1 to 5: half the weight (2.5) is first reached at the third value, 3. For {1, 1,
    // 5} it is reached at the second 1.
    EXPECT_DOUBLE_EQ(whole(metric::median_absolute_error, five_l, five_r), 3);
    EXPECT_DOUBLE_EQ(whole(metric::median_absolute_error, {1, 1, 5}, {0, 0, 0}), 1);

    // One row whose model value is infinite is just the largest error: the
    // median stays where it is, wherever that row falls among 40.
    std::vector<double> l40, r40;
    for (int i = 0; i < 40; ++i) {
        // 17 and 40 share no factor, so (i * 17) % 40 visits 0 to 39 once each. The errors are
        // therefore distinct steps of 0.01, and one infinite row can shift the median by at most
        // 0.01, hence the 0.011 tolerance.
        l40.push_back(0.5 + 0.01 * double((i * 17) % 40));
        r40.push_back(0.5);
    }
    const double clean = whole(metric::median_absolute_error, l40, r40);
    EXPECT_TRUE(std::isfinite(clean));
    for (std::size_t at = 0; at < l40.size(); ++at) {
        std::vector<double> bad = r40;
        bad[at] = inf;
        const double v = whole(metric::median_absolute_error, l40, bad);
        // The median moves by at most one place in the sorted errors.
        EXPECT_TRUE(std::isfinite(v)) << "infinite row at " << at;
        EXPECT_NEAR(v, clean, 0.011) << at;
        // The predictor mode must place the infinite row the same way, whatever its position in
        // the list.
        EXPECT_NEAR(listed(metric::median_absolute_error, l40, bad), v, 1e-6) << at;
    }
}

TEST(Metrics, CorrelationValues) {
    // Unit weights, so reference() computes the plain correlation for comparison.
    const Rows r{{1, 2, 3, 4, 6}, {1.2, 1.9, 3.3, 3.7, 5.5}, {1, 1, 1, 1, 1}};
    for (int m : {metric::correlation_error, metric::correlation_and_error}) {
        SCOPED_TRACE("metric " + std::to_string(m));
        EXPECT_NEAR(whole(m, r.L, r.R), reference(m, r), 1e-12);
    }
    // Anti-correlated: r = -1, so 3 gives 2 plus the spread term and 9 gives
    // q = 0: 2 plus |r|.
    const Rows anti{{1, 2, 3}, {3, 2, 1}, {1, 1, 1}};
    EXPECT_NEAR(whole(metric::correlation_error, anti.L, anti.R), 2 + 0.001 * std::log(1 + 0 + 0), 1e-12);
    EXPECT_NEAR(whole(metric::correlation_and_error, anti.L, anti.R), 3, 1e-12);
    // Perfectly correlated and equal: r = 1, no spread: 0 and q g = 0.
    EXPECT_EQ(whole(metric::correlation_error, {1, 3}, {1, 3}), 0);
    EXPECT_EQ(whole(metric::correlation_and_error, {1, 3}, {1, 3}), 0);
    // Exact models whose running sums round r just above 1 (0.1 steps over
    // three and ten rows) are still perfect: r counts as 1.
    const Rows tenths{{0, 0.1, 0.2}, {0, 0.1, 0.2}, {1, 1, 1}};
    EXPECT_LT(whole(metric::correlation_error, tenths.L, tenths.R), 1e-12);
    std::vector<double> l10, r10;
    for (int i = 0; i < 10; ++i) {
        l10.push_back(0.1 * i);
        // R = 2L + 1 is perfectly correlated but has double the spread and a higher mean. Only the
        // 0.001 log term remains, about 0.001 * log(3.2), well under 0.01.
        r10.push_back(2 * 0.1 * i + 1);
    }
    const Rows line{l10, r10, std::vector<double>(10, 1.0)};
    EXPECT_NEAR(whole(metric::correlation_error, line.L, line.R), reference(metric::correlation_error, line), 1e-12);
    EXPECT_LT(whole(metric::correlation_error, line.L, line.R), 0.01);
}

TEST(Metrics, EventTiming) {
    // Observed event rows 2-4, predicted rows 3-5. The predicted rise at row 3
    // closes the first event (|2 - 3| = 1); both low at row 6 closes the
    // second: |3 - 3| + |5 - 6| = 1. MSE = 2 / 10.
    const std::vector<double> L = {0, 0, 1, 1, 1, 0, 0, 0, 0, 0};
    const std::vector<double> R = {0, 0, 0, 1, 1, 1, 0, 0, 0, 0};
    // The first term is 0.001 times the MSE (two rows differ by 1, giving 0.2). The second is the
    // summed timing offsets divided by the row count.
    EXPECT_NEAR(whole(metric::event_timing_error, L, R), 0.001 * 0.2 + 2.0 / 10, 1e-12);
    EXPECT_NEAR(listed(metric::event_timing_error, L, R), 0.001 * 0.2 + 2.0 / 10, 1e-7);
    // Observed event still open at the end: it falls one row past the last;
    // the prediction (never high) ended before it began: add Of - Or = 2.
    EXPECT_NEAR(whole(metric::event_timing_error, {0, 0, 1, 1}, {0, 0, 0, 0}), 0.001 * 0.5 + 2.0 / 4, 1e-12);
    // The observed event (rows 1-2) is closed by the predicted rise at row 2
    // (|1 - 2|), the next one by both falling at row 4 (|2 - 2| + |3 - 4|);
    // nothing is open at the end, so nothing more is added.
    EXPECT_NEAR(whole(metric::event_timing_error, {0, 1, 1, 0, 0}, {0, 0, 1, 1, 0}), 0.001 * 0.4 + 2.0 / 5, 1e-12);
    // No event at all: only the MSE term.
    EXPECT_NEAR(whole(metric::event_timing_error, {0.1, 0.2}, {0.2, 0.4}), 0.001 * 0.025, 1e-15);
}

TEST(Metrics, ExcursionSegments) {
    // Worked by hand: segments down [0,1), up [1,3), down [3,5).
    const std::vector<double> L = {1, 2, 4, 3, 5}, R = {0.9, 0.9, 0.9, 0, 0};
    evo::Settings s = make_settings({Series{R, L, {}}});
    // The excursion setters change the settings used by metric 10 before it is evaluated.
    s.set_excursion_min_duration(1);
    s.set_excursion_switch_penalty(0.1);
    s.set_excursion_up_weight(1);
    s.set_excursion_down_weight(0.5);
    // score 0 + (3 + 0.09 - 0.1) + (-0.5 + 0.09) = 2.58; variation 1 + 2 + 0.5 + 2.
    EXPECT_NEAR(evo::evaluate_metric(metric::excursion_error, identity(), s.training_data, s), -2.58 / 5.5, 1e-12);
    // Metric 13 ignores the properties: up 1, down 0, no penalties: -3 / 5.
    EXPECT_NEAR(evo::evaluate_metric(metric::upward_excursion_error, identity(), s.training_data, s), -0.6, 1e-12);
}

TEST(Metrics, ExcursionWithoutUpwardPrediction) {
    // One downward segment over all rows: -(down (L_first - L_last) + b) / variation,
    // b = 0.9 * switch_penalty once the rows exceed min_duration (defaults 20, 0.05, 1, 1).
    std::vector<double> L, R;
    for (int i = 0; i < 21; ++i) {
        L.push_back(i % 3 == 0 ? 2.0 + i : 1.0 * i);
        R.push_back(0.5);
    }
    double variation = 0;
    for (std::size_t i = 1; i < L.size(); ++i) variation += std::fabs(L[i] - L[i - 1]);
    EXPECT_NEAR(whole(metric::excursion_error, L, R), -((L.front() - L.back()) + 0.9 * 0.05) / variation, 1e-12);
    // With 20 rows the segment no longer exceeds the default min_duration of 20, so the 0.9 *
    // penalty term drops out.
    L.resize(20);
    R.resize(20);
    variation = 0;
    for (std::size_t i = 1; i < L.size(); ++i) variation += std::fabs(L[i] - L[i - 1]);
    EXPECT_NEAR(whole(metric::excursion_error, L, R), -(L.front() - L.back()) / variation, 1e-12);
}

TEST(Metrics, RocArea) {
    // Positives score 0.8 and 0.4, negatives 0.3 and 0.6: AUC 0.75; MAE 0.425.
    const std::vector<double> L = {1, 0, 1, 0}, R = {0.8, 0.3, 0.4, 0.6};
    EXPECT_NEAR(whole(metric::roc_auc_error, L, R), 0.25 + 0.001 * 0.425, 1e-12);
    EXPECT_NEAR(listed(metric::roc_auc_error, L, R), 0.25 + 0.001 * 0.425, 1e-7);
    // Every score equal: every step adds 0, AUC 0.
    EXPECT_NEAR(whole(metric::roc_auc_error, {1, 0, 1}, {0.5, 0.5, 0.5}), 1 + 0.001 * (0.5 + 0.5 + 0.5) / 3, 1e-12);
    // A perfect ranking.
    EXPECT_NEAR(whole(metric::roc_auc_error, {0, 0, 1, 1}, {0, 0, 1, 1}), 0, 1e-12);
}

TEST(Metrics, AiccScaleIsTheObservedColumnsSpread) {
    const std::vector<double> L = {1, 2, 3, 4}, R = {1.5, 2, 2, 5};
    const evo::Settings s = make_settings({Series{R, L, {}}});
    // The scale is the sd of the observed column y in working_data. The asserts keep it away from
    // 0 and 1 so that the division by sd is actually tested.
    const double sd = s.working_data.x_stats[1].sd;
    ASSERT_GT(sd, 0);
    ASSERT_NE(sd, 1);
    EXPECT_NEAR(evo::evaluate_metric(metric::aicc_squared_error, identity(), s.training_data, s),
                4 * std::log(0.5625 / sd + 1e-10) + 4, 1e-12);
    // Two coefficients (f0(x) = x + c): m = 4 - 2 - 1 = 1, D = 4 + 12.
    const std::vector<math::Bytecode> shifted = {math::Bytecode({var(0), num(0), ins(op::add, 0, 1)})};
    EXPECT_NEAR(evo::evaluate_metric(metric::aicc_absolute_error, shifted, s.training_data, s),
                8 * std::log(0.625 / sd + 1e-10) + 16, 1e-12);
}

TEST(Metrics, AiccCoefficients) {
    // The table pins aicc_coefficients case by case. An empty program counts 1, like a lone
    // constant. A register used twice by one instruction and an instruction reading a register not
    // yet written each have their own expected count.
    const struct { const char* what; math::Bytecode program; double k; } cases[] = {
        {"x", math::Bytecode({var(0)}), 1},
        {"c", math::Bytecode({num(2)}), 1},
        {"empty", math::Bytecode(), 1},
        {"x + c", math::Bytecode({var(0), num(1), ins(op::add, 0, 1)}), 2},
        {"c * x", math::Bytecode({num(3), var(0), ins(op::multiply, 0, 1)}), 1},
        {"x / c", math::Bytecode({var(0), num(3), ins(op::divide, 0, 1)}), 2},
        {"c / x", math::Bytecode({num(3), var(0), ins(op::divide, 0, 1)}), 1},
        {"sin(x)", math::Bytecode({var(0), ins(op::sin, 0)}), 1},
        {"(x + y) + c", math::Bytecode({var(0), var(1), ins(op::add, 0, 1), num(1), ins(op::add, 2, 3)}), 3},
        {"sin(x) + sin(x), shared", math::Bytecode({var(0), ins(op::sin, 0), ins(op::add, 1, 1)}), 2},
        {"-(c) - x", math::Bytecode({num(1), ins(op::negate, 0), var(0), ins(op::subtract, 1, 2)}), 2},
        {"sin(c * x + x)",
         math::Bytecode({num(2), var(0), ins(op::multiply, 0, 1), var(0), ins(op::add, 2, 3), ins(op::sin, 4)}), 3},
        {"forward registers", math::Bytecode({ins(op::add, 5, 0)}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evo::aicc_coefficients(c.program), c.k);
    }
    // Functions the target calls, also inside arguments; each once.
    math::Context ctx;
    ctx.num_functions = 2;
    const std::vector<math::Bytecode> programs = {math::Bytecode({var(0)}), math::Bytecode({num(1)}),
                                                  math::Bytecode({var(0), num(1), ins(op::add, 0, 1)})};
    const math::Expression nested = equation(x_of(1), call(0, {call(1, {x_of(0)})}));
    // f0 and f1 are both called, one inside the other's argument, and programs 0 and 1 count 1
    // each, giving 2. Calling f0 twice still counts its program once.
    EXPECT_EQ(evo::aicc_coefficient_count(programs, nested, ctx), 2);
    const math::Expression twice = equation(call(0, {x_of(1)}), call(0, {x_of(0)}));
    EXPECT_EQ(evo::aicc_coefficient_count(programs, twice, ctx), 1);
    const math::Expression beyond = equation(x_of(1), call(2, {x_of(0)}));
    // Function 2 lies past ctx.num_functions, so the call adds nothing even though a third program
    // exists.
    EXPECT_EQ(evo::aicc_coefficient_count(programs, beyond, ctx), 0);
}

// ---- Edge cases -------------------------------------------------------------------------

TEST(Metrics, PerfectModelScoresZero) {
    const std::vector<double> v = {0.5, -2, 3, 7.25, 1};
    // Metrics 3, 4 and 9 are absent here because they can be nonzero for an exact model (log(1 +
    // 0) plus a weighted maximum, or the correlation terms).
    for (int m : {0, 1, 2, 5, 6, 7, 8}) {
        SCOPED_TRACE("metric " + std::to_string(m));
        EXPECT_EQ(whole(m, v, v), 0);
        EXPECT_EQ(whole(m, {1, 2}, {1, 2}), 0);
        EXPECT_EQ(listed(m, v, v), 0);
    }
}

TEST(Metrics, ConstantObservationsMakeTheVarianceTiny) {
    EXPECT_NEAR(whole(metric::normalized_squared_error, {3, 3}, {3, 4}), 0.5 / 1e-6, 1e-6);
}

TEST(Metrics, NaNRowMakesTheWorstScore) {
    const std::vector<double> L = {1, 2, 3, 4}, R = {1, nan, 3, 4};
    // A single NaN model value drives each of these metrics to inf in both modes.
    for (int m : {0, 1, 3, 4, 5, 2, 8, 9, 14, 15, 16}) {
        SCOPED_TRACE("metric " + std::to_string(m));
        EXPECT_EQ(whole(m, L, R), inf);
        EXPECT_EQ(listed(m, L, R), inf);
    }
    // An infinite observation too.
    EXPECT_EQ(whole(metric::maximum_error, {1, inf}, {1, 1}), inf);
    EXPECT_EQ(whole(metric::correlation_error, {1, 2, inf}, {1, 2, 3}), inf);
}

TEST(Metrics, ZeroWeightsAndZeroWeightLanes) {
    // All weights 0: the mean divides by 1 and nothing contributes.
    EXPECT_EQ(whole(metric::mean_absolute_error, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}), 0);
    // Rows 1 and 3 form a lane of their own in both modes (lanes 1 of 2 and
    // 1, 3 of 4); weightless, their NaN contributes nothing.
    const std::vector<double> L = {1, 5, 3, 5}, R = {2, nan, 5, nan}, w = {1, 0, 3, 0};
    // Only rows 0 and 2 count: weights 1 and 3 times |e| of 1 and 2 give (1 + 6) / 4. The squared
    // version gives (1 + 3 * 4) / 4.
    EXPECT_NEAR(whole(metric::mean_absolute_error, L, R, w), (1 + 6) / 4.0, 1e-12);
    EXPECT_NEAR(listed(metric::mean_absolute_error, L, R, w), (1 + 6) / 4.0, 1e-6);
    EXPECT_NEAR(whole(metric::mean_squared_error, L, R, w), (1 + 12) / 4.0, 1e-12);
}

TEST(Metrics, SignedErrorMayBeNegative) {
    // Every model value is one too high, so e = -1 on every row and the mean is -1.
    EXPECT_EQ(whole(metric::mean_signed_error, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}), -1);
    EXPECT_EQ(listed(metric::mean_signed_error, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}), -1);
}

TEST(Metrics, InterquartileNeedsTwoRows) {
    // A single row scores inf. With two rows, position 0 of the sorted |e| (1 and 3) gives 1.
    EXPECT_EQ(whole(metric::interquartile_absolute_error, {1}, {2}), inf);
    EXPECT_EQ(whole(metric::interquartile_absolute_error, {1, 5}, {2, 2}), 1);
}

TEST(Metrics, UnknownIdsAreNaNAndNoRowsAreWorst) {
    const std::vector<double> v = {1, 2, 3};
    // Ids outside the known range give NaN, while any known id with no rows at all gives inf, in
    // both modes.
    for (int m : {-1, 17, 1000}) {
        EXPECT_TRUE(std::isnan(whole(m, v, v)));
        EXPECT_TRUE(std::isnan(listed(m, v, v)));
    }
    const evo::Settings s = make_settings({});
    const std::vector<math::Row_ref> none;
    for (int m = 0; m < metric::count; ++m) {
        SCOPED_TRACE("metric " + std::to_string(m));
        EXPECT_EQ(evo::evaluate_metric(m, identity(), s.training_data, s), inf);
        EXPECT_EQ(evo::evaluate_metric(m, identity(), none, s.training_data, s), inf);
    }
    // Series no longer than the history.
    evo::Settings h = make_settings({Series{{1, 2}, {1, 2}, {}}});
    // Two rows with a history offset of 2 leave no row to score.
    h.context.max_history_offset = 2;
    EXPECT_EQ(evo::evaluate_metric(metric::mean_absolute_error, identity(), h.training_data, h), inf);
}

TEST(Metrics, MalformedProgramsAndRowsOutsideTheDataScoreWorst) {
    const evo::Settings s = make_settings({Series{{1, 2, 3, 4}, {1, 2, 3, 4}, {}}});
    // In order: an instruction reading registers past the program, a negative register, an empty
    // bytecode, and no program at all.
    const std::vector<std::vector<math::Bytecode>> bad = {
        {math::Bytecode({ins(op::add, 3, 7)})},
        {math::Bytecode({var(0), ins(op::sin, -4)})},
        {math::Bytecode()},
        {},
    };
    for (const auto& programs : bad)
        for (int m = 0; m < metric::count; ++m) {
            SCOPED_TRACE("metric " + std::to_string(m));
            const double v = evo::evaluate_metric(m, programs, s.training_data, s);
            // Every metric scores inf except these three, whose values are not pinned here.
            EXPECT_TRUE(v == inf || m == metric::excursion_error || m == metric::upward_excursion_error ||
                        m == metric::implicit_derivative_error)
                << v;
        }
    // Valid rows are mixed with rows in missing series, at negative indices and past the end. Any
    // one bad row makes the listed metrics inf.
    const std::vector<math::Row_ref> outside = {{0, 0}, {0, 4}, {3, 1}, {-1, 0}, {0, -7}, {0, 2147483647}, {0, 1}, {0, 2}};
    for (int m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16})
        EXPECT_EQ(evo::evaluate_metric(m, identity(), outside, s.training_data, s), inf) << m;
    // Every metric is run on the same rows with its result ignored.
    for (int m = 0; m < metric::count; ++m) evo::evaluate_metric(m, identity(), outside, s.training_data, s);
}

// ---- Modes, lanes and counting ------------------------------------------------------------

TEST(Metrics, WholeDataSkipsHistoryRowsAndCountsRows) {
    // A fixed seed keeps the random data the same on every run.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-2, 2), pw(0.1, 3);
    std::vector<Series> series;
    Rows kept;
    for (int n : {9, 2, 14}) {
        Series s;
        for (int i = 0; i < n; ++i) {
            s.x.push_back(u(gen));
            s.y.push_back(u(gen));
            s.w.push_back(pw(gen));
            // With a history offset of 3, the first three rows of each series are skipped. The
            // 2-row series keeps none, so 6 + 0 + 11 rows are scored, which is what the evaluation
            // counter must grow by.
            if (i >= 3) {
                kept.L.push_back(s.y.back());
                kept.R.push_back(s.x.back());
                kept.w.push_back(s.w.back());
            }
        }
        series.push_back(s);
    }
    evo::Settings s = make_settings(series);
    s.context.max_history_offset = 3;
    for (int m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16}) {
        SCOPED_TRACE("metric " + std::to_string(m));
        const auto before = s.evaluations.value();
        const double v = evo::evaluate_metric(m, identity(), s.training_data, s);
        EXPECT_EQ(s.evaluations.value() - before, 6 + 0 + 11);
        // The identity program has one coefficient, and AICc scales by the sd of column y.
        const double expected = reference(m, kept, 1, s.working_data.x_stats[1].sd);
        EXPECT_NEAR(v, expected, 1e-10 * std::max(1.0, std::fabs(expected)));
    }
}

/// Random data in several series, a candidate with a constant, and 8 records
/// of 4 rows: predictor mode against each row evaluated alone in single
/// precision, the metric then computed straightforwardly.
TEST(Metrics, PredictorModeAgreesWithOneRowSinglePrecision) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1, 1), pw(0.2, 2);
    std::vector<Series> series;
    for (int n : {40, 25, 60}) {
        Series s;
        for (int i = 0; i < n; ++i) {
            s.x.push_back(u(gen));
            s.y.push_back(std::sin(2 * s.x.back()) + 0.3 * u(gen));
            s.w.push_back(pw(gen));
        }
        series.push_back(s);
    }
    const evo::Settings s = make_settings(series);
    // f0(x) = sin(1.7 x) * 0.9 + 0.05
    const std::vector<math::Bytecode> programs = {math::Bytecode(
        {num(1.7), var(0), ins(op::multiply, 0, 1), ins(op::sin, 2), num(0.9), ins(op::multiply, 3, 4), num(0.05),
         ins(op::add, 5, 6)})};
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<math::Row_ref> rows;
        Rows ref;
        for (int record = 0; record < 8; ++record) {
            const int si = int(gen() % series.size());
            for (int k = 0; k < 4; ++k) {
                const int row = int(gen() % series[std::size_t(si)].x.size());
                rows.push_back({si, row});
                // All four lanes get the same row, and lane 0 is read. This evaluates each row
                // alone.
                const std::array<int, 4> quad = {row, row, row, row};
                ref.L.push_back(math::evaluate_tree_quad(s.target.args[0], s.training_data, si, quad, s.context,
                                                         programs)[0]);
                ref.R.push_back(math::evaluate_tree_quad(s.target.args[1], s.training_data, si, quad, s.context,
                                                         programs)[0]);
                // The weight passes through float to match the single precision of predictor mode.
                ref.w.push_back(float(series[std::size_t(si)].w[std::size_t(row)]));
            }
        }
        const double k = evo::aicc_coefficient_count(programs, s.target, s.context);
        const double sd = s.working_data.x_stats[1].sd;
        for (int m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16}) {
            SCOPED_TRACE("metric " + std::to_string(m) + " trial " + std::to_string(trial));
            const auto before = s.evaluations.value();
            const double v = evo::evaluate_metric(m, programs, rows, s.training_data, s);
            // 8 records of 4 rows give 32 row evaluations per call.
            EXPECT_EQ(s.evaluations.value() - before, 32);
            const double expected = reference(m, ref, k, sd);
            EXPECT_NEAR(v, expected, 1e-6 * std::max(1.0, std::fabs(expected)));
        }
    }
}

/// Metrics 11 to 13 follow the rows one after the other: the listed rows
/// give what the same rows give as one series of their own.
TEST(Metrics, PredictorModeSequencesFollowTheListedRows) {
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> u(0, 1);
    Series base;
    for (int i = 0; i < 50; ++i) {
        base.x.push_back(u(gen));
        base.y.push_back(u(gen) < 0.4 ? 0.75 : 0.25);
    }
    const evo::Settings s = make_settings({base});
    std::vector<math::Row_ref> rows;
    Series gathered;
    for (int i = 0; i < 32; ++i) {
        const int row = int(gen() % 50);
        rows.push_back({0, row});
        // Values are rounded through float so the gathered series holds what predictor mode sees.
        gathered.x.push_back(double(float(base.x[std::size_t(row)])));
        gathered.y.push_back(double(float(base.y[std::size_t(row)])));
    }
    const evo::Settings g = make_settings({gathered});
    for (int m : {11, 12, 13}) {
        SCOPED_TRACE("metric " + std::to_string(m));
        EXPECT_NEAR(evo::evaluate_metric(m, identity(), rows, s.training_data, s),
                    evo::evaluate_metric(m, identity(), g.training_data, g), 1e-9);
    }
}

TEST(Metrics, EvaluatorFollowsTheTargetOfEachCall) {
    // Forward y = f0(x): e = b - a = 1, 0, 2, with mean 1. Backward x = f0(y) swaps the sides, so
    // the mean is -1.
    const std::vector<double> a = {1, 2, 3}, b = {2, 2, 5};
    evo::Settings forward = make_settings({Series{a, b, {}}});
    evo::Settings backward = forward;
    backward.target = equation(x_of(0), call(0, {x_of(1)}));
    // The calls alternate twice, so each one must follow its own target whatever was evaluated
    // before it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(evo::evaluate_metric(metric::mean_signed_error, identity(), forward.training_data, forward), 1,
                    1e-12);
        EXPECT_NEAR(evo::evaluate_metric(metric::mean_signed_error, identity(), backward.training_data, backward), -1,
                    1e-12);
    }
    // Metric 2's observed side: the right one when only the left calls f.
    backward.target = equation(call(0, {x_of(0)}), x_of(1));
    // e = x - y = -1, 0, -2; observed y = 2, 2, 5: variance 2.
    EXPECT_NEAR(evo::evaluate_metric(metric::normalized_squared_error, identity(), backward.training_data, backward),
                (5.0 / 3) / 2, 1e-12);
}

// ---- Implicit derivative metric ------------------------------------------------------------

TEST(Metrics, ColumnQualification) {
    auto stats = [](double min, double max, double mean, double median, double sd, double iqr) {
        math::Data_stats s;
        s.min = min;
        s.max = max;
        s.mean = mean;
        s.median = median;
        s.sd = sd;
        s.iqr = iqr;
        return s;
    };
    // The cases mark these as failing: all-integer values (though one fractional iqr is enough to
    // pass), zero iqr or sd, a median at either end of the range, an iqr equal to the range, and a
    // median too far from the mean in either direction.
    const struct { const char* what; math::Data_stats s; bool ok; } cases[] = {
        {"spread, fractional", stats(0.5, 4.5, 2.4, 2.3, 1.1, 2), true},
        {"whole numbers", stats(1, 9, 5, 5, 2, 4), false},
        {"no iqr", stats(0.5, 4.5, 2.4, 2.3, 1.1, 0), false},
        {"no sd", stats(0.5, 4.5, 2.4, 2.3, 0, 2), false},
        {"median at min", stats(0.5, 4.5, 2.4, 0.5, 1.1, 2), false},
        {"median at max", stats(0.5, 4.5, 2.4, 4.5, 1.1, 2), false},
        {"iqr is the range", stats(0.5, 4.5, 2.4, 2.3, 1.1, 4), false},
        {"median too low", stats(0.5, 4.5, 3.9, 2.1, 1.1, 2), false},
        {"median too high", stats(0.5, 4.5, 1.0, 2.9, 1.1, 2), false},
        {"one fractional", stats(1, 9, 5, 5, 2, 4.5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evo::implicit_column_qualifies(c.s), c.ok);
    }
}

TEST(Metrics, ThreePointSlopeIsExactForQuadratics) {
    auto f = [](double x) { return 3 * x * x - 2 * x + 1; };
    // f(x) = 3x² - 2x + 1 has slope 6x - 2, so the slope at 1.25 is 5.5. The parabola through
    // three points is exact for a quadratic.
    EXPECT_NEAR(evo::three_point_slope(0.5, f(0.5), 1.25, f(1.25), 3, f(3)), 6 * 1.25 - 2, 1e-12);
    // Two equal x values leave no parabola, and the slope is non-finite.
    EXPECT_FALSE(std::isfinite(evo::three_point_slope(1, 2, 1, 3, 2, 4)));
}

/// y = x^2 on uneven x; the model y = 2x + 1 read implicitly as
/// F = y - (2x + 1): F_x = -2, F_y = 1.
struct Implicit_fixture {
    // The x values are uneven, and the weights cycle 1, 1.1, 1.2.
    std::vector<double> x = {0.31, 0.55, 0.62, 0.97, 1.18, 1.49, 1.53, 1.9, 2.26, 2.41, 2.83, 3.07, 3.3, 3.71};
    std::vector<double> y, w;
    std::vector<math::Bytecode> programs = {
        math::Bytecode({num(2), var(0), ins(op::multiply, 0, 1), num(1), ins(op::add, 2, 3)})};

    Implicit_fixture() {
        for (std::size_t i = 0; i < x.size(); ++i) {
            y.push_back(x[i] * x[i]);
            w.push_back(1 + 0.1 * double(i % 3));
        }
    }

    /// The definition row by row, the median from Boost's estimator.
    double reference(const math::Data_set& d, int h) const {
        const double sx = d.x_stats[0].sd, sy = d.x_stats[1].sd;
        auto lagrange = [](const double* a, const double* b) {
            // Derivative at a[1] of the parabola through the three points.
            const double l0 = (a[1] - a[2]) / ((a[0] - a[1]) * (a[0] - a[2]));
            const double l2 = (a[1] - a[0]) / ((a[2] - a[0]) * (a[2] - a[1]));
            const double l1 = -(l0 + l2);
            return b[0] * l0 + b[1] * l1 + b[2] * l2;
        };
        std::vector<double> f, fw;
        double err = 0, weight = 0;
        // Row l needs a neighbour on each side, so it runs from h + 1 to size - 2. Rows up to h
        // are never centres.
        for (std::size_t l = std::size_t(h) + 1; l + 1 < x.size(); ++l) {
            f.push_back(y[l] - (2 * x[l] + 1));
            fw.push_back(w[l]);
            const double* xs = &x[l - 1];
            const double* ys = &y[l - 1];
            // syx is dy/dx and sxy is dx/dy, both taken along the data.
            const double syx = lagrange(xs, ys), sxy = lagrange(ys, xs);
            const double fx = -2, fy = 1;
            // The code picks the direction whose slope, standardised by the sds, is closer to
            // magnitude 1. In that direction it measures |F_x / F_y + dy/dx|, or the reverse ratio
            // and slope, scaled back by the sd ratio.
            if (std::fabs(1 - std::fabs(syx) * sx / sy) < std::fabs(1 - std::fabs(sxy) * sy / sx))
                err += sx / sy * w[l] * std::fabs(fx / fy + syx);
            else
                err += sy / sx * w[l] * std::fabs(fy / fx + sxy);
            weight += w[l];
        }
        const double c = p_square_median(f, fw);
        // The weighted mean error gets a penalty of log(c² + 1) / 64, where c is the P² weighted
        // median of F. This is why the metric is compared only to 1e-9 relative.
        return err / weight + std::log(c * c + 1) / 64;
    }
};

TEST(Metrics, ImplicitDerivativeMatchesItsDefinition) {
    const Implicit_fixture fx;
    evo::Settings s = make_settings({Series{fx.x, fx.y, fx.w}});
    // Both columns must qualify, or the metric has no column pair to work on.
    ASSERT_TRUE(evo::implicit_column_qualifies(s.training_data.x_stats[0]));
    ASSERT_TRUE(evo::implicit_column_qualifies(s.training_data.x_stats[1]));
    for (int h : {0, 2}) {
        SCOPED_TRACE("history " + std::to_string(h));
        s.context.max_history_offset = h;
        const double expected = fx.reference(s.training_data, h);
        EXPECT_NEAR(evo::evaluate_metric(metric::implicit_derivative_error, fx.programs, s.training_data, s), expected,
                    1e-9 * expected);
        // Predictor mode: the rows with a row on either side; the ends and
        // the history rows are left out.
        std::vector<math::Row_ref> rows;
        for (int r = 0; r < int(fx.x.size()); ++r) rows.push_back({0, r});
        // Row 99 lies past the series, yet the result still matches the whole-data value.
        rows.push_back({0, 99});
        EXPECT_NEAR(evo::evaluate_metric(metric::implicit_derivative_error, fx.programs, rows, s.training_data, s),
                    expected, 1e-9 * expected);
    }
    // Without a program the function is NaN everywhere.
    EXPECT_EQ(evo::evaluate_metric(metric::implicit_derivative_error, {}, s.training_data, s), inf);
}

TEST(Metrics, ImplicitDerivativeNeedsTwoQualifyingColumns) {
    const Implicit_fixture fx;
    // x without spread: the only pair is gone.
    const evo::Settings s = make_settings({Series{std::vector<double>(fx.x.size(), 1.5), fx.y, {}}});
    EXPECT_EQ(evo::evaluate_metric(metric::implicit_derivative_error, fx.programs, s.training_data, s), inf);
    // A target reading one input only has no pair either.
    evo::Settings one = make_settings({Series{fx.x, fx.y, {}}});
    // The left side 0 reads no input, so the target involves x alone.
    one.target = equation(math::make_constant(0), call(0, {x_of(0)}));
    EXPECT_EQ(evo::evaluate_metric(metric::implicit_derivative_error, fx.programs, one.training_data, one), inf);
}

}  // namespace
