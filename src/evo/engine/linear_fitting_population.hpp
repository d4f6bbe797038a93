#pragma once
/// evo::Linear_fitting_population: the worker that, for a limited time after
/// a search starts, enumerates linear models over the arguments of the
/// target's function call and their products, fits their weights by least
/// squares and hands every model that enters its front to the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "evo/engine/solution_front.hpp"
#include "evo/engine/sync_queue.hpp"
#include "kel/rand48.hpp"
#include "math/expr/expression.hpp"

namespace evo {

class Settings;

/// One column of a candidate model: the product of the basis terms with
/// these indices (a term may repeat); no index stands for the constant 1.
using Linear_column = std::vector<int>;
/// A candidate model: a list of columns, the first of which is the constant
/// column.
using Linear_model = std::vector<Linear_column>;

/// A weighted sum of basis terms fitted to the target, model after model.
///
/// The target y = ... f_k(a_1, ..., a_n) ... is solved for its call of
/// function k; the other side (with any other call replaced by 1) is what
/// the models fit, over at most 500 training rows. Models are, in order: the
/// constant, all terms, an extended basis of terms and their pairwise
/// products, polynomials in each term, combinations of terms and sums of
/// monomials. Each fitted model becomes a solution whose program for
/// function k is the weighted sum over its variables (argument i of the call
/// is the program's variable i) and whose other programs are the constant 1.
/// After the polynomials, for a call of at most two terms, the model of all
/// terms and the polynomials in each term are fitted to the side through log
/// as well, written as exp(w0) * exp(the rest) (where exp and log are
/// building blocks and the side is positive on every sampled row), and to
/// the side through exp, written as log(weighted sum) (where both are
/// building blocks and exp of the side is finite and positive on every
/// row): a bell curve is a quadratic under exp, a sum of logarithms a
/// polynomial under log. Then come the models of one block (sin, cos, exp,
/// log, where enabled) of a term or of its square, alone, times a term or
/// times another such block, or plus another such block, each with a
/// constant: their parts (features) are finite on every sampled row, or
/// left out. Then, for a call of at most six terms where divide is a
/// building block, rational models: a weighted sum of the constant, the
/// terms and their pairwise products over a term alone, a term plus a
/// weighted constant, or a term plus another weighted term, fitted as the
/// linear problem y * denominator = numerator; the numerator column that
/// contributes least goes and the rest is fitted again, down to one column,
/// and every size that fits a program is offered (one model number for
/// the lot).
///
/// Threads: run() executes on a worker thread of its own; meanwhile another
/// thread may read running(), call request_stop() and pop output(). All else
/// belongs to the worker while it runs and may be read once it has ended.
class Linear_fitting_population {
public:
    using Clock = std::chrono::steady_clock;

    /// Injectable parts, for tests and reproducible runs.
    struct Options {
        /// The time source of the limit; empty: the steady clock.
        std::function<Clock::time_point()> clock;
        /// The generator's seed (row sampling, program filling); empty: the
        /// wall clock's milliseconds.
        std::optional<std::uint32_t> seed;
        /// Whether run() lowers the calling thread's scheduling priority to
        /// idle (tests run it on their own thread and turn this off).
        bool idle_priority = true;
        /// Told the number and the result of every model counted, on the
        /// worker's thread.
        std::function<void(std::int64_t number, double error)> on_model;
    };

    /// Most training rows that enter the fits.
    static constexpr std::size_t max_rows = 500;
    /// Most columns of the extended-basis model.
    static constexpr std::size_t max_extended_columns = 30;

    Linear_fitting_population();
    explicit Linear_fitting_population(Options options);
    Linear_fitting_population(const Linear_fitting_population&) = delete;
    Linear_fitting_population& operator=(const Linear_fitting_population&) = delete;

    /// The worker's body: decomposes the target, samples the rows and fits
    /// the models of `settings` until the enumeration ends, stop is
    /// requested or `limit_seconds` have passed. Fits only models m with
    /// (m + fit_first) % fit_end == 0 (models are numbered from 1 in every
    /// run), so servers sharing a search divide the models between them;
    /// fit_end below 1 fits nothing. running() is true while it executes.
    /// Can run again (a resumed search): the front is kept, the counters and
    /// the start time begin anew.
    void run(std::shared_ptr<const Settings> settings, int fit_first, int fit_end, int limit_seconds);

    /// Stop requested, or more than the time limit since run() started.
    bool should_stop() const;

    /// Fits one candidate and offers it to the front; counts it as a model
    /// first. Returns its validation error, or +infinity when it was
    /// skipped (slice, first model, stop, too long for a program) or failed.
    /// Meant for the worker (and tests) after the decomposition of run().
    double evaluate_model(const Linear_model& candidate);

    /// Back to a freshly built population (empty queue and front, no stop
    /// request, first model 0, slice (0, 1), no start time, a limit of 60
    /// seconds), the generator seeded anew. Only while no run executes.
    void reset();
    /// The same with other options.
    void reset(Options options);

    /// Marks the worker as running and clears earlier stop requests, before
    /// the thread that will call run() is started. A stop requested after
    /// this is then honoured even when it comes before run() begins (run()
    /// alone clears the requests made before it starts).
    void prepare_run();

    /// Asks the worker to end at its next model.
    void request_stop() { stop_requested_.store(true); }
    bool stop_requested() const { return stop_requested_.load(); }
    bool running() const { return running_.load(); }

    /// Models that entered the front, for the session to pop.
    Sync_queue<Solution_item>& output() { return output_; }

    /// Models numbered below `m` are skipped (counted, not fitted).
    void set_first_model(int m) { first_model_ = m; }

    // ---- State after (or during, from the worker) a run ---------------------------

    const Solution_front& front() const { return front_; }
    std::int64_t models_tried() const { return models_tried_; }
    /// The fitted function, -1 before a successful decomposition.
    int function_index() const { return function_index_; }
    /// The side the models fit, with other calls replaced by 1.
    const math::Expression& target_expression() const { return target_expression_; }
    /// The arguments of the fitted call.
    const std::vector<math::Expression>& terms() const { return terms_; }
    /// term_values()[i][r]: term i on sampled row r (a plain number gives 0).
    const std::vector<std::vector<double>>& term_values() const { return term_values_; }
    /// The target on the sampled rows, standardised.
    const std::vector<double>& target_values() const { return target_values_; }
    /// The features as formulas over the fitted function's variables: the
    /// basis index terms().size() + i of a column stands for feature i.
    std::vector<math::Expression> features() const;
    /// The blocks the fitted side was also taken through for the transformed
    /// models (op::log, op::exp), in the order they are fitted.
    std::vector<int> target_transforms() const;
    double target_center() const { return target_center_; }
    double target_scale() const { return target_scale_; }

    /// Whether the weighted sum of these columns fits into the fitted
    /// function's program (max_expression_size instructions, after merging
    /// equal instructions if need be).
    bool fits_program(const Linear_model& candidate) const;

private:
    /// A side the models fit: its standardised values on the sampled rows
    /// and how to undo the standardisation. `through` is the block the
    /// target went through (op::log, op::exp) and `outer` the one a model
    /// of it goes into (op::exp, op::log); both -1 for the target itself.
    struct Fitted_side {
        int through = -1;
        int outer = -1;
        std::vector<double> values;
        double center = 0.0;
        double scale = 1.0;
    };

    bool decompose();
    void sample_rows();
    void standardise();
    /// The context of the fitted function (its building blocks).
    const math::Context& fitted_context() const;
    void transform_target();
    void make_features();
    /// The values of basis index t on the sampled rows: a term or a
    /// feature; nullptr for an index that is neither.
    const std::vector<double>* part_values(int t) const;
    void feature_models();
    void rational_models();
    void search();
    bool fits_program(const Linear_model& candidate, int outer) const;
    /// Whether the formula fits into the fitted function's program.
    bool fits_length(const math::Expression& model) const;
    double evaluate_model(const Linear_model& candidate, const Fitted_side* side);
    double fit_model(std::int64_t number, const Linear_model& candidate, const Fitted_side* side);
    double rational_model(const Linear_model& numerator, const Linear_model& denominator);
    double fit_rational(std::int64_t number, Linear_model numerator, const Linear_model& denominator);
    /// Counts a model, calls `fit` with its number and reports its result.
    double counted(const std::function<double(std::int64_t)>& fit);
    /// Whether model `number` is this run's to fit (first model and slice).
    bool in_slice(std::int64_t number) const;
    /// The product of the column's parts on the sampled rows into `out` (an
    /// Eigen vector or column of the rows' length); false for an unknown
    /// part.
    template <class Column>
    bool column_values(const Linear_column& column, Column&& out) const;
    void combinations(std::vector<int>& indices, std::size_t size);
    /// Offers the solution to the front (and the output queue when it
    /// enters); its validation error.
    double offer(const Solution& solution);
    /// The solution whose program for the fitted function is `model`; false
    /// when the model does not fit into a program.
    bool make_solution(const math::Expression& model, Solution& out);
    Clock::time_point now() const;

    Options options_;
    Sync_queue<Solution_item> output_;
    Solution_front front_;
    kel::Rand48 rng_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};

    std::shared_ptr<const Settings> settings_;
    math::Expression target_expression_;
    std::vector<math::Expression> terms_;
    std::vector<std::vector<double>> term_values_;
    std::vector<double> target_values_;
    double target_center_ = 0.0;
    double target_scale_ = 1.0;
    /// Basis index t of a column as a formula: variable t for a term, then
    /// the features.
    std::vector<math::Expression> parts_;
    std::vector<std::vector<double>> feature_values_;
    /// The target through log and through exp, where blocks and values allow.
    std::vector<Fitted_side> transformed_;
    int function_index_ = -1;
    /// The programs of the functions not fitted: the constant 1 at full length.
    std::vector<math::Bytecode> other_programs_;

    std::int64_t models_tried_ = 0;
    int first_model_ = 0;
    int fit_first_ = 0;
    int fit_end_ = 1;
    /// Set by prepare_run() and taken by the run() that follows it.
    std::atomic<bool> prepared_{false};
    /// Empty before the first run.
    std::optional<Clock::time_point> start_time_;
    Clock::duration time_limit_ = std::chrono::seconds(60);
};

}  // namespace evo
