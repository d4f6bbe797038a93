#pragma once
/// math::Stats_cache: the process-wide memo of whole-data statistics.

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace math {

/// A string-keyed map of doubles with least-recently-used eviction.
///
/// Thread-safe: one mutex per cache, held only while looking up or
/// inserting, never while a value is computed, so two threads may compute
/// the same statistic at once; the later insert replaces the earlier value.
class Stats_cache {
public:
    static constexpr std::size_t default_capacity = 1000;

    explicit Stats_cache(std::size_t capacity = default_capacity) : capacity_(capacity) {}
    Stats_cache(const Stats_cache&) = delete;
    Stats_cache& operator=(const Stats_cache&) = delete;

    /// The cached value, moved to the front of the recency list.
    bool find(const std::string& key, double& value);
    /// Inserts or replaces the entry and moves it to the front; the least
    /// recently used entry goes when the cache is full.
    void insert(const std::string& key, double value);

    /// The cached value, or compute() inserted; compute runs without the lock.
    template <class F>
    double get(const std::string& key, F&& compute) {
        double value;
        if (find(key, value)) return value;
        value = compute();
        insert(key, value);
        return value;
    }

    /// Raises the capacity to at least n (never lowers it).
    void raise_capacity(std::size_t n);
    std::size_t capacity() const;
    std::size_t size() const;

private:
    using Entry = std::pair<std::string, double>;

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::list<Entry> recency_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

/// The statistics that have a cache each.
enum class Statistic { mean, std, median, iqr, iqm, sum, occurrences, density };
constexpr int statistic_count = 8;

/// The process-wide cache of one statistic; lives until the process ends.
Stats_cache& stats_cache(Statistic s);

}  // namespace math
