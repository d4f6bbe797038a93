/*
 * Scores candidate programs against the data with the metric chosen by id. evaluate_metric checks
 * the id, adds the row count to settings.evaluations, then builds a feed over the whole data or
 * over a row list and passes it to compute. compute picks a sink for the metric. The feed calls
 * the sink's add with chunks of left and right values and optional weights, and value() or mean()
 * reduces them to one number. Non-finite or out-of-range results become infinity, the worst score.
 * The implicit derivative metric goes to its own function instead.
 */
#include "evo/settings/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "evo/settings/metrics_rows.hpp"
#include "evo/settings/settings.hpp"
#include "math/data/data_set.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/expression.hpp"

namespace evo {

namespace metric_rows {

// Reuses the thread's block evaluator and calls set_target only when the stored target differs, so
// repeated calls with one target keep its state.
math::Block_evaluator& evaluator_for(const math::Expression& target) {
    math::Block_evaluator& ev = math::thread_block_evaluator();
    if (!(ev.target() == target)) ev.set_target(target);
    return ev;
}

}  // namespace metric_rows

namespace {

using namespace metric_rows;

/// e = L - R in the precision the sides were evaluated in.
template <class T>
inline double difference(T l, T r) {
    // The subtraction happens in T before widening, so float sides give a float-rounded error.
    return double(T(l - r));
}

// ---- Per-row terms -------------------------------------------------------------

struct Absolute {
    // A non-finite error becomes infinity, so one NaN row makes the mean infinite instead of NaN;
    // Signed alone passes e through unchanged.
    static double term(double e) { return std::isfinite(e) ? std::fabs(e) : infinity; }
};
struct Squared {
    static double term(double e) { return std::isfinite(e) ? e * e : infinity; }
};
struct Log_squared {
    static double term(double e) { return std::isfinite(e) ? std::log1p(e * e) : infinity; }
};
struct Signed {
    static double term(double e) { return e; }
};

/// Weighted mean of a term, with a pair of compensated sums per lane.
template <int Lanes, class Term>
struct Lane_mean {
    // Within a chunk, row i goes to lane i % Lanes; each lane keeps its own compensated term sum
    // and weight sum.
    Kahan sum[Lanes];
    Kahan weight[Lanes];

    template <class T>
    void add(const Chunk<T>& c) {
        const std::size_t n = c.n;
        std::size_t k = 0;
        if (!c.w) {
            for (; k + Lanes <= n; k += Lanes)
                for (int j = 0; j < Lanes; ++j) sum[j].add(Term::term(difference(c.L[k + j], c.R[k + j])));
            for (int j = 0; k + std::size_t(j) < n; ++j)
                sum[j].add(Term::term(difference(c.L[k + std::size_t(j)], c.R[k + std::size_t(j)])));
            // Without weights, each lane adds the number of rows it received; for n = 10 and Lanes
            // = 4 that is (10+3)/4 = 3, 3, 2, 2.
            for (int j = 0; j < Lanes; ++j)
                weight[j].add_ones(n > std::size_t(j) ? (n - std::size_t(j) + Lanes - 1) / Lanes : 0);
            return;
        }
        for (; k + Lanes <= n; k += Lanes)
            for (int j = 0; j < Lanes; ++j) {
                const double w = double(c.w[k + j]);
                sum[j].add(w * Term::term(difference(c.L[k + j], c.R[k + j])));
                weight[j].add(w);
            }
        for (int j = 0; k + std::size_t(j) < n; ++j) {
            const std::size_t i = k + std::size_t(j);
            const double w = double(c.w[i]);
            sum[j].add(w * Term::term(difference(c.L[i], c.R[i])));
            weight[j].add(w);
        }
    }

    /// Lane sums added lane 0 first, lanes without weight left out.
    double mean() const {
        double s = 0, w = 0;
        for (int j = 0; j < Lanes; ++j) {
            // Lanes with zero weight add nothing; if every lane is empty, s stays 0 and the
            // divisor becomes 1, so the mean is 0.
            if (weight[j].s == 0) continue;
            s += sum[j].s;
            w += weight[j].s;
        }
        return s / (w == 0 ? 1.0 : w);
    }
};

/// Running weighted mean and (population) variance of one value, and of a
/// pair with their covariance: after a value x of weight w, with S the
/// weight sum so far, mean <- ((S - w) mean + w x) / S and, from the second
/// value on, var <- (x - mean)^2 w / (S - w) + (S - w) var / S. A value of
/// weight 0 changes nothing (and is not a first value).
struct Running {
    double S = 0, mean = 0, var = 0;
    bool started = false;

    void add(double x, double w) {
        // Trace with weight 1: adding 2 gives S = 1, mean 2, var 0; adding 4 gives prior 1, mean
        // 3, d = 1, var = 1 + 0 = 1, the population variance of {2, 4}.
        if (w == 0) return;
        S += w;
        const double prior = S - w;
        mean = (prior * mean + w * x) / S;
        if (started) {
            const double d = x - mean;
            var = d * d * w / prior + prior * var / S;
        }
        started = true;
    }
};

struct Running_pair {
    double S = 0, mean_l = 0, mean_r = 0, var_l = 0, var_r = 0, cov = 0;
    bool started = false;

    // This follows the same update as Running, and the covariance uses the product of both
    // deviations from the new means.
    void add(double l, double r, double w) {
        if (w == 0) return;
        S += w;
        const double prior = S - w;
        mean_l = (prior * mean_l + w * l) / S;
        mean_r = (prior * mean_r + w * r) / S;
        if (started) {
            const double dl = l - mean_l, dr = r - mean_r;
            var_l = dl * dl * w / prior + prior * var_l / S;
            var_r = dr * dr * w / prior + prior * var_r / S;
            cov = dl * dr * w / prior + prior * cov / S;
        }
        started = true;
    }
};

template <class T>
inline double weight_at(const Chunk<T>& c, std::size_t i) {
    // Without a weight array, every row weighs 1.
    return c.w ? double(c.w[i]) : 1.0;
}

// Non-finite values become infinity, the worst score; the second form also rejects negative
// values.
double finite_or_worst(double v) { return std::isfinite(v) ? v : infinity; }
double non_negative_or_worst(double v) { return std::isfinite(v) && v >= 0 ? v : infinity; }

// ---- Metrics beyond a plain mean --------------------------------------------------

/// 2: MSE over the weighted variance of the observed side.
template <int Lanes>
struct Normalized_squared {
    Lane_mean<Lanes, Squared> mse;
    Running observed;
    bool observed_right = false;

    template <class T>
    void add(const Chunk<T>& c) {
        mse.add(c);
        // The observed side is chosen by observed_right, which compute sets from the target's
        // form.
        const T* x = observed_right ? c.R : c.L;
        for (std::size_t i = 0; i < c.n; ++i) observed.add(double(x[i]), weight_at(c, i));
    }
    // The variance is floored at 1e-6, so a nearly constant observed column cannot drive the ratio
    // to huge or infinite values.
    double value() const { return finite_or_worst(mse.mean() / std::max(observed.var, 1e-6)); }
};

/// 3 and 9 need the running statistics of both sides.
struct Correlation_stats {
    Running_pair stats;
    bool non_finite = false;

    template <class T>
    void add(const Chunk<T>& c) {
        for (std::size_t i = 0; i < c.n; ++i) {
            const double l = double(c.L[i]), r = double(c.R[i]);
            // Any non-finite value on either side is remembered, and Correlation then returns
            // infinity.
            non_finite = non_finite || !std::isfinite(l) || !std::isfinite(r);
            stats.add(l, r, weight_at(c, i));
        }
    }
    double sd_l() const { return std::sqrt(stats.var_l); }
    double sd_r() const { return std::sqrt(stats.var_r); }
    // Both standard deviations are floored at 1e-6, so a constant side gives r near 0 instead of a
    // division by zero.
    double r() const { return stats.cov / (std::max(sd_l(), 1e-6) * std::max(sd_r(), 1e-6)); }
};

struct Correlation {
    Correlation_stats s;

    template <class T>
    void add(const Chunk<T>& c) {
        s.add(c);
    }
    double value() const {
        const double sl = s.sd_l(), sr = s.sd_r(), cov = s.stats.cov;
        double r = s.r();
        if (s.non_finite || !std::isfinite(sl) || !std::isfinite(sr) || !std::isfinite(cov) || !std::isfinite(r))
            return infinity;
        // Rounding puts r just above 1 for exact models; it counts as 1.
        r = std::min(r, 1.0);
        const double dm = s.stats.mean_l - s.stats.mean_r;
        // The score is |1 - r| with r clamped to [-1, 1], plus 0.001·ln(1 + (sl - sr)² + dm²).
        // Equal spread and equal means with r = 1 give 0, and r = -1 gives 2 plus the small term.
        const double v = std::fabs(1 - std::max(r, -1.0)) + 0.001 * std::log((sl - sr) * (sl - sr) + 1 + dm * dm);
        return non_negative_or_worst(v);
    }
};

template <int Lanes>
struct Correlation_and_error {
    Correlation_stats s;
    Lane_mean<Lanes, Absolute> mae;

    template <class T>
    void add(const Chunk<T>& c) {
        s.add(c);
        mae.add(c);
    }
    double value() const {
        double r = s.r();
        // An r above 1 is reflected below it; for example, 1.02 becomes 0.98.
        if (r > 1) r = 2 - r;
        r = std::max(r, -1.0);
        if (!std::isfinite(r)) return infinity;
        // The MAE is scaled by the smaller standard deviation, but never by less than 1.
        const double scale = std::max(std::min(s.sd_l(), s.sd_r()), 1.0);
        const double q = r >= 0 ? r * r : 0.0;
        // g = ln(1 + MAE/scale) is capped at 2. It is blended with 2 by q = r², so r = 1 gives g
        // and r ≤ 0 gives 2. For example, r = 0.5 gives 0.25g + 1.5, and a negative r adds |r| on
        // top.
        double g = std::log(mae.mean() / scale + 1);
        if (g > 2) g = 2;
        double v = q * g + (1 - q) * 2;
        if (r < 0) v += std::fabs(r);
        return finite_or_worst(v);
    }
};

/// 4: the largest w |e| plus ln(1 + MAE).
template <int Lanes>
struct Maximum {
    Lane_mean<Lanes, Absolute> mae;
    double largest = -infinity;
    bool non_finite = false;

    template <class T>
    void add(const Chunk<T>& c) {
        mae.add(c);
        for (std::size_t i = 0; i < c.n; ++i) {
            const double l = double(c.L[i]), r = double(c.R[i]);
            non_finite = non_finite || !std::isfinite(l) || !std::isfinite(r);
            // largest starts at -infinity and keeps the largest weighted |e|; a non-finite error
            // enters as infinity.
            const double v = weight_at(c, i) * Absolute::term(difference(c.L[i], c.R[i]));
            if (v > largest) largest = v;
        }
    }
    double value() const {
        if (non_finite) return infinity;
        // The result is ln(1 + MAE) plus the largest weighted error; a non-finite input on either
        // side has already returned infinity.
        return non_negative_or_worst(std::log1p(mae.mean()) + largest);
    }
};

/// 6: weighted median of |e|: the smallest |e| whose rows at or below it
/// weigh at least half the total. Exact, so it does not depend on the order
/// of the rows, and an infinite |e| is just the largest one.
struct Median_absolute {
    std::vector<std::pair<double, double>> pairs;

    template <class T>
    void add(const Chunk<T>& c) {
        for (std::size_t i = 0; i < c.n; ++i)
            pairs.emplace_back(Absolute::term(difference(c.L[i], c.R[i])), weight_at(c, i));
    }
    double value() {
        // Non-finite errors are already infinity, so the sort sees no NaN keys and they land last.
        std::sort(pairs.begin(), pairs.end(),
                  [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                      return a.first < b.first;
                  });
        double total = 0;
        for (const auto& p : pairs) total += p.second;
        double below = 0;
        for (const auto& p : pairs)
            if ((below += p.second) >= total / 2) return finite_or_worst(p.first);
        return infinity;
    }
};

/// 7: weighted mean of |e| over the middle half of the sorted errors.
struct Interquartile_absolute {
    std::vector<std::pair<double, double>> pairs;

    template <class T>
    void add(const Chunk<T>& c) {
        for (std::size_t i = 0; i < c.n; ++i)
            pairs.emplace_back(Absolute::term(difference(c.L[i], c.R[i])), weight_at(c, i));
    }
    double value() {
        // The middle half is taken by row count, not by weight. For n = 10, first = 2 and last =
        // 7, so sorted rows 2 to 6 are averaged; n ≤ 1 gives infinity.
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                             return a.first < b.first;
                         });
        const std::size_t n = pairs.size(), first = n / 4, last = 3 * n / 4;
        if (first >= last) return infinity;
        Kahan sum, weight;
        for (std::size_t i = first; i < last; ++i) {
            sum.add(pairs[i].second * pairs[i].first);
            weight.add(pairs[i].second);
        }
        return finite_or_worst(sum.s / (weight.s == 0 ? 1.0 : weight.s));
    }
};

/// 11: timing of events (L > 0.5 observed, R > 0.5 predicted) plus 0.001 MSE.
template <int Lanes>
struct Event_timing {
    struct Signal {
        bool high = false;
        std::int64_t rise = 0, fall = 0;

        /// Records the edge where the state changes; true for a rise.
        bool update(bool now, std::int64_t row) {
            // A row with the same state records nothing; a change stores the row in rise or fall.
            if (now == high) return false;
            high = now;
            (now ? rise : fall) = row;
            return now;
        }
    };

    Lane_mean<Lanes, Squared> mse;
    Signal observed, predicted;
    bool in_event = false;
    std::int64_t row = 0;
    Kahan added;

    void close(std::int64_t at) {
        in_event = false;
        if (observed.high) observed.fall = at;
        if (predicted.high) predicted.fall = at;
        const double o_rise = double(observed.rise), o_fall = double(observed.fall);
        const double p_rise = double(predicted.rise), p_fall = double(predicted.fall);
        // Disjoint events cost their own length: if the prediction ended before the observed rise,
        // the observed duration is added, and the reverse adds the predicted duration. Overlapping
        // events cost the gap between rises, plus the gap between falls if the observed one has
        // ended.
        if (p_fall < o_rise) {
            added.add(o_fall - o_rise);
        } else if (o_fall < p_rise) {
            added.add(p_fall - p_rise);
        } else {
            added.add(std::fabs(o_rise - p_rise));
            if (!observed.high) added.add(std::fabs(o_fall - p_fall));
        }
        // A signal still high when the event closes restarts at this row, so the next event
        // measures from here.
        if (observed.high) observed.rise = at;
        if (predicted.high) predicted.rise = at;
    }

    template <class T>
    void add(const Chunk<T>& c) {
        mse.add(c);
        for (std::size_t i = 0; i < c.n; ++i, ++row) {
            // Both sides switch state at 0.5, compared in T. A rise on either side, or both going
            // low, ends the current event before a new one can open.
            const bool o_rose = observed.update(c.L[i] > T(0.5), row);
            const bool p_rose = predicted.update(c.R[i] > T(0.5), row);
            if (in_event && ((!observed.high && !predicted.high) || o_rose || p_rose)) close(row);
            if (!in_event && (observed.high || predicted.high)) in_event = true;
        }
    }

    double value() {
        // An event still open at the end closes one row past the last, as a
        // signal that fell there would.
        if (in_event) close(row);
        // The timing cost is averaged over all rows seen and added to 0.001 times the MSE.
        return non_negative_or_worst(0.001 * mse.mean() + added.s / double(row));
    }
};

struct Excursion_parameters {
    int min_duration = 20;
    double switch_penalty = 0.05;
    double up_weight = 1.0;
    double down_weight = 1.0;
};

/// 12 and 13: share of the observed variation captured by the predicted
/// up (R > 0.5) and down segments.
struct Excursion {
    Excursion_parameters p;
    bool started = false;
    bool up = false;
    std::int64_t start = 0, row = 0, closed = 0;
    double start_value = 0, previous = 0;
    Kahan score, variation;

    void close(std::int64_t at, bool penalise) {
        // An up segment earns the weighted rise of L since it started, a down segment the weighted
        // fall.
        score.add(up ? p.up_weight * (previous - start_value) : p.down_weight * (start_value - previous));
        // A segment longer than min_duration earns 0.9 of the switch penalty; every close after
        // the first loses the full penalty unless penalise is false.
        if (at - start > std::int64_t(p.min_duration)) score.add(0.9 * p.switch_penalty);
        if (penalise && closed > 0) score.add(-p.switch_penalty);
        ++closed;
    }

    template <class T>
    void add(const Chunk<T>& c) {
        for (std::size_t i = 0; i < c.n; ++i, ++row) {
            const double l = double(c.L[i]);
            // The first row only sets the start and previous values; up starts false, so the first
            // segment is a down segment.
            if (!started) {
                started = true;
                start_value = previous = l;
                continue;
            }
            const bool predicted_up = c.R[i] > T(0.5);
            if (predicted_up != up) {
                close(row, true);
                up = predicted_up;
                start = row;
                start_value = previous;
            }
            const double d = l - previous;
            // variation accumulates the weighted |ΔL| of every step, the most any segment split
            // could earn with these weights.
            variation.add(std::fabs(d) * (d > 0 ? p.up_weight : p.down_weight));
            previous = l;
        }
    }

    double value() {
        close(row, false);
        // For L = 0, 1, 3 predicted up from row 1, the up segment earns 3 and the variation is 3,
        // giving -1. With zero variation the ratio is not finite, so the result is infinity.
        return finite_or_worst(-(score.s / variation.s));
    }
};

/// 16: (1 - AUC) + 0.001 MAE, positives L > 0 scored by R.
template <int Lanes>
struct Roc_auc {
    Lane_mean<Lanes, Absolute> mae;
    std::vector<double> scores, positives, negatives;
    bool nan_score = false;

    template <class T>
    void add(const Chunk<T>& c) {
        mae.add(c);
        for (std::size_t i = 0; i < c.n; ++i) {
            const double r = double(c.R[i]);
            nan_score = nan_score || std::isnan(r);
            scores.push_back(r);
            (c.L[i] > T(0) ? positives : negatives).push_back(r);
        }
    }

    double value() {
        // A NaN score has no place in the order (and cannot be sorted).
        if (nan_score) return infinity;
        std::sort(scores.begin(), scores.end());
        std::sort(positives.begin(), positives.end());
        std::sort(negatives.begin(), negatives.end());
        // An empty class divides by 1 instead of 0, so its rate stays 0.
        const double neg_count = negatives.empty() ? 1.0 : double(negatives.size());
        const double pos_count = positives.empty() ? 1.0 : double(positives.size());
        // The curve starts at the origin.
        double auc = 0, previous_tnr = 0;
        // Thresholds lie midway between consecutive sorted scores. tnr counts negatives strictly
        // below t and tpr positives strictly above, and rectangles tpr·Δtnr are summed. For
        // negatives {0, 1} and positives {2, 3}, the steps at 0.5 and 1.5 each add 0.5, so auc = 1
        // and 1 - auc = 0.
        for (std::size_t i = 1; i < scores.size(); ++i) {
            const double t = (scores[i - 1] + scores[i]) / 2;
            const auto below = std::lower_bound(negatives.begin(), negatives.end(), t) - negatives.begin();
            const auto above = positives.end() - std::upper_bound(positives.begin(), positives.end(), t);
            const double tnr = double(below) / neg_count;
            const double tpr = double(above) / pos_count;
            auc += (tnr - previous_tnr) * tpr;
            previous_tnr = tnr;
        }
        return finite_or_worst(0.001 * mae.mean() + (1 - auc));
    }
};

/// The observed side of metric 2 is the right one when only the left side
/// calls the candidate's functions.
bool observed_is_right(const math::Expression& target) {
    // This holds only for an equation whose left argument contains a function call and whose right
    // argument does not.
    return target.op.id == math::op::equation_equal && target.args.size() >= 2 && target.args[0].contains_f() &&
           !target.args[1].contains_f();
}

/// Scale of the AICc errors: the sd of the observed variable in the working
/// data for a target `variable = expression`, else 1. A column without
/// spread (or without statistics) has no scale to give and counts as 1.
double aicc_scale(const Settings& settings) {
    const math::Expression& t = settings.target;
    // Only a target whose left side is a plain variable uses that column's standard deviation;
    // anything else scales by 1.
    if (t.op.id != math::op::equation_equal || t.args.size() < 2 || t.args[0].op.id != math::op::variable)
        return 1.0;
    const std::int32_t x = t.args[0].op.x_index;
    const auto& stats = settings.working_data.x_stats;
    if (x < 0 || std::size_t(x) >= stats.size()) return 1.0;
    const double sd = stats[std::size_t(x)].sd;
    return std::isfinite(sd) && sd > 0 ? sd : 1.0;
}

double aicc_value(double error, double n, double k, double scale, double factor) {
    // m is n - k - 1 when that exceeds 1, else 1. For n = 100 and k = 3, m = 96 and d = 6 + 24/96
    // = 6.25.
    const double m = n - k - 1 > 1 ? n - k - 1 : 1.0;
    const double d = 2 * k + 2 * k * (k + 1) / m;
    // The 1e-10 keeps the log finite when the error is exactly 0; factor is 2 for the
    // absolute-error form.
    return finite_or_worst(factor * n * std::log(error / scale + 1e-10) + d);
}

Excursion_parameters excursion_parameters(int metric, const Settings& settings) {
    Excursion_parameters p;
    // The upward variant ignores the settings: it scores rises only, with no duration bonus and no
    // switch penalty.
    if (metric == metric::upward_excursion_error) {
        p.min_duration = 0;
        p.switch_penalty = 0;
        p.up_weight = 1;
        p.down_weight = 0;
        return p;
    }
    p.min_duration = settings.excursion_min_duration();
    p.switch_penalty = settings.excursion_switch_penalty();
    p.up_weight = settings.excursion_up_weight();
    p.down_weight = settings.excursion_down_weight();
    return p;
}

template <class Sink, class Feed>
double run_value(Sink& sink, const Feed& feed) {
    feed(sink);
    return sink.value();
}

template <class Term, class Feed>
double run_mean(const Feed& feed, bool may_be_negative) {
    // The lane count comes from the feed type, so both feeds share these sinks.
    Lane_mean<Feed::lanes, Term> sink;
    feed(sink);
    // Only the signed mean may be negative; every other mean treats a negative result as worst.
    return may_be_negative ? finite_or_worst(sink.mean()) : non_negative_or_worst(sink.mean());
}

/// Every metric but 10 over the rows the feed gives (`rows` of them, at
/// least one).
template <class Feed>
double compute(int metric, const Feed& feed, const std::vector<math::Bytecode>& programs, const Settings& settings,
               std::int64_t rows) {
    constexpr int lanes = Feed::lanes;
    switch (metric) {
    case metric::mean_absolute_error:
        return run_mean<Absolute>(feed, false);
    case metric::mean_squared_error:
        return run_mean<Squared>(feed, false);
    case metric::normalized_squared_error: {
        Normalized_squared<lanes> sink;
        sink.observed_right = observed_is_right(settings.target);
        return run_value(sink, feed);
    }
    case metric::correlation_error: {
        Correlation sink;
        return run_value(sink, feed);
    }
    case metric::maximum_error: {
        Maximum<lanes> sink;
        return run_value(sink, feed);
    }
    case metric::mean_log_squared_error:
        return run_mean<Log_squared>(feed, false);
    case metric::median_absolute_error: {
        Median_absolute sink;
        return run_value(sink, feed);
    }
    case metric::interquartile_absolute_error: {
        Interquartile_absolute sink;
        return run_value(sink, feed);
    }
    case metric::mean_signed_error:
        return run_mean<Signed>(feed, true);
    case metric::correlation_and_error: {
        Correlation_and_error<lanes> sink;
        return run_value(sink, feed);
    }
    case metric::event_timing_error: {
        Event_timing<lanes> sink;
        return run_value(sink, feed);
    }
    case metric::excursion_error:
    case metric::upward_excursion_error: {
        Excursion sink;
        sink.p = excursion_parameters(metric, settings);
        return run_value(sink, feed);
    }
    case metric::aicc_squared_error: {
        Lane_mean<lanes, Squared> sink;
        feed(sink);
        return aicc_value(sink.mean(), double(rows),
                          aicc_coefficient_count(programs, settings.target, settings.context),
                          aicc_scale(settings), 1.0);
    }
    case metric::aicc_absolute_error: {
        Lane_mean<lanes, Absolute> sink;
        feed(sink);
        return aicc_value(sink.mean(), double(rows),
                          aicc_coefficient_count(programs, settings.target, settings.context),
                          aicc_scale(settings), 2.0);
    }
    case metric::roc_auc_error: {
        Roc_auc<lanes> sink;
        return run_value(sink, feed);
    }
    // Ids that reach here without a case, including the implicit derivative metric, give NaN.
    default:
        return std::numeric_limits<double>::quiet_NaN();
    }
}

bool valid_metric(int metric) { return metric >= 0 && metric < metric::count; }

}  // namespace

double evaluate_metric(int metric, const std::vector<math::Bytecode>& programs, const math::Data_set& data,
                       const Settings& settings) {
    if (!valid_metric(metric)) return std::numeric_limits<double>::quiet_NaN();
    const int h = history_rows(settings);
    // This row count is the n that the AICc metrics use.
    const std::int64_t rows = whole_data_rows(data, h);
    // The rows are counted before the empty check, so every call is recorded.
    settings.evaluations.add(rows);
    if (rows == 0) return infinity;
    // The implicit derivative metric has its own evaluation and never reaches compute.
    if (metric == metric::implicit_derivative_error) return implicit_derivative_error(programs, data, settings);
    return compute(metric, Whole_feed{programs, data, settings, h}, programs, settings, rows);
}

double evaluate_metric(int metric, const std::vector<math::Bytecode>& programs, const math::Row_ref* rows,
                       std::size_t count, const math::Data_set& data, const Settings& settings) {
    if (!valid_metric(metric)) return std::numeric_limits<double>::quiet_NaN();
    settings.evaluations.add(std::int64_t(count));
    // A null list or zero count gives infinity, after the count has been recorded.
    if (count == 0 || rows == nullptr) return infinity;
    if (metric == metric::implicit_derivative_error)
        return implicit_derivative_error(programs, rows, count, data, settings);
    return compute(metric, List_feed{programs, rows, count, data, settings}, programs, settings,
                   std::int64_t(count));
}

double evaluate_metric(int metric, const std::vector<math::Bytecode>& programs,
                       const std::vector<math::Row_ref>& rows, const math::Data_set& data,
                       const Settings& settings) {
    // The vector form forwards its storage; an empty vector gives count 0 and so infinity.
    return evaluate_metric(metric, programs, rows.data(), rows.size(), data, settings);
}

}  // namespace evo
