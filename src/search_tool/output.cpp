// The front of glimra-search as a table or as JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "evo/settings/settings.hpp"
#include "search_tool/search_tool.hpp"
#include "glimra/solution_summary.hpp"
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

}  // namespace

std::vector<Front_entry> front_entries(const evo::Solution_front& front, const Tool_search& search) {
    const evo::Search_settings& s = *search.settings.search;
    const evo::Report_settings& r = *search.settings.report;
    std::vector<Front_entry> entries;
    entries.reserve(front.front.size());
    for (const evo::Solution_item& item : front.front) {
        const evo::Solution& solution = item.object.encoding;
        Front_entry e;
        const Solution_measures m = measure_solution(solution, s);
        e.complexity = m.complexity;
        e.fitness = m.fitness;
        e.validation = item.metrics[0];
        e.test = search.test ? measure_solution(solution, *search.test->search).fitness
                             : std::numeric_limits<double>::quiet_NaN();
        const Solution_display d = display_solution(solution, s, r, "%.10g");
        e.formula = trim(d.text);
        e.python = math::print_python(d.shown(), d.context);
        entries.push_back(std::move(e));
    }
    // Simplest first; the front makes the errors fall as complexity grows.
    std::stable_sort(entries.begin(), entries.end(), [](const Front_entry& a, const Front_entry& b) {
        if (a.complexity != b.complexity) return a.complexity < b.complexity;
        return a.validation < b.validation || (!std::isnan(a.validation) && std::isnan(b.validation));
    });
    return entries;
}

std::string front_table(const std::vector<Front_entry>& entries, bool with_test) {
    std::string out = "complexity  training error  validation error";
    if (with_test) out += "      test error";
    out += "  formula\n";
    for (const Front_entry& e : entries) {
        out += number("%10g", e.complexity) + "  " + number("%14.6g", e.fitness) + "  " +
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
