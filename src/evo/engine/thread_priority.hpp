#pragma once
/// Scheduling priority of the calling thread, behind one small interface so
/// the engine never calls the platform directly.

namespace evo {

enum class Thread_priority {
    /// Runs only when nothing else wants the processor: the search threads.
    idle,
    normal,
    /// Slightly ahead of normal threads: the thread that starts a search.
    above_normal,
};

/// Asks for `priority` for the calling thread. Returns whether the platform
/// granted it; a refusal (an unprivileged thread may not raise itself) is
/// not an error and changes nothing.
///
/// Linux: idle is the SCHED_IDLE policy, or nice 19 where that is refused;
/// normal is SCHED_OTHER at nice 0; above normal is SCHED_OTHER at nice -1.
/// The nice value is the calling thread's own.
bool set_current_thread_priority(Thread_priority priority);

/// Gives up the rest of the calling thread's time slice.
void yield_current_thread();

}  // namespace evo
