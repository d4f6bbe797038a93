#include "math/data/data_set.hpp"

#include <cassert>
#include <climits>
#include <cmath>
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <utility>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kel/bounded_list.hpp"
#include "kel/core_count.hpp"
#include "kel/text_iarchive.hpp"
#include "kel/rand48.hpp"

namespace math {

namespace {

constexpr double outside_subset_weight = 1e-15;

std::string new_hash() {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// Column `select` of every series, end to end; series contributing an
// empty vector add nothing.
template <class Select>
Data_column concatenate(const std::vector<Data_series>& series, Select select) {
    long long total = 0;
    for (const auto& s : series) total += select(s).size();
    Data_column all;
    all.reserve(static_cast<int>(total));
    for (const auto& s : series)
        for (double v : select(s)) all.push_back(v);
    return all;
}

// Workers for the column statistics, the calling thread included: at most
// one per core whatever the column count (a client's data set may hold a
// hundred thousand columns), and one alone when the values are too few to
// be worth a thread.
int stats_workers(std::size_t tasks, long long values) {
    constexpr long long values_per_worker = 1 << 16;
    long long n = std::max(1, kel::core_count());
    n = std::min<long long>(n, static_cast<long long>(tasks));
    n = std::min<long long>(n, std::max<long long>(1, values / values_per_worker));
    return static_cast<int>(n);
}

// ceil(rows * fraction) within [0, rows]: a NaN or huge fraction from a
// client must not reach an int conversion.
int subset_size(int rows, double fraction) {
    const double n = std::ceil(rows * fraction);
    if (!(n > 0)) return 0;
    if (n >= rows) return rows;
    return static_cast<int>(n);
}

}  // namespace

int Data_set::rows() const noexcept {
    int n = 0;
    for (const auto& s : series) n += s.rows();
    return n;
}

int Data_set::columns() const noexcept { return series.empty() ? 0 : series.front().columns(); }

bool Data_set::well_formed() const noexcept {
    const int width = columns();
    long long total = 0;
    for (const auto& s : series) {
        if (s.columns() != width || !s.well_formed()) return false;
        total += s.rows();
    }
    return total <= INT_MAX;
}

void Data_set::compute_stats() {
    if (series.empty()) {
        hash = new_hash();
        t_stats = Data_stats{};
        w_stats = Data_stats{};
        x_stats.clear();
        return;
    }
    const int width = columns();
    // Task 0 is the time column, task 1 the weights, task 2 + j input column j.
    const std::size_t tasks = 2 + static_cast<std::size_t>(width);
    static const Data_column none;
    auto column = [this](std::size_t task) -> Data_column {
        auto select = [task](const Data_series& s) -> const Data_column& {
            if (task == 0) return s.t;
            if (task == 1) return s.w;
            // Series narrower than the first contribute nothing to the
            // missing columns instead of being read out of range.
            const int j = static_cast<int>(task - 2);
            return j < s.columns() ? s.x[j] : none;
        };
        if (series.size() == 1) return select(series.front());
        return concatenate(series, select);
    };

    long long values = 0;
    for (const auto& s : series) values += static_cast<long long>(s.rows()) * (width + 2);
    std::vector<Data_stats> results(tasks);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    // Each worker takes the next column, copies it (the statistics reorder
    // their input) and computes its record, so no more copies exist at once
    // than there are workers.
    auto work = [&] {
        try {
            for (std::size_t k = next++; k < tasks; k = next++) {
                Data_column values_of = column(k);
                results[k] = compute_column_stats(values_of.data(), values_of.size());
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next = tasks;
        }
    };
    std::vector<std::thread> helpers;
    const int workers = stats_workers(tasks, values);
    for (int i = 1; i < workers; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to spare: the ones running share the work
        }
    }
    work();
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);

    hash = new_hash();
    t_stats = results[0];
    w_stats = results[1];
    x_stats.assign(results.begin() + 2, results.end());
}

void Data_set::split(double train_fraction, double validation_fraction, bool shuffle, Data_set& training,
                     Data_set& validation, bool keep_all) {
    assert(&training != this && &validation != this && &training != &validation);
    const int total = rows();
    const int n_train = subset_size(total, train_fraction);
    const int n_valid = subset_size(total, validation_fraction);
    training.series.clear();
    validation.series.clear();

    row_flags.assign(series.size(), {});
    int g = 0;
    for (std::size_t s = 0; s < series.size(); ++s) {
        auto& flags = row_flags[s];
        flags.resize(static_cast<std::size_t>(series[s].rows()));
        for (auto& f : flags) {
            f.in_training = g < n_train;
            f.in_validation = g >= total - n_valid;
            ++g;
        }
    }

    if (shuffle) {
        // A fresh generator per call: the same data always splits alike.
        kel::Rand48 rng;
        const int last_series = static_cast<int>(series.size()) - 1;
        for (std::size_t s = 0; s < series.size(); ++s) {
            for (auto& f : row_flags[s]) {
                auto& other = row_flags[static_cast<std::size_t>(rng.uniform_int(0, last_series))];
                if (other.empty()) continue;
                std::swap(f, other[static_cast<std::size_t>(rng.uniform_int(0, static_cast<int>(other.size()) - 1))]);
            }
        }
    }

    keep_all_rows = keep_all;
    make_subsets(training, validation);
}

void Data_set::make_subsets(Data_set& training, Data_set& validation) const {
    assert(&training != this && &validation != this && &training != &validation);
    for (std::size_t s = 0; s < series.size(); ++s) {
        const Data_series& source = series[s];
        const int n = source.rows();
        // Rows without flags (no split yet, or flags of other data) belong
        // to neither subset.
        const auto flags_of = [&](int k) {
            if (s < row_flags.size() && static_cast<std::size_t>(k) < row_flags[s].size())
                return row_flags[s][static_cast<std::size_t>(k)];
            return Row_flags{};
        };
        int in_training = 0, in_validation = 0;
        for (int k = 0; k < n; ++k) {
            const Row_flags flags = flags_of(k);
            in_training += flags.in_training;
            in_validation += flags.in_validation;
        }
        const std::pair<Data_set*, int> outputs[] = {{&training, in_training}, {&validation, in_validation}};
        for (const auto& [out, count] : outputs) {
            const bool training_side = out == &training;
            const auto belongs = [&](int k) {
                const Row_flags flags = flags_of(k);
                return training_side ? flags.in_training : flags.in_validation;
            };
            if (keep_all_rows) {
                // Rows outside a subset stay as history for operators that
                // look back in time, with a weight too small to count in the
                // error; the columns are the source's own, shared.
                Data_series& to = out->series.emplace_back(source);
                to.w.resize(n, 1.0);
                for (int k = 0; k < n; ++k)
                    if (!belongs(k)) to.w[k] = outside_subset_weight;
                if (n == 0) out->series.pop_back();
                continue;
            }
            if (count == 0) continue;
            if (count == n) {
                // The whole series, in order: shared, not copied.
                out->series.push_back(source);
                continue;
            }
            Data_series& to = out->series.emplace_back();
            to.x.cols.resize(source.x.cols.size());
            for (auto& c : to.x.cols) c.reserve(count);
            if (!source.t.empty()) to.t.reserve(count);
            if (!source.w.empty()) to.w.reserve(count);
            for (int k = 0; k < n; ++k)
                if (belongs(k)) append_row(to, source, k);
        }
    }
    // A subset that is the whole set, series by series, has the set's own
    // statistics: sorting every column again would cost more than the split.
    const bool stats_current = x_stats.size() == static_cast<std::size_t>(columns());
    for (Data_set* out : {&training, &validation}) {
        if (stats_current && !keep_all_rows && same_rows(*out)) {
            out->t_stats = t_stats;
            out->w_stats = w_stats;
            out->x_stats = x_stats;
            out->hash = new_hash();
        } else {
            out->compute_stats();
        }
    }
}

bool Data_set::same_rows(const Data_set& other) const noexcept {
    if (other.series.size() != series.size()) return false;
    const auto same = [](const Data_column& a, const Data_column& b) {
        return a.shares_storage_with(b) || (a.empty() && b.empty());
    };
    for (std::size_t s = 0; s < series.size(); ++s) {
        const Data_series &a = series[s], &b = other.series[s];
        if (a.columns() != b.columns() || !same(a.t, b.t) || !same(a.w, b.w)) return false;
        for (int j = 0; j < a.columns(); ++j)
            if (!same(a.x[j], b.x[j])) return false;
    }
    return true;
}

template <class Archive>
void Data_set::save(Archive& ar, unsigned /*version*/) const {
    kel::save_list(ar, "series", series);
    ar << boost::serialization::make_nvp("t_stats", t_stats);
    ar << boost::serialization::make_nvp("w_stats", w_stats);
    kel::save_list(ar, "x_stats", x_stats);
    ar << boost::serialization::make_nvp("hash", hash);
}

template <class Archive>
void Data_set::load(Archive& ar, unsigned version) {
    kel::serialize_list(ar, "series", series);
    if (version >= 1) {
        ar >> boost::serialization::make_nvp("t_stats", t_stats);
        ar >> boost::serialization::make_nvp("w_stats", w_stats);
        kel::serialize_list(ar, "x_stats", x_stats);
        ar >> boost::serialization::make_nvp("hash", hash);
    }
    // Evaluators index columns, weights and statistics by the row and
    // column counts, so a ragged set from a client is refused here.
    if (!well_formed()) throw std::runtime_error("malformed data set: series of unequal widths or column lengths");
    // Statistics are derived data: a set whose list does not match its
    // columns gets them computed afresh, as a version-0 set does.
    if (version < 1 || x_stats.size() != static_cast<std::size_t>(columns())) compute_stats();
}

template void Data_set::save(boost::archive::text_oarchive&, unsigned) const;
template void Data_set::load(boost::archive::text_iarchive&, unsigned);
template void Data_set::load(kel::Text_iarchive&, unsigned);
template void Data_set::save(boost::archive::xml_oarchive&, unsigned) const;
template void Data_set::load(boost::archive::xml_iarchive&, unsigned);
template void Data_set::load(kel::Xml_iarchive&, unsigned);

}  // namespace math
