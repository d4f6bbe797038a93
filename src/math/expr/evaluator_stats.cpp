// Whole-data statistics of the evaluators, memoised in the process-wide caches.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "math/expr/evaluator.hpp"
#include "math/expr/evaluator_lanes.hpp"
#include "math/expr/printer.hpp"
#include "math/expr/stats_cache.hpp"

namespace math {
namespace eval_detail {
namespace {

int usable_start(const Context& context) { return context.max_history_offset < 1 ? 0 : context.max_history_offset; }

template <class F>
void for_each_usable_row(const Data_set& data, const Context& context, F&& f) {
    const int start = usable_start(context);
    for (std::size_t s = 0; s < data.series.size(); ++s)
        for (int r = start; r < data.series[s].rows(); ++r) f(int(s), r);
}

/// The argument at every usable row of every series, at offset h.
std::vector<double> values_over_data(const Expression& argument, const Scope& scope, std::int64_t h) {
    std::vector<double> values;
    values.reserve(std::size_t(usable_rows(scope.data, scope.context)));
    for_each_usable_row(scope.data, scope.context,
                        [&](int s, int r) { values.push_back(eval_offset_path(argument, scope, s, r, h)); });
    return values;
}

template <class V>
void append_bytes(std::string& key, const V& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

/// prefix, expression text and ";", the offset, the data set's identity, the
/// context's variable names and the first usable row.
std::string cache_key(std::string key, const std::string& text, const Scope& scope, std::int64_t h) {
    key += text;
    key += ';';
    // Four bytes as long as the offset fits them; a larger one (only a chain
    // of huge delays makes it) keeps all eight so it cannot alias a small one.
    if (h >= std::numeric_limits<std::int32_t>::min() && h <= std::numeric_limits<std::int32_t>::max())
        append_bytes(key, std::int32_t(h));
    else
        append_bytes(key, h);
    key += scope.data.hash;
    key += scope.context.key_text();
    // The rows a statistic covers depend on the context's history depth, so
    // two contexts of different depth over one data set must not share entries.
    append_bytes(key, std::int32_t(usable_start(scope.context)));
    return key;
}

}  // namespace

std::string statistic_key_text(const Expression& e, const Scope& scope) {
    // Plain text with unknown functions substituted and constants in their
    // exact form: two constants that agree to fifteen digits must not share a
    // value.
    // Only the programs an f_ node can call are substituted: one at or past
    // num_functions evaluates to NaN, so printing its body would give the
    // key of the formula it stands for and hand that formula the NaN.
    if (!scope.programs) return print_plain(e, scope.context, "%.17g");
    const std::vector<Bytecode>& programs = *scope.programs;
    const std::size_t callable = std::size_t(std::max(0, scope.context.num_functions));
    if (programs.size() <= callable) return print_substituted(e, programs, scope.context, "%.17g");
    const std::vector<Bytecode> reachable(programs.begin(), programs.begin() + std::ptrdiff_t(callable));
    return print_substituted(e, reachable, scope.context, "%.17g");
}

long long usable_rows(const Data_set& data, const Context& context) {
    const int start = usable_start(context);
    long long n = 0;
    for (const Data_series& s : data.series) n += std::max(0, s.rows() - start);
    return n;
}

double statistic(Statistic s, const Expression& argument, const Scope& scope, std::int64_t h) {
    if (s == Statistic::occurrences || s == Statistic::density) return kernel::nan<double>();
    const std::string key = cache_key(std::string(), statistic_key_text(argument, scope), scope, h);
    return stats_cache(s).get(key, [&] {
        std::vector<double> values = values_over_data(argument, scope, h);
        switch (s) {
        case Statistic::mean: return kernel::stat_mean(values);
        case Statistic::std: return kernel::stat_std(values);
        case Statistic::median: return kernel::stat_median(values);
        case Statistic::iqr: return kernel::stat_iqr(values);
        case Statistic::iqm: return kernel::stat_iqm(values);
        case Statistic::sum: return kernel::stat_sum(values);
        default: return kernel::nan<double>();
        }
    });
}

double occurrences(const Expression& argument, const Scope& scope, std::int64_t h, double value) {
    if (std::isnan(value)) return 0.0;
    std::string prefix;
    append_bytes(prefix, value);
    const std::string key = cache_key(std::move(prefix), statistic_key_text(argument, scope), scope, h);
    return stats_cache(Statistic::occurrences).get(key, [&] {
        double count = 0;
        for_each_usable_row(scope.data, scope.context, [&](int s, int r) {
            if (eval_offset_path(argument, scope, s, r, h) == value) ++count;
        });
        return count;
    });
}

double density(const Expression& node, const Scope& scope, int series, int row, std::int64_t h) {
    Stats_cache& cache = stats_cache(Statistic::density);
    // Each row has an entry of its own; the cache must hold a whole pass.
    const std::size_t rows = std::size_t(std::max(0, scope.data.rows()));
    if (cache.capacity() < rows) cache.raise_capacity(std::size_t(std::ceil(1.5 * double(rows))));

    std::string prefix;
    append_bytes(prefix, std::int32_t(series));
    append_bytes(prefix, std::int32_t(row));
    // The arguments joined by ";", so that one argument keys exactly like
    // the other statistics (cache_key closes the text with the last ";").
    std::string text;
    for (std::size_t j = 0; j < node.args.size(); ++j) {
        if (j > 0) text += ';';
        text += statistic_key_text(node.args[j], scope);
    }
    const std::string key = cache_key(std::move(prefix), text, scope, h);

    return cache.get(key, [&] {
        const std::size_t k = node.args.size();
        std::vector<double> here(k), scale(k);
        for (std::size_t j = 0; j < k; ++j) {
            const Expression& a = node.args[j];
            here[j] = eval_offset_path(a, scope, series, row, h);
            double s;
            if (a.op.id == op::variable) {
                const auto& stats = scope.data.x_stats;
                s = a.op.x_index >= 0 && std::size_t(a.op.x_index) < stats.size()
                        ? stats[std::size_t(a.op.x_index)].iqr
                        : 1.0;
            } else {
                s = statistic(Statistic::iqr, a, scope, h);
            }
            scale[j] = s > 1e-9 ? s : 1e-9;
        }
        std::vector<double> distances;
        distances.reserve(std::size_t(usable_rows(scope.data, scope.context)));
        for_each_usable_row(scope.data, scope.context, [&](int s, int r) {
            double d = 0;
            for (std::size_t j = 0; j < k; ++j)
                d += std::abs(here[j] - eval_offset_path(node.args[j], scope, s, r, h)) / scale[j];
            distances.push_back(d);
        });
        // NaN distances sort last: sorting them with < alone is undefined.
        std::sort(distances.begin(), distances.end(), [](double a, double b) {
            return a < b || (!std::isnan(a) && std::isnan(b));
        });
        std::size_t m = std::size_t(std::floor(std::sqrt(double(distances.size()))));
        while (m < distances.size() && distances[m] == 0.0) ++m;
        const double result = double(m) / kernel::kahan_sum(distances.data(), m);
        return std::isnan(result) ? std::numeric_limits<double>::infinity() : result;
    });
}

}  // namespace eval_detail

double whole_data_statistic(Statistic statistic, const Expression& argument, const Data_set& data,
                            const Context& context, const std::vector<Bytecode>* programs,
                            std::int32_t history_offset) {
    const eval_detail::Scope scope{data, context, programs};
    return eval_detail::statistic(statistic, argument, scope, history_offset);
}

long long usable_row_count(const Data_set& data, const Context& context) {
    return eval_detail::usable_rows(data, context);
}

}  // namespace math
