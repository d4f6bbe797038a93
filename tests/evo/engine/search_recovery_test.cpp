// The whole search, in process: two islands on a fixed seed must find each
// formula exactly. The islands alone (no linear fitting worker) have to get
// there, within a generation bound far above what they usually need (a few
// hundred to a few thousand), so that a slow or unlucky interleaving of the
// two threads still passes.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "evo/engine/search_session.hpp"
#include "evo/settings/settings.hpp"
#include "search_fixture.hpp"

namespace {

constexpr std::int64_t generation_bound = 40000;

struct Recovery_case {
    const char* name;
    search_test::Problem problem;
    int rows;
    std::uint32_t seed;
};

void expect_recovered(const Recovery_case& c) {
    SCOPED_TRACE(c.name);
    const auto settings = c.problem.settings(c.rows);
    evo::Search_session session(c.seed);
    // The bound is on generations, not time: a machine busy with other work
    // must not starve the islands into the test's time limit.
    session.set_worker_priority(evo::Thread_priority::normal);
    session.set_settings(settings, 2);
    session.start(true, 0, 0);
    evo::Search_progress progress;
    const evo::Solution_item* found = nullptr;
    for (;;) {
        progress = session.progress();
        found = search_test::recovered(c.problem, *settings, progress.front);
        if (found || progress.generations >= generation_bound || !session.is_running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session.stop();
    EXPECT_TRUE(session.failures().empty());
    ASSERT_NE(found, nullptr) << "after " << progress.generations << " generations";
    EXPECT_LT(found->metrics[0], 1e-9);
    EXPECT_LE(search_test::largest_difference(c.problem, *settings, found->object.encoding), 1e-9);
}

TEST(Recovery, Cubic) { expect_recovered({"x^3 + x^2 + x", search_test::cubic(), 20, 101}); }

TEST(Recovery, TwoSines) { expect_recovered({"sin(x0) + sin(x1^2)", search_test::two_sines(), 20, 202}); }

TEST(Recovery, FiveInputs) {
    expect_recovered({"2.5 cos(x3) + x0^2 - 0.5", search_test::five_inputs(), 500, 303});
}

}  // namespace
