#pragma once
/// glimra-search, the command-line search: a data file in, the Pareto front
/// of formulas out. The pieces here are what the executable calls, in this
/// order: parse_tool_options, prepare_search, run_search, front_entries,
/// then front_table or front_json.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "evo/engine/solution_front.hpp"
#include "glimra/conversion.hpp"
#include "glimra/data_set.hpp"
#include "math/data/data_series.hpp"
#include "math/expr/expression.hpp"

namespace glimra {

/// Input the tool cannot work with. what() is one line for standard error;
/// the tool then exits with status 2 and writes nothing else.
class Tool_input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Tables smaller than this are not split: too few rows would train.
constexpr std::size_t min_validation_rows = 50;

/// Exit status of the tool for bad input.
constexpr int tool_input_error_status = 2;

struct Tool_options {
    std::string data_file;
    /// Empty: the last column as a function of all the others.
    std::string target;
    /// Empty: no test error.
    std::string test_file;
    /// Wall-clock limit of the search; more than 0.
    double seconds = 60;
    /// Stops once the islands' average generation reaches it.
    std::optional<std::int64_t> generations;
    /// Islands, one thread each; 0 for one per core.
    int cores = 0;
    std::optional<std::uint32_t> seed;
    /// Fitness metric id, 0 to 15 except 10 (which needs settings the tool
    /// does not take).
    int metric = 0;
    /// Building blocks; empty for the defaults of search_options. A
    /// variable block and a constant block are added when the list lacks
    /// them (with_variable_and_constant_blocks).
    std::vector<std::string> blocks;
    /// Part of the data file's rows held out from the search (0 to 0.9):
    /// each entry's validation error, and so the chosen entry, is measured
    /// on them. Tables of fewer than min_validation_rows rows are not split.
    double validation = 0.25;
    bool json = false;
    bool help = false;
    /// Host list text of peer servers that take the search too (--peers,
    /// a file's contents for "@FILE"); empty: this process alone.
    std::string peers;
};

/// The options of the command line (argv[0] is the program), checked.
/// Throws Tool_input_error for unknown options, values that are not
/// numbers or out of range, and a missing or second data file.
Tool_options parse_tool_options(int argc, const char* const argv[]);

/// The help text: usage line, what the tool does, the options.
std::string tool_usage(const std::string& program);

/// A comma-separated list of building blocks: cut at the commas outside
/// parentheses (so "max(a, b)" is one block), each trimmed. Throws for an
/// empty block and for a block that does not read in full over the
/// building-block variables (x0 to x9, a to z, A to Z).
std::vector<std::string> split_blocks(const std::string& list);

/// Receives a line of progress while a large file is read and prepared.
using Tool_progress = std::function<void(const std::string& line)>;

/// A data file's columns, values as doubles.
struct Tool_data {
    std::vector<std::string> names;
    /// One column per name, all as long as there are rows.
    math::Data_columns columns;

    std::size_t rows() const { return static_cast<std::size_t>(columns.rows()); }
};

/// Reads a data file for the tool. A file whose first line has a comma is
/// comma-separated: the first line names the columns (or, starting with a
/// number, is the first row of columns x0, x1, ...), every other line that
/// is not blank or a comment ('%' to the end of the line) holds one value
/// per column, read as a double straight into its column. A file with a
/// line of another length, an empty field, or a field that is not a number
/// or is out of a double's range is refused, naming the file's line and
/// the column. Other files are read by the server's import (single
/// precision), output columns (after a second "|") becoming columns after
/// the inputs. Progress goes to `progress`, at most once a second and only
/// for files that take more than a second. Throws Tool_input_error with a
/// one-line message in which no byte of the file is a control byte.
Tool_data read_tool_data(const std::string& path, const Tool_progress& progress = {});

/// The same rules for data held in memory (an upload): a first line with a
/// comma makes it comma-separated, anything else is read as the server's
/// format; the messages count lines as in a file.
Tool_data read_tool_data_text(const std::string& text, const Tool_progress& progress = {});

/// Leaves out the rows in which a variable of the target's left side (the
/// values to fit) is missing: filled in, they would count as data. Returns
/// how many rows went; throws Tool_input_error when the data have rows but
/// none with such values.
std::size_t drop_rows_without_target(Tool_data& data, const std::string& target);

/// Throws Tool_input_error unless every name is an ASCII identifier (a
/// letter or "_", then letters, digits and "_") that the formula parser
/// reads back as that column, and no name is used twice.
void check_column_names(const std::vector<std::string>& names);

/// "last = f(first, second, ...)" over the column names. Throws when there
/// are fewer than two columns.
std::string default_target(const std::vector<std::string>& names);

/// Throws Tool_input_error unless `target` reads in full over the columns:
/// naming the first name that is no column, or where reading stops.
/// `file_kind` says which file the columns come from ("data file").
void check_target(const std::string& target, const std::vector<std::string>& names, const std::string& file_kind);

/// Everything a run needs, checked.
struct Tool_search {
    std::string target;
    /// Data rows of the data file searched on.
    std::size_t rows = 0;
    /// Rows held out to validate on; 0 when every row trains and validates.
    std::size_t validation_rows = 0;
    /// Settings over the held-out rows, when some are.
    std::optional<Engine_settings> validation;
    /// Rows of the data file and the test file left out for a missing
    /// target value.
    std::size_t dropped_rows = 0;
    std::size_t dropped_test_rows = 0;
    Engine_settings settings;
    /// Settings over the test file, when one is given.
    std::optional<Engine_settings> test;
};

/// Reads the files, checks names and target, leaves out rows without a
/// target value (drop_rows_without_target), and converts the columns with
/// the building blocks and metric into settings as the Public API does.
/// Throws Tool_input_error.
Tool_search prepare_search(const Tool_options& options, const Tool_progress& progress = {});
/// The same for data already read (options.data_file is not used).
Tool_search prepare_search(Tool_data data, const Tool_options& options, const Tool_progress& progress = {});

/// How a run ended.
struct Run_result {
    double seconds = 0;
    std::int64_t generations = 0;
    std::int64_t evaluations = 0;
    evo::Solution_front front;
    bool interrupted = false;
    /// Reported candidates and linear fitting results that never reached
    /// the front (0 unless the drain's guard ran out).
    std::size_t left_queued = 0;
    /// With peers: the cores of the whole tree at the last progress.
    std::optional<int> cores;
};

/// What the search loop asks of its surroundings.
struct Run_hooks {
    /// Polled between progress requests; true ends the search early.
    std::function<bool()> interrupted = [] { return false; };
    /// Receives each progress report (see progress_line).
    std::function<void(const std::string& line)> report = [](const std::string&) {};
    /// Whether reports redraw one line (a terminal) or come every
    /// `plain_report_interval`.
    bool terminal = false;
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds plain_report_interval{5000};
};

/// Runs a local search session on the settings: `options.cores` islands at
/// normal priority (the budget is wall-clock time), the linear fitting
/// worker, progress requested every poll interval, until the time or
/// generation limit or an interruption. The front returned holds what the
/// islands reported up to the stop.
Run_result run_search(const Tool_search& search, const Tool_options& options, const Run_hooks& hooks);

/// One progress report: elapsed and limit, generations, evaluations per
/// second since the start, the best error on the front and its size.
std::string progress_line(double elapsed, double limit, std::int64_t generations, double evaluations_per_second,
                          double best_error, std::size_t front_size);

/// One formula of the front, measured and printed.
struct Front_entry {
    double complexity = 0;
    /// The metric over the training rows (double precision).
    double fitness = 0;
    /// The metric over the held-out rows; without any, the front's own
    /// error (the session validates on its training rows). With
    /// Final_fit::all_rows, the cross-validated error over every row
    /// instead, where the rows allow it (Final_fit).
    double validation = 0;
    /// The metric over the test file's rows; NaN without one.
    double test = 0;
    /// The display formula with "%.10g" numbers, without surrounding blanks.
    std::string formula;
    /// The same as Python/NumPy text; empty when it has no such form.
    std::optional<std::string> python;
    /// The largest magnitude of the formula's constants over the largest
    /// magnitude of any value of the data: far above 1 they stand for terms
    /// that cancel each other.
    double largest_constant = 0;
    /// The entry offered as the answer (choose_entry).
    bool chosen = false;
    /// A division's divisor takes both signs on the rows searched (at most
    /// max_pole_rows of them): the formula passes through infinity between
    /// rows.
    bool pole = false;
};

constexpr std::size_t max_pole_rows = 10000;

/// How the answer is chosen among the front's entries.
enum class Choice_rule {
    /// First, an entry whose constants cancel at large magnitude
    /// (largest_constant above cancelling_constant) is passed over when a
    /// simpler entry without such constants comes within
    /// cancelling_error_factor of its validation error. Among the rest whose
    /// validation error is within choice_error_factor of the best, the one
    /// with the largest drop in log error per unit of complexity from the
    /// entry before it (errors below a ten-billionth of the front's largest
    /// count as equal: they are rounding). An entry with a pole between the
    /// rows (Front_entry::pole) is passed over in the same way when a
    /// simpler entry without one comes within cancelling_error_factor of
    /// its error. The most accurate entry when some error is not positive.
    score,
    /// The most accurate entry.
    accuracy,
};

/// Validation errors are those of held-out rows: an entry a hundredth
/// worse than the best is as good as it on new rows, one much worse is
/// not, however much simpler.
constexpr double choice_error_factor = 1.01;
/// Errors on the rows the formulas were fitted on fall with every term a
/// formula adds, noise or not: without held-out rows the band must be wide
/// enough that fitting the noise does not buy the choice.
constexpr double fitted_choice_error_factor = 2.0;
constexpr double cancelling_constant = 1e4;
constexpr double cancelling_error_factor = 3.0;

/// The chosen entry of a front listed from simplest to most accurate; none
/// when no entry has a finite validation error. `held_out`: the validation
/// errors are those of rows the search did not fit on (choice_error_factor);
/// otherwise fitted_choice_error_factor bounds the band.
std::optional<std::size_t> choose_entry(const std::vector<Front_entry>& entries, Choice_rule rule,
                                        bool held_out = true);

/// The formula as this tool prints it: factors of 1 and terms of 0 dropped,
/// equal factors of a product (flattened) written as one integer power.
math::Expression tidy_for_reading(math::Expression e);

/// The front from simplest to most accurate (by complexity, then error),
/// with the chosen entry marked; the training and test errors, constants
/// and texts are those after `fit`.
/// What is done to the front's formulas after the choice.
enum class Final_fit {
    /// Nothing: they are shown as the search holds them (a search still
    /// running).
    none,
    /// With held-out rows, each formula's shape is judged by
    /// cross-validation over every row, searched and held out: the rows cut
    /// into cross_validation_folds parts, each part measured with the
    /// constants that are not at a simple value fitted by least squares on
    /// the others; the validation error is the parts' errors averaged by
    /// their rows, and the choice is made on it. Then those constants are
    /// fitted again on every row, and kept when that lowers the metric over
    /// them. Targets other than "variable = f(...)" and history operators
    /// (which read the rows before) keep the held-out rows' error.
    all_rows,
};
/// Rows searched above which Final_fit::all_rows fits nothing again and
/// the held-out rows alone judge.
constexpr std::size_t max_refit_rows = 100000;
constexpr int cross_validation_folds = 5;

std::vector<Front_entry> front_entries(const evo::Solution_front& front, const Tool_search& search,
                                       Choice_rule rule = Choice_rule::score, Final_fit fit = Final_fit::none);

/// One line per entry under a header line: complexity, training error,
/// validation error, test error (when `with_test`), formula. The chosen
/// entry's line starts with "*".
std::string front_table(const std::vector<Front_entry>& entries, bool with_test);

/// One JSON object: "target", "seconds", "generations", "evaluations",
/// "cores" (only when the run has them: the tree's, with peers), "chosen" (the index of the chosen entry in "front", or null) and
/// "front", a list of objects with "complexity", "fitness", "validation",
/// "test" (when `with_test`), "formula" and "python" (null when there is
/// none). Non-finite numbers are null.
std::string front_json(const Run_result& run, const std::string& target, const std::vector<Front_entry>& entries,
                       bool with_test);

}  // namespace glimra
