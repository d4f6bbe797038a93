/*
 * Tests the message byte budget shared across the process. Each Budget_share holds bytes reserved
 * from one common total, and resize grows it only while the total stays within set_message_budget.
 * Shrinking, moving, release and destruction give bytes back.
 */
#include "net/message_budget.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// Sets a small budget for one test and puts the default back.
struct Small_budget {
    explicit Small_budget(std::size_t bytes) { net::set_message_budget(bytes); }
    ~Small_budget() { net::set_message_budget(net::default_message_budget); }
};

TEST(Message_budget, SharesGrowWithinTheBudgetAndGiveItBack) {
    Small_budget budget(1000);
    {
        net::Budget_share a, b;
        EXPECT_TRUE(a.resize(600));
        EXPECT_TRUE(b.resize(400));
        EXPECT_EQ(net::message_bytes_in_use(), 1000u);
        // A growth that does not fit leaves the share as it was.
        EXPECT_FALSE(b.resize(401));
        EXPECT_EQ(b.size(), 400u);
        // Worked numbers: a drops from 600 to 100 and frees 500, so b can go from 400 to 900 and
        // the total is again 1000.
        EXPECT_TRUE(a.resize(100));  // shrinking always works and frees the rest
        EXPECT_TRUE(b.resize(900));
        net::Budget_share moved = std::move(a);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(moved.size(), 100u);
        EXPECT_EQ(net::message_bytes_in_use(), 1000u);
        b.release();
        EXPECT_EQ(net::message_bytes_in_use(), 100u);
    }
    EXPECT_EQ(net::message_bytes_in_use(), 0u);
}

TEST(Message_budget, LoweringTheBudgetRefusesGrowthButKeepsWhatIsHeld) {
    Small_budget budget(1000);
    net::Budget_share a;
    ASSERT_TRUE(a.resize(800));
    // With 800 held and the budget now 500, every growth fails, even a new share's first byte.
    // Shrinking a to 400 leaves exactly 100 free for b.
    net::set_message_budget(500);
    EXPECT_FALSE(a.resize(801));
    net::Budget_share b;
    EXPECT_FALSE(b.resize(1));
    EXPECT_TRUE(a.resize(400));
    EXPECT_TRUE(b.resize(100));
}

TEST(Message_budget, SharesFromManyThreadsNeverPassTheBudget) {
    Small_budget budget(10000);
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&passed, t] {
            net::Budget_share share;
            for (int i = 0; i < 20000; ++i) {
                // Sizes run from 0 to 2999, so eight threads can ask for up to 24000 bytes against
                // a budget of 10000. The total is checked after every resize that succeeds.
                if (share.resize(static_cast<std::size_t>((i * 7 + t * 13) % 3000)) &&
                    net::message_bytes_in_use() > 10000)
                    passed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(passed);
    // Every share's destructor has run by the join, so the total must be back to zero.
    EXPECT_EQ(net::message_bytes_in_use(), 0u);
}

}  // namespace
