#pragma once
/// The evaluators: formula values over data rows, from an expression tree or
/// a register program, one row at a time in double precision, two rows at a
/// time in double precision (pair) or four at a time in single precision (quad).
///
/// Every invalid case (missing column, row outside the series, unknown
/// operator, malformed program) gives NaN; nothing here throws except
/// std::bad_alloc. No shared state is touched except the statistics caches
/// (stats_cache.hpp), so evaluators run concurrently on shared data; a program
/// whose live flags are dirty is refreshed on first use and must then not be
/// shared between threads (see Bytecode).
///
/// Rows are indices inside series `series` of `data`; in the vector forms each
/// lane reads its own row of that one series.
///
/// Scoring many rows goes through the block forms (evaluator_block.hpp),
/// which give every row exactly the value these forms give it. These forms
/// stay for the callers that need single rows: the search's variation and
/// repair steps, data preparation, computed variables, settings, the Public
/// API's evaluation, derivatives and the fitness terms that look at one row.
/// Every form computes each operator with the same kernel (kernels.hpp), so a
/// row's value never depends on the form or on the rows evaluated with it.

#include <array>
#include <cstdint>
#include <vector>

namespace math {

class Bytecode;
class Context;
class Data_set;
class Expression;

/// Expression-form windows (sma, wma, mma) of up to this many rows are the
/// step-by-step results of their definitions, one addition or update per
/// window position. A longer window adds the stretches of positions that read
/// only outside every series (where the argument repeats one value) in
/// closed form, so a window of 2^31 rows costs no more than the data. The
/// choice depends on the window length alone, never on other rows.
constexpr std::int64_t step_by_step_window_limit = 1000000;

// ---- Tree evaluator ---------------------------------------------------------
// An f_ node with misc_index i calls programs[i] (when i is below both the
// number of programs and context.num_functions) with its variable
// instructions bound to the node's arguments; otherwise, and in the form
// without programs, f_ is NaN.

double evaluate_tree(const Expression& e, const Data_set& data, int series, int row, const Context& context,
                     const std::vector<Bytecode>& programs);
/// The form without programs: every f_ node is NaN.
double evaluate_tree(const Expression& e, const Data_set& data, int series, int row, const Context& context);
std::array<double, 2> evaluate_tree_pair(const Expression& e, const Data_set& data, int series,
                                         const std::array<int, 2>& rows, const Context& context,
                                         const std::vector<Bytecode>& programs);
/// Single precision throughout, except whole-data statistics, which are
/// computed in double precision and then converted.
std::array<float, 4> evaluate_tree_quad(const Expression& e, const Data_set& data, int series,
                                        const std::array<int, 4>& rows, const Context& context,
                                        const std::vector<Bytecode>& programs);

// ---- Program evaluator --------------------------------------------------------
// The program as a formula over the data: a variable instruction reads data
// column x_index; raw-variable history instructions read the raw variable
// under `context`. Dead instructions are skipped; programs under 100
// instructions use a register file on the stack, longer ones allocate one.
// An empty program is NaN, and so is an argument register that does not name
// an earlier instruction.

double evaluate_program(const Bytecode& program, const Data_set& data, int series, int row, const Context& context);
std::array<double, 2> evaluate_program_pair(const Bytecode& program, const Data_set& data, int series,
                                            const std::array<int, 2>& rows, const Context& context);
std::array<float, 4> evaluate_program_quad(const Bytecode& program, const Data_set& data, int series,
                                           const std::array<int, 4>& rows, const Context& context);

// ---- Whole-data statistics ------------------------------------------------------
// The values the operators mean ... sum, N, occurrences and density take,
// memoised in the process-wide caches. `history_offset` is the offset the
// argument is evaluated at (0 at the top of a formula).

enum class Statistic;

/// mean, std, median, iqr, iqm or sum of `argument` over the usable rows of
/// every series (those from max_history_offset on). Not for occurrences or
/// density, which depend on the row.
double whole_data_statistic(Statistic statistic, const Expression& argument, const Data_set& data,
                            const Context& context, const std::vector<Bytecode>* programs,
                            std::int32_t history_offset = 0);
/// N: the usable rows of all series together.
long long usable_row_count(const Data_set& data, const Context& context);

}  // namespace math
