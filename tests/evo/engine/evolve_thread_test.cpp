#include "evo/engine/evolve_thread.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "evo/engine/thread_priority.hpp"
#include "evo/settings/settings.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// Counts its steps and draws once per step; throws bad_alloc at step
// `throw_at` (counting from 1) when that is positive.
struct Counting_island {
    std::mutex state;
    std::atomic<int> steps{0};
    int throw_at = 0;
    std::atomic<int> last_policy{-1};
    // The worker asks for the mutex after it has looked for a stop request.
    std::atomic<int> asks{0};

    std::mutex& state_mutex() {
        ++asks;
        return state;
    }
    void step(kel::Rand48& rng, const evo::Settings&) {
#if defined(__linux__)
        last_policy = sched_getscheduler(0);
#endif
        rng();
        if (++steps == throw_at) throw std::bad_alloc();
    }
};

using Thread = evo::Evolve_thread<Counting_island>;

// Polls `done` for up to 30 seconds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(EvolveThread, RunsStepsUntilStoppedAndJoined) {
    const evo::Settings settings;
    Counting_island island;
    Thread t(42);
    EXPECT_FALSE(t.is_running());
    t.start(island, settings);
    EXPECT_TRUE(t.is_running());
    ASSERT_TRUE(eventually([&] { return island.steps > 10; }));
    t.stop_and_join();
    EXPECT_FALSE(t.is_running());
    const int steps = island.steps;
    EXPECT_TRUE(t.failure().empty());
    // One draw per step from the thread's own generator, seeded with 42.
    kel::Rand48 expected(42);
    for (int i = 0; i < steps; ++i) expected();
    EXPECT_EQ(t.generator(), expected);
    // Joining again returns at once.
    t.stop_and_join();
    EXPECT_EQ(island.steps, steps);
}

TEST(EvolveThread, AStopRequestReturnsAtOnceAndTheWorkerEndsAfterItsStep) {
    const evo::Settings settings;
    Counting_island island;
    Thread t(1);
    t.start(island, settings);
    ASSERT_TRUE(eventually([&] { return island.steps > 0; }));
    {
        // Hold the island between two steps, the worker past its look for
        // a stop request and waiting for the island: the request must not
        // wait, and the worker cannot have ended yet.
        std::lock_guard<std::mutex> hold(island.state);
        const int done = island.steps;
        ASSERT_TRUE(eventually([&] { return island.asks > done; }));
        t.request_stop();
        EXPECT_TRUE(t.is_running());
    }
    EXPECT_TRUE(eventually([&] { return !t.is_running(); }));
    t.stop_and_join();
}

TEST(EvolveThread, ASecondStartStopsTheFirstWorker) {
    const evo::Settings settings;
    Counting_island first, second;
    Thread t(7);
    t.start(first, settings);
    ASSERT_TRUE(eventually([&] { return first.steps > 0; }));
    t.start(second, settings);
    const int frozen = first.steps;
    ASSERT_TRUE(eventually([&] { return second.steps > 5; }));
    EXPECT_EQ(first.steps, frozen);
    t.stop_and_join();
}

TEST(EvolveThread, AFailingStepEndsTheWorkerAndKeepsTheMessage) {
    const evo::Settings settings;
    Counting_island island;
    island.throw_at = 3;
    Thread t(9);
    t.start(island, settings);
    ASSERT_TRUE(eventually([&] { return !t.is_running(); }));
    EXPECT_EQ(island.steps, 3);
    EXPECT_FALSE(t.failure().empty());
    // The object can start again.
    island.throw_at = 0;
    t.start(island, settings);
    ASSERT_TRUE(eventually([&] { return island.steps > 5; }));
    EXPECT_TRUE(t.failure().empty());
    t.stop_and_join();
}

TEST(EvolveThread, DestroyingARunningThreadJoinsIt) {
    const evo::Settings settings;
    Counting_island island;
    {
        Thread t(3);
        t.start(island, settings);
        ASSERT_TRUE(eventually([&] { return island.steps > 0; }));
    }
    const int steps = island.steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(island.steps, steps);
}

#if defined(__linux__)
TEST(ThreadPriority, WorkersRunAtIdlePriority) {
    const evo::Settings settings;
    Counting_island island;
    Thread t(5);
    t.start(island, settings);
    ASSERT_TRUE(eventually([&] { return island.steps > 0; }));
    t.stop_and_join();
    EXPECT_EQ(island.last_policy, SCHED_IDLE);
    // The thread that started it keeps its own policy.
    EXPECT_NE(sched_getscheduler(0), SCHED_IDLE);
}

TEST(ThreadPriority, ARefusedRaiseChangesNothing) {
    // On a thread of its own, so the test runner keeps its priority.
    std::thread([] {
        EXPECT_TRUE(evo::set_current_thread_priority(evo::Thread_priority::idle));
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
        // Unprivileged, the way back up may be refused; either way no throw.
        evo::set_current_thread_priority(evo::Thread_priority::normal);
        evo::set_current_thread_priority(evo::Thread_priority::above_normal);
    }).join();
}
#endif

}  // namespace
