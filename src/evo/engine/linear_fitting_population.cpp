#include "evo/engine/linear_fitting_population.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include <Eigen/Core>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "evo/engine/evaluate.hpp"
#include "evo/engine/least_squares.hpp"
#include "evo/engine/monomial.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/rewrite.hpp"

namespace evo {

namespace op = math::op;
using math::Expression;

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
/// Highest power of a term in the polynomial models.
constexpr int max_polynomial_degree = 8;
/// Most terms in a combination, and the largest monomial degree and model
/// size of the monomial models.
constexpr int max_combination_terms = 10;
constexpr int max_monomial_degree = 10;
constexpr int max_monomial_model_size = 9;
/// Most terms of a call whose target is also fitted through log and exp and
/// whose blocks become features: the products and pairs of features grow
/// with the square of the terms, and every model that enters the worker's
/// front reaches the islands as a migrant. Calls of more terms get the
/// models they always had.
constexpr int max_feature_terms = 2;
/// Most terms of a call that gets the rational models: their numerators
/// start from every pairwise product, so they grow with the square of the
/// terms.
constexpr int max_rational_terms = 6;
/// Every k-th target value enters the standardisation, k = rows / this.
constexpr std::size_t standardisation_sample = 200;

// The worker yields to everything else: SCHED_IDLE where allowed, else the
// nicest nice value. Refusals are not errors.
void lower_thread_priority() {
#ifdef __linux__
    sched_param param{};
    param.sched_priority = 0;
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0)
        setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 19);
#endif
}

bool is_plain_number(const Expression& e) {
    return (e.op.id == op::constant || e.op.id == op::integer) && e.args.empty();
}

bool has_op(const std::vector<op::OP_ID>& ops, op::OP_ID id) {
    return std::find(ops.begin(), ops.end(), id) != ops.end();
}

/// The first f_ node in pre-order, or nullptr.
Expression* first_call(Expression& e) {
    std::vector<Expression*> stack{&e};
    while (!stack.empty()) {
        Expression* node = stack.back();
        stack.pop_back();
        if (node->op.id == op::f_) return node;
        for (std::size_t i = node->args.size(); i-- > 0;) stack.push_back(&node->args[i]);
    }
    return nullptr;
}

/// Basis index t as a formula over the fitted function's variables: parts[t]
/// where there is one (a block of a term), else variable t (term t).
Expression part_expression(int t, const std::vector<Expression>& parts) {
    if (t >= 0 && std::size_t(t) < parts.size()) return parts[std::size_t(t)];
    return math::make_variable(t);
}

/// A column as a formula: a product of its parts, a single part alone, 1
/// for none.
Expression column_expression(const Linear_column& column, const std::vector<Expression>& parts) {
    if (column.empty()) return math::make_constant(1.0);
    if (column.size() == 1) return part_expression(column[0], parts);
    std::vector<Expression> factors;
    factors.reserve(column.size());
    for (int t : column) factors.push_back(part_expression(t, parts));
    return Expression(math::Op(op::multiply), std::move(factors));
}

/// The sum of weight i times column i; a constant column is its weight
/// alone. A single part stands alone.
Expression weighted_sum(const Linear_model& model, const std::vector<double>& weights,
                        const std::vector<Expression>& parts) {
    std::vector<Expression> terms;
    terms.reserve(model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (model[i].empty())
            terms.push_back(math::make_constant(weights[i]));
        else if (weights[i] == 1.0)
            terms.push_back(column_expression(model[i], parts));
        else
            terms.push_back(math::make_multiply(math::make_constant(weights[i]), column_expression(model[i], parts)));
    }
    if (terms.empty()) return math::make_constant(0.0);
    if (terms.size() == 1) return std::move(terms.front());
    return Expression(math::Op(op::add), std::move(terms));
}

/// The model's formula: the weighted sum, or with `outer` op::exp the
/// constant part's exp times exp of the rest, or with op::log the log of the
/// weighted sum.
Expression model_expression(const Linear_model& model, const std::vector<double>& weights, int outer,
                            const std::vector<Expression>& parts) {
    if (outer == op::log) return math::make_log(weighted_sum(model, weights, parts));
    if (outer != op::exp) return weighted_sum(model, weights, parts);
    // exp(w0 + rest) as exp(w0) * exp(rest): the factor in front is the
    // number a formula shows (and snapping can name), not its logarithm.
    double factor = 1.0;
    Linear_model rest;
    std::vector<double> rest_weights;
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (model[i].empty()) {
            factor *= std::exp(weights[i]);
        } else {
            rest.push_back(model[i]);
            rest_weights.push_back(weights[i]);
        }
    }
    if (rest.empty()) return math::make_constant(factor);
    return math::make_multiply(math::make_constant(factor), math::make_exp(weighted_sum(rest, rest_weights, parts)));
}

/// Mean and spread of every k-th value (k = size / standardisation_sample),
/// and the values moved to mean 0 and spread 1; a side without spread (or
/// without finite statistics) keeps center 0 and scale 1.
void standardise_values(std::vector<double>& values, double& center, double& scale) {
    const std::size_t n = values.size();
    const std::size_t step = std::max<std::size_t>(1, n / standardisation_sample);
    double sum = 0.0, variance = 0.0;
    std::size_t k = 0;
    for (std::size_t r = 0; r < n; r += step) {
        const double x = values[r];
        sum += x;
        ++k;
        if (k >= 2) {
            const double m = sum / double(k);
            variance = (x - m) * (x - m) / double(k - 1) + variance * double(k - 1) / double(k);
        }
    }
    const double mean = k > 0 ? sum / double(k) : 0.0;
    const double sd = std::sqrt(variance);
    if (sd >= 1e-10 && std::isfinite(sd) && std::isfinite(mean)) {
        center = mean;
        scale = sd;
    } else {
        center = 0.0;
        scale = 1.0;
    }
    for (double& v : values) v = (v - center) / scale;
}

/// Distinct weights none of which is 1, from `first` on: only equal parts
/// of the columns can merge in a program built with them, as in the program
/// the fitted weights will make.
std::vector<double> stand_in_weights(std::size_t count, double first) {
    std::vector<double> weights(count);
    for (std::size_t i = 0; i < count; ++i) weights[i] = first + double(i);
    return weights;
}

/// A rational model's formula: the numerator's weighted sum over the
/// denominator's, whose first column has the weight 1.
Expression rational_expression(const Linear_model& numerator, const std::vector<double>& numerator_weights,
                               const Linear_model& denominator, const std::vector<double>& denominator_weights,
                               const std::vector<Expression>& parts) {
    return math::make_divide(weighted_sum(numerator, numerator_weights, parts),
                             weighted_sum(denominator, denominator_weights, parts));
}

std::size_t program_length(const Settings& settings) {
    return std::size_t(std::max(settings.max_expression_size, 1));
}

/// Rows `count` of the training data in order, or, past `max_rows`, row j
/// (j < max_rows) swapped with a uniformly drawn row of all of them and the
/// first max_rows kept. The swaps are tracked in a map, so a large training
/// set is never listed whole.
std::vector<math::Row_ref> sample(const math::Data_set& data, kel::Rand48& rng, std::size_t max_rows) {
    std::vector<std::size_t> starts;
    std::size_t total = 0;
    for (const math::Data_series& s : data.series) {
        starts.push_back(total);
        total += std::size_t(std::max(s.rows(), 0));
    }
    const auto row_at = [&](std::size_t i) {
        const auto it = std::upper_bound(starts.begin(), starts.end(), i) - 1;
        return math::Row_ref{std::int32_t(it - starts.begin()), std::int32_t(i - *it)};
    };
    std::vector<math::Row_ref> rows;
    if (total <= max_rows) {
        rows.reserve(total);
        for (std::size_t i = 0; i < total; ++i) rows.push_back(row_at(i));
        return rows;
    }
    std::unordered_map<std::size_t, std::size_t> moved;
    const auto at = [&](std::size_t i) {
        const auto it = moved.find(i);
        return it == moved.end() ? i : it->second;
    };
    const int last = int(std::min<std::size_t>(total - 1, std::size_t(std::numeric_limits<int>::max())));
    for (std::size_t j = 0; j < max_rows; ++j) {
        const std::size_t other = std::size_t(rng.uniform_int(0, last));
        const std::size_t a = at(j), b = at(other);
        moved[j] = b;
        moved[other] = a;
    }
    rows.reserve(max_rows);
    for (std::size_t j = 0; j < max_rows; ++j) rows.push_back(row_at(at(j)));
    return rows;
}

}  // namespace

Linear_fitting_population::Linear_fitting_population() : Linear_fitting_population(Options()) {}

Linear_fitting_population::Linear_fitting_population(Options options) { reset(std::move(options)); }

void Linear_fitting_population::reset() { reset(options_); }

void Linear_fitting_population::reset(Options options) {
    options_ = std::move(options);
    if (options_.seed)
        rng_.seed(*options_.seed);
    else
        rng_.seed_from_clock();
    output_.clear();
    front_.clear();
    stop_requested_.store(false);
    prepared_.store(false);
    settings_.reset();
    target_expression_ = Expression();
    terms_.clear();
    term_values_.clear();
    target_values_.clear();
    target_center_ = 0.0;
    target_scale_ = 1.0;
    transformed_.clear();
    parts_.clear();
    feature_values_.clear();
    function_index_ = -1;
    other_programs_.clear();
    models_tried_ = 0;
    first_model_ = 0;
    fit_first_ = 0;
    fit_end_ = 1;
    start_time_.reset();
    time_limit_ = std::chrono::seconds(60);
}

Linear_fitting_population::Clock::time_point Linear_fitting_population::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

void Linear_fitting_population::prepare_run() {
    stop_requested_.store(false);
    running_.store(true);
    prepared_.store(true);
}

bool Linear_fitting_population::should_stop() const {
    if (stop_requested_.load()) return true;
    return start_time_ && now() - *start_time_ > time_limit_;
}

void Linear_fitting_population::run(std::shared_ptr<const Settings> settings, int fit_first, int fit_end,
                                    int limit_seconds) {
    // Requests made after prepare_run() are meant for this run; without it,
    // whatever is left from an earlier pause is.
    if (!prepared_.exchange(false)) stop_requested_.store(false);
    running_.store(true);
    struct Clear_running {
        std::atomic<bool>& flag;
        ~Clear_running() { flag.store(false); }
    } clear_running{running_};

    if (options_.idle_priority) lower_thread_priority();
    start_time_ = now();
    time_limit_ = std::chrono::seconds(limit_seconds);
    fit_first_ = fit_first;
    fit_end_ = fit_end;
    settings_ = std::move(settings);
    models_tried_ = 0;
    function_index_ = -1;
    terms_.clear();
    term_values_.clear();
    target_values_.clear();
    target_center_ = 0.0;
    target_scale_ = 1.0;
    transformed_.clear();
    parts_.clear();
    feature_values_.clear();
    other_programs_.clear();

    if (!settings_ || !decompose()) return;
    sample_rows();
    // No usable row: there is nothing to fit, not even a constant.
    if (target_values_.empty()) return;
    make_features();
    transform_target();
    standardise();
    search();
}

bool Linear_fitting_population::decompose() {
    const Settings& settings = *settings_;
    Expression left, right;
    if (!math::isolate_function_call(settings.target, left, right)) return false;
    // Other calls on the fitted side count as 1.
    while (!should_stop()) {
        Expression* call = first_call(left);
        if (!call) break;
        *call = math::make_constant(1.0);
    }
    if (left.contains_f() || right.op.id != op::f_ || right.args.empty()) return false;
    const std::int32_t k = right.op.misc_index;
    if (k < 0 || k >= settings.context.num_functions) return false;
    function_index_ = k;
    target_expression_ = std::move(left);
    terms_ = std::move(right.args);
    return true;
}

void Linear_fitting_population::sample_rows() {
    const Settings& settings = *settings_;
    const math::Data_set& data = settings.training_data;
    const std::vector<math::Row_ref> rows = sample(data, rng_, max_rows);
    const std::size_t n = rows.size();
    const math::Row_span span = math::Row_span::list(rows);
    math::Block_evaluator& evaluator = math::thread_block_evaluator();

    term_values_.assign(terms_.size(), std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < terms_.size(); ++i)
        if (!is_plain_number(terms_[i]) && n > 0)
            evaluator.evaluate_tree(terms_[i], data, span, settings.context, nullptr, term_values_[i].data());
    target_values_.assign(n, 0.0);
    if (n > 0) evaluator.evaluate_tree(target_expression_, data, span, settings.context, nullptr, target_values_.data());

    // From the last row to the first, a row with a non-finite value gives
    // way to the current last row.
    std::size_t count = n;
    for (std::size_t r = n; r-- > 0;) {
        bool finite = std::isfinite(target_values_[r]);
        for (std::size_t i = 0; finite && i < terms_.size(); ++i) finite = std::isfinite(term_values_[i][r]);
        if (finite) continue;
        --count;
        target_values_[r] = target_values_[count];
        for (auto& column : term_values_) column[r] = column[count];
    }
    target_values_.resize(count);
    for (auto& column : term_values_) column.resize(count);
}

void Linear_fitting_population::standardise() { standardise_values(target_values_, target_center_, target_scale_); }

void Linear_fitting_population::transform_target() {
    transformed_.clear();
    if (terms_.size() > std::size_t(max_feature_terms)) return;
    const math::Context& fc = fitted_context();
    if (!has_op(fc.ops, op::exp) || !has_op(fc.ops, op::log)) return;
    // Before the target's own standardisation: the values as they are.
    for (const auto& [through, outer] : {std::pair<int, int>{op::log, op::exp}, {op::exp, op::log}}) {
        Fitted_side side;
        side.through = through;
        side.outer = outer;
        side.values.reserve(target_values_.size());
        for (double y : target_values_) {
            const double t = through == op::log ? std::log(y) : std::exp(y);
            // Every row or none: a model of a part of the rows would be
            // judged on all of them.
            if (!std::isfinite(t) || (through == op::exp && !(t > 0.0))) break;
            side.values.push_back(t);
        }
        if (side.values.size() != target_values_.size() || side.values.empty()) continue;
        standardise_values(side.values, side.center, side.scale);
        transformed_.push_back(std::move(side));
    }
}

const math::Context& Linear_fitting_population::fitted_context() const {
    const Settings& settings = *settings_;
    const auto k = std::size_t(function_index_);
    return k < settings.context.function_context.size() ? settings.context.function_context[k] : settings.context;
}

void Linear_fitting_population::make_features() {
    parts_.clear();
    feature_values_.clear();
    const auto n = int(terms_.size());
    for (int i = 0; i < n; ++i) parts_.push_back(math::make_variable(i));
    if (n > max_feature_terms) return;
    const math::Context& fc = fitted_context();
    const std::size_t rows = target_values_.size();
    for (int i = 0; i < n; ++i) {
        if (is_plain_number(terms_[std::size_t(i)])) continue;
        for (const op::OP_ID block : {op::sin, op::cos, op::exp, op::log}) {
            if (!has_op(fc.ops, block)) continue;
            for (const bool squared : {false, true}) {
                std::vector<double> values(rows);
                bool finite = true;
                for (std::size_t r = 0; r < rows && finite; ++r) {
                    double x = term_values_[std::size_t(i)][r];
                    if (squared) x *= x;
                    const double v = block == op::sin   ? std::sin(x)
                                     : block == op::cos ? std::cos(x)
                                     : block == op::exp ? std::exp(x)
                                                        : std::log(x);
                    finite = std::isfinite(v);
                    values[r] = v;
                }
                if (!finite) continue;
                Expression arg = squared ? math::make_multiply(math::make_variable(i), math::make_variable(i))
                                         : math::make_variable(i);
                parts_.push_back(Expression(math::Op(block), std::vector<Expression>{std::move(arg)}));
                feature_values_.push_back(std::move(values));
            }
        }
    }
}

const std::vector<double>* Linear_fitting_population::part_values(int t) const {
    if (t < 0) return nullptr;
    const auto i = std::size_t(t);
    if (i < term_values_.size()) return &term_values_[i];
    if (i - term_values_.size() < feature_values_.size()) return &feature_values_[i - term_values_.size()];
    return nullptr;
}

std::vector<Expression> Linear_fitting_population::features() const {
    if (parts_.size() <= terms_.size()) return {};
    return std::vector<Expression>(parts_.begin() + std::ptrdiff_t(terms_.size()), parts_.end());
}

void Linear_fitting_population::feature_models() {
    const auto n = int(terms_.size());
    const auto all = int(parts_.size());
    // One feature, a feature times a term or another feature, and two
    // features side by side, each with the constant column.
    for (int f = n; f < all && !should_stop(); ++f) evaluate_model({Linear_column(), Linear_column{f}});
    for (int f = n; f < all && !should_stop(); ++f)
        for (int g = 0; g <= f && !should_stop(); ++g) evaluate_model({Linear_column(), Linear_column{g, f}});
    for (int f = n; f < all && !should_stop(); ++f)
        for (int g = n; g < f && !should_stop(); ++g)
            evaluate_model({Linear_column(), Linear_column{g}, Linear_column{f}});
}

std::vector<int> Linear_fitting_population::target_transforms() const {
    std::vector<int> out;
    for (const Fitted_side& side : transformed_) out.push_back(side.through);
    return out;
}

bool Linear_fitting_population::fits_program(const Linear_model& candidate) const {
    return fits_program(candidate, -1);
}

bool Linear_fitting_population::fits_program(const Linear_model& candidate, int outer) const {
    return fits_length(model_expression(candidate, stand_in_weights(candidate.size(), 2.0), outer, parts_));
}

bool Linear_fitting_population::fits_length(const Expression& model) const {
    if (!settings_) return false;
    math::Bytecode program = math::Bytecode::compile(model);
    const std::size_t length = program_length(*settings_);
    if (program.size() <= length) return true;
    program.simplify();
    return program.size() <= length;
}

bool Linear_fitting_population::make_solution(const Expression& model, Solution& out) {
    const Settings& settings = *settings_;
    math::Bytecode program = math::Bytecode::compile(model);
    if (!fit_length(program, program_length(settings), rng_, function_ops(settings, std::size_t(function_index_))))
        return false;
    out.equations = other_programs_;
    out.equations[std::size_t(function_index_)] = std::move(program);
    return true;
}

double Linear_fitting_population::offer(const Solution& solution) {
    Solution_item item;
    item.object.encoding = solution;
    item.object.fitness = 0.0;
    item.object.age = 0;
    item.metrics = front_metrics(solution, *settings_, 0);
    if (front_.insert(item)) output_.push(item);
    return item.metrics[0];
}

double Linear_fitting_population::evaluate_model(const Linear_model& candidate) {
    return evaluate_model(candidate, nullptr);
}

double Linear_fitting_population::evaluate_model(const Linear_model& candidate, const Fitted_side* side) {
    return counted([&](std::int64_t m) { return fit_model(m, candidate, side); });
}

double Linear_fitting_population::counted(const std::function<double(std::int64_t)>& fit) {
    const std::int64_t m = ++models_tried_;
    const double error = fit(m);
    if (options_.on_model) options_.on_model(m, error);
    return error;
}

bool Linear_fitting_population::in_slice(std::int64_t m) const {
    return m >= first_model_ && fit_end_ >= 1 && (m + fit_first_) % fit_end_ == 0;
}

template <class Column>
bool Linear_fitting_population::column_values(const Linear_column& column, Column&& out) const {
    out.setOnes();
    for (int t : column) {
        const std::vector<double>* part = part_values(t);
        if (!part || part->size() != std::size_t(out.size())) return false;
        for (std::size_t r = 0; r < part->size(); ++r) out[Eigen::Index(r)] *= (*part)[r];
    }
    return true;
}

double Linear_fitting_population::fit_model(std::int64_t m, const Linear_model& candidate, const Fitted_side* side) {
    if (!in_slice(m)) return infinity;
    const int outer = side ? side->outer : -1;
    if (!settings_ || function_index_ < 0 || should_stop() || !fits_program(candidate, outer)) return infinity;
    const std::vector<double>& values = side ? side->values : target_values_;
    const double center = side ? side->center : target_center_;
    const double scale = side ? side->scale : target_scale_;

    const std::size_t rows = values.size();
    const std::size_t columns = candidate.size();
    if (rows == 0 || columns == 0) return infinity;
    Eigen::MatrixXd a(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns));
    for (std::size_t j = 0; j < columns; ++j) {
        auto col = a.col(Eigen::Index(j));
        if (!column_values(candidate[j], col)) return infinity;
    }
    const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(values.data(), Eigen::Index(rows));
    const Eigen::VectorXd w = regularised_least_squares(a, y, true);
    if (std::size_t(w.size()) != columns) return infinity;

    // Back to the target's own scale: the center joins the constant column.
    std::vector<double> weights(columns);
    for (std::size_t j = 0; j < columns; ++j) weights[j] = scale * w[Eigen::Index(j)];
    Linear_model model = candidate;
    const auto constant = std::find_if(model.begin(), model.end(), [](const Linear_column& c) { return c.empty(); });
    if (constant != model.end()) {
        weights[std::size_t(constant - model.begin())] += center;
    } else {
        model.insert(model.begin(), Linear_column());
        weights.insert(weights.begin(), center);
    }
    for (double v : weights)
        if (!std::isfinite(v)) return infinity;

    Solution solution;
    if (!make_solution(model_expression(model, weights, outer, parts_), solution)) return infinity;
    return offer(solution);
}

void Linear_fitting_population::rational_models() {
    const auto n = int(terms_.size());
    if (n > max_rational_terms || !has_op(fitted_context().ops, op::divide)) return;
    Linear_model numerator{Linear_column()};
    for (int i = 0; i < n; ++i) numerator.push_back(Linear_column{i});
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) numerator.push_back(Linear_column{i, j});
    // A term over itself plus a constant or another term: the saturation
    // curve x / (x + b), the weighted mean (a c + b d) / (a + b). A plain
    // number's term is no denominator.
    const auto usable = [this](int i) { return !is_plain_number(terms_[std::size_t(i)]); };
    for (int i = 0; i < n && !should_stop(); ++i) {
        if (!usable(i)) continue;
        rational_model(numerator, {Linear_column{i}});
        rational_model(numerator, {Linear_column{i}, Linear_column()});
        for (int j = i + 1; j < n && !should_stop(); ++j)
            if (usable(j)) rational_model(numerator, {Linear_column{i}, Linear_column{j}});
    }
}

double Linear_fitting_population::rational_model(const Linear_model& numerator, const Linear_model& denominator) {
    return counted([&](std::int64_t m) { return fit_rational(m, numerator, denominator); });
}

double Linear_fitting_population::fit_rational(std::int64_t m, Linear_model numerator,
                                               const Linear_model& denominator) {
    if (!in_slice(m) || !settings_ || function_index_ < 0 || denominator.empty()) return infinity;
    const std::size_t rows = target_values_.size();
    if (rows == 0) return infinity;
    const auto n_rows = Eigen::Index(rows);
    Eigen::VectorXd y(n_rows);
    for (std::size_t r = 0; r < rows; ++r) y[Eigen::Index(r)] = target_values_[r] * target_scale_ + target_center_;
    // y (d0 + b1 d1 + ...) = a0 n0 + a1 n1 + ... is linear in a and b:
    // y d0 = sum a_i n_i - sum b_j (y d_j).
    Eigen::VectorXd lead(n_rows);
    if (!column_values(denominator[0], lead)) return infinity;
    const Eigen::VectorXd t = y.cwiseProduct(lead);
    const std::size_t extra = denominator.size() - 1;
    Eigen::MatrixXd parts(n_rows, Eigen::Index(extra));
    Eigen::MatrixXd y_parts(n_rows, Eigen::Index(extra));
    for (std::size_t j = 0; j < extra; ++j) {
        auto col = parts.col(Eigen::Index(j));
        if (!column_values(denominator[j + 1], col)) return infinity;
        y_parts.col(Eigen::Index(j)) = -col.cwiseProduct(y);
    }

    // Least contribution out first, refitting each time, down to one
    // column: on exact data the columns a formula does not use go first,
    // and every size that fits a program is offered.
    double best = infinity;
    while (!numerator.empty() && !should_stop()) {
        const std::size_t k = numerator.size();
        Eigen::MatrixXd a(n_rows, Eigen::Index(k + extra));
        for (std::size_t i = 0; i < k; ++i) {
            auto col = a.col(Eigen::Index(i));
            if (!column_values(numerator[i], col)) return best;
        }
        a.rightCols(Eigen::Index(extra)) = y_parts;
        const Eigen::VectorXd w = regularised_least_squares(a, t, true);
        if (std::size_t(w.size()) != k + extra || !w.allFinite()) return best;
        std::vector<double> numerator_weights(w.data(), w.data() + k);
        std::vector<double> denominator_weights{1.0};
        denominator_weights.insert(denominator_weights.end(), w.data() + k, w.data() + k + extra);

        // A denominator that takes both signs on the rows has a pole between
        // them: a fit that only comes close to the rows is no model there.
        // One that gives every row to within rounding is kept: the data come
        // from a formula with that pole.
        const Eigen::VectorXd d = lead + parts * w.tail(Eigen::Index(extra));
        bool pole = d.minCoeff() < 0.0 && d.maxCoeff() > 0.0;
        if (pole) {
            const Eigen::VectorXd fitted = (a.leftCols(Eigen::Index(k)) * w.head(Eigen::Index(k))).cwiseQuotient(d);
            pole = !((fitted - y).norm() <= 1e-9 * y.norm());
        }
        std::vector<double> stand_in{1.0};
        for (double v : stand_in_weights(extra, double(k) + 2.0)) stand_in.push_back(v);
        if (!pole &&
            fits_length(rational_expression(numerator, stand_in_weights(k, 2.0), denominator, stand_in, parts_))) {
            Solution solution;
            if (make_solution(
                    rational_expression(numerator, numerator_weights, denominator, denominator_weights, parts_),
                    solution))
                best = std::min(best, offer(solution));
        }
        if (k == 1) break;
        std::size_t least = 0;
        double least_share = infinity;
        for (std::size_t i = 0; i < k; ++i) {
            const double share = std::abs(w[Eigen::Index(i)]) * a.col(Eigen::Index(i)).norm();
            if (share < least_share) {
                least_share = share;
                least = i;
            }
        }
        numerator.erase(numerator.begin() + std::ptrdiff_t(least));
    }
    return best;
}

void Linear_fitting_population::combinations(std::vector<int>& indices, std::size_t size) {
    const auto model_of = [](const std::vector<int>& list) {
        Linear_model model{Linear_column()};
        for (int t : list) model.push_back(Linear_column{t});
        return model;
    };
    if (indices.size() == size) {
        evaluate_model(model_of(indices));
        return;
    }
    const int n = int(terms_.size());
    for (int i = indices.empty() ? 0 : indices.back() + 1; i < n && !should_stop(); ++i) {
        indices.push_back(i);
        if (fits_program(model_of(indices))) combinations(indices, size);
        indices.pop_back();
    }
}

void Linear_fitting_population::search() {
    const Settings& settings = *settings_;
    const auto k = std::size_t(function_index_);
    const math::Context& fc = fitted_context();
    if (!has_op(fc.ops, op::constant) || !has_op(fc.ops, op::variable) || !has_op(fc.ops, op::add) ||
        !has_op(fc.ops, op::multiply))
        return;

    // The functions not fitted stand for the 1 they were replaced by.
    other_programs_.assign(std::size_t(settings.context.num_functions), math::Bytecode());
    for (std::size_t j = 0; j < other_programs_.size(); ++j) {
        if (j == k) continue;
        other_programs_[j] = math::Bytecode::compile(math::make_constant(1.0));
        fit_length(other_programs_[j], program_length(settings), rng_, function_ops(settings, j));
    }

    // The constant model is offered outside the count of models.
    Solution constant;
    if (make_solution(math::make_constant(target_center_), constant)) offer(constant);

    const int n = int(terms_.size());
    Linear_model all{Linear_column()};
    for (int i = 0; i < n; ++i) all.push_back(Linear_column{i});
    evaluate_model(all);
    if (should_stop()) return;

    // Extended basis: the terms and their pairwise products, shortened from
    // the end until it fits.
    if (n >= 2) {
        Linear_model model = all;
        if (model.size() > max_extended_columns) model.resize(max_extended_columns);
        for (int j = 0; j < n && model.size() < max_extended_columns; ++j)
            for (int m = j; m < n && model.size() < max_extended_columns; ++m) model.push_back(Linear_column{j, m});
        while (model.size() > 1 && !fits_program(model)) model.pop_back();
        evaluate_model(model);
        if (should_stop()) return;
    }

    // Polynomials in one term, degree 8 down to 1; then the model of all
    // terms and the same polynomials for the target through log and exp.
    const auto polynomials = [&](const Fitted_side* side) {
        for (int d = 0; d < n; ++d) {
            Linear_model basis{Linear_column()};
            for (int degree = 1; degree <= max_polynomial_degree; ++degree)
                basis.push_back(Linear_column(std::size_t(degree), d));
            for (std::size_t m = basis.size(); m >= 2; --m) {
                if (should_stop()) return;
                evaluate_model(Linear_model(basis.begin(), basis.begin() + std::ptrdiff_t(m)), side);
            }
        }
    };
    polynomials(nullptr);
    for (const Fitted_side& side : transformed_) {
        if (should_stop()) return;
        if (n >= 2) evaluate_model(all, &side);
        polynomials(&side);
    }
    feature_models();
    rational_models();
    if (should_stop()) return;

    // Combinations of 2 to 10 terms.
    for (int size = 2; size <= std::min(n, max_combination_terms); ++size) {
        std::vector<int> indices;
        combinations(indices, std::size_t(size));
        if (should_stop()) return;
    }

    // Sums of monomials whose last one has the full degree.
    Monomial_model_visitor visitor;
    const auto model_of = [](const std::vector<Monomial>& monomials) {
        Linear_model model{Linear_column()};
        model.insert(model.end(), monomials.begin(), monomials.end());
        return model;
    };
    visitor.valid = [&](const std::vector<Monomial>& monomials) { return fits_program(model_of(monomials)); };
    visitor.evaluate = [&](const std::vector<Monomial>& monomials) { evaluate_model(model_of(monomials)); };
    visitor.stop = [this] { return should_stop(); };
    for (int degree = 2; degree <= max_monomial_degree; ++degree)
        for (int size = 2; size <= max_monomial_model_size; ++size) {
            enumerate_monomial_models(n, degree, size, visitor);
            if (should_stop()) return;
        }
}

}  // namespace evo
