#pragma once
/// A solution as clients and users see it: its measures on the training
/// data, the solution text that reads back as the same programs, and the
/// formula the solution makes of the target relationship, simplified for
/// display.

#include <cstddef>
#include <cstdint>
#include <string>

#include "evo/engine/solution.hpp"
#include "glimra/solution_info.hpp"
#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"

namespace evo {
class Settings;
class Search_settings;
class Report_settings;
}  // namespace evo

namespace glimra {

/// What the search makes of a solution, in double precision.
struct Solution_measures {
    /// evo::solution_complexity with the search settings.
    double complexity = 0;
    /// The settings' fitness metric over every row of their training data
    /// (NaN or +infinity when the solution cannot be evaluated there).
    double fitness = 0;
};

Solution_measures measure_solution(const evo::Solution& s, const evo::Search_settings& search);

/// "f = <program>" for a target with one unknown function, "f0 = <program
/// 0>, f1 = <program 1>, ..." for several, each program printed in plain
/// form with "%.10g" in its function's context. Reading this text with the
/// same settings (evo::read_solution_text) gives the same formulas.
std::string solution_text(const evo::Solution& s, const evo::Settings& settings);

/// The formula a solution makes of the target relationship, ready to show.
struct Solution_display {
    /// The target with the programs put in for its function calls,
    /// simplified, with history operators that do nothing removed and sums
    /// and products flattened.
    math::Expression formula;
    /// The context that names the variables of `formula`: the report
    /// settings' (columns as received), or, when the formula could not be
    /// read there, the one it was built in.
    math::Context context;
    /// `formula` printed in plain form with the requested number format;
    /// for a target with one unknown function only what follows the first
    /// "=" (so it starts with a blank).
    std::string text;
    /// Whether `text` is the right side alone.
    bool right_side_only = false;

    /// The part of `formula` that `text` shows: the right side of an
    /// equation when only that is shown, otherwise the whole formula.
    const math::Expression& shown() const;
};

/// Builds the display of a solution of the search settings `search`:
/// 1. when the solution read back in the report settings uses a variable
///    that those settings normalise, the report settings and that reading
///    are used from here on (display settings Z); otherwise the search
///    settings and the solution as given;
/// 2. the full expression in Z: the target with the programs put in, then,
///    when Z's "solutions.display_simplifications" is set, simplified over
///    Z's working data (expanding as Z's "solutions.expanding_simplifications"
///    says) and flattened;
/// 3. that printed with "%.15g" and read in the report settings' context; when
///    the whole text reads, simplified without data (with the report
///    settings' expanding flag), history collapsed and flattened there,
///    otherwise the full expression of step 2 is kept;
/// 4. printed with `format` ("%.4g" for clients), and cut after the first "="
///    when Z's target has exactly one unknown function.
Solution_display display_solution(const evo::Solution& s, const evo::Search_settings& search,
                                  const evo::Report_settings& report, const std::string& format = "%.4g");

/// The summary a client receives: text_ from display_solution with "%.4g",
/// complexity_ and fitness_ from measure_solution, age_ (clamped to the
/// unsigned range) and score_ = solution_score over `rows`, the row count of
/// the client's data table.
solution_info summarize_solution(const evo::Solution& s, std::int64_t age, const evo::Search_settings& search,
                                 const evo::Report_settings& report, std::size_t rows);

}  // namespace glimra
