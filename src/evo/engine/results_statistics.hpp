#pragma once
/// evo::Results_statistics: totals and rates of a finished or running search,
/// kept as an archive format for reports.

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/serialization/version.hpp>

namespace evo {

struct Results_statistics {
    /// Elapsed search time; not-a-date-time when unknown.
    boost::posix_time::time_duration duration = boost::posix_time::not_a_date_time;
    int cpu_cores = 0;
    std::int64_t generations = 0;
    std::int64_t evaluations = 0;
    /// Per second.
    double generation_rate = 0.0;
    double evaluations_rate = 0.0;
    /// Evaluation count at the last improvement of the front.
    std::int64_t last_improved_evals = 0;

    /// The members in the order above; `duration` in Boost.Date_Time's own
    /// layout (is_special, then either sv_time_duration or the hours,
    /// minutes, seconds and fractional seconds).
    template <class Archive>
    void serialize(Archive& ar, unsigned version);
};

/// Member-wise; two not-a-date-time durations are equal, and so are two NaN rates.
bool operator==(const Results_statistics& a, const Results_statistics& b);
inline bool operator!=(const Results_statistics& a, const Results_statistics& b) { return !(a == b); }

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Results_statistics, 0)
