#include "math/data/spline_set.hpp"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using math::Spline_piece;
using math::Spline_point;
using math::Spline_set;

constexpr double pi_ = 3.14159265358979323846;

std::vector<Spline_point> curve(int n, const std::function<double(double)>& f, double t0 = 0, double dt = 1) {
    std::vector<Spline_point> out;
    for (int i = 0; i < n; ++i) out.push_back({t0 + i * dt, f(t0 + i * dt), 1.0});
    return out;
}

/// A degree-0 piece holding `level` over [start, end].
Spline_piece constant_piece(double start, double end, double level) {
    Spline_piece p;
    p.start = start;
    p.end = end;
    p.knots = {start, end};
    p.coefficients = {0.0};
    p.offset = level;
    return p;
}

TEST(SplineSet, PieceCountFollowsSeriesSize) {
    const auto line = [](double t) { return 0.5 * t; };
    EXPECT_TRUE(Spline_set::fit({}, 3, 0.5).pieces.empty());
    EXPECT_TRUE(Spline_set::fit({{}}, 3, 0.5).pieces.empty());
    EXPECT_EQ(Spline_set::fit({curve(800, line)}, 3, 0.5).pieces.size(), 1u);
    // Two thousand points on 1000 abscissas still make one piece.
    std::vector<Spline_point> doubled = curve(1000, line);
    const auto again = curve(1000, line);
    doubled.insert(doubled.end(), again.begin(), again.end());
    EXPECT_GT(Spline_set::fit({doubled}, 3, 0.5).pieces.size(), 1u);
    doubled.pop_back();
    EXPECT_EQ(Spline_set::fit({doubled}, 3, 0.5).pieces.size(), 1u);
}

TEST(SplineSet, LongSeriesIsCutIntoHalfOverlappingWindowsOf500Points) {
    const Spline_set set = Spline_set::fit({curve(5000, [](double t) { return std::sin(t / 300); })}, 3, 0.5);
    ASSERT_GE(set.pieces.size(), 3u);
    // Windows start at 0, 251, 502 ... and each holds 500 abscissas, so each
    // piece spans its first to its last abscissa, widened by a small epsilon.
    const double starts[] = {0, 251, 502};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(set.pieces[i].start, starts[i], 0.05) << i;
        EXPECT_NEAR(set.pieces[i].end, starts[i] + 499, 0.05) << i;
    }
    EXPECT_NEAR(set.pieces.back().start, 4500, 0.05);
    EXPECT_NEAR(set.pieces.back().end, 4999, 0.05);
    for (std::size_t i = 0; i + 1 < set.pieces.size(); ++i)
        EXPECT_LT(set.pieces[i].start, set.pieces[i + 1].start);
    // The blend keeps the set close to the curve across every seam.
    for (double t = 0; t < 5000; t += 7.3) EXPECT_NEAR(set.value(t), std::sin(t / 300), 1e-3) << t;
}

TEST(SplineSet, KnotCountIsHalfTheDistinctAbscissasUpTo500) {
    const auto knots_of = [](int n) {
        const Spline_piece p = math::fit_spline_piece(curve(n, [](double t) { return t * t; }), 3, 0.5);
        return static_cast<int>(p.knots.size()) - 2 * p.degree;
    };
    EXPECT_EQ(knots_of(40), 20);
    EXPECT_EQ(knots_of(1000), 500);
    EXPECT_EQ(knots_of(3), 2);
}

TEST(SplineSet, ClusteredAbscissasAreThinned) {
    // Ten points 1e-6 apart around 0 and ten one unit apart: the cluster
    // collapses to its last member, so 11 abscissas remain and 5 knots.
    std::vector<Spline_point> points;
    for (int i = 0; i < 10; ++i) points.push_back({i * 1e-6, 0, 1});
    for (int i = 1; i <= 10; ++i) points.push_back({double(i), double(i), 1});
    const Spline_piece p = math::fit_spline_piece(points, 3, 0.5);
    EXPECT_EQ(static_cast<int>(p.knots.size()) - 2 * p.degree, 5);
}

TEST(SplineSet, LinearDataIsReproducedAtEveryStrength) {
    for (double amount : {0.0, 0.5, 1.0}) {
        const Spline_set set = Spline_set::fit({curve(60, [](double t) { return 2 * t + 1; }, -3, 0.1)}, 3, amount);
        for (double t = -3; t <= 2.9; t += 0.37) {
            // A line has no third derivative for the penalty to act on; what
            // is left is the rounding of a stiff system at strength 1.
            EXPECT_NEAR(set.value(t), 2 * t + 1, 1e-5) << amount;
            EXPECT_NEAR(set.value(t, 1), 2.0, 1e-4) << amount;
            EXPECT_NEAR(set.value(t, 2), 0.0, 1e-3) << amount;
        }
    }
}

TEST(SplineSet, StrengthZeroFollowsTheDataAndStrengthOneSmooths) {
    // A ripple of eight points' period on a sine: the weak spline keeps the
    // ripple, the strong one irons it out.
    std::vector<Spline_point> noisy;
    for (int i = 0; i < 200; ++i) {
        const double t = i * 0.05;
        noisy.push_back({t, std::sin(t) + 0.1 * std::sin(2 * pi_ * i / 8), 1});
    }
    const Spline_set tight = Spline_set::fit({noisy}, 3, 0.0);
    const Spline_set smooth = Spline_set::fit({noisy}, 3, 0.6);
    double tight_error = 0, smooth_error = 0;
    for (const auto& q : noisy) {
        EXPECT_NEAR(tight.value(q.t), q.y, 0.02);
        tight_error += std::fabs(tight.value(q.t) - std::sin(q.t));
        smooth_error += std::fabs(smooth.value(q.t) - std::sin(q.t));
    }
    EXPECT_LT(smooth_error, tight_error / 4);
}

TEST(SplineSet, OutsideEveryPieceIsNan) {
    const Spline_set set = Spline_set::fit({curve(20, [](double t) { return t; })}, 3, 0.5);
    EXPECT_TRUE(std::isnan(set.value(-1)));
    EXPECT_TRUE(std::isnan(set.value(20)));
    EXPECT_TRUE(std::isnan(set.value(NAN)));
    EXPECT_NEAR(set.value(19), 19, 1e-9);
}

TEST(SplineSet, OverlappingPiecesBlendWithARaisedCosine) {
    Spline_set set;
    set.pieces = {constant_piece(0, 10, 1), constant_piece(2, 20, 3)};
    for (bool indexed : {false, true}) {
        if (indexed) set.build_index();
        // Overlap [2, 10]: margin 1, piece 0 below 3, piece 1 above 9.
        EXPECT_EQ(set.value(1), 1);
        EXPECT_EQ(set.value(2.9), 1);
        EXPECT_NEAR(set.value(6), 2, 1e-12);
        EXPECT_NEAR(set.value(4.5), 1 + 2 * (0.5 - 0.5 * std::cos(pi_ * 1.5 / 6)), 1e-12);
        EXPECT_EQ(set.value(9.5), 3);
        EXPECT_EQ(set.value(20), 3);
        EXPECT_TRUE(std::isnan(set.value(20.5)));
        EXPECT_EQ(set.value(0, 1), 0);
    }
}

TEST(SplineSet, ThirdPieceOverTheSameStretchIsIgnored) {
    Spline_set set;
    set.pieces = {constant_piece(0, 10, 1), constant_piece(0, 10, 3), constant_piece(0, 10, 100)};
    set.build_index();
    EXPECT_NEAR(set.value(5), 2, 1e-12);
    EXPECT_EQ(set.value(10), 3);
}

TEST(SplineSet, SeveralSeriesGiveTheirOwnPieces) {
    // Two series over disjoint stretches of the abscissa, 1500 points in all.
    const Spline_set set = Spline_set::fit(
        {curve(700, [](double t) { return t; }, 0, 1), curve(800, [](double t) { return -t; }, 1000, 1)}, 2, 0.5);
    ASSERT_GE(set.pieces.size(), 2u);
    EXPECT_NEAR(set.value(100), 100, 1e-6);
    EXPECT_NEAR(set.value(1500), -1500, 1e-6);
    EXPECT_TRUE(std::isnan(set.value(850)));
}

TEST(SplineSet, SeriesOverTheSameAbscissasKeepTheirOwnCurves) {
    // Time restarts in every experiment: 600 points of a rising and 600 of a
    // falling line over the same stretch.
    const Spline_set set = Spline_set::fit(
        {curve(600, [](double t) { return t; }, 0, 0.01), curve(600, [](double t) { return 5 - t; }, 0, 0.01)}, 3,
        0.5);
    ASSERT_EQ(set.piece_series.size(), set.pieces.size());
    Spline_set unindexed = set;
    unindexed.piece_series.push_back(0);  // out of step with the pieces: scans
    for (double t = 0.05; t < 5.9; t += 0.31) {
        EXPECT_NEAR(set.series_value(0, t), t, 1e-6);
        EXPECT_NEAR(set.series_value(1, t), 5 - t, 1e-6);
        EXPECT_NEAR(set.series_value(1, t, 1), -1, 1e-5);
        EXPECT_EQ(unindexed.series_value(1, t), set.series_value(1, t));
    }
    EXPECT_TRUE(std::isnan(set.series_value(2, 1.0)));
}

TEST(SplineSet, StrengthSearchStartsAtHalfAndStepsUpByATenth) {
    std::vector<Spline_point> noisy;
    for (int i = 0; i < 150; ++i) noisy.push_back({i * 0.1, std::sin(i * 0.1) + 0.05 * std::sin(i * 37.0), 1});
    math::Spline_strength_search search;
    const Spline_set set = Spline_set::fit_chosen({noisy}, 3, &search);
    ASSERT_GE(search.tried.size(), 3u);
    EXPECT_EQ(search.tried[0], 0.5);
    EXPECT_DOUBLE_EQ(search.tried[1], 0.6);
    EXPECT_LE(search.tried.size(), 101u);
    EXPECT_TRUE(std::isfinite(search.score));
    // The chosen spline is closer to the clean curve than the data are.
    double data_error = 0, fit_error = 0;
    for (const auto& q : noisy) {
        data_error += std::fabs(q.y - std::sin(q.t));
        fit_error += std::fabs(set.value(q.t) - std::sin(q.t));
    }
    EXPECT_LT(fit_error, data_error);
}

TEST(SplineSet, DegenerateInputStaysFinite) {
    // All abscissas equal, all values equal, one point, zero weights.
    const std::vector<std::vector<Spline_point>> cases[] = {
        {{{1, 2, 1}, {1, 3, 1}, {1, 4, 1}}},
        {{{0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}}},
        {{{7, 1, 1}}},
        {{{0, 1, 0}, {1, 2, 0}, {2, 3, -1}}},
    };
    for (const auto& c : cases) {
        for (const Spline_set& set : {Spline_set::fit(c, 3, 0.5), Spline_set::fit_chosen(c, 3)}) {
            ASSERT_EQ(set.pieces.size(), 1u);
            const double mid = (set.pieces[0].start + set.pieces[0].end) / 2;
            EXPECT_TRUE(std::isfinite(set.value(mid)));
        }
    }
    const Spline_set flat = Spline_set::fit({{{0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}}}, 3, 0.5);
    EXPECT_NEAR(flat.value(1.5), 5, 1e-9);
}

}  // namespace
