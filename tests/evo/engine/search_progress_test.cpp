/*
 * Tests Search_progress, the record of evaluations, generations, cores in use and a solution
 * front. A merge adds the two counts and the two core counts, stopping at each type's maximum, and
 * keeps the larger generation count. It joins the fronts with the same result as inserting the
 * other front's items one by one. The text archive is checked for its field order and for a round
 * trip through Boost's reader and kel's bounded reader. A cut-off text must make the reader throw.
 */
#include "evo/engine/search_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

using evo::Search_progress;
using evo::Solution_item;
using math::Bytecode;
using math::Op;
using math::RegisterOp;

// The single constant op acts as the item's id: tests read it back through ops[0].op.real to tell
// equal-metric entries apart. The metrics are {error, complexity}, and fitness mirrors error.
Solution_item item(double error, double complexity, double constant) {
    Solution_item x;
    x.object.encoding = evo::Solution({Bytecode({RegisterOp(Op::make_constant(constant))})});
    x.object.fitness = error;
    x.object.age = 3;
    x.metrics = {error, complexity};
    return x;
}

// The items go through front.insert, so the front's own acceptance rules apply to them.
Search_progress progress(std::int64_t evaluations, std::int64_t generations, int cores,
                         std::initializer_list<Solution_item> items) {
    Search_progress p;
    p.evaluations = evaluations;
    p.generations = generations;
    p.cores_in_use = cores;
    for (const Solution_item& x : items) p.front.insert(x);
    return p;
}

TEST(Search_progress, DefaultIsNothingYet) {
    const Search_progress p;
    EXPECT_EQ(p.evaluations, 0);
    EXPECT_EQ(p.generations, 0);
    EXPECT_EQ(p.cores_in_use, 0);
    EXPECT_TRUE(p.front.empty());
}

TEST(Search_progress, MergeSumsCountsKeepsLargerGenerationAndUnitesFronts) {
    Search_progress a = progress(1000, 7, 2, {item(0.5, 3, 1), item(0.1, 9, 2)});
    // (0.2, 3) dominates a's (0.5, 3); (0.1, 9) ties with a's entry and is
    // refused; (0.05, 20) is new.
    const Search_progress b = progress(250, 12, 4, {item(0.2, 3, 3), item(0.1, 9, 4), item(0.05, 20, 5)});
    // Expected result: evaluations 1000 + 250 = 1250, generations max(7, 12) = 12, cores 2 + 4 =
    // 6. The front holds (0.2, 3), a's (0.1, 9) and (0.05, 20).
    a.merge(b);
    EXPECT_EQ(a.evaluations, 1250);
    EXPECT_EQ(a.generations, 12);
    EXPECT_EQ(a.cores_in_use, 6);
    ASSERT_EQ(a.front.size(), 3u);
    // No two survivors may weakly dominate each other, and the dominated (0.5, 3) must be gone.
    for (const Solution_item& x : a.front.front) {
        for (const Solution_item& y : a.front.front) {
            if (&x != &y) {
                EXPECT_FALSE(math::weakly_dominates(x, y));
            }
        }
        EXPECT_NE(x.metrics[0], 0.5);
    }
    // The entry that tied stays the one that was there first.
    for (const Solution_item& x : a.front.front) {
        // id 2 is a's copy and id 4 is b's, so finding 2 shows the first arrival won the tie.
        if (x.metrics[0] == 0.1) {
            EXPECT_EQ(x.object.encoding.equations[0].ops[0].op.real, 2);
        }
    }

    // A smaller generation count from a peer never lowers ours.
    a.merge(progress(0, 5, 0, {}));
    // After that merge with zero evaluations and generation 5, the values stay at 1250 and 12.
    EXPECT_EQ(a.generations, 12);
    EXPECT_EQ(a.evaluations, 1250);
}

TEST(Search_progress, MergingIntoADefaultGivesTheOther) {
    Search_progress total;
    const Search_progress b = progress(40, 3, 1, {item(0.3, 4, 1)});
    // Starting from zeros and an empty front, the sums equal b's counts and max(0, 3) gives b's
    // generation count.
    total.merge(b);
    EXPECT_EQ(total.evaluations, 40);
    EXPECT_EQ(total.generations, 3);
    EXPECT_EQ(total.cores_in_use, 1);
    ASSERT_EQ(total.front.size(), 1u);
    EXPECT_EQ(total.front.front[0].object.encoding, b.front.front[0].object.encoding);
}

TEST(Search_progress, ArchiveRoundTripsThroughBoostsOwnReader) {
    const Search_progress p = progress(123456789012345LL, 77, 3, {item(0.25, 5, 1.5), item(0.75, 2, -4)});
    const std::string text = kel::save_text(p);

    Search_progress q;
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
    ar >> q;
    EXPECT_EQ(q.evaluations, p.evaluations);
    EXPECT_EQ(q.generations, p.generations);
    EXPECT_EQ(q.cores_in_use, p.cores_in_use);
    ASSERT_EQ(q.front.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(q.front.front[i].object.encoding, p.front.front[i].object.encoding);
        // Every item was built with age 3, so this also shows that age is archived.
        EXPECT_EQ(q.front.front[i].object.age, 3);
        EXPECT_EQ(q.front.front[i].metrics, p.front.front[i].metrics);
    }

    // Our own bounded reader reads the same text.
    Search_progress r;
    kel::load_text(text, r);
    EXPECT_EQ(r.evaluations, p.evaluations);
    EXPECT_EQ(r.front.size(), 2u);
}

TEST(Search_progress, ArchiveFieldOrderIsCountsThenCoresThenFront) {
    // Class version 0, then evaluations, generations, cores_in_use; the
    // front follows.
    const std::string text = kel::save_text(progress(11, 22, 33, {}));
    const std::string header = "22 serialization::archive 9 ";
    ASSERT_EQ(text.compare(0, header.size(), header), 0) << text;
    // Only a 14-character stretch after the header is compared, so the counts 11 22 33 must follow
    // in that order. The front's later encoding is not fixed by this test.
    EXPECT_EQ(text.compare(header.size(), 14, "0 0 11 22 33 0"), 0) << text;
}

TEST(Search_progress, TruncatedArchiveThrowsInsteadOfReadingGarbage) {
    const std::string text = kel::save_text(progress(5, 6, 7, {item(0.5, 1, 1)}));
    // The text is cut at its middle and also three characters before its end, where most fields
    // are already complete. Both cuts must throw.
    for (std::size_t cut : {text.size() / 2, text.size() - 3}) {
        Search_progress q;
        EXPECT_ANY_THROW(kel::load_text(text.substr(0, cut), q)) << cut;
    }
}

}  // namespace

namespace {

// Counts from peers are outside input: sums stop at the type's limit.
TEST(Search_progress, MergedSumsSaturateInsteadOfWrapping) {
    // Cases: max + 1 stays at max, max + max stays at max, and the plain sums give 40 + 2 = 42 and
    // 3 + 4 = 7. The peer's generation count is always max, so the larger value is max in every
    // case.
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t evaluations[2];
        int cores[2];
        std::int64_t want_evaluations;
        int want_cores;
    } cases[] = {
        {{most, 1}, {std::numeric_limits<int>::max(), 1}, most, std::numeric_limits<int>::max()},
        {{most, most}, {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}, most,
         std::numeric_limits<int>::max()},
        {{40, 2}, {3, 4}, 42, 7},
    };
    for (const auto& c : cases) {
        Search_progress a = progress(c.evaluations[0], 1, c.cores[0], {});
        a.merge(progress(c.evaluations[1], most, c.cores[1], {}));
        EXPECT_EQ(a.evaluations, c.want_evaluations);
        EXPECT_EQ(a.cores_in_use, c.want_cores);
        EXPECT_EQ(a.generations, most);
    }
}

}  // namespace

namespace {

// A merge keeps exactly the entries that inserting the other front's items
// one at a time would keep, ties and NaN included.
TEST(Search_progress, MergeKeepsWhatInsertingOneByOneKeeps) {
    // A fixed seed over 300 rounds gives fronts whose metrics include ties, infinity and NaN.
    std::mt19937 rng(5);
    const double values[] = {0.0, 1.0, 2.0, 3.0, INFINITY, std::nan("")};
    for (int round = 0; round < 300; ++round) {
        Search_progress a, b;
        int id = 0;
        // The loop `i-- > 0` runs the drawn number of times, from 0 to 11.
        for (int i = int(rng() % 12); i-- > 0;) a.front.insert(item(values[rng() % 6], values[rng() % 6], id++));
        // b's items are pushed straight into the vector, skipping insert, so b may hold dominated
        // or duplicate entries that merge must still treat like the one-by-one insertion.
        for (int i = int(rng() % 12); i-- > 0;) b.front.front.push_back(item(values[rng() % 6], values[rng() % 6], id++));
        evo::Solution_front by_insertion = a.front;
        for (const Solution_item& x : b.front.front) by_insertion.insert(x);
        a.merge(b);
        const auto ids = [](const evo::Solution_front& f) {
            std::vector<double> out;
            // Survivors are compared as sorted id lists, so the order inside the front does not
            // matter.
            for (const Solution_item& x : f.front) out.push_back(x.object.encoding.equations[0].ops[0].op.real);
            std::sort(out.begin(), out.end());
            return out;
        };
        ASSERT_EQ(ids(a.front), ids(by_insertion)) << "round " << round;
    }
}

}  // namespace
