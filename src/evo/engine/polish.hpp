#pragma once
/// The last steps a candidate takes before it is measured for the session's
/// front: its constants fitted in double precision over every training row
/// (the islands tune and fit them on their predictor's few rows), then each
/// constant tried at the simple values it is close to, so that a formula the
/// search found exactly also reads exactly.

#include <vector>

#include "evo/engine/solution.hpp"
#include "evo/settings/property_keys.hpp"
#include "kel/rand48.hpp"
#include "math/expr/evaluator_block.hpp"

namespace evo {

class Settings;

/// Fits every live constant of the solution (at most 100) by
/// Levenberg-Marquardt least squares of L - R over the training rows (each
/// series from the history depth on, at most 10000 rows), in double
/// precision. The fit is kept only when it lowers the fitness metric over
/// the training rows; returns whether it was kept.
bool polish_constants(Solution& s, const Settings& settings);

/// For the islands: Levenberg-Marquardt least squares of L - R over `rows`
/// of the training data, on every live constant (at most 100), with few
/// evaluations. Kept only when the island's fitness metric over those rows
/// falls below `fitness`, its value before; returns the metric after (or
/// `fitness` when nothing was kept).
double fit_constants_on_rows(Solution& s, const std::vector<math::Row_ref>& rows, const Settings& settings,
                             int island, double fitness);

/// polish_constants on the live constants that do not sit exactly at a
/// simple value of the kind snap_constants tries: those were snapped, or
/// are the structure's own integers, and fitting them again would undo
/// what the rows already decided. For a formula chosen on some rows and
/// fitted again on more of them. Returns whether the fit was kept.
bool refit_free_constants(Solution& s, const Settings& settings);

/// Tries the live constants at the simple values near them: 0, the nearest
/// integer, p/q for q up to 12, and those multiples and inverses of pi, e
/// and their square roots, and the square roots of such multiples (2 pi,
/// 1/(4 pi), sqrt(1/(2 pi)), ...), the rarer kinds of value (integers,
/// halves, ...) first. First all at once, each at its nearest such value;
/// then each, in program order. A snap is judged with the loss the
/// constants are fitted for, the mean of (L - R)^2:
/// - it is kept when the formula stays exact to within the rounding of the
///   observed values (1e-12 of their mean magnitude) on the training rows;
/// - otherwise only when the simple value lies within three standard errors
///   of the constant's least-squares value (from the Jacobian of L - R and
///   the residual variance over the training rows), that interval is narrow
///   enough that a value as simple would fall in it by chance less than
///   once in a thousand, and, with the constants not yet snapped refitted,
///   the loss over the validation rows grows by no more than moving the
///   constants within their intervals explains.
/// When anything snapped, the programs are simplified and repaired as
/// reported candidates are, the constants that folded are tried again and
/// the programs simplified once more; the simplified programs are kept when
/// they are as good and no more complex, else the snapped ones as they are.
/// Returns whether anything snapped.
bool snap_constants(Solution& s, kel::Rand48& rng, const Settings& settings);

/// polish_constants, then, unless the property solutions.snap_constants is
/// false, snap_constants.
void refine_candidate(Solution& s, kel::Rand48& rng, const Settings& settings);

}  // namespace evo
