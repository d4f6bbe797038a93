/*
 * Keeps the searches the web view shows in a map keyed by an increasing id: those start launches
 * and owns, and the server connections' searches, which discover adds and drops as they appear and
 * vanish. Every request method calls discover first. summary and refresh then pull progress from
 * the search's client at most every refresh_interval, and rebuild the front's entries, parsed
 * formulas and LaTeX only when the front's metrics change. account adds up running time between
 * calls. tick, called on a timer, samples the history of running searches and stops owned ones
 * that have used up their time.
 */
#include "web/searches.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <boost/make_shared.hpp>

#include "evo/engine/search_session.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"
#include "net/client.hpp"
#include "net/server.hpp"
#include "web/latex.hpp"

namespace web {

using nlohmann::json;

namespace {

/// How fresh the progress of a request must be: twenty pages polling one
/// search cost one progress request per interval, not twenty.
constexpr std::chrono::milliseconds refresh_interval{250};

/// A JSON number, or null where JSON has none.
json number(double value) {
    // JSON has no value for NaN or infinities, so they become null.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

const char* source_name(net::Connection_search::Source source) {
    // Any source other than desktop reports as "api".
    return source == net::Connection_search::Source::desktop ? "desktop" : "api";
}

}  // namespace

struct Searches::Search {
    int id = 0;
    std::string source;
    // Weak, so a connection's search disappears once its client is gone. For owned searches it
    // points at owned.
    boost::weak_ptr<net::Client> coordinator;
    /// The page's own searches: this view owns their coordinators.
    boost::shared_ptr<net::Client> owned;
    /// The connection's converted settings, when it has them (Public API).
    std::shared_ptr<evo::Search_settings> api_search;
    std::shared_ptr<evo::Report_settings> api_report;
    /// What the entries are measured and printed with, and the settings
    /// they were made for.
    glimra::Tool_search tool;
    // Compared only by address in ensure_settings, to notice that the coordinator now holds a
    // different settings object.
    const evo::Settings* tool_for = nullptr;
    std::string target;
    std::size_t rows = 0;
    /// Running time the page asked for; 0 for none.
    double limit = 0;
    /// Seconds spent running (not paused, not stopped).
    double active = 0;
    // The moment up to which active has been added. It advances on each account call.
    clock::time_point accounted = clock::now();
    // The state at the last account call. Time is credited only for intervals that began while
    // running.
    bool was_running = false;

    struct Sample {
        double seconds;
        double best_error;
        std::size_t front_size;
        std::int64_t evaluations;
    };
    std::deque<Sample> history;
    // Evaluations per active second between the last two history samples.
    double rate = 0;

    evo::Search_progress progress;
    // Starts at the clock's epoch, so the first refresh always fetches.
    clock::time_point refreshed{};
    // The front's metric pairs at the last rebuild, compared so that an unchanged front is not
    // rebuilt.
    std::vector<std::array<double, 2>> fingerprint;
    std::vector<glimra::Front_entry> entries;
    std::vector<std::optional<math::Expression>> formulas;
    // formulas and latex run parallel to entries: index i belongs to entry i, holding nullopt or
    // null when the formula did not parse.
    std::vector<json> latex;
    std::optional<std::size_t> chosen;

    // May return null when the coordinator has expired.
    boost::shared_ptr<net::Client> client() const { return owned ? owned : coordinator.lock(); }
};

Searches::Searches(std::ostream* log, boost::weak_ptr<net::Server> server, std::size_t running_limit,
                   std::size_t kept_limit)
    : log_(log, ""), server_(std::move(server)), running_limit_(running_limit), kept_limit_(kept_limit) {}

Searches::~Searches() { close(); }

void Searches::close() {
    // closed_ makes this idempotent, since the destructor calls it again. Only owned clients are
    // shut down; the connections' clients belong to the server.
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : searches_)
        if (s->owned) {
            s->owned->close_logs();
            s->owned->shutdown();
        }
    searches_.clear();
    log_.close();
}

Searches::Search& Searches::find(int id) {
    const auto it = searches_.find(id);
    if (it == searches_.end()) throw Request_error(404, "No search has the id " + std::to_string(id));
    return *it->second;
}

std::string Searches::state_of(const Search& s) const {
    const auto c = s.client();
    // A search with no client counts as stopped. A paused search is one that is running and
    // paused.
    if (!c || !c->is_running()) return "stopped";
    return c->is_paused() ? "paused" : "running";
}

void Searches::account(Search& s, clock::time_point now) {
    // Example: running when accounted at t=10 s, then called at t=11 s, so active grows by 1.
    if (s.was_running) s.active += std::chrono::duration<double>(now - s.accounted).count();
    s.accounted = now;
    const bool ran = s.was_running;
    s.was_running = state_of(s) == "running";
    // The history ends where the running ends, whenever a tick comes.
    if (ran && !s.was_running) sample(s);
}

void Searches::sample(Search& s) {
    // Forced, so that each point reflects progress at this moment rather than up to 250 ms
    // earlier.
    refresh(s, true);
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const glimra::Front_entry& e : s.entries)
        if (std::isfinite(e.validation) && !(best <= e.validation)) best = e.validation;
    if (!s.history.empty()) {
        const Search::Sample& last = s.history.back();
        const double dt = s.active - last.seconds;
        // A dt of 0 or less, as when no running time passed since the last sample, keeps the
        // previous rate.
        if (dt > 0) s.rate = static_cast<double>(s.progress.evaluations - last.evaluations) / dt;
    }
    s.history.push_back({s.active, best, s.entries.size(), s.progress.evaluations});
    // Samples are added one at a time, so this triggers at 1201. Keeping indices 0, 2, …, 1200
    // leaves 601 samples, and the last one is among them. With an even count the last has an odd
    // index, so the seconds comparison appends it.
    if (s.history.size() > max_history_samples) {
        std::deque<Search::Sample> kept;
        for (std::size_t i = 0; i < s.history.size(); i += 2) kept.push_back(s.history[i]);
        if (kept.back().seconds != s.history.back().seconds) kept.push_back(s.history.back());
        s.history = std::move(kept);
    }
}

// The searches of the server's connections appear once they have started
// one and go with their connections.
void Searches::discover() {
    const auto server = server_.lock();
    std::vector<net::Connection_search> found;
    if (server) found = server->connection_searches();
    for (auto it = searches_.begin(); it != searches_.end();) {
        Search& s = *it->second;
        const auto c = s.coordinator.lock();
        const bool listed = std::any_of(found.begin(), found.end(), [&](const net::Connection_search& f) {
            return f.coordinator == c;
        });
        // Owned searches always stay. Others go when their client expired or the server no longer
        // lists it; with the server gone, found is empty and all of them go.
        it = !s.owned && (!c || !listed) ? searches_.erase(it) : std::next(it);
    }
    for (const net::Connection_search& f : found) {
        // A connection shows only once it has a local search or peers.
        if (!f.coordinator->local_search() && f.coordinator->peers().empty()) continue;
        Search* known = nullptr;
        for (auto& [id, s] : searches_)
            if (!s->owned && s->coordinator.lock() == f.coordinator) known = s.get();
        if (!known) {
            auto s = std::make_unique<Search>();
            s->id = next_id_++;
            s->source = source_name(f.source);
            s->coordinator = f.coordinator;
            known = s.get();
            searches_.emplace(s->id, std::move(s));
        }
        // Refreshed on every pass, so ensure_settings sees when a connection's converted settings
        // change.
        known->api_search = f.search_settings;
        known->api_report = f.report_settings;
    }
}

// A connection's search is measured and printed with its own settings: the
// Public API's converted pair when the search runs on it, otherwise report
// settings derived from what the desktop client sent.
bool Searches::ensure_settings(Search& s) {
    // Owned searches got their tool from prepare_search in start.
    if (s.owned) return true;
    const auto c = s.coordinator.lock();
    if (!c || !c->settings()) return false;
    const evo::Settings* current = c->settings().get();
    if (s.tool_for == current) return true;
    glimra::Tool_search tool;
    // The converted API pair is used only when its search settings are the very object the
    // coordinator holds now. Otherwise the settings are copied and report settings derived from
    // them.
    if (s.api_search && s.api_report && static_cast<const evo::Settings*>(s.api_search.get()) == current) {
        tool.settings.search = s.api_search;
        tool.settings.report = s.api_report;
    } else {
        tool.settings.search = std::make_shared<evo::Search_settings>(*c->settings());
        tool.settings.report = c->settings()->make_report_settings();
    }
    const evo::Report_settings& report = *tool.settings.report;
    tool.target = math::print_plain(report.target, report.context, "%.10g");
    s.target = tool.target;
    s.rows = static_cast<std::size_t>(report.working_data.rows());
    s.tool = std::move(tool);
    s.tool_for = current;
    // Clearing the fingerprint makes the next refresh rebuild entries with the new tool, even if
    // the metrics are unchanged.
    s.fingerprint.clear();
    return true;
}

void Searches::refresh(Search& s, bool force) {
    const auto now = clock::now();
    if (!force && now - s.refreshed < refresh_interval) return;
    const auto c = s.client();
    // refreshed is left unchanged here, so the next call tries again rather than waiting out the
    // interval.
    if (!c || !ensure_settings(s)) return;
    s.refreshed = now;
    s.progress = c->get_progress();
    std::vector<std::array<double, 2>> fingerprint;
    for (const evo::Solution_item& item : s.progress.front.front) fingerprint.push_back(item.metrics);
    // A rebuild is skipped only when the metrics match and entries and front agree on being empty.
    if (fingerprint == s.fingerprint && !s.entries.empty() == !fingerprint.empty()) return;
    s.fingerprint = std::move(fingerprint);
    s.entries = glimra::front_entries(s.progress.front, s.tool);
    s.chosen.reset();
    s.formulas.clear();
    s.latex.clear();
    const evo::Report_settings& report = *s.tool.settings.report;
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        // When several entries are marked chosen, the last one wins.
        if (s.entries[i].chosen) s.chosen = i;
        // The printed formula read back where its names are the columns.
        math::Expression e;
        // A result of -1 is treated as success. Parsing against report.context gives the variables
        // the same indices as the data columns that values evaluates on.
        if (math::parse(s.entries[i].formula, report.context, e) == -1) {
            s.latex.push_back(print_latex(e, report.context));
            s.formulas.push_back(std::move(e));
        } else {
            s.latex.push_back(nullptr);
            s.formulas.push_back(std::nullopt);
        }
    }
}

json Searches::summary(Search& s) {
    account(s, clock::now());
    refresh(s);
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const glimra::Front_entry& e : s.entries)
        if (std::isfinite(e.validation) && !(best <= e.validation)) best = e.validation;
    const std::string state = state_of(s);
    json j;
    j["id"] = s.id;
    j["source"] = s.source;
    j["state"] = state;
    j["target"] = s.target;
    j["rows"] = s.rows;
    // Rounded to tenths of a second: 12.34 gives 12.3.
    j["elapsed"] = std::round(s.active * 10) / 10;
    if (s.limit > 0) j["seconds"] = s.limit;
    j["evaluations"] = s.progress.evaluations;
    // Reported as 0 unless running, so a paused or stopped search shows no stale rate.
    j["evaluations_per_second"] = state == "running" ? number(s.rate) : json(0);
    j["generations"] = s.progress.generations;
    j["cores"] = s.progress.cores_in_use;
    j["best_error"] = number(best);
    j["front_size"] = s.entries.size();
    return j;
}

json Searches::list() {
    discover();
    json out = json::array();
    // std::map visits the ids in ascending order, so the list runs from oldest to newest.
    for (auto& [id, s] : searches_) out.push_back(summary(*s));
    return out;
}

json Searches::details(int id) {
    discover();
    Search& s = find(id);
    json j = summary(s);
    json front = json::array();
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        const glimra::Front_entry& e = s.entries[i];
        front.push_back({{"complexity", number(e.complexity)},
                         {"error", number(e.validation)},
                         {"fitness", number(e.fitness)},
                         {"formula", e.formula},
                         {"latex", s.latex[i]}});
    }
    j["front"] = std::move(front);
    j["chosen"] = s.chosen ? json(*s.chosen) : json(nullptr);
    return j;
}

json Searches::history(int id) {
    discover();
    Search& s = find(id);
    json samples = json::array();
    for (const Search::Sample& x : s.history)
        samples.push_back({{"seconds", std::round(x.seconds * 100) / 100},
                           {"best_error", number(x.best_error)},
                           {"front_size", x.front_size},
                           {"evaluations", x.evaluations}});
    // No refresh happens here: the samples are as of the last sample call, with seconds rounded to
    // hundredths.
    return {{"id", s.id}, {"samples", std::move(samples)}};
}

json Searches::values(int id, std::size_t entry) {
    discover();
    Search& s = find(id);
    // Refreshed before the bounds check, so entry is checked against the current front.
    refresh(s);
    if (entry >= s.entries.size())
        throw Request_error(404, "The front of search " + std::to_string(id) + " has no entry " +
                                     std::to_string(entry));
    const evo::Report_settings& report = *s.tool.settings.report;
    const math::Data_set& data = report.working_data;
    const math::Expression& target = report.target;
    // Target values exist only for an equation with two sides, where the left side is evaluated
    // per row. Otherwise each target value is null.
    const bool equation = target.op.id == math::op::equation_equal && target.args.size() == 2;
    std::optional<int> input;
    if (equation) {
        // There is an input axis only when the right side uses exactly one variable other than
        // index 0.
        std::set<int> used = target.args[1].variables_used(report.context);
        used.erase(0);  // the row number
        if (used.size() == 1) input = *used.begin();
    }
    json target_values = json::array(), formula_values = json::array(), inputs = json::array();
    const int rows = data.rows();
    // Ceiling of rows / max_value_rows, at least 1. For 5000 rows the step is 3, sending rows 0,
    // 3, …, 4998, which is 1667 values.
    const int step = std::max(1, static_cast<int>((static_cast<std::size_t>(rows) + max_value_rows - 1) / max_value_rows));
    const std::optional<math::Expression>& formula = s.formulas[entry];
    math::Expression input_variable;
    if (input) input_variable = math::make_variable(*input);
    // Counts rows across all series, so the spacing carries over series boundaries.
    int global = 0;
    for (int series = 0; series < static_cast<int>(data.series.size()); ++series) {
        const int n = data.series[static_cast<std::size_t>(series)].rows();
        for (int row = 0; row < n; ++row, ++global) {
            if (global % step != 0) continue;
            target_values.push_back(
                equation ? number(math::evaluate_tree(target.args[0], data, series, row, report.context)) : json());
            formula_values.push_back(
                formula ? number(math::evaluate_tree(*formula, data, series, row, report.context)) : json());
            if (input) inputs.push_back(number(math::evaluate_tree(input_variable, data, series, row, report.context)));
        }
    }
    json j = {{"id", s.id}, {"entry", entry}, {"formula", s.entries[entry].formula}, {"rows", rows},
              {"target", std::move(target_values)}, {"value", std::move(formula_values)}};
    if (equation) j["target_name"] = math::print_plain(target.args[0], report.context, "%.10g");
    if (input) {
        j["input_name"] = report.context.variable_names[static_cast<std::size_t>(*input)];
        j["input"] = std::move(inputs);
    }
    return j;
}

json Searches::control(int id, const std::string& action) {
    discover();
    Search& s = find(id);
    const auto c = s.client();
    // Accounting before the check credits time up to now under the old state. The second call
    // after the action brings was_running up to date.
    account(s, clock::now());
    const std::string state = state_of(s);
    if (action == "pause") {
        if (state != "running") throw Request_error(409, "Search " + std::to_string(id) + " is not running");
        c->pause();
    } else if (action == "resume") {
        if (state != "paused") throw Request_error(409, "Search " + std::to_string(id) + " is not paused");
        c->resume();
    } else {
        if (state == "stopped") throw Request_error(409, "Search " + std::to_string(id) + " has ended already");
        c->stop();
    }
    log_ << "Web view: search " << id << ": " << action << std::endl;
    account(s, clock::now());
    return summary(s);
}

void Searches::forget_ended() {
    std::size_t kept = 0;
    for (const auto& [id, s] : searches_) kept += s->owned ? 1 : 0;
    // Erases stopped owned searches in id order, oldest first, until fewer than kept_limit_
    // remain. Running ones are never erased, so the count can stay at or above the limit.
    for (auto it = searches_.begin(); kept >= kept_limit_ && it != searches_.end();) {
        if (it->second->owned && state_of(*it->second) == "stopped") {
            it = searches_.erase(it);
            --kept;
        } else {
            ++it;
        }
    }
}

json Searches::start(const Search_request& request) {
    if (request.csv.empty()) throw Request_error(400, "No data: \"csv\" is empty");
    // !(seconds > 0) also rejects NaN. The upper bound is 604800 seconds.
    if (!(request.seconds > 0) || !std::isfinite(request.seconds) || request.seconds > 7 * 24 * 3600)
        throw Request_error(400, "\"seconds\" must be a number of seconds greater than 0 (at most a week)");
    if (request.metric < 0 || request.metric > 15 || request.metric == 10)
        throw Request_error(400, "\"metric\" must be a metric id from 0 to 15 other than 10");
    std::size_t running = 0;
    for (const auto& [id, s] : searches_)
        if (s->owned && state_of(*s) != "stopped") ++running;
    if (running >= running_limit_)
        throw Request_error(503, std::to_string(running) + " searches started here are running already; stop one "
                                                           "before starting another");
    glimra::Tool_options options;
    options.target = request.target;
    options.metric = request.metric;
    options.seconds = request.seconds;
    glimra::Tool_search tool;
    try {
        for (const std::string& block : request.blocks) {
            // An empty block, or one of only spaces and tabs, is refused. Each block may split
            // into several.
            if (block.find_first_not_of(" \t") == std::string::npos) throw Request_error(400, "A building block is empty");
            for (std::string& b : glimra::split_blocks(block)) options.blocks.push_back(std::move(b));
        }
        glimra::Tool_data data = glimra::read_tool_data_text(request.csv);
        tool = glimra::prepare_search(std::move(data), options);
    } catch (const glimra::Tool_input_error& e) {
        throw Request_error(400, e.what());
    }
    // Done before inserting, so the new search is never forgotten right away.
    forget_ended();
    auto s = std::make_unique<Search>();
    s->id = next_id_++;
    s->source = "web";
    s->limit = request.seconds;
    s->target = tool.target;
    s->rows = tool.rows;
    s->owned = boost::make_shared<net::Client>(&log_);
    s->coordinator = s->owned;
    s->tool = std::move(tool);
    s->owned->set_settings(s->tool.settings.search);
    s->owned->start_search({}, 2, true, 0, 1);
    s->accounted = clock::now();
    // Running from now, so the sample below records the start at 0 active seconds.
    s->was_running = true;
    sample(*s);
    log_ << "Web view: search " << s->id << " started: " << s->target << ", " << s->rows << " rows" << std::endl;
    // Built before the emplace, because s is moved into the map there.
    json reply = {{"id", s->id}, {"rows", s->rows}, {"left_out", s->tool.dropped_rows}};
    searches_.emplace(s->id, std::move(s));
    return reply;
}

void Searches::tick() {
    if (closed_) return;
    discover();
    const auto now = clock::now();
    for (auto& [id, p] : searches_) {
        Search& s = *p;
        account(s, now);
        // Stops an owned search once its active time reaches the limit. The second account call
        // records the stop and takes the final sample if the state is already stopped.
        if (s.owned && s.limit > 0 && s.active >= s.limit && state_of(s) != "stopped") {
            s.owned->stop();
            log_ << "Web view: search " << s.id << " ended after " << s.limit << " s" << std::endl;
            account(s, now);
        }
        // Running searches get a forced sample every tick; all others only a throttled refresh.
        if (s.was_running)
            sample(s);
        else
            refresh(s);
    }
}

}  // namespace web
