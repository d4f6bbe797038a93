#include "math/data/data_set.hpp"

#include <cassert>
#include <climits>
#include <cmath>
#include <future>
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
#include "kel/text_iarchive.hpp"
#include "kel/rand48.hpp"

namespace math {

namespace {

constexpr double outside_subset_weight = 1e-15;

std::string new_hash() {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// The deferred fallback keeps a set with thousands of columns working when
// the system refuses more threads; libstdc++ only defers on that refusal.
std::future<Data_stats> stats_task(Data_column values) {
    return std::async(std::launch::async | std::launch::deferred, [values = std::move(values)]() mutable {
        return compute_column_stats(values.data(), values.size());
    });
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
    std::future<Data_stats> t_task;
    std::future<Data_stats> w_task;
    std::vector<std::future<Data_stats>> x_tasks;
    x_tasks.reserve(static_cast<std::size_t>(width));
    if (series.size() == 1) {
        const Data_series& s = series.front();
        t_task = stats_task(s.t);
        w_task = stats_task(s.w);
        for (int j = 0; j < width; ++j) x_tasks.push_back(stats_task(s.x[j]));
    } else {
        t_task = stats_task(concatenate(series, [](const Data_series& s) -> const Data_column& { return s.t; }));
        w_task = stats_task(concatenate(series, [](const Data_series& s) -> const Data_column& { return s.w; }));
        for (int j = 0; j < width; ++j) {
            // Series narrower than the first contribute nothing to the
            // missing columns instead of being read out of range.
            static const Data_column none;
            x_tasks.push_back(stats_task(concatenate(series, [j](const Data_series& s) -> const Data_column& {
                return j < s.columns() ? s.x[j] : none;
            })));
        }
    }
    hash = new_hash();
    t_stats = t_task.get();
    w_stats = w_task.get();
    x_stats.resize(static_cast<std::size_t>(width));
    for (int j = 0; j < width; ++j) x_stats[static_cast<std::size_t>(j)] = x_tasks[static_cast<std::size_t>(j)].get();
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
        training.series.emplace_back();
        validation.series.emplace_back();
        Data_series& to_train = training.series.back();
        Data_series& to_valid = validation.series.back();
        const int n = source.rows();
        for (int k = 0; k < n; ++k) {
            // Rows without flags (no split yet, or flags of other data)
            // belong to neither subset.
            Row_flags flags;
            if (s < row_flags.size() && static_cast<std::size_t>(k) < row_flags[s].size())
                flags = row_flags[s][static_cast<std::size_t>(k)];
            if (!keep_all_rows) {
                if (flags.in_training) append_row(to_train, source, k);
                if (flags.in_validation) append_row(to_valid, source, k);
                continue;
            }
            // Rows outside a subset stay as history for operators that look
            // back in time, with a weight too small to count in the error.
            const double own = source.w.empty() ? 1.0 : source.w[k];
            const std::pair<Data_series*, bool> outputs[] = {{&to_train, flags.in_training},
                                                             {&to_valid, flags.in_validation}};
            for (const auto& [out, in_subset] : outputs) {
                append_row(*out, source, k);
                if (out->w.empty()) out->w.resize(out->rows(), 1.0);
                out->w.back() = in_subset ? own : outside_subset_weight;
            }
        }
        if (to_train.rows() == 0) training.series.pop_back();
        if (to_valid.rows() == 0) validation.series.pop_back();
    }
    training.compute_stats();
    validation.compute_stats();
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
    if (version >= 1 && x_stats.size() != static_cast<std::size_t>(columns()))
        throw std::runtime_error("malformed data set: column statistics do not match the columns");
    if (version < 1) compute_stats();
}

template void Data_set::save(boost::archive::text_oarchive&, unsigned) const;
template void Data_set::load(boost::archive::text_iarchive&, unsigned);
template void Data_set::load(kel::Text_iarchive&, unsigned);
template void Data_set::save(boost::archive::xml_oarchive&, unsigned) const;
template void Data_set::load(boost::archive::xml_iarchive&, unsigned);

}  // namespace math
