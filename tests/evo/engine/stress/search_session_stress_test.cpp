// Many control calls from one thread while the islands and the linear
// fitting worker run, in the order a coordinator might make them. Built as
// its own program with the CTest label "tsan" so that a ThreadSanitizer
// build can run just these; in a plain build they run with the rest.

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "evo/engine/search_session.hpp"
#include "evo/settings/settings.hpp"
#include "evo/engine/search_fixture.hpp"
#include "kel/rand48.hpp"

namespace {

TEST(SessionStress, ControlCallsWhileWorkersRun) {
    const auto settings = search_test::cubic().settings(20);
    evo::Search_session session(77u);
    // Normal priority, so the workers really run between the calls even on
    // a busy machine.
    session.set_worker_priority(evo::Thread_priority::normal);
    session.set_fit_time_limit(5);
    session.set_settings(settings, 2);
    kel::Rand48 choice(5);
    std::int64_t evaluations = 0, generations = 0, most_generations = 0;
    for (int i = 0; i < 400; ++i) {
        switch (choice.uniform_int(0, 9)) {
        case 0:
            session.start(true, 0, 1);
            evaluations = generations = 0;
            break;
        case 1:
        case 2:
            session.start(false, 0, choice.uniform_int(0, 2));
            break;
        case 3:
            session.pause();
            break;
        case 4:
            session.stop();
            EXPECT_FALSE(session.is_running());
            break;
        case 5:
            session.random_individual();
            break;
        case 6:
            EXPECT_TRUE(session.add_solution("x*x + x", 3));
            break;
        default:
            break;
        }
        const evo::Search_progress p = session.progress();
        // Between two fresh starts the counters never go back.
        EXPECT_GE(p.evaluations, evaluations);
        EXPECT_GE(p.generations, generations);
        evaluations = p.evaluations;
        generations = p.generations;
        most_generations = std::max(most_generations, generations);
        session.is_running();
        // Now and then let the workers get deep into their steps.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session.stop();
    EXPECT_FALSE(session.is_running());
    EXPECT_TRUE(session.failures().empty());
    EXPECT_GT(most_generations, 0);
}

TEST(SessionStress, SessionsDestroyedWhileRunning) {
    const auto settings = search_test::two_sines().settings(20);
    for (int i = 0; i < 20; ++i) {
        auto session = std::make_shared<evo::Search_session>(std::uint32_t(i));
        session->set_worker_priority(evo::Thread_priority::normal);
        session->set_settings(settings, 2);
        session->start(true, 0, 1);
        for (int k = 0; k < i % 4; ++k) session->progress();
        if (i % 3 == 0) session->pause();
    }
}

TEST(SessionStress, NewSettingsWhileRunning) {
    const auto cubic = search_test::cubic().settings(20);
    const auto sines = search_test::two_sines().settings(20);
    evo::Search_session session(9u);
    session.set_worker_priority(evo::Thread_priority::normal);
    for (int i = 0; i < 30; ++i) {
        session.set_settings(i % 2 ? sines : cubic, 1 + i % 3);
        session.start(i % 4 == 0, 0, 1);
        session.progress();
    }
    session.stop();
}

}  // namespace
