/*
 * Decomposes A'A once with a singular value decomposition, then tries a series of ridge strengths
 * that all reuse that decomposition, scoring each by an information criterion and keeping the
 * best-scoring weights.
 */
#include "evo/engine/least_squares.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/SVD>

namespace evo {

Eigen::VectorXd regularised_least_squares(const Eigen::MatrixXd& a, const Eigen::VectorXd& y,
                                          bool small_sample_correction, std::vector<Ridge_try>* tries) {
    const Eigen::Index n = a.rows(), p = a.cols();
    if (p == 0 || y.size() != n) return Eigen::VectorXd();
    const Eigen::MatrixXd g = a.transpose() * a;
    const Eigen::VectorXd c = a.transpose() * y;
    // The decomposition of a matrix holding NaN or infinity yields no
    // singular values at all.
    if (!g.allFinite() || !c.allFinite()) return Eigen::VectorXd();

    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(g, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::VectorXd s2 = s.cwiseProduct(s);
    const Eigen::VectorXd utc = svd.matrixU().transpose() * c;
    const double rows = double(n);

    constexpr double inf = std::numeric_limits<double>::infinity();
    // g = 0.5 gives lambda = (10^0)^2 = 1; after the first step g = 0.375 gives lambda =
    // (10^-2.5)^2 = 1e-5.
    double gpos = 0.5, step = -0.125, best = inf, previous = inf;
    Eigen::VectorXd kept;
    Eigen::VectorXd shrink(p);
    for (int iteration = 0; iteration < 100; ++iteration) {
        const double lambda = std::pow(std::pow(10.0, 20.0 * gpos - 10.0), 2.0);
        // The effective number of parameters: what the ridge leaves free,
        // more as lambda falls. (Counting what it holds back instead made the
        // weakest ridge always score best.)
        double k = 0;
        for (Eigen::Index j = 0; j < p; ++j) {
            shrink[j] = s[j] / (lambda + s2[j]);
            // A zero singular value gets shrink 0 when lambda is positive, so its direction takes
            // no weight and adds nothing to k.
            if (s[j] != 0) k += s2[j] / (lambda + s2[j]);
        }
        const Eigen::VectorXd x = svd.matrixV() * shrink.cwiseProduct(utc);
        const double rss = (a * x - y).squaredNorm();
        double score = rows * std::log(rss / rows) + 2.0 * k;
        if (small_sample_correction) {
            double d = rows - k - 1.0;
            // The negated test also catches a NaN d.
            if (!(d > 1.0)) d = 1.0;
            score += 2.0 * k * (k + 1.0) / d;
        }
        if (tries) tries->push_back({lambda, score});

        if (iteration == 0 || score < best) {
            kept = x;
            best = score;
        }
        // A zero residual makes log(0) = -infinity, so two exact fits in a row end the search
        // here.
        if (!std::isfinite(score) && !std::isfinite(previous)) break;
        if (std::abs(step) < 0.001 && std::abs(score - previous) < 1e-6) break;
        // After an improvement -0.125 becomes -0.15625; after none it becomes 0.0625, reversing
        // the direction.
        step *= score < previous ? 1.25 : -0.5;
        gpos += step;
        previous = score;
    }
    return kept;
}

}  // namespace evo
