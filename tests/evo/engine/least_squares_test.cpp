#include "evo/engine/least_squares.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

namespace {

using evo::Ridge_try;

struct Problem {
    Eigen::MatrixXd a;
    Eigen::VectorXd y;
};

// n rows of p independent normal columns, y = A w + noise.
Problem random_problem(int n, int p, double noise, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem pr{Eigen::MatrixXd(n, p), Eigen::VectorXd(n)};
    Eigen::VectorXd w(p);
    for (int j = 0; j < p; ++j) w[j] = 1.0 + j;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j) pr.a(i, j) = normal(gen);
    pr.y = pr.a * w;
    for (int i = 0; i < n; ++i) pr.y[i] += noise * normal(gen);
    return pr;
}

// The score of one strength, computed through the eigen-decomposition of
// A'A (symmetric, so its singular values are its eigenvalues) and the ridge
// form (G'G + lambda I)^-1 G'c of the same weights.
double reference_score(const Problem& pr, double lambda, bool correction) {
    const Eigen::MatrixXd g = pr.a.transpose() * pr.a;
    const Eigen::VectorXd c = pr.a.transpose() * pr.y;
    const Eigen::Index p = g.cols();
    const Eigen::VectorXd x =
        (g.transpose() * g + lambda * Eigen::MatrixXd::Identity(p, p)).ldlt().solve(g.transpose() * c);
    const Eigen::VectorXd s = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(g).eigenvalues().cwiseAbs();
    double k = 0;
    for (Eigen::Index j = 0; j < p; ++j)
        if (s[j] != 0) k += s[j] * s[j] / (lambda + s[j] * s[j]);
    const double n = double(pr.a.rows());
    double score = n * std::log((pr.a * x - pr.y).squaredNorm() / n) + 2 * k;
    if (correction) score += 2 * k * (k + 1) / std::max(n - k - 1, 1.0);
    return score;
}

double g_of(double lambda) { return (std::log10(std::sqrt(lambda)) + 10.0) / 20.0; }

TEST(Least_squares, TriesLambdaOneThenTenToTheMinus625) {
    for (bool correction : {false, true}) {
        SCOPED_TRACE(correction);
        const Problem pr = random_problem(40, 3, 0.5, 1);
        std::vector<Ridge_try> tries;
        const Eigen::VectorXd x = evo::regularised_least_squares(pr.a, pr.y, correction, &tries);
        ASSERT_EQ(x.size(), 3);
        ASSERT_GE(tries.size(), 2u);
        EXPECT_EQ(tries[0].lambda, 1.0);
        EXPECT_NEAR(tries[1].lambda / std::pow(10.0, -6.25), 1.0, 1e-12);
        EXPECT_NEAR(tries[0].score, reference_score(pr, 1.0, correction), 1e-6);
        EXPECT_NEAR(tries[1].score, reference_score(pr, tries[1].lambda, correction), 1e-6);
    }
}

TEST(Least_squares, StepGrowsAfterAnImprovementAndTurnsBackAtHalfLengthOtherwise) {
    const Problem pr = random_problem(25, 4, 2.0, 5);
    std::vector<Ridge_try> tries;
    (void)evo::regularised_least_squares(pr.a, pr.y, true, &tries);
    ASSERT_GE(tries.size(), 3u);
    ASSERT_LE(tries.size(), 100u);
    double step = -0.125;
    for (std::size_t i = 0; i + 1 < tries.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) step *= tries[i].score < tries[i - 1].score ? 1.25 : -0.5;
        else step *= 1.25;  // anything finite improves on the starting +infinity
        EXPECT_NEAR(g_of(tries[i + 1].lambda) - g_of(tries[i].lambda), step, 1e-9);
    }
    // It ended on a small step with a settled score.
    const std::size_t last = tries.size() - 1;
    EXPECT_TRUE(std::abs(tries[last].score - tries[last - 1].score) < 1e-6 || tries.size() == 100);
}

TEST(Least_squares, AgreesWithTheNormalEquationsOnAWellConditionedProblem) {
    for (unsigned seed : {2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const Problem pr = random_problem(300, 5, 0.1, seed);
        const Eigen::VectorXd direct =
            (pr.a.transpose() * pr.a).ldlt().solve(pr.a.transpose() * pr.y);
        const Eigen::VectorXd x = evo::regularised_least_squares(pr.a, pr.y, true);
        ASSERT_EQ(x.size(), 5);
        EXPECT_LT((x - direct).norm(), 1e-6 * direct.norm());
    }
}

TEST(Least_squares, StaysFiniteOnARankDeficientProblem) {
    Problem pr = random_problem(100, 4, 0.3, 9);
    pr.a.col(2) = pr.a.col(0);         // a duplicated column
    pr.a.col(3) = 2.0 * pr.a.col(1);   // and a multiple of another
    const Eigen::VectorXd x = evo::regularised_least_squares(pr.a, pr.y, true);
    ASSERT_EQ(x.size(), 4);
    EXPECT_TRUE(x.allFinite());
    // It fits about as well as the best fit on the two independent columns
    // (the ridge may trade a little of the fit for smaller weights where the
    // residual is large, as it is here).
    const Eigen::MatrixXd basis = pr.a.leftCols(2);
    const Eigen::VectorXd best = (basis.transpose() * basis).ldlt().solve(basis.transpose() * pr.y);
    const double best_rss = (basis * best - pr.y).squaredNorm();
    EXPECT_LT((pr.a * x - pr.y).squaredNorm(), best_rss * 1.01);
}

TEST(Least_squares, TheParameterCountGrowsAsTheRidgeWeakens) {
    // Two nearly collinear columns: any weights summing to about 2 fit
    // almost equally well. Counting the parameters that the ridge leaves
    // free (more as lambda falls) keeps the ridge that settles them; a count
    // that fell with lambda chose the weakest ridge and weights in the
    // thousands of opposite signs.
    std::mt19937 gen(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int n = 200;
    Problem pr{Eigen::MatrixXd(n, 2), Eigen::VectorXd(n)};
    for (int i = 0; i < n; ++i) {
        pr.a(i, 0) = normal(gen);
        pr.a(i, 1) = pr.a(i, 0) + 1e-4 * normal(gen);
        pr.y[i] = pr.a(i, 0) + pr.a(i, 1) + 0.01 * normal(gen);
    }
    const Eigen::VectorXd x = evo::regularised_least_squares(pr.a, pr.y, true);
    ASSERT_EQ(x.size(), 2);
    EXPECT_NEAR(x[0], 1.0, 0.1);
    EXPECT_NEAR(x[1], 1.0, 0.1);
    const Eigen::VectorXd direct = (pr.a.transpose() * pr.a).ldlt().solve(pr.a.transpose() * pr.y);
    EXPECT_LT((pr.a * x - pr.y).squaredNorm(), (pr.a * direct - pr.y).squaredNorm() * 1.05);
}

TEST(Least_squares, ANonFiniteFirstScoreEndsTheSearchAtOnce) {
    // An exact fit: RSS 0, score -infinity.
    Problem exact{Eigen::MatrixXd(3, 1), Eigen::VectorXd::Zero(3)};
    exact.a << 1, 2, 3;
    // No rows: 0 ln(0 / 0) is NaN.
    Problem empty{Eigen::MatrixXd(0, 2), Eigen::VectorXd(0)};
    for (const Problem* pr : {&exact, &empty}) {
        std::vector<Ridge_try> tries;
        const Eigen::VectorXd x = evo::regularised_least_squares(pr->a, pr->y, false, &tries);
        ASSERT_EQ(tries.size(), 1u);
        EXPECT_FALSE(std::isfinite(tries[0].score));
        ASSERT_EQ(x.size(), pr->a.cols());
        EXPECT_TRUE(x.isZero());
    }
}

TEST(Least_squares, InputWithNothingToDecomposeGivesNoWeights) {
    const Problem pr = random_problem(10, 2, 0.1, 4);
    const struct { const char* what; Eigen::MatrixXd a; Eigen::VectorXd y; } cases[] = {
        {"no columns", Eigen::MatrixXd(10, 0), pr.y},
        {"short right side", pr.a, pr.y.head(9)},
        {"NaN in A", [&] { Eigen::MatrixXd a = pr.a; a(3, 1) = NAN; return a; }(), pr.y},
        {"infinity in y", pr.a, [&] { Eigen::VectorXd y = pr.y; y[0] = INFINITY; return y; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Ridge_try> tries;
        EXPECT_EQ(evo::regularised_least_squares(c.a, c.y, true, &tries).size(), 0);
        EXPECT_TRUE(tries.empty());
    }
}

}  // namespace
