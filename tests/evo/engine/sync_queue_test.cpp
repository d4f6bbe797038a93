#include "evo/engine/sync_queue.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Sync_queue, PopsInPushOrderAndReportsAnEmptyQueue) {
    evo::Sync_queue<std::unique_ptr<int>> q;  // elements are moved, never copied
    int out_value = -1;
    std::unique_ptr<int> out;
    EXPECT_FALSE(q.try_pop(out));
    for (int i = 0; i < 3; ++i) q.push(std::make_unique<int>(i));
    EXPECT_EQ(q.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(q.try_pop(out));
        out_value = *out;
        EXPECT_EQ(out_value, i);
    }
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.try_pop(out));
    EXPECT_EQ(*out, 2);  // a failed pop leaves the target alone
}

TEST(Sync_queue, WaitingPopTimesOutOrTakesAPush) {
    evo::Sync_queue<int> q;
    int out = 0;
    EXPECT_FALSE(q.wait_pop_for(out, std::chrono::milliseconds(1)));
    std::thread producer([&q] { q.push(42); });
    // Bounded: the push happens at once, the deadline only guards a fault.
    EXPECT_TRUE(q.wait_pop_for(out, std::chrono::seconds(30)));
    producer.join();
    EXPECT_EQ(out, 42);
}

TEST(Sync_queue, ConcurrentProducersAndConsumersLoseNothing) {
    evo::Sync_queue<int> q;
    constexpr int producers = 4, per_producer = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < per_producer; ++i) q.push(p * per_producer + i);
        });
    std::vector<int> seen(producers * per_producer, 0);
    std::vector<int> last(producers, -1);
    int taken = 0;
    // Bounded loop: every element is pushed exactly once by the producers.
    for (long spins = 0; taken < producers * per_producer && spins < 100000000; ++spins) {
        int v;
        if (!q.try_pop(v)) continue;
        ++seen[std::size_t(v)];
        // Each producer's elements come out in the order it pushed them.
        EXPECT_GT(v % per_producer, last[std::size_t(v / per_producer)]);
        last[std::size_t(v / per_producer)] = v % per_producer;
        ++taken;
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken, producers * per_producer);
    for (int c : seen) ASSERT_EQ(c, 1);
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
