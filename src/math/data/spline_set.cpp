/*
 * Fits smoothing B-splines to weighted (t, y, w) points and evaluates them, one polynomial piece
 * per window of points. Piece_system normalises a window, places its knots and builds the banded
 * Gram matrix, roughness matrix and right-hand side once; fit() then solves (G + lambda R) c = rhs
 * by band LDL^T, falling back to a dense complete orthogonal decomposition, and can report a
 * generalised cross-validation score. plan_pieces cuts long or multiple series into overlapping
 * windows with common scales; Spline_set::fit uses one given strength, while fit_chosen searches
 * the strength that minimises the mean score. build_index must follow any change of `pieces`: it
 * records which two pieces cover each stretch of t, value() and series_value() blend those two
 * with a raised cosine, and a stale index is detected and replaced by a linear scan.
 */
#include "math/data/spline_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <Eigen/Dense>

namespace math {

namespace {

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double pi_ = 3.14159265358979323846;
/// Knot differences at or below this count as zero in the basis recurrences.
constexpr double knot_tolerance = 1e-10;
// Sizes the fixed stack arrays of basis_derivatives and Spline_piece::value, so p must stay at or
// below max_spline_degree; Piece_system clamps it and value() returns NaN otherwise.
constexpr int max_order = max_spline_degree + 1;

// Differences at or below the tolerance, negative ones included, give 0 instead of x/0; repeated
// end knots thus drop their terms rather than producing NaN.
double quotient(double x, double difference) { return difference > knot_tolerance ? x / difference : 0.0; }

/// The span i with knots[i] <= u < knots[i + 1], kept within [p, m - 1] so
/// that the ends and points just outside use the outermost polynomials.
int find_span(const std::vector<double>& knots, int p, int m, double u) {
    if (u >= knots[static_cast<std::size_t>(m)]) return m - 1;
    if (u <= knots[static_cast<std::size_t>(p)]) return p;
    const auto first = knots.begin() + p;
    const auto last = knots.begin() + m + 1;
    // upper_bound over knots[p..m] finds the first knot above u, so one less is the last knot at
    // or below u. Example: knots {0, 0, 1, 2, 2}, p = 1, m = 3, u = 1.5 gives index 3, so span 2,
    // and knots[2] = 1 <= 1.5 < knots[3] = 2.
    const int i = static_cast<int>(std::upper_bound(first, last, u) - knots.begin()) - 1;
    return std::clamp(i, p, m - 1);
}

/// Derivatives 0..n of the p + 1 basis functions that are non-zero in
/// `span`, at u: out[k * (p + 1) + j] is the k-th derivative of basis
/// function span - p + j. The standard recurrence for B-spline derivatives,
/// with every term over a vanishing knot difference counted 0.
void basis_derivatives(const std::vector<double>& U, int p, int span, double u, int n, double* out) {
    // ndu keeps basis values of rising degree in its upper triangle and the knot differences in
    // its lower one; the two rows of `a` are swapped through s1/s2 so that each derivative order
    // is built from the previous one.
    double ndu[max_order][max_order];
    double left[max_order];
    double right[max_order];
    double a[2][max_order];
    const auto knot = [&](int i) { return U[static_cast<std::size_t>(i)]; };

    ndu[0][0] = 1.0;
    // Raises the degree one step at a time; left[j] and right[j] are the distances from u to the
    // knots j places left and right of the span.
    for (int j = 1; j <= p; ++j) {
        left[j] = u - knot(span + 1 - j);
        right[j] = knot(span + j) - u;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            ndu[j][r] = right[r + 1] + left[j - r];
            const double temp = quotient(ndu[r][j - 1], ndu[j][r]);
            ndu[r][j] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        ndu[j][j] = saved;
    }
    const int w = p + 1;
    // Column p of ndu holds the degree-p basis values, the zeroth derivative row.
    for (int j = 0; j <= p; ++j) out[j] = ndu[j][p];
    for (int r = 0; r <= p; ++r) {
        int s1 = 0, s2 = 1;
        a[0][0] = 1.0;
        for (int k = 1; k <= n; ++k) {
            double d = 0.0;
            const int rk = r - k, pk = p - k;
            if (r >= k) {
                a[s2][0] = quotient(a[s1][0], ndu[pk + 1][rk]);
                d = a[s2][0] * ndu[rk][pk];
            }
            // j1 and j2 keep the inner loop to terms whose indices stay inside the degree-(p - k)
            // triangle for basis function r.
            const int j1 = rk >= -1 ? 1 : -rk;
            const int j2 = r - 1 <= pk ? k - 1 : p - r;
            for (int j = j1; j <= j2; ++j) {
                a[s2][j] = quotient(a[s1][j] - a[s1][j - 1], ndu[pk + 1][rk + j]);
                d += a[s2][j] * ndu[rk + j][pk];
            }
            if (r <= pk) {
                a[s2][k] = quotient(-a[s1][k - 1], ndu[pk + 1][r]);
                d += a[s2][k] * ndu[r][pk];
            }
            out[k * w + r] = d;
            std::swap(s1, s2);
        }
    }
    // The k-th derivative carries the factor p!/(p - k)!, built as p, p(p - 1), and so on; for p =
    // 3 the rows 1, 2, 3 are multiplied by 3, 6 and 6.
    double factor = p;
    for (int k = 1; k <= n; ++k) {
        for (int j = 0; j <= p; ++j) out[k * w + j] *= factor;
        factor *= p - k;
    }
}

/// A symmetric band matrix of half-bandwidth p: entry (r, r - k) of the
/// lower triangle at a[r * (p + 1) + k].
struct Band {
    // m is the matrix order, p the half-bandwidth, and `a` holds m rows of p + 1 entries.
    int m = 0;
    int p = 0;
    std::vector<double> a;

    Band() = default;
    Band(int m_, int p_) : m(m_), p(p_), a(static_cast<std::size_t>(m_) * static_cast<std::size_t>(p_ + 1), 0.0) {}

    // No bound checks: k must lie in 0..p, and entries with r - k < 0 are stored but never part of
    // the matrix.
    double& at(int r, int k) { return a[static_cast<std::size_t>(r) * static_cast<std::size_t>(p + 1) + k]; }
    double at(int r, int k) const { return a[static_cast<std::size_t>(r) * static_cast<std::size_t>(p + 1) + k]; }
    // Mirrors the upper triangle onto the stored lower one; entries farther than p from the
    // diagonal are 0, so with p = 1 get(0, 3) is 0.
    double get(int i, int j) const {
        if (i < j) std::swap(i, j);
        return i - j <= p ? at(i, i - j) : 0.0;
    }
    /// Adds weight * v v^T for the p + 1 values v placed from column `first`.
    void add_outer(int first, const double* v, double weight) {
        // Only the lower triangle is updated since the matrix is symmetric; first + p must be
        // below m, which callers keep by passing span - p with span <= m - 1.
        for (int x = 0; x <= p; ++x)
            for (int y = 0; y <= x; ++y) at(first + x, x - y) += weight * v[x] * v[y];
    }
    // Used only by the singular fallback in fit(), at a cost of m squared.
    Eigen::MatrixXd dense() const {
        Eigen::MatrixXd d(m, m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) d(i, j) = get(i, j);
        return d;
    }
};

/// LDL^T of a band matrix without pivoting; false when a pivot is not
/// positive (the system is singular or indefinite in floating point).
bool band_ldlt(const Band& M, Band& L, std::vector<double>& D) {
    const int m = M.m, p = M.p;
    L = Band(m, p);
    D.assign(static_cast<std::size_t>(m), 0.0);
    // Without pivoting the factor keeps the band of M, so row j of L needs only columns j - p to j
    // - 1.
    for (int j = 0; j < m; ++j) {
        const int lo = std::max(0, j - p);
        for (int i = lo; i < j; ++i) {
            double s = M.at(j, j - i);
            for (int k = lo; k < i; ++k) s -= L.at(j, j - k) * L.at(i, i - k) * D[static_cast<std::size_t>(k)];
            L.at(j, j - i) = s / D[static_cast<std::size_t>(i)];
        }
        double d = M.at(j, 0);
        for (int k = lo; k < j; ++k) d -= L.at(j, j - k) * L.at(j, j - k) * D[static_cast<std::size_t>(k)];
        // The negated test also rejects NaN; on failure L and D are left partly filled and must
        // not be used.
        if (!(d > 0) || !std::isfinite(d)) return false;
        D[static_cast<std::size_t>(j)] = d;
    }
    return true;
}

// Solves L D L^T x = b in three sweeps (forward through L, divide by D, backward through L^T); L
// and D must come from a successful band_ldlt.
std::vector<double> band_solve(const Band& L, const std::vector<double>& D, const std::vector<double>& b) {
    const int m = L.m, p = L.p;
    std::vector<double> x(b);
    for (int i = 0; i < m; ++i)
        for (int k = std::max(0, i - p); k < i; ++k) x[static_cast<std::size_t>(i)] -= L.at(i, i - k) * x[static_cast<std::size_t>(k)];
    for (int i = 0; i < m; ++i) x[static_cast<std::size_t>(i)] /= D[static_cast<std::size_t>(i)];
    for (int i = m - 1; i >= 0; --i)
        for (int k = i + 1; k <= std::min(m - 1, i + p); ++k)
            x[static_cast<std::size_t>(i)] -= L.at(k, k - i) * x[static_cast<std::size_t>(k)];
    return x;
}

/// The band of the inverse of L D L^T, from the last row upwards.
Band band_inverse(const Band& L, const std::vector<double>& D) {
    const int m = L.m, p = L.p;
    Band Z(m, p);
    // Works upward because row i of the inverse needs Z(k, j) only for k and j in i + 1 to i + p,
    // which lie in the band and are already filled; the full inverse is generally dense, but only
    // its band is computed.
    for (int i = m - 1; i >= 0; --i) {
        const int hi = std::min(m - 1, i + p);
        for (int j = hi; j > i; --j) {
            double s = 0.0;
            // Off-diagonal entry: Z(j, i) = -sum over k of L(k, i) Z(k, j), from Z = D^-1 L^-1 +
            // (I - L^T) Z.
            for (int k = i + 1; k <= hi; ++k) s += L.at(k, k - i) * Z.get(k, j);
            Z.at(j, j - i) = -s;
        }
        double s = 0.0;
        for (int k = i + 1; k <= hi; ++k) s += L.at(k, k - i) * Z.get(k, i);
        // Diagonal entry: Z(i, i) = 1/D(i) - sum over k of L(k, i) Z(k, i).
        Z.at(i, 0) = 1.0 / D[static_cast<std::size_t>(i)] - s;
    }
    return Z;
}

/// Sum over the band of A .* B, i.e. trace(A B) for symmetric A and B.
double band_trace_product(const Band& A, const Band& B) {
    double t = 0.0;
    for (int r = 0; r < A.m; ++r) {
        // Off-diagonal entries count twice because the lower triangle stands for both halves; B
        // must have the same order and bandwidth as A.
        t += A.at(r, 0) * B.at(r, 0);
        for (int k = 1; k <= A.p && k <= r; ++k) t += 2.0 * A.at(r, k) * B.at(r, k);
    }
    return t;
}

/// Mean of the sorted values at positions n/4 up to 3n/4; the middle value
/// when that range is empty (fewer than two values).
double inner_mean(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    // Requires a non-empty list. Example: n = 5 gives lo = 1, hi = 3, the mean of sorted[1] and
    // sorted[2]; n = 1 gives sorted[0].
    const std::size_t lo = n / 4, hi = 3 * n / 4;
    if (hi <= lo) return sorted[n / 2];
    double s = 0.0;
    for (std::size_t i = lo; i < hi; ++i) s += sorted[i];
    return s / static_cast<double>(hi - lo);
}

// sorted[3n/4] - sorted[n/4] of a non-empty list; n = 5 gives sorted[3] - sorted[1], and a single
// value gives 0.
double inner_range(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    return sorted[3 * n / 4] - sorted[n / 4];
}

// Rejects zero, negative, NaN and infinite scales.
bool usable_scale(double s) { return s > 0 && std::isfinite(s); }

/// Everything of one piece fit that does not depend on the strength: the
/// knots, the basis at every point, the weighted Gram matrix, the roughness
/// matrix and the right-hand side. Solving for one lambda is then cheap,
/// which the strength search relies on.
class Piece_system {
public:
    // An empty window becomes one point (0, 0) of weight 1 at degree 0, so every later step has
    // data and a defined scale.
    Piece_system(std::vector<Spline_point> points, int degree, double t_scale, double y_scale) {
        if (points.empty()) {
            points.push_back(Spline_point{0.0, 0.0, 1.0});
            degree = 0;
            t_scale = y_scale = 1.0;
        }
        const int n = static_cast<int>(points.size());
        // The degree is limited by the number of points and by max_spline_degree, and a negative
        // one becomes 0; degree 3 with two points gives p = 2.
        p_ = std::clamp(std::min(degree, n), 0, max_spline_degree);

        std::vector<double> ts, ys;
        ts.reserve(points.size());
        ys.reserve(points.size());
        for (const auto& q : points) {
            ts.push_back(q.t);
            ys.push_back(q.y);
        }
        std::sort(ts.begin(), ts.end());
        std::sort(ys.begin(), ys.end());
        shape_.degree = p_;
        // shift and offset are robust centres of t and y; the knots and the solved coefficients
        // live in these normalised units.
        shape_.shift = inner_mean(ts);
        shape_.offset = inner_mean(ys);
        // A zero range (all abscissas or all values equal) would divide by
        // zero; the unit scale keeps such a piece finite.
        if (!usable_scale(t_scale)) t_scale = inner_range(ts);
        if (!usable_scale(t_scale)) t_scale = 1.0;
        if (!usable_scale(y_scale)) y_scale = inner_range(ys);
        if (!usable_scale(y_scale)) y_scale = 1.0;
        shape_.scale = t_scale;
        shape_.value_scale = y_scale;

        // Must come after shift and scale are set, because build_knots stores the knots
        // normalised.
        build_knots(ts, t_scale);
        // The number of basis functions, which is also the order of the band matrices.
        m_ = static_cast<int>(shape_.knots.size()) - p_ - 1;

        std::vector<double> w = normalised_weights(points);
        const int width = p_ + 1;
        gram_ = Band(m_, p_);
        rough_ = Band(m_, p_);
        rhs_.assign(static_cast<std::size_t>(m_), 0.0);
        spans_.resize(points.size());
        basis_.resize(points.size() * static_cast<std::size_t>(width));
        yhat_.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Each point's basis values and span are cached for gcv(); the Gram matrix gains w v
            // v^T and the right-hand side w v yhat.
            const double u = (points[i].t - shape_.shift) / shape_.scale;
            const int span = find_span(shape_.knots, p_, m_, u);
            double* v = &basis_[i * static_cast<std::size_t>(width)];
            basis_derivatives(shape_.knots, p_, span, u, 0, v);
            spans_[i] = span;
            yhat_[i] = (points[i].y - shape_.offset) / shape_.value_scale;
            gram_.add_outer(span - p_, v, w[i]);
            for (int j = 0; j <= p_; ++j) rhs_[static_cast<std::size_t>(span - p_ + j)] += w[i] * v[j] * yhat_[i];
        }
        std::vector<double> ders(static_cast<std::size_t>(width * width));
        // The roughness sums outer products of the p-th derivative of the basis taken at every
        // knot, repeated end knots included; with p = 0 that derivative is the basis itself, so
        // the values are penalised.
        for (double u : shape_.knots) {
            const int span = find_span(shape_.knots, p_, m_, u);
            basis_derivatives(shape_.knots, p_, span, u, p_, ders.data());
            rough_.add_outer(span - p_, &ders[static_cast<std::size_t>(p_ * width)], 1.0);
        }
    }

    /// The piece for `lambda`; its generalised cross-validation score in
    /// `score` when given.
    Spline_piece fit(double lambda, double* score) const {
        Spline_piece piece = shape_;
        Band M(m_, p_);
        // gram_ and rough_ share order and bandwidth, so their storage combines entry by entry.
        for (std::size_t i = 0; i < M.a.size(); ++i) M.a[i] = gram_.a[i] + lambda * rough_.a[i];
        Band L;
        std::vector<double> D;
        double trace = nan_;
        if (band_ldlt(M, L, D)) {
            piece.coefficients = band_solve(L, D, rhs_);
            // trace((G + lambda R)^-1 G), the effective number of parameters; the product of two
            // band matrices needs only the band of the inverse.
            if (score) trace = band_trace_product(band_inverse(L, D), gram_);
        } else {
            // Too close to singular for the band factorisation (points
            // leave some basis function without data and lambda is tiny):
            // the minimum-norm solution.
            const Eigen::MatrixXd dense = M.dense();
            const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(dense);
            const Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(rhs_.data(), m_);
            const Eigen::VectorXd c = cod.solve(b);
            piece.coefficients.assign(c.data(), c.data() + c.size());
            // cod.solve on the dense Gram matrix yields the minimum-norm inverse times G, whose
            // trace plays the same role as in the band path.
            if (score) trace = cod.solve(gram_.dense()).trace();
        }
        if (score) *score = gcv(piece.coefficients, trace);
        return piece;
    }

private:
    void build_knots(const std::vector<double>& sorted_t, double t_scale) {
        std::vector<double> distinct(sorted_t);
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // A single distinct abscissa gets a second one 1.0 above it, so the knots span an
        // interval.
        if (distinct.size() < 2) distinct.push_back(distinct.front() + 1.0);
        const double lo = distinct.front(), hi = distinct.back();

        // Abscissas closer than delta would make neighbouring knots
        // coincide; the earlier of two goes, the smallest value always stays.
        const double delta = std::max(t_scale * 0.1 / static_cast<double>(distinct.size()), 1e-15);
        std::vector<double> kept{distinct.front()};
        std::size_t remaining = distinct.size();
        for (std::size_t i = 1; i < distinct.size(); ++i) {
            const double x = distinct[i];
            if (remaining > 2 && x - kept.back() < delta) {
                --remaining;
                if (kept.size() > 1) kept.back() = x;
                continue;
            }
            kept.push_back(x);
        }
        const int c = static_cast<int>(kept.size());
        // k equally spaced inner knots, half the kept abscissas and at most 500; c = 40 gives 20
        // knots from lo to hi, while k <= 2 keeps only the two ends.
        const int k = c < 1000 ? c / 2 : 500;
        std::vector<double> inner;
        if (k <= 2) {
            inner = {lo, hi};
        } else {
            for (int i = 0; i < k; ++i) inner.push_back(lo + (hi - lo) * static_cast<double>(i) / (k - 1));
            inner.back() = hi;
        }
        // The outer knots move outward by eps so the extreme abscissas fall strictly inside;
        // t_scale 1 and k = 20 give eps 0.0005.
        const double eps = std::max(t_scale * 0.01 / std::max(k, 1), 1e-15);
        inner.front() = lo - eps;
        inner.back() = hi + eps;
        shape_.start = inner.front();
        shape_.end = inner.back();

        auto& U = shape_.knots;
        U.clear();
        const auto normal = [&](double x) { return (x - shape_.shift) / shape_.scale; };
        // p copies of each end knot make the basis clamped at the ends; with p = 0 no copies are
        // added.
        for (int i = 0; i < p_; ++i) U.push_back(normal(inner.front()));
        for (double x : inner) U.push_back(normal(x));
        for (int i = 0; i < p_; ++i) U.push_back(normal(inner.back()));
    }

    /// Weights that are not positive count 0; the rest are scaled to sum to
    /// the number of points. All weights 1 when none is positive.
    static std::vector<double> normalised_weights(const std::vector<Spline_point>& points) {
        std::vector<double> w(points.size());
        // Compensated summation: carry holds the low-order bits lost in each addition and
        // subtracts them from the next term.
        double sum = 0.0, carry = 0.0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            w[i] = points[i].w > 0 ? points[i].w : 0.0;
            const double y = w[i] - carry;
            const double t = sum + y;
            carry = (t - sum) - y;
            sum = t;
        }
        // A zero or non-finite total means no usable weight, so every point counts equally.
        if (!(sum > 0) || !std::isfinite(sum)) return std::vector<double>(points.size(), 1.0);
        // Scaled to a mean weight of 1, so lambda does not depend on the unit of the weights;
        // weights 2 and 2 sum to 4 and become 1 and 1.
        const double factor = static_cast<double>(points.size()) / sum;
        for (double& x : w) x *= factor;
        return w;
    }

    // Unweighted GCV on the normalised values: (rss / n) / ((n - trace) / n)^2; n = 10, trace 4,
    // rss 2 give 0.2 / 0.36, about 0.556. A trace equal to n divides by zero.
    double gcv(const std::vector<double>& c, double trace) const {
        const std::size_t width = static_cast<std::size_t>(p_ + 1);
        double rss = 0.0;
        for (std::size_t i = 0; i < spans_.size(); ++i) {
            double f = 0.0;
            const double* v = &basis_[i * width];
            for (int j = 0; j <= p_; ++j) f += v[j] * c[static_cast<std::size_t>(spans_[i] - p_ + j)];
            rss += (f - yhat_[i]) * (f - yhat_[i]);
        }
        const double n = static_cast<double>(spans_.size());
        const double free = (n - trace) / n;
        return (rss / n) / (free * free);
    }

    // Template of every fitted piece: degree, knots, centres, scales and bounds, with coefficients
    // filled by fit().
    Spline_piece shape_;
    int p_ = 0;
    int m_ = 0;
    Band gram_;
    Band rough_;
    std::vector<double> rhs_;
    // Per-point caches: the span, the p + 1 basis values from basis_[i * (p + 1)], and the
    // normalised value.
    std::vector<int> spans_;
    std::vector<double> basis_;
    std::vector<double> yhat_;
};

/// The points of each piece, and the scales common to all pieces (0 when
/// each piece takes its own).
struct Plan {
    std::vector<std::vector<Spline_point>> windows;
    /// The series each window comes from.
    std::vector<int> series;
    double t_scale = 0;
    double y_scale = 0;
};

// The list must be sorted by t, so equal abscissas are adjacent.
std::size_t distinct_abscissas(const std::vector<Spline_point>& sorted) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (i == 0 || sorted[i].t != sorted[i - 1].t) ++n;
    return n;
}

/// Cuts one sorted series into overlapping windows: each of fewer than
/// 1000 points and 500 distinct abscissas, widened by up to 10 points so
/// that equal abscissas stay together, the next starting halfway through.
void cut_windows(const std::vector<Spline_point>& s, std::vector<std::vector<Spline_point>>& out) {
    const int len = static_cast<int>(s.size());
    const auto t = [&](int i) { return s[static_cast<std::size_t>(i)].t; };
    int m = 0;
    while (m < len) {
        int begin = m;
        // Steps the start back over at most 10 points that share the abscissa at m, so a run of
        // equal t is not split.
        for (int back = 0; begin > 0 && back < 10 && t(begin - 1) == t(begin); ++back) --begin;
        int j = m;
        // When the start moved back, the run's abscissa is already counted once.
        int distinct = begin < m ? 1 : 0;
        while (j < len && j - begin < Spline_set::max_piece_points && distinct < Spline_set::max_piece_abscissas) {
            if (j == begin || t(j) != t(j - 1)) ++distinct;
            ++j;
        }
        for (int forward = 0; j < len && forward < 10 && t(j) == t(j - 1); ++forward) ++j;
        out.emplace_back(s.begin() + begin, s.begin() + j);
        if (j >= len) break;
        // The next window starts halfway through this one; near the end it is moved back so the
        // last window keeps at least max_piece_abscissas points. Example: begin 0, j 700, len 900
        // give next 351.
        int next = (j + begin) / 2 + 1;
        if (len - next < Spline_set::max_piece_abscissas) next = len - Spline_set::max_piece_abscissas;
        // Runs of equal abscissas could otherwise send the walk back.
        m = std::max(next, m + 1);
    }
}

Plan plan_pieces(const std::vector<std::vector<Spline_point>>& series) {
    Plan plan;
    // No series, or one empty series, gives a plan without windows.
    if (series.empty() || (series.size() == 1 && series.front().empty())) return plan;
    // A single short series is one window as given, unsorted and with its own scales.
    if (series.size() == 1 && series.front().size() <= static_cast<std::size_t>(Spline_set::max_piece_points)) {
        plan.windows.push_back(series.front());
        plan.series.push_back(0);
        return plan;
    }
    std::vector<std::vector<Spline_point>> sorted(series);
    for (auto& s : sorted)
        std::stable_sort(s.begin(), s.end(), [](const Spline_point& a, const Spline_point& b) { return a.t < b.t; });
    // A single series with few distinct abscissas and fewer than twice max_piece_points points
    // also stays whole, now sorted.
    if (sorted.size() == 1 && distinct_abscissas(sorted.front()) <= static_cast<std::size_t>(Spline_set::max_piece_points) &&
        sorted.front().size() < 2 * static_cast<std::size_t>(Spline_set::max_piece_points)) {
        plan.windows.push_back(std::move(sorted.front()));
        plan.series.push_back(0);
        return plan;
    }
    std::vector<double> ts, ys;
    for (const auto& s : sorted)
        for (const auto& q : s) {
            ts.push_back(q.t);
            ys.push_back(q.y);
        }
    if (!ts.empty()) {
        std::sort(ts.begin(), ts.end());
        std::sort(ys.begin(), ys.end());
        const double n = static_cast<double>(ts.size());
        // The abscissa range shrinks by min(n, max_piece_points) / n; with n four times
        // max_piece_points, each piece gets a quarter of the overall inner range.
        plan.t_scale = inner_range(ts) * std::min(n, double(Spline_set::max_piece_points)) / n;
        plan.y_scale = inner_range(ys);
    }
    // An empty series has nothing to fit; a piece made of nothing would
    // only claim the value 0 around the abscissa 0.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i].empty()) continue;
        cut_windows(sorted[i], plan.windows);
        // Tags every window that cut_windows just appended with series i.
        plan.series.resize(plan.windows.size(), static_cast<int>(i));
    }
    return plan;
}

/// A strength that is not a number counts as the default; others are kept
/// where lambda stays a usable number (1e-30 to 1e15).
double clean_amount(double amount) { return std::isfinite(amount) ? std::clamp(amount, -1.0, 2.0) : 0.5; }

}  // namespace

// amount 1 gives lambda 1, 0 gives 1e-15, 0.5 about 3.2e-8; the clamped range -1 to 2 spans 1e-30
// to 1e15.
double spline_lambda(double amount) { return std::pow(10.0, 15.0 * amount - 15.0); }

double Spline_piece::value(double t, int derivative) const {
    const int p = degree;
    // The number of coefficients the knots require; any mismatch yields NaN below.
    const int m = static_cast<int>(knots.size()) - p - 1;
    if (derivative < 0 || !std::isfinite(t) || m < 1 || coefficients.size() != static_cast<std::size_t>(m) ||
        p < 0 || p > max_spline_degree)
        return nan_;
    // Derivatives above the degree of a polynomial vanish.
    if (derivative > p) return 0.0;
    const double u = (t - shift) / scale;
    const int span = find_span(knots, p, m, u);
    double ders[max_order * max_order];
    basis_derivatives(knots, p, span, u, derivative, ders);
    double v = 0.0;
    for (int j = 0; j <= p; ++j)
        v += ders[derivative * (p + 1) + j] * coefficients[static_cast<std::size_t>(span - p + j)];
    // Chain rule for t = shift + scale u: the k-th derivative divides by scale^k; only the value
    // itself gets the offset back.
    v *= value_scale / std::pow(scale, derivative);
    return derivative == 0 ? v + offset : v;
}

Spline_piece fit_spline_piece(std::vector<Spline_point> points, int degree, double amount, double t_scale,
                              double y_scale, double* score) {
    // Scales that are not positive and finite make the piece use its own inner ranges.
    const Piece_system system(std::move(points), degree, t_scale, y_scale);
    return system.fit(spline_lambda(clean_amount(amount)), score);
}

Spline_set Spline_set::fit(const std::vector<std::vector<Spline_point>>& series, int degree, double amount) {
    const Plan plan = plan_pieces(series);
    const double lambda = spline_lambda(clean_amount(amount));
    Spline_set set;
    for (const auto& w : plan.windows)
        set.pieces.push_back(Piece_system(w, degree, plan.t_scale, plan.y_scale).fit(lambda, nullptr));
    set.piece_series = plan.series;
    set.build_index();
    return set;
}

Spline_set Spline_set::fit_chosen(const std::vector<std::vector<Spline_point>>& series, int degree,
                                  Spline_strength_search* search) {
    const Plan plan = plan_pieces(series);
    std::vector<Piece_system> systems;
    systems.reserve(plan.windows.size());
    for (const auto& w : plan.windows) systems.emplace_back(w, degree, plan.t_scale, plan.y_scale);

    Spline_strength_search local;
    // A local record is used when the caller passes none; `tried` receives every amount scored, in
    // order.
    Spline_strength_search& s = search ? *search : local;
    s.tried.clear();
    const auto score_of = [&](double amount) {
        s.tried.push_back(amount);
        // Without windows every amount scores 0, so no step ever counts as better and only the
        // step shrinks.
        if (systems.empty()) return 0.0;
        const double lambda = spline_lambda(amount);
        double sum = 0.0;
        for (const auto& system : systems) {
            double one = nan_;
            system.fit(lambda, &one);
            // A NaN score from any window makes the mean NaN, which never compares lower, so that
            // step is reversed.
            sum += one;
        }
        return sum / static_cast<double>(systems.size());
    };
    constexpr int max_trials = 100;
    s.amount = 0.5;
    s.score = score_of(s.amount);
    double step = 0.1;
    // Better amounts are kept and the step grows by 1.25; otherwise the step reverses and halves,
    // until 100 trials or a step of 0.001. Example: 0.6 beats 0.5, the step becomes 0.125; 0.725
    // fails, so 0.6 - 0.0625 = 0.5375 is tried next. Amounts here are not clamped.
    for (int trial = 0; trial < max_trials && std::fabs(step) > 0.001; ++trial) {
        const double amount = s.amount + step;
        const double score = score_of(amount);
        if (score < s.score) {
            s.amount = amount;
            s.score = score;
            step *= 1.25;
        } else {
            step *= -0.5;
        }
    }

    Spline_set set;
    const double lambda = spline_lambda(s.amount);
    // Refits every window at the chosen strength, without scores.
    for (const auto& system : systems) set.pieces.push_back(system.fit(lambda, nullptr));
    set.piece_series = plan.series;
    set.build_index();
    return set;
}

// bounds holds the sorted distinct piece ends; regions[2q] is the open stretch below bounds[q] and
// regions[2q + 1] the point bounds[q]. Example: pieces 0 on [0, 2] and 1 on [1, 3] give bounds 0,
// 1, 2, 3 and nine regions: none, {0}, {0}, {0, 1}, {0, 1}, {0, 1}, {1}, {1}, none.
Spline_set::Index Spline_set::make_index(const std::vector<Spline_piece>& pieces, const std::vector<int>& members) {
    Index index;
    std::vector<int> usable;
    for (int i : members) {
        const Spline_piece& p = pieces[static_cast<std::size_t>(i)];
        // Pieces with non-finite or reversed bounds are never found through the index.
        if (std::isfinite(p.start) && std::isfinite(p.end) && p.start <= p.end) {
            usable.push_back(i);
            index.bounds.push_back(p.start);
            index.bounds.push_back(p.end);
        }
    }
    auto& bounds = index.bounds;
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    const std::size_t b = bounds.size();
    std::vector<std::vector<int>> starting(b), ending(b);
    const auto position = [&](double x) {
        return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), x) - bounds.begin());
    };
    for (int i : usable) {
        starting[position(pieces[static_cast<std::size_t>(i)].start)].push_back(i);
        ending[position(pieces[static_cast<std::size_t>(i)].end)].push_back(i);
    }
    const auto first_two = [](const std::set<int>& active) {
        std::pair<int, int> r{-1, -1};
        auto it = active.begin();
        if (it != active.end()) r.first = *it++;
        if (it != active.end()) r.second = *it;
        return r;
    };
    std::set<int> active;
    index.regions.reserve(2 * b + 1);
    // Pieces starting at a bound already cover that point; pieces ending there are removed only
    // after it, so both ends are inclusive.
    for (std::size_t q = 0; q < b; ++q) {
        index.regions.push_back(first_two(active));
        for (int i : starting[q]) active.insert(i);
        index.regions.push_back(first_two(active));
        for (int i : ending[q]) active.erase(i);
    }
    index.regions.push_back(first_two(active));
    return index;
}

void Spline_set::build_index() {
    // Remembering the count lets covering() detect pieces added or removed since.
    indexed_pieces_ = pieces.size();
    std::vector<int> all(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) all[i] = static_cast<int>(i);
    all_ = make_index(pieces, all);
    by_series_.clear();
    // The per-series indexes exist only when piece_series matches the pieces one for one; negative
    // series numbers are skipped below.
    if (piece_series.size() != pieces.size()) return;
    std::vector<std::vector<int>> members;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const int s = piece_series[i];
        if (s < 0) continue;
        if (members.size() <= static_cast<std::size_t>(s)) members.resize(static_cast<std::size_t>(s) + 1);
        members[static_cast<std::size_t>(s)].push_back(static_cast<int>(i));
    }
    for (const auto& m : members) by_series_.push_back(make_index(pieces, m));
}

std::pair<int, int> Spline_set::covering(double t, const Index* index, int series) const {
    // In the example at make_index, t = 1.5 gives q = 2, not on a bound, so regions[4] = {0, 1}; t
    // = 1 gives q = 1 on a bound, so regions[3].
    if (index && indexed_pieces_ == pieces.size() && !index->regions.empty()) {
        const auto& bounds = index->bounds;
        const std::size_t q =
            static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), t) - bounds.begin());
        const bool on_bound = q < bounds.size() && bounds[q] == t;
        return index->regions[2 * q + (on_bound ? 1 : 0)];
    }
    // Linear fallback: the first two pieces in index order whose closed range holds t, limited to
    // one series when series >= 0.
    std::pair<int, int> r{-1, -1};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (series >= 0 && (i >= piece_series.size() || piece_series[i] != series)) continue;
        if (!(pieces[i].start <= t && t <= pieces[i].end)) continue;
        if (r.first < 0) {
            r.first = static_cast<int>(i);
        } else {
            r.second = static_cast<int>(i);
            break;
        }
    }
    return r;
}

double Spline_set::value(double t, int derivative) const {
    if (!std::isfinite(t)) return nan_;
    return blend(covering(t, &all_, -1), t, derivative);
}

double Spline_set::series_value(int series, double t, int derivative) const {
    if (!std::isfinite(t) || series < 0) return nan_;
    const bool indexed = indexed_pieces_ == pieces.size() && piece_series.size() == pieces.size();
    // A series with no pieces of its own has no index, so NaN.
    if (indexed && static_cast<std::size_t>(series) >= by_series_.size()) return nan_;
    const Index* index = indexed ? &by_series_[static_cast<std::size_t>(series)] : nullptr;
    return blend(covering(t, index, series), t, derivative);
}

double Spline_set::blend(std::pair<int, int> cover, double t, int derivative) const {
    const auto [i, j] = cover;
    // No piece covers t, so the set has no value there.
    if (i < 0) return nan_;
    const Spline_piece& a = pieces[static_cast<std::size_t>(i)];
    if (j < 0) return a.value(t, derivative);
    const Spline_piece& b = pieces[static_cast<std::size_t>(j)];
    // Piece a below the middle of the overlap, piece b above it, and a
    // raised cosine between, so the set stays smooth across the seam.
    const double margin = (a.end - b.start) / 8.0;
    const double from = b.start + margin;
    const double to = a.end - margin;
    if (t < from) return a.value(t, derivative);
    if (t > to) return b.value(t, derivative);
    const double u = 0.5 - 0.5 * std::cos(pi_ * (t - from) / std::max(to - from, 1e-15));
    return a.value(t, derivative) * (1.0 - u) + b.value(t, derivative) * u;
}

}  // namespace math
