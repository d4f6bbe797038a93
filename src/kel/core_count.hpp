#pragma once
/// The number of CPU cores the search uses, process-wide.

namespace kel {

/// 0 removes the override. Written once at start-up, before any thread runs.
void set_core_count(int cores);

/// The override as given when set; otherwise the hardware threads, falling
/// back to 4 when the platform reports nonsense, capped at 32.
int core_count();

/// The rule behind core_count(), for a given hardware thread count.
int core_count_for(int override_cores, unsigned hardware_threads);

}  // namespace kel
