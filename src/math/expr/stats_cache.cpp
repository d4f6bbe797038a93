/*
 * Implements the LRU cache. recency_ holds entries most recent first, and index_ maps each key to
 * its list node, so find and insert splice the touched node to the front in constant time and
 * eviction takes from the back. Every method holds the mutex. stats_cache hands out one cache per
 * Statistic from an array that is never freed.
 */
#include "math/expr/stats_cache.hpp"

#include <array>

namespace math {

bool Stats_cache::find(const std::string& key, double& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    recency_.splice(recency_.begin(), recency_, it->second);
    value = it->second->second;
    return true;
}

void Stats_cache::insert(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it != index_.end()) {
        it->second->second = value;
        recency_.splice(recency_.begin(), recency_, it->second);
        return;
    }
    // A zero-capacity cache stores nothing; without this return, the loop below would pop from an
    // empty list.
    if (capacity_ == 0) return;
    while (index_.size() >= capacity_) {
        index_.erase(recency_.back().first);
        recency_.pop_back();
    }
    recency_.emplace_front(key, value);
    // The index keeps the front node's iterator; std::list iterators stay valid through later
    // splices.
    index_.emplace(key, recency_.begin());
}

void Stats_cache::raise_capacity(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > capacity_) capacity_ = n;
}

std::size_t Stats_cache::capacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

std::size_t Stats_cache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

Stats_cache& stats_cache(Statistic s) {
    // Never destroyed: island threads may still look up while the process exits.
    static std::array<Stats_cache, statistic_count>& caches = *new std::array<Stats_cache, statistic_count>();
    return caches[std::size_t(s)];
}

}  // namespace math
