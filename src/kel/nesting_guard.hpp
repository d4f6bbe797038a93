#pragma once
/// Bounds the nesting of a recursive archive load.
///
/// Loading a record that contains records of its own type recurses once per
/// level; a hostile archive could otherwise nest deep enough to exhaust the
/// thread's stack. Each recursive type keeps its own thread_local depth.

#include <cstddef>
#include <stdexcept>

namespace kel {

class Nesting_guard {
public:
    /// Throws std::length_error with `what` when entering would pass `limit`.
    Nesting_guard(std::size_t& depth, std::size_t limit, const char* what) : depth_(depth) {
        if (++depth_ > limit) {
            --depth_;
            throw std::length_error(what);
        }
    }
    ~Nesting_guard() { --depth_; }
    Nesting_guard(const Nesting_guard&) = delete;
    Nesting_guard& operator=(const Nesting_guard&) = delete;

private:
    std::size_t& depth_;
};

}  // namespace kel
