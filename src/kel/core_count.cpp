/*
 * Picks the search's core count: a nonzero override stored by set_core_count wins, else the
 * reported hardware threads decide.
 */
#include "kel/core_count.hpp"

#include <atomic>
#include <thread>

namespace kel {
namespace {
std::atomic<int> core_override{0};
}

void set_core_count(int cores) { core_override = cores; }

int core_count_for(int override_cores, unsigned hardware_threads) {
    if (override_cores != 0) return override_cores;
    // A report of 0 or above 300 gives 4; 64 becomes 32.
    int n = (hardware_threads >= 1 && hardware_threads <= 300) ? static_cast<int>(hardware_threads) : 4;
    if (n > 32) n = 32;
    return n < 2 ? 1 : n;
}

int core_count() { return core_count_for(core_override, std::thread::hardware_concurrency()); }

}  // namespace kel
