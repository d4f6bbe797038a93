/*
 * Tests Stats_cache, a keyed store of doubles that evicts the least recently used entry, both
 * directly and through the evaluator's whole-data statistics. The direct tests cover compute-once
 * lookup, replacement, eviction order, capacity raising and concurrent get calls. The evaluator
 * tests change data behind a cached key to show when a value is reused. They also check the exact
 * byte layout of keys for each statistic, and check that near-equal constants or uncallable
 * functions do not share a key. The per-statistic caches are global, reached through
 * stats_cache(Statistic), so every evaluator test names its data set uniquely to keep its keys
 * apart.
 */
#include "math/expr/stats_cache.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "evaluator_fixture.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/printer.hpp"

namespace math {
namespace {

using namespace math::test;

// get runs compute only on a miss. insert overwrites without calling it, so after two distinct
// keys the counter stays at 2.
TEST(Stats_cache, ComputesEachKeyOnce) {
    Stats_cache cache(10);
    int computed = 0;
    auto compute = [&] { return double(++computed); };
    EXPECT_EQ(cache.get("a", compute), 1);
    EXPECT_EQ(cache.get("a", compute), 1);
    EXPECT_EQ(cache.get("b", compute), 2);
    EXPECT_EQ(computed, 2);
    cache.insert("a", 7);  // replaces
    EXPECT_EQ(cache.get("a", compute), 7);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(Stats_cache, EvictsTheLeastRecentlyUsed) {
    // Eviction trace at capacity 3: after a, b, c, the find refreshes a (order b, c, a). Inserting
    // d evicts b (c, a, d). Replacing c moves it last (a, d, c). Inserting e then evicts a.
    Stats_cache cache(3);
    cache.insert("a", 1);
    cache.insert("b", 2);
    cache.insert("c", 3);
    double v;
    ASSERT_TRUE(cache.find("a", v));  // a is now the most recent
    cache.insert("d", 4);             // b goes
    EXPECT_FALSE(cache.find("b", v));
    cache.insert("c", 30);  // replacing refreshes c
    cache.insert("e", 5);   // a goes
    EXPECT_FALSE(cache.find("a", v));
    for (const char* key : {"c", "d", "e"}) EXPECT_TRUE(cache.find(key, v)) << key;
    EXPECT_EQ(cache.size(), 3u);
    // raise_capacity never lowers the capacity: asking for 2 leaves 3, while 5 raises it to 5.
    cache.raise_capacity(2);
    EXPECT_EQ(cache.capacity(), 3u);
    cache.raise_capacity(5);
    EXPECT_EQ(cache.capacity(), 5u);
}

TEST(Stats_cache, EvaluatorComputesAStatisticOnceUntilItAgesOut) {
    // The data changes behind the cache's back (same identity): a cached
    // value shows as the old result.
    Data_set data = small_data("stats-cache-aging");
    const Context ctx = small_context();
    const Expression s = Expression(op::std, x());
    const double first = evaluate_tree(s, data, 0, 0, ctx);
    // Editing a value keeps the data set's identity, which is part of the key, so the cached std
    // still answers with the old value.
    data.series[1].x.cols[0][0] = 1000;
    EXPECT_EQ(evaluate_tree(s, data, 1, 3, ctx), first);
    EXPECT_EQ(whole_data_statistic(Statistic::std, x(), data, ctx, nullptr), first);
    // Another offset, data set or context is another key.
    EXPECT_NE(whole_data_statistic(Statistic::std, x(), data, ctx, nullptr, 1), first);
    Context renamed = ctx;
    renamed.variable_names[0] = "w";
    // Renaming a variable changes the key in the same way, forcing a fresh computation on the
    // edited data.
    EXPECT_NE(evaluate_tree(s, data, 0, 0, renamed), first);

    // Enough distinct std trees (x+1 through x+1000) to push the original key out, so the next
    // lookup recomputes.
    for (int i = 0; i < 1000; ++i) evaluate_tree(Expression(op::std, make_add(x(), num(i + 1))), data, 0, 0, ctx);
    const double again = evaluate_tree(s, data, 0, 0, ctx);
    EXPECT_NE(again, first);
    // Once both keys have been computed from the same edited data, the original and renamed
    // contexts agree again.
    EXPECT_EQ(again, evaluate_tree(s, data, 0, 0, renamed));
}

// Six threads share 200 keys over a capacity of 50, so entries are evicted constantly. Each key's
// value is fixed at k*0.5, so any mismatch counts as a wrong read.
TEST(Stats_cache, ConcurrentLookupsAndInsertsAreSafe) {
    Stats_cache cache(50);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                // Because 7 and 200 have no common factor, each thread cycles through all 200
                // keys, starting from a different point per thread.
                const int k = (i * 7 + t * 13) % 200;
                const double v = cache.get("key" + std::to_string(k), [k] { return k * 0.5; });
                if (v != k * 0.5) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.size(), 50u);
}

TEST(Stats_cache, ConcurrentEvaluatorsAgree) {
    const Data_set data = small_data("stats-cache-threads");
    const Context ctx = small_context();
    const double want_mean = 141.0 / 14;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // shift takes values 0 to 39, so the four threads hit the same 40 mean keys at the
                // same time.
                const double shift = (i + t) % 40;
                const double mean = evaluate_tree(Expression(op::mean, make_add(x(), num(shift))), data, 0, 0, ctx);
                const double d = evaluate_tree(Expression(op::density, x()), data, 0, i % 10, ctx);
                if (std::abs(mean - (want_mean + shift)) > 1e-12 || !(d > 0)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// In the first case, f_1 is past num_functions and yields NaN, while its body spelled out,
// mean((x+1)*2), is 2*(141/14+1). In the second case the empty program yields NaN, while the
// spelled-out 0*2 has mean 0.
TEST(Stats_cache, UncallableFunctionDoesNotShareTheKeyOfItsBody) {
    // An f_ node past num_functions, or one whose program is empty, is NaN
    // wherever it stands; the formula its program's text spells out is not,
    // whichever of the two is cached first.
    const Context ctx = small_context();
    const struct {
        const char* what;
        std::vector<Bytecode> programs;
        Expression through_f, spelled_out;
        double want;
    } cases[] = {
        {"past num_functions", {Bytecode::compile(x()), Bytecode::compile(make_add(x(), num(1)))},
         Expression(op::mean, make_multiply(call_f(1, {x()}), num(2))),
         Expression(op::mean, make_multiply(make_add(x(), num(1)), num(2))), 2 * ((55.0 + 86.0) / 14 + 1)},
        {"empty program", {Bytecode()}, Expression(op::mean, make_multiply(call_f(0, {x()}), num(2))),
         Expression(op::mean, make_multiply(num(0), num(2))), 0},
    };
    for (const auto& c : cases) {
        for (bool f_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (f_first ? ", f first" : ", formula first"));
            // Each order gets its own data name, so both orders start with nothing cached.
            const Data_set data = small_data(std::string("stats-cache-uncallable-") + c.what + (f_first ? "1" : "2"));
            for (int pass = 0; pass < 2; ++pass) {
                // With f_first, pass 0 evaluates the call through f and pass 1 the spelled-out
                // formula; without it, the order is reversed.
                if ((pass == 0) == f_first) {
                    EXPECT_TRUE(std::isnan(evaluate_tree(c.through_f, data, 0, 0, ctx, c.programs)));
                } else {
                    EXPECT_DOUBLE_EQ(evaluate_tree(c.spelled_out, data, 0, 0, ctx, c.programs), c.want);
                }
            }
        }
    }
}

TEST(Stats_cache, KeysSpellOutValueTextOffsetDataAndContext) {
    // [occurrences: the value's 8 bytes | density: series and row, 4 bytes
    // each] text ";" offset (4 bytes) data identity, variable names, and the
    // first usable row (4 bytes).
    const Data_set data = small_data("stats-cache-key-text");
    const Context ctx = small_context(2);
    // Copies a value's raw in-memory bytes, so the expected keys use the machine's byte order, as
    // the cache's keys must for the finds to succeed.
    auto bytes = [](const auto& v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    // The common tail: offset 1, the data name, the joined variable names "x;y;z", and first
    // usable row 2.
    const std::string tail = bytes(std::int32_t(1)) + "stats-cache-key-text" + "x;y;z" + bytes(std::int32_t(2));
    const std::string sum_text = print_plain(make_add(x(), y()), ctx, "%.17g");
    // Evaluating each delayed statistic at row 5 fills the three caches whose keys are looked up
    // below.
    evaluate_tree(history(op::delay_expr, {Expression(op::mean, make_add(x(), y()))}, 1), data, 0, 5, ctx);
    evaluate_tree(history(op::delay_expr, {Expression(op::occurrences, x())}, 1), data, 0, 5, ctx);
    evaluate_tree(history(op::delay_expr, {node(op::density, {x()})}, 1), data, 0, 5, ctx);
    const struct {
        Statistic statistic;
        std::string key;
    } cases[] = {
        {Statistic::mean, sum_text + ";" + tail},
        {Statistic::occurrences, bytes(5.0) + "x;" + tail},
        {Statistic::density, bytes(std::int32_t(0)) + bytes(std::int32_t(5)) + "x;" + tail},
    };
    for (const auto& c : cases) {
        double value;
        EXPECT_TRUE(stats_cache(c.statistic).find(c.key, value)) << int(c.statistic);
    }
}

TEST(Stats_cache, ConstantsThatAgreeToFifteenDigitsKeepTheirOwnValues) {
    const Data_set data = small_data("stats-cache-near-constants");
    const Context ctx = small_context();
    // nextafter differs from 1.0 only in the last bit, far beyond 15 significant digits, so the
    // key must carry the constant at full precision.
    const double near_one = std::nextafter(1.0, 2.0);
    const double exact = evaluate_tree(Expression(op::mean, make_multiply(x(), num(1.0))), data, 0, 0, ctx);
    const double nudged = evaluate_tree(Expression(op::mean, make_multiply(x(), num(near_one))), data, 0, 0, ctx);
    EXPECT_NE(exact, nudged);
}

TEST(Stats_cache, DensityCacheGrowsToHoldEveryRow) {
    Data_set data;
    data.series.resize(1);
    // 1200 rows of values 0 to 36; evaluating the density once must grow its cache to at least
    // 1800 entries.
    data.series[0].x.resize(1, 1200);
    for (int r = 0; r < 1200; ++r) data.series[0].x.cols[0][r] = r % 37;
    data.hash = "stats-cache-density-capacity";
    evaluate_tree(Expression(op::density, x()), data, 0, 5, small_context());
    EXPECT_GE(stats_cache(Statistic::density).capacity(), 1800u);
}

}  // namespace
}  // namespace math
