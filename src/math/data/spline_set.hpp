#pragma once
/// math::Spline_set: penalised least-squares B-splines over the points of one
/// or more series, cut into overlapping pieces of at most 1000 points and
/// blended where the pieces overlap. Smoothing and derivative columns of the
/// data preparation rely on it.

#include <cstddef>
#include <utility>
#include <vector>

namespace math {

/// One point to fit: abscissa, value and weight. Callers pass finite values
/// only; a weight that is not positive counts 0.
struct Spline_point {
    double t = 0;
    double y = 0;
    double w = 1;
};

/// Highest degree a piece is fitted with; larger requests are clamped.
constexpr int max_spline_degree = 15;

/// One B-spline on the normalised abscissa u = (t - shift) / scale, whose
/// result is mapped back as value * value_scale + offset. It covers the
/// abscissas [start, end].
struct Spline_piece {
    double start = 0;
    double end = 0;
    int degree = 0;
    double shift = 0;
    double scale = 1;
    double offset = 0;
    double value_scale = 1;
    /// Normalised knot vector: the ends repeated degree + 1 times.
    std::vector<double> knots;
    /// One per basis function: knots.size() - degree - 1.
    std::vector<double> coefficients;

    /// Value (derivative 0) or derivative-th derivative in t.
    /// NaN for a negative order, a piece without coefficients or a
    /// non-finite t; the piece's polynomials are used as they are slightly
    /// outside [start, end].
    double value(double t, int derivative = 0) const;
};

/// What the automatic choice of strength tried and chose.
struct Spline_strength_search {
    double amount = 0.5;
    double score = 0;
    /// Amounts in the order they were scored, the starting 0.5 first.
    std::vector<double> tried;
};

/// A list of pieces. A value type; evaluation is const and thread-safe.
class Spline_set {
public:
    /// Pieces hold at most this many points.
    static constexpr int max_piece_points = 1000;
    /// A window stops growing at this many distinct abscissas.
    static constexpr int max_piece_abscissas = 500;

    std::vector<Spline_piece> pieces;
    /// For each piece, the position of the series it was fitted to.
    std::vector<int> piece_series;

    /// Fits every series (points in any order) with the given degree and
    /// strength: lambda = 10^(15 * amount - 15), so 0 practically
    /// interpolates and 1 smooths hard. A non-finite amount counts as 0.5;
    /// others are held within [-1, 2].
    static Spline_set fit(const std::vector<std::vector<Spline_point>>& series, int degree, double amount);

    /// As fit, with the strength chosen by generalised cross-validation (the
    /// mean score over the pieces), searched from 0.5 in steps that grow by
    /// 1.25 after an improvement and turn back at half size otherwise.
    static Spline_set fit_chosen(const std::vector<std::vector<Spline_point>>& series, int degree,
                                 Spline_strength_search* search = nullptr);

    /// The value or derivative at t: that of the first piece covering t, or
    /// where the next covering piece overlaps it, the two blended with a
    /// raised cosine over the middle of the overlap. NaN where no piece
    /// covers t.
    double value(double t, int derivative = 0) const;

    /// As value(), from the pieces of series `series` alone. Series whose
    /// abscissas overlap (time restarting in every experiment) each keep
    /// their own curve this way.
    double series_value(int series, double t, int derivative = 0) const;

    /// Rebuilds the lookups that value() and series_value() use; fit() does
    /// it, call it after changing `pieces` or `piece_series` by hand.
    /// Without it they scan every piece.
    void build_index();

private:
    /// Sorted starts and ends of some pieces, and for each boundary and each
    /// open stretch between boundaries the first two of them covering it:
    /// entry 2q is the stretch below bounds[q], 2q + 1 the point bounds[q].
    struct Index {
        std::vector<double> bounds;
        std::vector<std::pair<int, int>> regions;
    };

    /// The first two pieces of `members` (or of all when null) covering t,
    /// -1 where there is none.
    std::pair<int, int> covering(double t, const Index* index, int series) const;
    double blend(std::pair<int, int> covering, double t, int derivative) const;
    static Index make_index(const std::vector<Spline_piece>& pieces, const std::vector<int>& members);

    Index all_;
    std::vector<Index> by_series_;
    std::size_t indexed_pieces_ = 0;
};

/// lambda for a strength: 10^(15 * amount - 15).
double spline_lambda(double amount);

/// Fits one piece to `points` (any order). `t_scale` and `y_scale` replace
/// the piece's own interquartile ranges when they are not 0. When `score`
/// is given it receives the generalised cross-validation score of the fit.
/// No points give the constant 0 fitted to the point (0, 0).
Spline_piece fit_spline_piece(std::vector<Spline_point> points, int degree, double amount, double t_scale = 0,
                              double y_scale = 0, double* score = nullptr);

}  // namespace math
