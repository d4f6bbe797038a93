// The front of glimra-search as a table or as JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "evo/engine/polish.hpp"
#include "kel/rand48.hpp"
#include "evo/settings/settings.hpp"
#include "search_tool/search_tool.hpp"
#include "glimra/solution_summary.hpp"
#include "math/expr/evaluator_block.hpp"
#include "math/expr/printer.hpp"
#include "math/expr/python_printer.hpp"

namespace glimra {

namespace {

std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

/// A JSON number, or null where JSON has none.
nlohmann::ordered_json json_number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

bool is_number(const math::Expression& e, double value) {
    return e.args.empty() && ((e.op.id == math::op::constant && e.op.real == value) ||
                              (e.op.id == math::op::integer && double(e.op.integer) == value));
}

/// A factor of 1 to within the rounding of arithmetic on it: folding simple
/// constants for display (11/3 times 3/11) gives 0.9999999999999999, which
/// would print as "1*" at the tool's ten digits. A fitted value further from
/// 1 is the search's own (snapping brings those to 1 where the data allow)
/// and stays.
bool is_unit_factor(const math::Expression& e) {
    constexpr double rounding = 4 * std::numeric_limits<double>::epsilon();
    return is_number(e, 1) ||
           (e.args.empty() && e.op.id == math::op::constant && std::fabs(e.op.real - 1) <= rounding);
}

/// The error a chosen formula is judged by: below a ten-billionth of the
/// front's largest error, errors are rounding and count as equal.
std::vector<double> judged_errors(const std::vector<Front_entry>& entries) {
    double largest = 0;
    for (const Front_entry& e : entries)
        if (std::isfinite(e.validation)) largest = std::max(largest, e.validation);
    const double floor = largest * 1e-10;
    std::vector<double> out;
    for (const Front_entry& e : entries) out.push_back(std::max(e.validation, floor));
    return out;
}

/// The largest magnitude of a value of the data, the row numbers aside
/// (column 0); 1 when there is none.
double data_scale(const math::Data_set& data) {
    double largest = 0;
    for (const math::Data_series& series : data.series)
        for (int c = 1; c < series.x.columns(); ++c)
            for (int r = 0; r < series.rows(); ++r)
                if (std::isfinite(series.x[c][r])) largest = std::max(largest, std::fabs(series.x[c][r]));
    return largest > 0 ? largest : 1;
}

}  // namespace

math::Expression tidy_for_reading(math::Expression e) {
    namespace op = math::op;
    for (math::Expression& a : e.args) a = tidy_for_reading(std::move(a));
    std::vector<math::Expression>& args = e.args;
    switch (e.op.id) {
    case op::multiply: {
        args.erase(std::remove_if(args.begin(), args.end(), [](const math::Expression& a) { return is_unit_factor(a); }),
                   args.end());
        if (args.empty()) return math::make_constant(1);
        // Equal factors become one power, where the first of them stood.
        std::vector<math::Expression> factors;
        std::vector<int> counts;
        for (math::Expression& a : args) {
            const auto same = std::find(factors.begin(), factors.end(), a);
            if (same != factors.end() && a.op.id != op::constant && a.op.id != op::integer) {
                ++counts[std::size_t(same - factors.begin())];
            } else {
                factors.push_back(std::move(a));
                counts.push_back(1);
            }
        }
        args.clear();
        for (std::size_t i = 0; i < factors.size(); ++i)
            args.push_back(counts[i] == 1 ? std::move(factors[i])
                                          : math::Expression(math::Op(op::pow),
                                                             std::vector<math::Expression>{
                                                                 std::move(factors[i]), math::make_integer(counts[i])}));
        if (args.size() == 1) return std::move(args.front());
        return e;
    }
    case op::add:
        args.erase(std::remove_if(args.begin(), args.end(), [](const math::Expression& a) { return is_number(a, 0); }),
                   args.end());
        if (args.empty()) return math::make_constant(0);
        if (args.size() == 1) return std::move(args.front());
        return e;
    case op::subtract:
        if (args.size() == 2 && is_number(args[1], 0)) return std::move(args[0]);
        if (args.size() == 2 && is_number(args[0], 0)) return math::make_negate(std::move(args[1]));
        return e;
    case op::divide:
        if (args.size() == 2 && is_unit_factor(args[1])) return std::move(args[0]);
        return e;
    default:
        return e;
    }
}

std::optional<std::size_t> choose_entry(const std::vector<Front_entry>& entries, Choice_rule rule, bool held_out) {
    const auto most_accurate = [&](const std::vector<bool>& among) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (among[i] && (!best || entries[i].validation < entries[*best].validation)) best = i;
        return best;
    };
    std::vector<bool> finite(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) finite[i] = std::isfinite(entries[i].validation);
    const std::optional<std::size_t> best = most_accurate(finite);
    if (!best || rule == Choice_rule::accuracy) return best;
    // Errors that can be negative or zero have no logarithm: the most
    // accurate entry it is.
    for (const Front_entry& e : entries)
        if (std::isfinite(e.validation) && !(e.validation > 0)) return best;

    const std::vector<double> judged = judged_errors(entries);
    // Constants that cancel at large magnitude buy their last digits with
    // an answer nobody can read or trust outside the rows: a simpler entry
    // close enough in error is the better answer.
    std::vector<bool> eligible = finite;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!finite[i] || !(entries[i].largest_constant > cancelling_constant)) continue;
        for (std::size_t j = 0; j < entries.size(); ++j)
            if (finite[j] && entries[j].complexity < entries[i].complexity &&
                !(entries[j].largest_constant > cancelling_constant) &&
                judged[j] <= cancelling_error_factor * judged[i])
                eligible[i] = false;
    }
    // A formula that passes through infinity between the rows is no answer
    // for the rows between them when a simpler one without a pole is nearly
    // as good. One far better than anything without a pole is kept: the
    // data may come from a pole (a quotient by an input that changes sign),
    // and exact data from it are fitted to within rounding.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!eligible[i] || !entries[i].pole) continue;
        for (std::size_t j = 0; j < entries.size(); ++j)
            if (eligible[j] && !entries[j].pole && entries[j].complexity < entries[i].complexity &&
                judged[j] <= cancelling_error_factor * judged[i])
                eligible[i] = false;
    }
    const std::size_t best_eligible = *most_accurate(eligible);
    const double limit = (held_out ? choice_error_factor : fitted_choice_error_factor) * judged[best_eligible];
    std::optional<std::size_t> chosen;
    double chosen_drop = -std::numeric_limits<double>::infinity();
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!finite[i]) continue;
        double drop = 0;
        if (previous && entries[i].complexity > entries[*previous].complexity)
            drop = (std::log(judged[*previous]) - std::log(judged[i])) /
                   (entries[i].complexity - entries[*previous].complexity);
        previous = i;
        if (eligible[i] && judged[i] <= limit && drop > chosen_drop) {
            chosen = i;
            chosen_drop = drop;
        }
    }
    return chosen ? chosen : best_eligible;
}

namespace {

/// The search's settings with the held-out rows added to its training
/// rows: none without held-out rows, or when the rows searched are so many
/// that a fit on all of them would tell little more (and copying them would
/// cost much).
std::optional<evo::Search_settings> all_rows_settings(const Tool_search& search) {
    if (!search.validation || search.rows > max_refit_rows) return std::nullopt;
    std::optional<evo::Search_settings> all(std::in_place, *search.settings.search);
    all->data = math::Data_set();
    all->working_data = math::Data_set();
    all->validation_data = math::Data_set();
    for (const math::Data_series& series : search.validation->search->training_data.series)
        all->training_data.series.push_back(series);
    all->training_data.compute_stats();
    return all;
}

/// Whether cross-validation can cut the rows into parts: each row stands
/// alone (no history operator reads the rows before it) and the target is
/// "variable = f(...)", whose constants least squares fits.
bool cross_validates(const evo::Search_settings& s) {
    const math::Expression& t = s.target;
    return t.op.id == math::op::equation_equal && t.args.size() == 2 && t.args[0].op.id == math::op::variable &&
           t.args[1].op.id == math::op::f_ && !s.uses_history_operators() && s.context.max_history_offset <= 0;
}

/// One part of the rows, to measure on, and the other parts, to fit on.
struct Fold {
    evo::Search_settings fit;
    evo::Search_settings judge;
};

/// `all`'s training rows cut into cross_validation_folds parts, each row in
/// the part its place in an order drawn from a fixed state gives it (the
/// same rows always cut the same way; a file sorted by an input spreads
/// over every part, so no part asks the formula to extrapolate).
std::vector<Fold> folds_of(const evo::Search_settings& all) {
    std::vector<math::Row_ref> rows;
    for (std::size_t series = 0; series < all.training_data.series.size(); ++series)
        for (int r = 0; r < all.training_data.series[series].rows(); ++r)
            rows.push_back(math::Row_ref{std::int32_t(series), r});
    kel::Rand48 rng(20261214);
    for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[std::size_t(rng.uniform_int(0, int(i - 1)))]);
    std::vector<std::vector<int>> parts(all.training_data.series.size());
    for (std::size_t series = 0; series < parts.size(); ++series)
        parts[series].assign(std::size_t(all.training_data.series[series].rows()), 0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        parts[std::size_t(rows[i].series)][std::size_t(rows[i].row)] = int(i % cross_validation_folds);

    std::vector<Fold> folds;
    for (int f = 0; f < cross_validation_folds; ++f) {
        Fold fold{all, all};
        fold.fit.training_data = math::Data_set();
        fold.judge.training_data = math::Data_set();
        for (std::size_t series = 0; series < parts.size(); ++series) {
            const math::Data_series& source = all.training_data.series[series];
            math::Data_series fit, judge;
            for (int r = 0; r < source.rows(); ++r)
                math::append_row(parts[series][std::size_t(r)] == f ? judge : fit, source, r);
            if (fit.rows() > 0) fold.fit.training_data.series.push_back(std::move(fit));
            if (judge.rows() > 0) fold.judge.training_data.series.push_back(std::move(judge));
        }
        fold.fit.training_data.compute_stats();
        fold.judge.training_data.compute_stats();
        folds.push_back(std::move(fold));
    }
    return folds;
}

/// The metric over each part with the free constants fitted on the other
/// parts, averaged over the parts by their rows.
double cross_validated_error(const evo::Solution& solution, const std::vector<Fold>& folds) {
    double sum = 0, rows = 0;
    for (const Fold& fold : folds) {
        evo::Solution fitted = solution;
        evo::refit_free_constants(fitted, fold.fit);
        const double n = double(fold.judge.training_data.rows());
        sum += measure_solution(fitted, fold.judge).fitness * n;
        rows += n;
    }
    return rows > 0 ? sum / rows : std::numeric_limits<double>::quiet_NaN();
}

/// The constant plus a weight times each argument of the target's call,
/// fitted by least squares on the rows of `all`; none for a target of more
/// than one function or a sum longer than the islands' programs.
std::optional<evo::Solution> least_squares_of_every_input(const evo::Search_settings& all) {
    const math::Expression& call = all.target.args[1];
    if (all.context.num_functions != 1 || call.op.misc_index != 0 || call.args.empty()) return std::nullopt;
    std::vector<math::Expression> terms{math::make_constant(1)};
    for (std::size_t i = 0; i < call.args.size(); ++i)
        terms.push_back(math::make_multiply(math::make_constant(1), math::make_variable(std::int32_t(i))));
    evo::Solution linear;
    linear.equations.push_back(math::Bytecode::compile(math::Expression(math::Op(math::op::add), std::move(terms))));
    if (linear.equations[0].size() > std::size_t(all.max_expression_size)) return std::nullopt;
    evo::polish_constants(linear, all);
    return linear;
}

/// Whether a division of the formula has a divisor that takes both signs
/// on the rows searched: the formula then passes through infinity between
/// two of them. Only for targets "left = f(...)", where the right side's
/// values are the program's own.
bool divides_across_zero(const evo::Solution& solution, const evo::Search_settings& s) {
    const math::Expression& t = s.target;
    if (t.op.id != math::op::equation_equal || t.args.size() != 2 || t.args[1].op.id != math::op::f_) return false;
    const auto k = std::size_t(t.args[1].op.misc_index);
    if (k >= solution.equations.size()) return false;
    std::vector<math::Row_ref> rows;
    for (std::size_t series = 0; series < s.training_data.series.size(); ++series)
        for (int r = 0; r < s.training_data.series[series].rows() && rows.size() < max_pole_rows; ++r)
            rows.push_back(math::Row_ref{std::int32_t(series), r});
    if (rows.empty()) return false;
    std::vector<double> values(rows.size());
    const math::Bytecode& program = solution.equations[k];
    for (std::size_t i = 0; i < program.ops.size(); ++i) {
        if (program.ops[i].op.id != math::op::divide || !program.is_live(std::ptrdiff_t(i))) continue;
        // The divisor as the program's value: references point backwards,
        // so the instructions up to it compute it (a front merged from a
        // peer is not trusted to keep that).
        const std::int32_t divisor = program.ops[i].r[1];
        if (divisor < 0 || std::size_t(divisor) >= i) continue;
        std::vector<math::Bytecode> programs = solution.equations;
        programs[k].ops.resize(std::size_t(divisor) + 1);
        programs[k].mark_dirty();
        math::thread_block_evaluator().evaluate_tree(t.args[1], s.training_data, math::Row_span::list(rows),
                                                      s.context, &programs, values.data());
        bool below = false, above = false;
        for (double v : values) {
            below = below || v < 0;
            above = above || v > 0;
        }
        if (below && above) return true;
    }
    return false;
}

}  // namespace

std::vector<Front_entry> front_entries(const evo::Solution_front& front, const Tool_search& search,
                                       Choice_rule rule, Final_fit fit) {
    const evo::Search_settings& s = *search.settings.search;
    const evo::Report_settings& r = *search.settings.report;
    const double scale = data_scale(s.training_data);
    const std::optional<evo::Search_settings> all =
        fit == Final_fit::all_rows ? all_rows_settings(search) : std::nullopt;
    const std::vector<Fold> folds = all && cross_validates(*all) ? folds_of(*all) : std::vector<Fold>();
    const auto validation_of = [&](const evo::Solution& solution, double front_error) {
        // One held-out quarter of a few hundred noisy rows ranks formulas
        // whose errors differ by a percent by the luck of the split; every
        // row, each measured once with constants fitted without it, ranks
        // them by their shapes.
        if (!folds.empty()) return cross_validated_error(solution, folds);
        return search.validation ? measure_solution(solution, *search.validation->search).fitness : front_error;
    };
    const auto entry_of = [&](evo::Solution solution, double validation) {
        Front_entry e;
        e.validation = validation;
        // The validation error above was measured before the held-out rows
        // are fitted on; the formula is then as good as every row of the
        // file can make its free constants.
        if (all) evo::refit_free_constants(solution, *all);
        const Solution_measures m = measure_solution(solution, s);
        e.pole = divides_across_zero(solution, s);
        e.complexity = m.complexity;
        e.fitness = m.fitness;
        for (const math::Bytecode& program : solution.equations)
            for (std::size_t i = 0; i < program.ops.size(); ++i)
                if (program.ops[i].op.id == math::op::constant && program.is_live(std::ptrdiff_t(i)))
                    e.largest_constant = std::max(e.largest_constant, std::fabs(program.ops[i].op.real) / scale);
        e.test = search.test ? measure_solution(solution, *search.test->search).fitness
                             : std::numeric_limits<double>::quiet_NaN();
        const Solution_display d = display_solution(solution, s, r, "%.10g");
        // Only this tool's texts drop the 1.0 factors and 0 terms and write
        // powers: the server's texts stay as its clients know them.
        const math::Expression shown = tidy_for_reading(d.shown());
        e.formula = trim(math::print_plain(shown, d.context, "%.10g"));
        e.python = math::print_python(shown, d.context);
        return e;
    };
    std::vector<Front_entry> entries;
    entries.reserve(front.front.size() + 1);
    for (const evo::Solution_item& item : front.front)
        entries.push_back(entry_of(item.object.encoding, validation_of(item.object.encoding, item.metrics[0])));
    if (!folds.empty())
        if (std::optional<evo::Solution> linear = least_squares_of_every_input(*all)) {
            // The front ranks formulas by their error on the rows searched,
            // where products of inputs that fit those rows' noise push the
            // linear model of every input off it; on noisy tables that
            // model can still be the better answer for new rows.
            const double validation = cross_validated_error(*linear, folds);
            const double complexity = measure_solution(*linear, s).complexity;
            const bool beats_simpler = std::all_of(entries.begin(), entries.end(), [&](const Front_entry& e) {
                // Better by more than the fits' convergence: the front may
                // hold the same sum, whose constants fit the folds alike
                // to within it.
                return e.complexity > complexity || !(e.validation <= validation * (1 + 1e-6));
            });
            if (std::isfinite(validation) && beats_simpler) entries.push_back(entry_of(*linear, validation));
        }
    // Simplest first; the front makes the errors fall as complexity grows.
    std::stable_sort(entries.begin(), entries.end(), [](const Front_entry& a, const Front_entry& b) {
        if (a.complexity != b.complexity) return a.complexity < b.complexity;
        return a.validation < b.validation || (!std::isnan(a.validation) && std::isnan(b.validation));
    });
    if (const std::optional<std::size_t> c = choose_entry(entries, rule, search.validation.has_value()))
        entries[*c].chosen = true;
    return entries;
}

std::string front_table(const std::vector<Front_entry>& entries, bool with_test) {
    std::string out = "complexity  training error  validation error";
    if (with_test) out += "      test error";
    out += "  formula\n";
    for (const Front_entry& e : entries) {
        std::string complexity = number("%10g", e.complexity);
        if (e.chosen && complexity[0] == ' ') complexity[0] = '*';
        out += complexity + "  " + number("%14.6g", e.fitness) + "  " +
               number("%16.6g", e.validation);
        if (with_test) out += "  " + number("%14.6g", e.test);
        out += "  " + e.formula + "\n";
    }
    return out;
}

std::string front_json(const Run_result& run, const std::string& target, const std::vector<Front_entry>& entries,
                       bool with_test) {
    nlohmann::ordered_json j;
    j["target"] = target;
    j["seconds"] = json_number(std::round(run.seconds * 1000) / 1000);
    j["generations"] = run.generations;
    j["evaluations"] = run.evaluations;
    if (run.cores) j["cores"] = *run.cores;
    j["chosen"] = nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].chosen) j["chosen"] = i;
    nlohmann::ordered_json front = nlohmann::ordered_json::array();
    for (const Front_entry& e : entries) {
        nlohmann::ordered_json f;
        f["complexity"] = json_number(e.complexity);
        f["fitness"] = json_number(e.fitness);
        f["validation"] = json_number(e.validation);
        if (with_test) f["test"] = json_number(e.test);
        f["formula"] = e.formula;
        f["python"] = e.python ? nlohmann::ordered_json(*e.python) : nlohmann::ordered_json(nullptr);
        front.push_back(std::move(f));
    }
    j["front"] = std::move(front);
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace glimra
