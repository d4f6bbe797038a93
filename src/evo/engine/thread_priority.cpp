/*
 * Maps the portable priority levels onto Linux scheduling policy and per-thread nice values; on
 * other platforms every request reports false and changes nothing, while yielding works
 * everywhere.
 */
#include "evo/engine/thread_priority.hpp"

#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace evo {

#if defined(__linux__)

namespace {

// The nice value is per thread on Linux: PRIO_PROCESS with a thread id.
bool set_nice(int nice) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

bool set_policy(int policy) {
    sched_param param{};
    // SCHED_OTHER and SCHED_IDLE accept only static priority 0.
    param.sched_priority = 0;
    return ::pthread_setschedparam(::pthread_self(), policy, &param) == 0;
}

}  // namespace

bool set_current_thread_priority(Thread_priority priority) {
    switch (priority) {
    case Thread_priority::idle:
#ifdef SCHED_IDLE
        if (set_policy(SCHED_IDLE)) return true;
#endif
        // Reached when SCHED_IDLE is undefined or the policy change is refused.
        return set_nice(19);
    case Thread_priority::normal:
        // If the policy change is refused, the nice value is not tried.
        return set_policy(SCHED_OTHER) && set_nice(0);
    case Thread_priority::above_normal:
        return set_policy(SCHED_OTHER) && set_nice(-1);
    }
    return false;
}

#else

bool set_current_thread_priority(Thread_priority) { return false; }

#endif

void yield_current_thread() { std::this_thread::yield(); }

}  // namespace evo
