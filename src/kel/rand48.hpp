#pragma once
/// The engine's random generator: the 48-bit linear congruential generator
/// of the rand48 family, with the derived draws the search makes.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/random/uniform_int_distribution.hpp>

namespace kel {

/// state <- (state * 0x5DEECE66D + 0xB) mod 2^48, output state >> 17 (31
/// bits). A small value type: copying it forks the sequence, so every
/// island, thread and split owns its own. Default state 0x1330E (seed 1).
///
/// Variation makes about one draw per instruction field, so everything here
/// is inline and allocation-free; the sequence of outputs each draw consumes
/// is part of the contract (a run is reproducible from its seed).
class Rand48 {
public:
    using result_type = std::uint32_t;

    static constexpr std::uint64_t multiplier = 0x5DEECE66Dull;
    static constexpr std::uint64_t increment = 0xB;
    static constexpr std::uint64_t state_mask = (std::uint64_t{1} << 48) - 1;

    Rand48() = default;
    /// State seed * 65536 + 0x330E.
    explicit Rand48(std::uint32_t seed) { this->seed(seed); }

    /// A generator in exactly this 48-bit state (higher bits dropped), as the
    /// C library's seed48 sets it.
    static Rand48 from_state(std::uint64_t state) {
        Rand48 g;
        g.state_ = state & state_mask;
        return g;
    }

    /// State seed * 65536 + 0x330E, as the C library's srand48; used to seed
    /// a thread's generator from a number drawn by its parent's.
    void seed(std::uint32_t seed) {
        state_ = ((std::uint64_t{seed} << 16) | 0x330E) & state_mask;
        has_cached_normal_ = false;
    }

    /// Seeds from (milliseconds ^ low 32 bits of this object's address), so
    /// generators seeded in the same millisecond still differ.
    void seed_from_clock(std::uint64_t milliseconds) {
        const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this));
        seed(static_cast<std::uint32_t>(milliseconds) ^ address);
    }
    /// The same with the wall clock's milliseconds since the epoch.
    void seed_from_clock() {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        seed_from_clock(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    }

    std::uint64_t state() const { return state_; }

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return 0x7FFFFFFF; }

    /// The next 31-bit output.
    result_type operator()() {
        state_ = (state_ * multiplier + increment) & state_mask;
        return static_cast<result_type>(state_ >> 17);
    }

    /// Uniform integer in [lo, hi] (lo <= hi). lo == hi draws nothing;
    /// otherwise outputs are drawn until output / (2^31 / (hi - lo + 1)) is
    /// at most hi - lo, and that quotient is added to lo.
    int uniform_int(int lo, int hi) { return boost::random::uniform_int_distribution<int>(lo, hi)(*this); }

    /// One output scaled into [0, 1): output * 2^-31.
    double uniform01() { return static_cast<double>((*this)()) * (1.0 / 2147483648.0); }

    /// Uniform real in [a, b): a + u * (b - a), redrawn while the result is
    /// not below b (rounding can reach b). A range that is empty, reversed,
    /// NaN or wider than a double can hold has nothing to draw from: it takes
    /// one output and gives a when a == b and NaN otherwise, instead of
    /// redrawing for ever.
    double uniform_real(double a, double b) {
        const double width = b - a;
        if (!(a < b && width < std::numeric_limits<double>::infinity())) {
            (*this)();
            return a == b ? a : std::numeric_limits<double>::quiet_NaN();
        }
        for (;;) {
            const double x = a + uniform01() * width;
            if (x < b) return x;
        }
    }

    /// Bit 0 of the next output.
    bool bit() { return ((*this)() & 1u) != 0; }

    /// True with probability p: one uniform u in [0, 1) and the test u < p.
    bool event(double p) { return uniform01() < p; }

    /// Normal(mean, sd) by Box-Muller: u1 and u2 are drawn, rho =
    /// sqrt(-2 ln(1 - u2)); this call gives rho cos(2 pi u1) and caches the
    /// standard value rho sin(2 pi u1), which the next normal draw (of any
    /// mean and sd) returns without drawing.
    double normal(double mean, double sd) {
        double z;
        if (has_cached_normal_) {
            z = cached_normal_;
            has_cached_normal_ = false;
        } else {
            const double u1 = uniform01();
            const double u2 = uniform01();
            const double rho = std::sqrt(-2.0 * std::log(1.0 - u2));
            z = rho * std::cos(2.0 * pi * u1);
            cached_normal_ = rho * std::sin(2.0 * pi * u1);
            has_cached_normal_ = true;
        }
        return z * sd + mean;
    }

    /// Cauchy(location, scale): location + scale * tan((u - 0.5) * pi).
    double cauchy(double location, double scale) {
        return location + scale * std::tan(pi * (uniform01() - 0.5));
    }

    /// Same state and same cached normal value: the same draws follow.
    friend bool operator==(const Rand48& a, const Rand48& b) {
        return a.state_ == b.state_ && a.has_cached_normal_ == b.has_cached_normal_ &&
               (!a.has_cached_normal_ || a.cached_normal_ == b.cached_normal_);
    }
    friend bool operator!=(const Rand48& a, const Rand48& b) { return !(a == b); }

private:
    static constexpr double pi = 3.14159265358979323846;

    std::uint64_t state_ = 0x1330E;
    double cached_normal_ = 0.0;
    bool has_cached_normal_ = false;
};

}  // namespace kel
