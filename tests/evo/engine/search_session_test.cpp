/*
 * Tests the life of a Search_session: set_settings fixes the island count, start begins fresh
 * (true) or resumes (false), and pause, stop, reset and destruction bring the workers to an end.
 * Solutions injected as text go into the migrant pool and the candidate list. A call to progress()
 * moves candidates onto the front and can put refitted versions back into the pool. Core use is
 * capped by kel's process-wide core count, which tests restore with a guard. Most tests use the
 * fixture's cubic problem over 20 rows with a session seeded at 2024.
 */
#include "evo/engine/search_session.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/evaluate.hpp"
#include "evo/settings/settings.hpp"
#include "kel/core_count.hpp"
#include "search_fixture.hpp"

namespace {

using evo::Search_progress;
using evo::Search_session;

constexpr auto patience = std::chrono::seconds(60);

// Polls progress (which is also what moves candidates onto the front) until
// `done` holds or a minute has passed.
template <class F>
bool progress_until(Search_session& session, F done, Search_progress* last = nullptr) {
    // `last`, when given, receives each polled progress, so the caller still sees the final one
    // after a timeout. Polls are 5 ms apart.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        Search_progress p = session.progress();
        const bool ok = done(p);
        if (last) *last = std::move(p);
        if (ok) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ends_within_a_minute(const Search_session& session) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // This loop waits without sleeping; it only checks is_running until the deadline.
    while (session.is_running())
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// Restores the process-wide core count after a test changes it.
struct Core_count_guard {
    // The destructor also runs when an ASSERT leaves the test early, so a changed core count never
    // leaks into later tests.
    ~Core_count_guard() { kel::set_core_count(0); }
};

struct Session_fixture : ::testing::Test {
    search_test::Problem problem = search_test::cubic();
    std::shared_ptr<evo::Settings> settings = problem.settings(20);
    Search_session session{std::uint32_t(2024)};
};

TEST_F(Session_fixture, ProgressBeforeAnyStartIsEmpty) {
    Search_session fresh(1u);
    const Search_progress p = fresh.progress();
    EXPECT_EQ(p.evaluations, 0);
    EXPECT_EQ(p.generations, 0);
    EXPECT_EQ(p.cores_in_use, 0);
    EXPECT_TRUE(p.front.empty());
    fresh.set_settings(settings, 2);
    const Search_progress q = fresh.progress();
    EXPECT_EQ(q.generations, 0);
    EXPECT_EQ(q.cores_in_use, 0);
    EXPECT_TRUE(q.front.empty());
    EXPECT_FALSE(fresh.is_running());
    // Starting without settings does nothing.
    Search_session unset(2u);
    unset.start(true, 0, 1);
    EXPECT_FALSE(unset.is_running());
}

TEST_F(Session_fixture, IslandCountComesFromTheCallerOrTheCoreCount) {
    Core_count_guard guard;
    kel::set_core_count(3);
    const struct {
        int asked, core_count;
        std::size_t islands;
    } cases[] = {{2, 3, 2}, {0, 3, 3}, {-4, 3, 1}, {0, -2, 1}, {0, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        kel::set_core_count(c.core_count);
        session.set_settings(settings, c.asked);
        EXPECT_EQ(session.island_count(), c.islands);
        // Each snapshot's island_index must equal its position.
        for (std::size_t i = 0; i < session.island_count(); ++i)
            EXPECT_EQ(session.island_snapshot(i).island_index, int(i));
    }
}

TEST_F(Session_fixture, AnInjectedSolutionGoesToThePoolAndReachesTheFront) {
    session.set_settings(settings, 3);
    // A malformed text and an empty text are refused without putting anything in the pool or the
    // candidate list.
    EXPECT_FALSE(session.add_solution("x*x*x + (", 0));
    EXPECT_FALSE(session.add_solution("", 0));
    EXPECT_EQ(session.migrants_size(), 0u);
    EXPECT_EQ(session.candidates_size(), 0u);

    // With three islands, one accepted solution adds 12 migrants and one candidate; the 7 becomes
    // the entry's age.
    ASSERT_TRUE(session.add_solution("f(x) = x*x*x + x*x + x", 7));
    EXPECT_EQ(session.migrants_size(), 12u);
    EXPECT_EQ(session.candidates_size(), 1u);
    // This progress call is what moves the candidate onto the front.
    const Search_progress p = session.progress();
    ASSERT_EQ(p.front.size(), 1u);
    EXPECT_LT(p.front.front[0].metrics[0], 1e-12);
    EXPECT_EQ(p.front.front[0].object.age, 7);
    EXPECT_LT(search_test::largest_difference(problem, *settings, p.front.front[0].object.encoding), 1e-12);
    // It entered the front, so it went into the pool once more (twice when
    // the linear refit changed it too).
    EXPECT_GE(session.migrants_size(), 13u);
    EXPECT_LE(session.migrants_size(), 14u);

    Search_session unset(3u);
    EXPECT_FALSE(unset.add_solution("x", 0));
}

TEST_F(Session_fixture, ARefittedSolutionGoesToThePool) {
    // The injected cubic has a wrong weight; the refit on the training rows
    // corrects it, and the islands must receive the corrected one.
    session.set_settings(settings, 1);
    ASSERT_TRUE(session.add_solution("f(x) = 0.75*x*x*x + x*x + x", 0));
    evo::Solution_individual m;
    // Drains the pool, so anything found after the next progress call was put there by that call.
    while (session.try_pop_migrant(m)) {
    }
    const Search_progress p = session.progress();
    bool exact_in_pool = false;
    // The weight 0.75 is wrong, so an exact match in the pool can only be the refitted copy.
    while (session.try_pop_migrant(m))
        exact_in_pool = exact_in_pool || search_test::largest_difference(problem, *settings, m.encoding) < 1e-9;
    EXPECT_TRUE(exact_in_pool);
    EXPECT_NE(search_test::recovered(problem, *settings, p.front), nullptr);
}

TEST_F(Session_fixture, ALinearModelReachesTheFront) {
    session.set_settings(settings, 1);
    // With one island, the linear fitting worker must still find the cubic, since it is a
    // polynomial in x.
    session.start(true, 0, 1);
    // The cubic is a polynomial in the call's argument: the linear fitting
    // worker finds it exactly.
    EXPECT_TRUE(progress_until(session, [&](const Search_progress& p) {
        return search_test::recovered(problem, *settings, p.front) != nullptr;
    }));
    session.stop();
}

TEST_F(Session_fixture, PauseAndResumeKeepPopulationsAndCounters) {
    session.set_settings(settings, 2);
    session.start(true, 0, 0);
    ASSERT_TRUE(progress_until(session, [](const Search_progress& p) { return p.generations >= 30; }));
    session.pause();
    ASSERT_TRUE(ends_within_a_minute(session));
    const Search_progress paused = session.progress();
    EXPECT_EQ(paused.cores_in_use, 0);
    const evo::Coevolution_system before = session.island_snapshot(0);
    const std::int64_t other = session.island_snapshot(1).solutions.generation;
    // Paused progress reports the mean of the islands' generations, using integer division, e.g.
    // (41 + 38) / 2 = 39.
    EXPECT_EQ((before.solutions.generation + other) / 2, paused.generations);
    ASSERT_GT(before.solutions.generation, 0);
    // Nothing moves while paused.
    session.progress();
    const evo::Coevolution_system still = session.island_snapshot(0);
    EXPECT_EQ(still.solutions.generation, before.solutions.generation);
    ASSERT_EQ(still.solutions.members.size(), before.solutions.members.size());
    for (std::size_t i = 0; i < still.solutions.members.size(); ++i)
        EXPECT_EQ(still.solutions.members[i].encoding, before.solutions.members[i].encoding);

    // Resuming continues from there.
    session.start(false, 0, 0);
    Search_progress resumed;
    ASSERT_TRUE(progress_until(
        session, [&](const Search_progress& p) { return p.generations > paused.generations + 5; }, &resumed));
    EXPECT_GT(resumed.evaluations, paused.evaluations);
    session.stop();
    EXPECT_GT(session.island_snapshot(0).solutions.generation, before.solutions.generation);
    // Predictors may not have advanced, so GE is used here.
    EXPECT_GE(session.island_snapshot(0).predictors.generation, before.predictors.generation);

    // A fresh start begins again from nothing.
    const Search_progress stopped = session.progress();
    // A fresh start discards the earlier counts, so even a short run ends below the stopped
    // totals.
    session.start(true, 0, 0);
    session.stop();
    const Search_progress again = session.progress();
    EXPECT_LT(again.generations, stopped.generations);
    EXPECT_LT(again.evaluations, stopped.evaluations);
}

TEST_F(Session_fixture, StopJoinsEveryWorkerBeforeItReturns) {
    session.set_settings(settings, 2);
    for (int round = 0; round < 3; ++round) {
        // The first round starts fresh and later rounds resume. In every round, stop must leave
        // is_running false and no cores in use right away.
        session.start(round == 0, 0, 1);
        EXPECT_TRUE(session.is_running());
        session.stop();
        EXPECT_FALSE(session.is_running());
        EXPECT_EQ(session.progress().cores_in_use, 0);
    }
    // A paused session counts as running until its workers have ended.
    session.start(false, 0, 1);
    // After pause, is_running stays true until the workers end, so the test waits for it to go
    // false.
    session.pause();
    EXPECT_TRUE(ends_within_a_minute(session));
}

TEST_F(Session_fixture, NewSettingsStopTheWorkersFirst) {
    session.set_settings(settings, 2);
    session.start(true, 0, 1);
    ASSERT_TRUE(progress_until(session, [](const Search_progress& p) { return p.generations >= 2; }));
    auto other = search_test::two_sines().settings(20);
    // Changing settings during a run stops the workers and rebuilds the session with the new
    // island count of 1.
    session.set_settings(other, 1);
    EXPECT_FALSE(session.is_running());
    EXPECT_EQ(session.island_count(), 1u);
    session.start(true, 0, 1);
    EXPECT_TRUE(progress_until(session, [](const Search_progress& p) { return p.generations >= 2; }));
}

TEST_F(Session_fixture, CoresInUseAreTheThreadsCappedAtTheCoreCount) {
    Core_count_guard guard;
    const struct {
        int islands, core_count, cores;
    } cases[] = {{2, 8, 2}, {3, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.islands);
        kel::set_core_count(c.core_count);
        session.set_settings(settings, c.islands);
        // Each case calls set_settings again on the same session, after the previous pause has
        // ended.
        session.start(true, 0, 0);
        EXPECT_EQ(session.progress().cores_in_use, c.cores);
        session.pause();
        ASSERT_TRUE(ends_within_a_minute(session));
        EXPECT_EQ(session.progress().cores_in_use, 0);
    }
}

TEST_F(Session_fixture, ProgressOnlyImproves) {
    session.set_settings(settings, 2);
    session.start(true, 0, 1);
    Search_progress previous = session.progress();
    int checks = 0;
    // On every poll, counts must not fall, and each earlier front entry must be weakly dominated
    // by some current one. Polling ends after at least 200 checks and 200 generations.
    const bool reached = progress_until(session, [&](const Search_progress& p) {
        EXPECT_GE(p.evaluations, previous.evaluations);
        EXPECT_GE(p.generations, previous.generations);
        // An entry leaves the front only for one that weakly dominates it.
        for (const auto& old : previous.front.front) {
            bool kept = false;
            for (const auto& now : p.front.front)
                kept = kept || math::weakly_dominates(now.metrics, old.metrics);
            EXPECT_TRUE(kept);
        }
        previous = p;
        return ++checks >= 200 && p.generations >= 200;
    });
    EXPECT_TRUE(reached);
    session.stop();
}

TEST_F(Session_fixture, ResetEmptiesEverything) {
    session.set_settings(settings, 2);
    session.start(true, 0, 1);
    ASSERT_TRUE(progress_until(session, [](const Search_progress& p) { return !p.front.empty() && p.generations > 3; }));
    // reset also sets the settings' shared evaluation counter back to 0, besides emptying the
    // pools, the progress and the island populations.
    session.reset();
    EXPECT_FALSE(session.is_running());
    EXPECT_EQ(settings->evaluations.value(), 0);
    EXPECT_EQ(session.migrants_size(), 0u);
    EXPECT_EQ(session.candidates_size(), 0u);
    const Search_progress p = session.progress();
    EXPECT_EQ(p.evaluations, 0);
    EXPECT_EQ(p.generations, 0);
    EXPECT_TRUE(p.front.empty());
    EXPECT_TRUE(session.island_snapshot(1).solutions.members.empty());
}

TEST_F(Session_fixture, RandomIndividualsComeFromTheFirstIsland) {
    // With no settings there is no island; the returned individual has infinite fitness.
    EXPECT_EQ(session.random_individual().fitness, std::numeric_limits<double>::infinity());
    session.set_settings(settings, 2);
    // After set_settings but before start, the individual has no equations and age 0.
    const evo::Solution_individual none = session.random_individual();
    EXPECT_TRUE(none.encoding.equations.empty());
    EXPECT_EQ(none.age, 0);
    session.start(true, 0, 0);
    ASSERT_TRUE(progress_until(session, [](const Search_progress& p) { return p.generations >= 1; }));
    // While the islands run.
    for (int i = 0; i < 20; ++i) {
        const evo::Solution_individual one = session.random_individual();
        ASSERT_EQ(one.encoding.equations.size(), 1u);
        // While the islands run, each draw has one equation of max_expression_size ops.
        EXPECT_EQ(one.encoding.equations[0].size(), std::size_t(settings->max_expression_size));
    }
    session.stop();
}

TEST_F(Session_fixture, DestroyingARunningSessionStopsIt) {
    auto running = std::make_shared<Search_session>(5u);
    running->set_settings(settings, 2);
    running->start(true, 0, 1);
    ASSERT_TRUE(progress_until(*running, [](const Search_progress& p) { return p.generations >= 1; }));
    // Releasing the only owner destroys the session. The fixture's settings outlive it, so their
    // evaluation counter shows whether any worker keeps running.
    running.reset();
    // The workers are gone: the counter no longer moves.
    const auto count = settings->evaluations.value();
    // If a worker survived, the counter would move during this 20 ms wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(settings->evaluations.value(), count);
}

}  // namespace
