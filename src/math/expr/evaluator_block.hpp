#pragma once
/// Block evaluation: a formula over many rows in one call, each instruction
/// run over a whole block of rows before the next. This is how the search
/// scores candidates; the one-row, pair and quad forms (evaluator.hpp) stay
/// for the callers that need single rows.
///
/// Semantics. Two precisions, with the rules of the existing forms, so a row
/// gets exactly the value those give it:
/// - double: what evaluate_tree / evaluate_program (and the pair forms) give;
/// - float: what the quad forms give: data values, constants and integers
///   are converted to single precision on reading, every kernel runs in
///   single precision (special functions overflow at the largest float),
///   whole-data statistics are computed in double and then converted.
/// A row's value never depends on the other rows of the call, the block
/// size or the order of the rows.
///
/// Rows. Either a contiguous range of one series (whole-data scoring) or a
/// list of (series, row) pairs (a fitness predictor's rows: each record names
/// a series and four rows in it, so a predictor of 8 records is a list of 32
/// pairs). Rows outside their series, and series outside the data, read NaN
/// like every other form; rows before the start of a series may be asked for.
///
/// How. Kernel operators run as vector loops over the block (kernels.hpp);
/// the columns a formula reads are gathered once per block; the arguments of
/// an f_ call are evaluated once per block and bound to the program's
/// variables; constants, whole-data statistics, N and the structural
/// operators are computed once per call. What cannot run over a block - the
/// expression-form history operators (delay, sma, wma, mma, smm of an
/// expression), occurrences and density, and the raw-variable history
/// instructions - is computed row by row with the one-row rules for that node
/// or instruction only.
///
/// Cost. A Block_evaluator owns its scratch memory, which only grows: after
/// the first calls, a call allocates nothing for programs and targets of any
/// size seen before (whole-data statistics, structural operators and the
/// row-by-row operators may allocate as their one-row forms do). No locks
/// (except inside the statistics caches), no virtual calls.
///
/// Threads. One evaluator per thread: an evaluator is not safe to share.
/// Programs, data, contexts and expressions are only read, never written -
/// unlike the one-row program forms, the block forms do not refresh a
/// program's live flags (they work out what is live themselves), so a
/// program may be evaluated by several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace math {

class Bytecode;
class Context;
class Data_set;
class Expression;

/// One row of one series.
struct Row_ref {
    std::int32_t series = 0;
    std::int32_t row = 0;
};

/// The rows of one call: a range of one series, or a list of rows viewed in
/// place (the list must outlive the call; it is not copied).
class Row_span {
public:
    /// Rows first, first + 1, ..., first + count - 1 of series `series`.
    static Row_span range(std::int32_t series, std::int32_t first, std::size_t count) {
        Row_span s;
        s.series_ = series;
        s.first_ = first;
        s.count_ = count;
        return s;
    }
    static Row_span list(const Row_ref* rows, std::size_t count) {
        Row_span s;
        s.list_ = rows;
        s.count_ = count;
        return s;
    }
    static Row_span list(const std::vector<Row_ref>& rows) { return list(rows.data(), rows.size()); }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool is_range() const { return list_ == nullptr; }
    /// Row i of the span (i < size()). A range never overflows: its rows are
    /// computed in 64 bits and clamped to the 32-bit range, where they read NaN.
    Row_ref operator[](std::size_t i) const {
        if (list_) return list_[i];
        const std::int64_t r = std::int64_t(first_) + std::int64_t(i);
        return Row_ref{series_, r > INT32_MAX ? INT32_MAX : std::int32_t(r)};
    }
    /// For a range: its series and first row.
    std::int32_t range_series() const { return series_; }
    std::int32_t range_first() const { return first_; }
    const Row_ref* list_rows() const { return list_; }

private:
    const Row_ref* list_ = nullptr;
    std::int32_t series_ = 0;
    std::int32_t first_ = 0;
    std::size_t count_ = 0;
};

/// Evaluates formulas over blocks of rows. Keep one per thread and reuse it:
/// its scratch memory and prepared target carry over from call to call.
///
/// Three kinds of entry point, each in double and in single precision, each
/// writing one value per row of `rows` (in the order of the rows) to `out`:
/// - evaluate_sides: the prepared target (set_target) with the candidate's
///   programs: what the fitness metrics call for every candidate;
/// - evaluate_tree: any expression, planned afresh on each call (its f_
///   nodes call `programs`; null programs make every f_ NaN, like the form of
///   evaluate_tree without programs);
/// - evaluate_program: one program as a formula over the data (a variable
///   instruction reads data column x_index), with any instruction made the
///   output: what the variation operators call.
class Block_evaluator {
public:
    /// Rows per block: every instruction runs over this many rows before
    /// the next one starts (1 KB of values per register). Chosen by
    /// measurement: large enough to amortise one dispatch per instruction,
    /// small enough that a program's registers stay in the first-level cache.
    static constexpr std::size_t block_rows_double = 128;
    static constexpr std::size_t block_rows_single = 256;

    Block_evaluator();
    ~Block_evaluator();
    Block_evaluator(Block_evaluator&&) noexcept;
    Block_evaluator& operator=(Block_evaluator&&) noexcept;
    Block_evaluator(const Block_evaluator&) = delete;
    Block_evaluator& operator=(const Block_evaluator&) = delete;

    // ---- The target ----------------------------------------------------------

    /// Prepares the target once for many calls (a copy is kept). Its sides
    /// are the arguments of an equation_equal root with at least two
    /// arguments (y = f0(x) has the sides y and f0(x)); any other target is
    /// one side, itself.
    void set_target(const Expression& target);
    const Expression& target() const;
    std::size_t side_count() const;

    /// The sides of the target over the rows, with f_ node i calling
    /// programs[i] (NaN where i is not below both programs.size() and
    /// context.num_functions). sides[k] receives rows.size() values of side k;
    /// a null sides[k] skips that side (and whatever only it needs).
    void evaluate_sides(const std::vector<Bytecode>& programs, const Data_set& data, const Row_span& rows,
                        const Context& context, double* const* sides);
    void evaluate_sides(const std::vector<Bytecode>& programs, const Data_set& data, const Row_span& rows,
                        const Context& context, float* const* sides);

    // ---- Any expression -------------------------------------------------------

    /// The tree's value at each row: what evaluate_tree (double) or
    /// evaluate_tree_quad (float) give row by row.
    void evaluate_tree(const Expression& e, const Data_set& data, const Row_span& rows, const Context& context,
                       const std::vector<Bytecode>* programs, double* out);
    void evaluate_tree(const Expression& e, const Data_set& data, const Row_span& rows, const Context& context,
                       const std::vector<Bytecode>* programs, float* out);

    // ---- One program -----------------------------------------------------------

    /// The program's value at each row: what evaluate_program (double) or
    /// evaluate_program_quad (float) give row by row. `output` is the
    /// instruction whose value is wanted (default: the last one, the
    /// program's value); only what it reads is computed, whatever the
    /// program's live flags say. An empty program, or an output outside the
    /// program, gives NaN.
    void evaluate_program(const Bytecode& program, const Data_set& data, const Row_span& rows,
                          const Context& context, double* out, std::ptrdiff_t output = -1);
    void evaluate_program(const Bytecode& program, const Data_set& data, const Row_span& rows,
                          const Context& context, float* out, std::ptrdiff_t output = -1);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The calling thread's own evaluator, for callers that keep none.
Block_evaluator& thread_block_evaluator();

}  // namespace math
