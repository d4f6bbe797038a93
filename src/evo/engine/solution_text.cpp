/*
 * Turns a printed or typed solution text into a Solution. Segments cut at top-level commas are
 * sorted into per-function slots, and every function must end up with a formula. Each formula is
 * then parsed in its function's context, compiled and fitted to the program length. Nothing is
 * written to the output until every function has succeeded.
 */
#include "evo/engine/solution_text.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "evo/engine/variation.hpp"
#include "evo/engine/variation_draws.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/parser.hpp"

namespace evo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

/// The segments between commas outside parentheses, trimmed; empty ones dropped.
std::vector<std::string> segments(const std::string& text) {
    // For example "f0 = max(x, y), f1 = 2" gives two segments because the inner comma sits at
    // depth 1; an extra ")" drives the depth negative, and later commas then stay inside the
    // segment.
    std::vector<std::string> out;
    int depth = 0;
    std::size_t start = 0;
    const auto cut = [&](std::size_t end) {
        std::string s = trim(text.substr(start, end - start));
        if (!s.empty()) out.push_back(std::move(s));
        start = end + 1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') --depth;
        else if (text[i] == ',' && depth == 0) cut(i);
    }
    // The tail after the last cut is taken here, so text without commas is one segment and empty
    // text gives none.
    cut(text.size());
    return out;
}

/// The formula texts by function index, with whether each was given.
struct Slots {
    std::vector<std::string> texts;
    std::vector<bool> filled;
    bool explicit_index = false;

    void put(long index, std::string text) {
        const auto i = std::size_t(index);
        if (texts.size() <= i) {
            texts.resize(i + 1);
            filled.resize(i + 1, false);
        }
        texts[i] = std::move(text);
        filled[i] = true;
    }
    std::size_t filled_count() const { return std::size_t(std::count(filled.begin(), filled.end(), true)); }
};

/// Distributes the segments over the slots of `functions` functions.
Slots read_slots(const std::string& text, long functions) {
    Slots slots;
    for (const std::string& segment : segments(text)) {
        long index = 0;
        std::string formula = segment;
        const std::size_t equals = segment.find('=');
        if (segment[0] == 'f' && equals != std::string::npos) {
            // Segments are never empty, so segment[0] exists; the head lies between the leading f
            // and "=": "f2 = e" gives "2", and "f(x, y) = e" gives "" once the last ")" is cut,
            // which leaves index 0.
            std::string head = segment.substr(1, equals - 1);
            const std::size_t close = head.rfind(')');
            if (close != std::string::npos) head = head.substr(close + 1);
            head = trim(head);
            if (!head.empty()) {
                int n = 0;
                // A head that is not an int, such as "1.5", drops the whole segment.
                if (!boost::conversion::try_lexical_convert(head, n)) continue;
                index = n;
                slots.explicit_index = true;
            }
            formula = segment.substr(equals + 1);
        }
        formula = trim(formula);
        // Negative or too large indices are dropped without failing, while the segment still
        // counts as explicit_index.
        if (formula.empty() || index < 0 || index >= functions) continue;
        slots.put(index, std::move(formula));
    }
    return slots;
}

}  // namespace

bool read_solution_text(const std::string& text, const Settings& settings, Solution& out) {
    // With zero functions every segment is dropped, so the empty check below returns false.
    const long functions = std::max<long>(settings.context.num_functions, 0);
    Slots slots = read_slots(text, functions);
    if (slots.filled_count() == 0) return false;
    // Without indices every segment went to slot 0, so back() is the last formula given; with
    // three functions "x + 1" is copied to all three slots.
    if (!slots.explicit_index && functions > 1) {
        // One formula for every function.
        const std::string last = slots.texts.back();
        slots.texts.resize(std::size_t(functions), last);
        slots.filled.assign(std::size_t(functions), true);
    }
    // Explicit indices must cover every function: "f0 = x, f2 = y" with three functions fills 2
    // slots and fails.
    if (slots.texts.size() < std::size_t(functions) || slots.filled_count() < std::size_t(functions)) return false;

    // A generator of its own in the default state: the same text always
    // gives the same programs.
    kel::Rand48 rng;
    // The random programs are all replaced below; drawing them still advances rng the same way
    // each time, before fit_length draws from it.
    Solution solution = random_solution(rng, settings);
    const std::size_t length = std::size_t(std::max(settings.max_expression_size, 1));
    for (std::size_t i = 0; i < std::size_t(functions); ++i) {
        const math::Context& context =
            i < settings.context.function_context.size() ? settings.context.function_context[i] : settings.context;
        math::Expression e;
        // Any parse result other than -1, or a non-kernel operator, rejects the whole text.
        if (math::parse(slots.texts[i], context, e) != -1 || !e.all_kernel()) return false;
        math::Bytecode program = math::Bytecode::compile(e);
        if (!fit_length(program, length, rng, function_ops(settings, i))) return false;
        if (solution.equations.size() <= i) solution.equations.resize(i + 1);
        solution.equations[i] = std::move(program);
    }
    out = std::move(solution);
    return true;
}

}  // namespace evo
