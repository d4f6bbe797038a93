#include "math/front/pareto_front.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Item = math::Pareto_item<int, 2>;
using Front = math::Pareto_front<int, 2>;

constexpr double inf = std::numeric_limits<double>::infinity();

Item item(int id, double error, double complexity) { return Item{id, {error, complexity}}; }

std::vector<int> ids(const Front& f) {
    std::vector<int> out;
    for (const Item& x : f.front) out.push_back(x.object);
    return out;
}

// The front's own rule, checked pairwise.
void expect_no_entry_dominates_another(const Front& f) {
    for (std::size_t i = 0; i < f.front.size(); ++i)
        for (std::size_t j = 0; j < f.front.size(); ++j)
            if (i != j) {
                ASSERT_FALSE(math::weakly_dominates(f.front[i], f.front[j])) << i << " over " << j;
            }
}

TEST(Pareto_front, RefusesADuplicateAndTakesALowerComplexityAtEqualError) {
    Front f;
    EXPECT_TRUE(f.insert(item(1, 0.5, 10)));
    EXPECT_TRUE(f.insert(item(2, 0.2, 20)));
    EXPECT_FALSE(f.insert(item(3, 0.5, 10)));  // same metrics as entry 1
    EXPECT_EQ(ids(f), (std::vector<int>{1, 2}));
    EXPECT_TRUE(f.insert(item(4, 0.5, 9)));
    EXPECT_EQ(ids(f), (std::vector<int>{2, 4}));
    EXPECT_FALSE(f.insert(item(5, 0.6, 9)));  // worse error, same complexity
    EXPECT_FALSE(f.accepts(item(6, 0.2, 20)));
    EXPECT_TRUE(f.accepts(item(6, 0.3, 15)));
}

TEST(Pareto_front, ADominatingItemRemovesEveryDominatedEntrySwappingWithTheLast) {
    Front f;
    // A staircase: each entry trades error for complexity.
    const double steps[][2] = {{0.9, 1}, {0.7, 3}, {0.5, 5}, {0.3, 7}, {0.1, 9}, {0.05, 20}};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.insert(item(i, steps[i][0], steps[i][1])));
    // (0.2, 2) weakly dominates entries 1, 2 and 3.
    ASSERT_TRUE(f.insert(item(10, 0.2, 2)));
    // Scan from the back: 3 is swapped with 5 (last) and dropped -> 0 1 2 5 4;
    // 2 with 4 -> 0 1 4 5; 1 with 5 -> 0 5 4; then 10 is appended.
    EXPECT_EQ(ids(f), (std::vector<int>{0, 5, 4, 10}));
    expect_no_entry_dominates_another(f);
}

TEST(Pareto_front, NanErrorLosesAgainstAnyNumberIncludingInfinity) {
    const struct { double error, complexity; bool nan_accepted; } entries[] = {
        {1.0, 5, false}, {inf, 5, false}, {inf, 4, false}, {1.0, 6, true}, {NAN, 5, false},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(std::to_string(e.error) + " " + std::to_string(e.complexity));
        Front f;
        ASSERT_TRUE(f.insert(item(1, e.error, e.complexity)));
        EXPECT_EQ(f.insert(item(2, NAN, 5)), e.nan_accepted);
    }
    // And a number replaces a NaN entry of no better complexity.
    Front f;
    ASSERT_TRUE(f.insert(item(1, NAN, 5)));
    EXPECT_TRUE(f.insert(item(2, inf, 5)));
    EXPECT_EQ(ids(f), std::vector<int>{2});
    // NaN complexity behaves the same way in the second metric.
    EXPECT_FALSE(f.insert(item(3, inf, NAN)));
    EXPECT_TRUE(f.insert(item(4, 1.0, NAN)));
    EXPECT_EQ(ids(f), (std::vector<int>{2, 4}));
}

TEST(Pareto_front, MergeInsertsTheOtherFrontsItemsInOrder) {
    Front a, b;
    a.insert(item(1, 0.5, 5));
    a.insert(item(2, 0.1, 10));
    // Merged in this order: a duplicate of 1 (refused), one that dominates 1,
    // and one that is new.
    b.front = {item(3, 0.5, 5), item(4, 0.4, 4), item(5, 0.05, 30)};
    a.merge(b);
    EXPECT_EQ(ids(a), (std::vector<int>{2, 4, 5}));
    const Front before = a;
    a.merge(a);
    EXPECT_EQ(ids(a), ids(before));
}

TEST(Pareto_front, DefaultItemIsUnmeasured) {
    const Item x;
    EXPECT_TRUE(std::isnan(x.metrics[0]));
    EXPECT_TRUE(std::isnan(x.metrics[1]));
    Front f;
    ASSERT_TRUE(f.insert(item(1, 100, 100)));
    EXPECT_FALSE(f.insert(x));
}

TEST(Pareto_front, OneMetricFrontKeepsOnlyTheBest) {
    math::Pareto_front<int, 1> f;
    EXPECT_TRUE(f.insert({1, {3.0}}));
    EXPECT_TRUE(f.insert({2, {2.0}}));
    EXPECT_FALSE(f.insert({3, {2.0}}));
    EXPECT_FALSE(f.insert({4, {NAN}}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f.front[0].object, 2);
}

// After many random insertions the front holds its rule, and every refusal
// was justified by an entry present at the time.
TEST(Pareto_front, RandomInsertionsKeepTheFrontMinimal) {
    std::mt19937 gen(20240611);
    // Coarse values so that ties and duplicates are frequent, plus the
    // non-finite values that rank specially.
    // Error and complexity mostly trade against each other, so the front
    // grows long enough to be interesting.
    auto metric = [&](double base) {
        const int pick = int(gen() % 50);
        if (pick < 2) return pick == 0 ? NAN : inf;
        return base + double(gen() % 3) / 4.0;
    };
    for (int coarse : {6, 60}) {
        SCOPED_TRACE(coarse);
        Front f;
        int accepted = 0;
        for (int i = 0; i < 10000; ++i) {
            const double u = double(gen() % unsigned(coarse)) / 4.0;
            const Item x = item(i, metric(u), metric(coarse / 4.0 - u));
            const Front before = f;
            if (f.insert(x)) {
                ++accepted;
                ASSERT_TRUE(before.accepts(x));
                ASSERT_EQ(f.front.back().object, i);
                // Exactly the entries x weakly dominates were dropped.
                std::size_t kept = 0;
                for (const Item& e : before.front) kept += !math::weakly_dominates(x, e);
                ASSERT_EQ(f.size(), kept + 1);
            } else {
                bool justified = false;
                for (const Item& e : before.front) justified = justified || math::weakly_dominates(e, x);
                ASSERT_TRUE(justified) << i;
                ASSERT_EQ(ids(f), ids(before));
            }
            if (i % 500 == 0) expect_no_entry_dominates_another(f);
        }
        expect_no_entry_dominates_another(f);
        EXPECT_GT(accepted, 10);
        EXPECT_GE(f.size(), 5u);
    }
}

// assign keeps exactly what one-by-one insertion keeps, in the given order.
TEST(Pareto_front, AssignKeepsWhatInsertionKeeps) {
    std::mt19937 gen(99);
    auto metric = [&](double base) {
        const int pick = int(gen() % 30);
        if (pick < 2) return pick == 0 ? NAN : inf;
        if (pick == 2) return -0.0;
        return base + double(gen() % 3);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Item> items;
        const int n = int(gen() % 60);
        for (int i = 0; i < n; ++i) {
            const double u = double(gen() % 12);
            items.push_back(item(i, metric(u), metric(12 - u)));
        }
        Front inserted;
        for (const Item& x : items) inserted.insert(x);
        Front assigned;
        assigned.assign(items);
        std::vector<int> want = ids(inserted);
        std::sort(want.begin(), want.end());
        ASSERT_EQ(ids(assigned), want) << round;  // ascending ids: the given order
        expect_no_entry_dominates_another(assigned);

        // A list that already is a front keeps its order, whatever it is.
        std::vector<Item> valid = inserted.front;
        std::shuffle(valid.begin(), valid.end(), gen);
        Front same;
        same.assign(valid);
        std::vector<int> valid_ids;
        for (const Item& x : valid) valid_ids.push_back(x.object);
        ASSERT_EQ(ids(same), valid_ids);
    }
    math::Pareto_front<int, 1> one;
    one.assign({{1, {3.0}}, {2, {NAN}}, {3, {1.0}}, {4, {1.0}}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.front[0].object, 3);
}

}  // namespace
