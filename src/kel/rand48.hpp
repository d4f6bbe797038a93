#pragma once
/// The engine's random generator: the 48-bit linear congruential generator
/// of the rand48 family.

#include <cstdint>

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_int_distribution.hpp>

namespace kel {

/// state <- (state * 0x5DEECE66D + 0xB) mod 2^48, output state >> 17 (31
/// bits). A small value type: copying it forks the sequence, so every
/// island, thread and split owns its own. Default state 0x1330E (seed 1).
class Rand48 {
public:
    using result_type = std::uint32_t;

    Rand48() = default;
    /// State seed * 65536 + 0x330E.
    explicit Rand48(std::uint32_t seed) : engine_(static_cast<std::int32_t>(seed)) {}

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return 0x7FFFFFFF; }

    /// The next 31-bit output.
    result_type operator()() { return static_cast<result_type>(engine_()); }

    /// Uniform integer in [lo, hi] (lo <= hi). lo == hi draws nothing;
    /// otherwise outputs are drawn until output / (2^31 / (hi - lo + 1)) is
    /// at most hi - lo, and that quotient is added to lo.
    int uniform_int(int lo, int hi) {
        return boost::random::uniform_int_distribution<int>(lo, hi)(engine_);
    }

    friend bool operator==(const Rand48& a, const Rand48& b) { return a.engine_ == b.engine_; }
    friend bool operator!=(const Rand48& a, const Rand48& b) { return !(a == b); }

private:
    boost::random::rand48 engine_;
};

}  // namespace kel
