#pragma once
/// The regularised least squares behind the linear refit of a program and
/// the linear fitting worker: a ridge fit whose strength is searched on a
/// logarithmic scale by an information criterion.

#include <vector>

#include <Eigen/Core>

namespace evo {

/// One strength the search tried and the score it got.
struct Ridge_try {
    double lambda;
    double score;
};

/// Weights x for A x ~ y (A: n observations by p columns), found as follows.
/// The normal equations G = A'A, c = A'y are decomposed, G = U diag(s) V'
/// (Jacobi SVD, full U and V), r = the number of non-zero singular values.
/// For a strength lambda, x = V diag(s / (lambda + s^2)) U'c, with the
/// effective number of parameters k = sum(s^2 / (lambda + s^2)) over the
/// non-zero s (it grows towards r as lambda falls) and the score
/// n ln(RSS / n) + 2k (plus 2k(k + 1) / d with the small-sample correction,
/// d = n - k - 1 when above 1, else 1).
///
/// lambda = (10^(20g - 10))^2 is searched from g = 0.5 (lambda = 1) with the
/// step -0.125, at most 100 tries: the first try's x is kept and later ones
/// replace it when they score below the best so far; the search stops when
/// this and the previous score are both non-finite (so at once when the
/// first is), or when |step| < 0.001 and the score moved by less than 1e-6;
/// otherwise the step grows by 1.25 after an improvement on the previous
/// score and turns back at half length (-0.5) after none.
///
/// Returns p weights. With no columns, a right side of the wrong length, or
/// a non-finite entry in A'A or A'y there is nothing to decompose and the
/// result is empty (the caller keeps what it had). `tries`, when given,
/// receives every strength tried with its score, in order.
Eigen::VectorXd regularised_least_squares(const Eigen::MatrixXd& a, const Eigen::VectorXd& y,
                                          bool small_sample_correction, std::vector<Ridge_try>* tries = nullptr);

}  // namespace evo
