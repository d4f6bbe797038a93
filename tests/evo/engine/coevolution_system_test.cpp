/*
 * Checks one coevolution island: a population of solutions whose fitness is estimated on a few
 * data rows chosen by a second, coevolving population of predictors. Each predictor holds records
 * of a series index and four row indices, and is scored by how well it ranks a small set of
 * trainer solutions. The reduction tests cover each mode. Each mode is chosen from the island
 * index, and the two score modes are compared with a plain reference form on random populations.
 * The predictor tests cover drawing, deduplication, crossover and mutation, and the rest run the
 * island's step on the cubic problem with its own queues. These check generation counts, when a
 * trainer is chosen, determinism, reset, migrant exchange and the candidates it reports.
 */
#include "evo/engine/coevolution_system.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evo/engine/coevolution_predictor.hpp"
#include "evo/engine/evaluate.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/bytecode.hpp"
#include "math/expr/parser.hpp"
#include "search_fixture.hpp"

namespace {

using evo::Coevolution_system;
using evo::Individual;
using evo::Predictor;
using evo::predictor_row;
using evo::Reduction_mode;
using evo::Solution;
using evo::Solution_individual;

// The fitness of a member never measured, and what predictor_fitness returns when it cannot score
// a predictor.
constexpr double inf = std::numeric_limits<double>::infinity();

// A predictor that differs from every other one made with another id.
Individual<Predictor> predictor_member(int id, double fitness, std::int64_t age) {
    // Fitness and age are set directly, with no evaluation. Ids spaced by at least four give
    // records that share no row.
    Individual<Predictor> m;
    m.encoding.records.push_back(predictor_row{0, {id, id + 1, id + 2, id + 3}});
    m.fitness = fitness;
    m.age = age;
    return m;
}

// Parses with the first function context and compiles the result to bytecode, as the single
// equation of the solution.
Solution formula(const evo::Settings& settings, const std::string& text) {
    Solution s;
    s.equations.push_back(
        math::Bytecode::compile(math::parse_expression(text, settings.context.function_context.at(0))));
    return s;
}

// A trainer with the given recorded fitness; its encoding is a copy of the solution.
Solution_individual trainer(const Solution& s, double fitness) {
    Solution_individual t;
    t.encoding = s;
    t.fitness = fitness;
    return t;
}

// An island over the cubic problem with both populations as the session
// builds them, and queues of its own.
struct Island_fixture {
    // Twenty rows of the cubic problem, so every valid row index in these tests lies from 0 to 19.
    std::shared_ptr<evo::Settings> settings = search_test::cubic().settings(20);
    evo::Sync_queue<evo::Solution_item> candidates;
    evo::Sync_queue<Solution_individual> migrants;
    Coevolution_system island;

    // The index sets the reduction mode and, as the reporting test shows, whether refused
    // candidates are still pushed. Passing queues = false leaves the island's queue pointers
    // unset.
    explicit Island_fixture(int index = 0, bool queues = true) {
        island.island_index = index;
        if (queues) {
            island.solutions.candidates = &candidates;
            island.solutions.migrants = &migrants;
        }
    }
    // Every step uses the same generator and settings, so a fixture is reproducible from the
    // generator's seed.
    void steps(kel::Rand48& rng, int n) {
        for (int i = 0; i < n; ++i) island.step(rng, *settings);
    }
};

// ---- Reduction -------------------------------------------------------------

TEST(Reduction, ModeFollowsTheIslandIndex) {
    // The mode repeats every three islands: island 3 reduces like island 0.
    const Reduction_mode want[] = {Reduction_mode::max_distance, Reduction_mode::dominator_count,
                                   Reduction_mode::tournament, Reduction_mode::max_distance};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(evo::reduction_mode_of(i), want[i]) << i;
}

TEST(Reduction, ScoreModesKeepTheTargetAndTheTournamentUpToTwiceIt) {
    // 60 members without duplicates; fitness and age spread so that some
    // dominate others and many do not.
    std::vector<Individual<Predictor>> members;
    // For i = 1 this gives fitness 14 and age 11, and for i = 2 fitness 5 and age 5. Ids i * 5
    // keep all 60 encodings distinct.
    for (int i = 0; i < 60; ++i) members.push_back(predictor_member(i * 5, double((i * 37) % 23), (i * 11) % 17));
    const struct {
        Reduction_mode mode;
        std::size_t least, most;
    } cases[] = {{Reduction_mode::max_distance, 8, 8},
                 {Reduction_mode::dominator_count, 8, 8},
                 {Reduction_mode::tournament, 8, 16}};
    // Both score modes cut to exactly 8. The tournament keeps between 8 and 16, in fitness order.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        auto m = members;
        evo::reduce(m, 8, c.mode);
        EXPECT_GE(m.size(), c.least);
        EXPECT_LE(m.size(), c.most);
        for (std::size_t i = 1; i < m.size(); ++i) {
            EXPECT_TRUE(c.mode != Reduction_mode::tournament || !evo::fitness_before(m[i], m[i - 1]));
        }
    }
}

// The domination-score reduction as first written: scores on the members,
// a selection pass that swaps whole members, then the cut.
void reference_score_reduction(std::vector<Individual<Predictor>>& m, std::size_t target, bool count_mode) {
    // Two stable sorts leave the members in fitness order, with ties by age.
    std::stable_sort(m.begin(), m.end(), evo::age_before<Predictor>);
    std::stable_sort(m.begin(), m.end(), evo::fitness_before<Predictor>);
    evo::remove_one_duplicate(m, target);
    std::stable_sort(m.begin(), m.end(), evo::fitness_before<Predictor>);
    // An undominated member keeps score 0. In count mode each dominator adds 1 plus a term below
    // 0.001 that grows with the fitness distance: dominators at distances 1 and 3 give 2.0005 +
    // ... = 2.00125. In distance mode the score is the largest 1 + d: max(2, 4) = 4.
    std::vector<double> score(m.size(), 0.0);
    for (std::size_t j = 0; j < m.size(); ++j)
        for (std::size_t l = j + 1; l < m.size(); ++l) {
            double d = std::fabs(m[j].fitness - m[l].fitness);
            // A NaN distance, as from two infinite fitnesses, counts as infinitely far.
            if (std::isnan(d)) d = inf;
            for (int side = 0; side < 2; ++side) {
                const std::size_t winner = side ? j : l, loser = side ? l : j;
                if (!evo::age_fitness_dominates(m[winner], m[loser])) continue;
                score[loser] =
                    count_mode ? score[loser] + 1.0 + 0.001 * d / (d + 1.0) : std::max(score[loser], 1.0 + d);
            }
        }
    // A selection pass: each position takes any later member with a lower score, and an infinite
    // score gives way to a finite one. Scores move with their members. The pass is not stable, and
    // the fast form must reproduce exactly the order it leaves.
    for (std::size_t j = 0; j < m.size(); ++j)
        for (std::size_t l = j + 1; l < m.size(); ++l)
            if (score[l] < score[j] || (std::isfinite(score[l]) && !std::isfinite(score[j]))) {
                std::swap(m[j], m[l]);
                std::swap(score[j], score[l]);
            }
    // Only the first target members, those with the lowest scores, are kept.
    if (m.size() > target) m.resize(target);
}

TEST(Reduction, ScoreModesMatchTheStraightforwardForm) {
    kel::Rand48 rng(123);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<Individual<Predictor>> members;
        // The population may be empty. Ids 0 to 3 with ages 0 to 5 make equal genomes and equal
        // ages common, and the target may exceed the population.
        const int n = rng.uniform_int(0, 40);
        for (int i = 0; i < n; ++i) {
            // Few distinct values, so ties, duplicates and non-finite
            // fitnesses all occur.
            const int kind = rng.uniform_int(0, 9);
            const double f = kind == 0 ? inf : kind == 1 ? std::nan("") : double(rng.uniform_int(0, 6));
            members.push_back(predictor_member(rng.uniform_int(0, 3), f, rng.uniform_int(0, 5)));
        }
        const std::size_t target = std::size_t(rng.uniform_int(0, 12));
        for (bool count_mode : {false, true}) {
            auto fast = members, slow = members;
            evo::reduce(fast, int(target),
                        count_mode ? Reduction_mode::dominator_count : Reduction_mode::max_distance);
            reference_score_reduction(slow, target, count_mode);
            // same_fitness is used so that a NaN fitness equals a NaN fitness.
            ASSERT_EQ(fast.size(), slow.size()) << trial;
            for (std::size_t i = 0; i < fast.size(); ++i) {
                EXPECT_EQ(fast[i].encoding, slow[i].encoding) << trial << " " << i;
                EXPECT_EQ(fast[i].age, slow[i].age) << trial << " " << i;
                EXPECT_TRUE(evo::same_fitness(fast[i].fitness, slow[i].fitness)) << trial << " " << i;
            }
        }
    }
}

TEST(Reduction, ADominatedMemberScoresWorseThanEveryUndominatedOne) {
    // An old clone of the best member, dominated by a younger one of the
    // same fitness (at distance 0), must not push out the young members no
    // one dominates.
    const std::vector<Individual<Predictor>> members = {
        predictor_member(0, 1.0, 3),   // undominated best
        predictor_member(10, 1.0, 5),  // dominated by the first at distance 0
        predictor_member(20, 2.0, 1),  // undominated: younger than every better one
        predictor_member(30, 3.0, 0),  // undominated: the youngest
    };
    // Both score modes cut four to three, and the one removed must be the member aged 5.
    for (Reduction_mode mode : {Reduction_mode::max_distance, Reduction_mode::dominator_count}) {
        SCOPED_TRACE(int(mode));
        auto m = members;
        evo::reduce(m, 3, mode);
        ASSERT_EQ(m.size(), 3u);
        for (const auto& kept : m) EXPECT_NE(kept.age, 5) << "the dominated clone survived";
    }
}

TEST(Reduction, TheTournamentRemovesDominatedMembersThenKeepsTheBestTwiceTheTarget) {
    // 20 members none of which dominates another (fitness up, age down),
    // each shadowed by a dominated member half a unit worse and one older.
    std::vector<Individual<Predictor>> m;
    // The 40 members reduce to the 20 undominated ones, and then to the best 16 (twice the target
    // of 8). That leaves exactly fitness 0 to 15, in order.
    for (int i = 0; i < 20; ++i) {
        m.push_back(predictor_member(i * 10, double(i) + 0.5, 20 - i));
        m.push_back(predictor_member(i * 10 + 5, double(i), 19 - i));
    }
    evo::reduce(m, 8, Reduction_mode::tournament);
    ASSERT_EQ(m.size(), 16u);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].fitness, double(i));
}

TEST(Reduction, UnmeasuredPopulationsKeepTheirYoungest) {
    std::vector<Individual<Predictor>> members;
    // Every fitness is infinite and the ages run from 29 down to 0, so only age can decide.
    for (int i = 0; i < 30; ++i) members.push_back(predictor_member(i * 5, inf, 29 - i));
    for (Reduction_mode mode : {Reduction_mode::max_distance, Reduction_mode::dominator_count,
                                Reduction_mode::tournament}) {
        SCOPED_TRACE(int(mode));
        auto m = members;
        evo::reduce(m, 8, mode);
        const std::size_t want = mode == Reduction_mode::tournament ? 16 : 8;
        ASSERT_EQ(m.size(), want);
        std::set<std::int64_t> ages;
        for (const auto& x : m) ages.insert(x.age);
        // Keeping the youngest means ages 0 up to want - 1: the oldest kept is 7, or 15 for the
        // tournament.
        EXPECT_EQ(*ages.rbegin(), std::int64_t(want) - 1);
    }
}

TEST(Reduction, RemovesAtMostOneDuplicateAndKeepsTheYounger) {
    // Two duplicate pairs, already in fitness order.
    std::vector<Individual<Predictor>> m = {predictor_member(0, 1.0, 2), predictor_member(0, 1.0, 5),
                                            predictor_member(9, 2.0, 1), predictor_member(9, 2.0, 1),
                                            predictor_member(20, 3.0, 0)};
    // The second pair now differs in age, 1 and 4, while its genome and fitness stay equal.
    m[3].age = 4;
    // The return value says whether a member was removed.
    EXPECT_TRUE(evo::remove_one_duplicate(m, 2));
    ASSERT_EQ(m.size(), 4u);
    // The later pair went first: its older member (age 4) is gone.
    int nines = 0;
    for (const auto& x : m)
        if (x.encoding.records[0].rows[0] == 9) {
            ++nines;
            EXPECT_EQ(x.age, 1);
        }
    EXPECT_EQ(nines, 1);
    // Not at or below the target.
    std::vector<Individual<Predictor>> small = {predictor_member(0, 1.0, 2), predictor_member(0, 1.0, 5)};
    EXPECT_FALSE(evo::remove_one_duplicate(small, 1));
    // Same genome but another fitness is no duplicate.
    std::vector<Individual<Predictor>> differ = {predictor_member(0, 1.0, 2), predictor_member(0, 1.5, 5)};
    // Even with a target of 0, equal genomes with fitnesses 1.0 and 1.5 are left alone.
    EXPECT_FALSE(evo::remove_one_duplicate(differ, 0));
}

// ---- Predictors ------------------------------------------------------------

TEST(PredictorFitness, NeedsTwoTrainers) {
    Island_fixture f;
    kel::Rand48 rng(3);
    const Predictor p = evo::random_predictor(rng, *f.settings);
    // The context carries the settings and the island's current best predictor.
    const evo::Step_context context{*f.settings, f.island.best_predictor(), 0};
    // With no trainers, or only one, there is no pair to rank, and the score is infinite.
    EXPECT_EQ(f.island.predictor_fitness(p, context), inf);
    f.island.trainers.push_back(trainer(formula(*f.settings, "x"), 0.2));
    EXPECT_EQ(f.island.predictor_fitness(p, context), inf);
    f.island.trainers.push_back(trainer(formula(*f.settings, "x*x*x + x*x + x"), 0.0));
    EXPECT_LT(f.island.predictor_fitness(p, context), inf);
}

TEST(PredictorFitness, RewardsAPredictorThatRanksTheTrainersRight) {
    Island_fixture f;
    const evo::Step_context context{*f.settings, f.island.best_predictor(), 0};
    // Four trainers of falling complexity are added through add_trainer, which replaces the given
    // infinite fitness, as the test expects, so that all four are ranked.
    for (const char* text : {"x*x*x + x*x + x", "x*x + x", "x", "0.5"})
        f.island.add_trainer(trainer(formula(*f.settings, text), inf), context);
    ASSERT_EQ(f.island.trainers.size(), 4u);
    // Every row of the one series, in records of four.
    Predictor all;
    // Records start at rows 0, 4, 8, 12 and 16, five records covering all 20 rows.
    for (int r = 0; r + 3 < 20; r += 4) all.records.push_back(predictor_row{0, {r, r + 1, r + 2, r + 3}});
    const double right = f.island.predictor_fitness(all, context);
    EXPECT_GE(right, 0.0);
    EXPECT_LT(right, 1e-4);
    // The same predictor against trainers whose recorded fitness runs the
    // other way orders every pair wrongly.
    std::deque<Solution_individual> reversed = f.island.trainers;
    // The copy is sorted by fitness and given recorded fitnesses 10, 9, 8 and 7, inverting the
    // order. The overload taking the trainer list scores against this copy, leaving the island's
    // trainers as they were.
    std::sort(reversed.begin(), reversed.end(), evo::fitness_before<Solution>);
    for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i].fitness = 10.0 - double(i);
    const double wrong = f.island.predictor_fitness(all, reversed, context);
    EXPECT_GT(wrong, 1.0);
    EXPECT_LT(wrong, 1.01);
}

TEST(PredictorVariation, RandomPredictorsDrawRowsInsideTheirSeries) {
    Island_fixture f;
    // 34 rows make 8 records of four; the two left over are dropped.
    f.settings->predictor_size = 34;
    kel::Rand48 rng(5);
    for (int t = 0; t < 50; ++t) {
        const Predictor p = evo::random_predictor(rng, *f.settings);
        ASSERT_EQ(p.records.size(), 8u);
        for (const predictor_row& r : p.records) {
            EXPECT_EQ(r.series, 0);
            for (int row : r.rows) {
                EXPECT_GE(row, 0);
                EXPECT_LT(row, 20);
            }
        }
    }
    // Without series every field is 0 and nothing is drawn.
    evo::Settings empty;
    kel::Rand48 before(9), after(9);
    const Predictor none = evo::random_predictor(after, empty);
    EXPECT_EQ(none.records.size(), 8u);
    for (const predictor_row& r : none.records) EXPECT_EQ(r, predictor_row{});
    // A generator seeded the same and never used still equals the one passed in, which proves no
    // number was drawn.
    EXPECT_EQ(before, after);
}

TEST(PredictorVariation, DeduplicationRedrawsSharedRowsOfLongSeriesOnly) {
    const search_test::Problem problem = search_test::cubic();
    // The same problem with 1000 rows and with 8 rows, for one series each.
    math::Data_set longer = problem.data(1000, 1);
    math::Data_set shorter = problem.data(8, 1);
    Predictor p;
    p.records = {predictor_row{0, {1, 2, 3, 4}}, predictor_row{0, {4, 3, 2, 1}}};
    kel::Rand48 rng(17);
    Predictor q = p;
    // On the 8-row set nothing is redrawn and false is returned. On the 1000-row set the first
    // record stays and the second no longer shares any row with it.
    EXPECT_FALSE(evo::deduplicate_rows(q, rng, shorter));
    EXPECT_EQ(q, p);
    EXPECT_TRUE(evo::deduplicate_rows(q, rng, longer));
    EXPECT_EQ(q.records[0], p.records[0]);
    for (int a : q.records[0].rows)
        for (int b : q.records[1].rows) EXPECT_NE(a, b);
}

TEST(PredictorVariation, CrossoverTakesAPrefixOrASuffixOfThePartner) {
    Predictor own, partner;
    for (int i = 0; i < 8; ++i) {
        // The predictor's own rows are all 0 and partner record i holds rows i + 1, so a nonzero
        // row marks a record taken from the partner, at its own position.
        own.records.push_back(predictor_row{0, {0, 0, 0, 0}});
        partner.records.push_back(predictor_row{0, {i + 1, i + 1, i + 1, i + 1}});
    }
    kel::Rand48 rng(21);
    std::set<std::string> shapes;
    for (int t = 0; t < 200; ++t) {
        Predictor child = own;
        evo::crossover(child, partner, rng);
        std::string shape;
        for (std::size_t i = 0; i < child.records.size(); ++i) {
            const bool taken = child.records[i].rows[0] != 0;
            if (taken) {
                EXPECT_EQ(child.records[i], partner.records[i]);
            }
            shape += taken ? 'P' : 'o';
        }
        shapes.insert(shape);
    }
    // c = 1, 2, 3 give prefixes; c = 4 .. 7 suffixes.
    const std::set<std::string> want = {"Pooooooo", "PPoooooo", "PPPooooo", "ooooPPPP",
                                        "oooooPPP", "ooooooPP", "oooooooP"};
    // Over 200 draws, exactly these seven shapes occur: never none of the partner, and never all
    // of it.
    EXPECT_EQ(shapes, want);
}

TEST(PredictorVariation, MutationReportsChangesAndKeepsRowsInRange) {
    const math::Data_set data = search_test::cubic().data(20, 1);
    kel::Rand48 rng(31);
    Predictor p;
    for (int i = 0; i < 8; ++i) p.records.push_back(predictor_row{0, {i, i + 1, i + 2, i + 3}});
    Predictor q = p;
    // A rate of 0 changes nothing and returns false. At 0.5 the return value must match whether
    // the predictor changed, more than 90 of 100 tries must change it, and every row stays within
    // the 20-row set.
    EXPECT_FALSE(evo::mutate(q, 0.0, rng, data));
    EXPECT_EQ(q, p);
    int changed = 0;
    for (int t = 0; t < 100; ++t) {
        Predictor r = p;
        const bool c = evo::mutate(r, 0.5, rng, data);
        EXPECT_EQ(c, r != p);
        changed += c;
        for (const auto& rec : r.records)
            for (int row : rec.rows) {
                EXPECT_GE(row, 0);
                EXPECT_LT(row, 20);
            }
    }
    EXPECT_GT(changed, 90);
}

// Without members the best predictor is a default one: infinite fitness, age 0, no records.
TEST(BestPredictor, LowestFitnessFirstOfTiesAndAnEmptyOneWithoutMembers) {
    Coevolution_system island;
    const auto& none = island.best_predictor();
    EXPECT_EQ(none.fitness, inf);
    EXPECT_EQ(none.age, 0);
    EXPECT_TRUE(none.encoding.empty());
    island.predictors.members = {predictor_member(0, std::nan(""), 0), predictor_member(4, 2.0, 0),
                                 predictor_member(8, 1.0, 3), predictor_member(12, 1.0, 0)};
    // NaN is never best. Of the two at fitness 1.0 the earlier is chosen (rows starting at 8),
    // even though it is older.
    EXPECT_EQ(island.best_predictor().encoding.records[0].rows[0], 8);
    island.predictors.members = {predictor_member(0, inf, 0), predictor_member(4, inf, 0)};
    // When no member is better than infinity, the first member is returned.
    EXPECT_EQ(island.best_predictor().encoding.records[0].rows[0], 0);
}

// ---- The island step -------------------------------------------------------

TEST(IslandStep, PredictorsRunAboutHalfAsManyGenerationsAfterALeadOfTen) {
    Island_fixture f;
    kel::Rand48 rng(1);
    // After 100 steps the solutions are at generation 100 and the predictors at 60. The island
    // holds 64 solutions, 8 predictors and 8 trainers.
    f.steps(rng, 100);
    EXPECT_EQ(f.island.solutions.generation, 100);
    EXPECT_EQ(f.island.predictors.generation, 60);
    EXPECT_EQ(f.island.published_generation(), 100);
    EXPECT_EQ(f.island.trainers.size(), 8u);
    EXPECT_EQ(f.island.solutions.members.size(), 64u);
    EXPECT_EQ(f.island.predictors.members.size(), 8u);
}

TEST(IslandStep, ChoosesATrainerAtGenerationTenOfEvery128) {
    Island_fixture f;
    kel::Rand48 rng(2);
    std::vector<std::int64_t> changed_at;
    std::deque<Solution_individual> before;
    for (int i = 0; i < 140; ++i) {
        before = f.island.trainers;
        f.island.step(rng, *f.settings);
        // The first step fills the trainer queue. Only replacements after it count.
        if (i == 0) continue;  // the first step fills the queue
        bool same = before.size() == f.island.trainers.size();
        for (std::size_t k = 0; same && k < before.size(); ++k)
            same = before[k].encoding == f.island.trainers[k].encoding;
        if (!same) changed_at.push_back(f.island.solutions.generation);
    }
    // A new trainer enters at solution generation 10 and again at 138, which is 10 + 128.
    EXPECT_EQ(changed_at, (std::vector<std::int64_t>{10, 138}));
}

TEST(IslandStep, TheSameSeedGivesTheSameIsland) {
    Island_fixture a, b;
    kel::Rand48 ra(77), rb(77);
    a.steps(ra, 30);
    b.steps(rb, 30);
    // Equal generators after the steps mean both islands drew the same numbers the same number of
    // times.
    EXPECT_EQ(ra, rb);
    ASSERT_EQ(a.island.solutions.members.size(), b.island.solutions.members.size());
    for (std::size_t i = 0; i < a.island.solutions.members.size(); ++i) {
        EXPECT_EQ(a.island.solutions.members[i].encoding, b.island.solutions.members[i].encoding);
        EXPECT_EQ(a.island.solutions.members[i].age, b.island.solutions.members[i].age);
    }
    EXPECT_EQ(a.candidates.size(), b.candidates.size());
}

TEST(IslandStep, WorksOnDataWithoutSeries) {
    Island_fixture f;
    // Without series nothing can be measured: generations still advance, but every solution's
    // fitness stays non-finite.
    f.settings->training_data.series.clear();
    kel::Rand48 rng(3);
    f.steps(rng, 3);
    EXPECT_EQ(f.island.solutions.generation, 3);
    for (const auto& m : f.island.solutions.members) EXPECT_FALSE(std::isfinite(m.fitness));
}

TEST(IslandStep, ResetReturnsToTheFreshState) {
    Island_fixture f;
    kel::Rand48 rng(4);
    f.steps(rng, 5);
    // reset empties both populations, the trainers, both fronts and the cache, and sets every
    // generation count back to 0.
    f.island.reset();
    EXPECT_TRUE(f.island.solutions.members.empty());
    EXPECT_TRUE(f.island.predictors.members.empty());
    EXPECT_TRUE(f.island.trainers.empty());
    EXPECT_TRUE(f.island.solutions.report_front.empty());
    EXPECT_TRUE(f.island.solutions.elite_front.empty());
    EXPECT_EQ(f.island.solutions.processed_cache.size(), 0u);
    EXPECT_EQ(f.island.solutions.generation, 0);
    EXPECT_EQ(f.island.predictors.generation, 0);
    EXPECT_EQ(f.island.published_generation(), 0);
}

// ---- Exchange and reporting --------------------------------------------------

TEST(Migrants, AnIslandGivesOnlyWhileThePoolHoldsFewerThan100) {
    const struct {
        std::size_t before, after;
    } cases[] = {{0, 1}, {10, 10}, {100, 100}, {101, 100}, {150, 149}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Island_fixture f;
        kel::Rand48 rng(6);
        f.steps(rng, 1);
        // This drains what the first step gave, so the pool holds exactly `before` migrants.
        while (f.migrants.size() > 0) {
            Solution_individual drop;
            f.migrants.try_pop(drop);
        }
        // The pool is filled with copies of the island's first solution.
        for (std::size_t i = 0; i < c.before; ++i) f.migrants.push(f.island.solutions.members[0]);
        f.steps(rng, 1);
        EXPECT_EQ(f.migrants.size(), c.after);
    }
}

TEST(Reporting, CandidatesCarryTheirFrontMetrics) {
    Island_fixture f;
    kel::Rand48 rng(8);
    f.steps(rng, 20);
    ASSERT_GT(f.candidates.size(), 0u);
    evo::Solution_item item;
    while (f.candidates.try_pop(item)) {
        // Each candidate's two stored metrics must be exactly what front_metrics computes again
        // for its encoding.
        const auto m = evo::front_metrics(item.object.encoding, *f.settings, 0);
        EXPECT_EQ(item.metrics[0], m[0]);
        EXPECT_EQ(item.metrics[1], m[1]);
    }
    EXPECT_FALSE(f.island.solutions.report_front.empty());
    EXPECT_FALSE(f.island.solutions.elite_front.empty());
    EXPECT_GT(f.island.solutions.processed_cache.size(), 0u);
}

TEST(Reporting, TheEliteFrontHoldsTheOptimisedCandidates) {
    // Each reported candidate enters the elite front with its un-optimised
    // original at the same metrics; the optimised one is what the island
    // re-seeds from, so it must be the one that stays.
    Island_fixture f;
    kel::Rand48 rng(8);
    f.steps(rng, 30);
    ASSERT_FALSE(f.island.solutions.elite_front.empty());
    for (const auto& e : f.island.solutions.elite_front.front) {
        bool reported = false;
        for (const auto& r : f.island.solutions.report_front.front)
            reported = reported || evo::same_genome(e.object.encoding, r.object.encoding);
        EXPECT_TRUE(reported) << "an elite entry is not the optimised candidate";
    }
}

TEST(Reporting, OnlyIslandOneModFourPushesRefusedCandidatesIntoAnEmptyQueue) {
    for (int index : {0, 1, 2, 5}) {
        SCOPED_TRACE(index);
        Island_fixture f(index);
        // A report front that refuses everything.
        evo::Solution_item wall;
        // A wall at metrics -1 and -1, which the report front lets no candidate enter beside.
        wall.metrics = {-1.0, -1.0};
        f.island.solutions.report_front.insert(wall);
        kel::Rand48 rng(9);
        f.steps(rng, 3);
        // Island indices 1 and 5 (both 1 mod 4) push refused candidates; 0 and 2 push none. The
        // report front still holds only the wall either way.
        const bool pushes = index % 4 == 1;
        EXPECT_EQ(f.candidates.size() > 0, pushes);
        EXPECT_EQ(f.island.solutions.report_front.size(), 1u);
    }
}

}  // namespace
