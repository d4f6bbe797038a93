/*
 * Tests the structural hash and equality of bytecode programs and solutions, and the
 * least-recently-used cache of solutions keyed on them. A program is hashed and compared as the
 * expression reached from its last instruction. The hash combines each operation's id and arity,
 * then its arguments' hashes. A solution's hash mixes its program count with each program's hash.
 * Equality ignores dead instructions, operand placement in the list, shared registers, unused
 * fields, zero signs and NaN payloads. The cache counts hits and misses, refreshes an entry found
 * by a lookup or a repeated insert, and evicts the least recent entry when full.
 */
#include "evo/engine/processed_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using evo::Solution;
using math::Bytecode;
using math::Op;
using math::RegisterOp;
namespace op = math::op;

// These builders make a variable, a constant, and an instruction reading registers r0 and r1,
// which default to 0.
RegisterOp var(int x) { return RegisterOp(Op::make_variable(x)); }
RegisterOp num(double v) { return RegisterOp(Op::make_constant(v)); }
RegisterOp ins(op::OP_ID id, int r0 = 0, int r1 = 0) { return RegisterOp(Op(id), r0, r1); }

std::uint64_t combine(std::uint64_t seed, std::uint64_t v) {
    // Reproduces the combining step the hash is expected to use, so the expected values below can
    // be built by hand from part hashes.
    return seed ^ (v + 0x9E3779B9ull + (seed << 6) + (seed >> 2));
}

TEST(Solution_hash, WangMixMatchesTheShiftAndAddForm) {
    // Values of the published shift-and-add form of the mix.
    const struct { std::uint64_t in, out; } cases[] = {
        {0, 0x77cfa1eef01bca90ull},
        {1, 0x5bca7c69b794f8ceull},
        {0x9E3779B9ull, 0x2650653ff0d1c656ull},
        {0xFFFFFFFFFFFFFFFFull, 0x1f89206e3f8ec794ull},
        {123456789, 0xe61ef031a43fdaf8ull},
    };
    for (const auto& c : cases) EXPECT_EQ(evo::wang_mix64(c.in), c.out) << c.in;
}

TEST(Solution_hash, CombinesArityThenArgumentsThenProgramsFromTheCount) {
    const Bytecode leaf({var(2)});
    const Bytecode sine({var(2), ins(op::sin, 0)});
    const Bytecode sum({var(2), num(1.5), ins(op::add, 0, 1)});
    const std::uint64_t h_leaf = evo::program_hash(leaf);
    const std::uint64_t h_const = evo::program_hash(Bytecode({num(1.5)}));
    // sin has no used fields: its own part is just its id.
    EXPECT_EQ(evo::program_hash(sine), combine(combine(op::sin, 1), h_leaf));
    // add has arity 2, so its id and 2 are combined first, then the hash of register 0's program,
    // then that of register 1's.
    EXPECT_EQ(evo::program_hash(sum), combine(combine(combine(op::add, 2), h_leaf), h_const));
    const Solution s({sine, leaf});
    EXPECT_EQ(evo::solution_hash(s),
              evo::wang_mix64(combine(combine(2 + 0x9E3779B9ull, evo::program_hash(sine)), h_leaf)));
    EXPECT_EQ(evo::solution_hash(Solution()), evo::wang_mix64(0x9E3779B9ull));
}

// The program behind `count` dead instructions, its registers moved along.
Bytecode behind_dead_code(const Bytecode& p, int count) {
    // The count constants go first and nothing reads them. Shifting every register by count keeps
    // each reference on the same instruction, and forward references stay forward.
    std::vector<RegisterOp> ops(std::size_t(count), num(3));
    for (RegisterOp r : p.ops) {
        for (std::int32_t& reg : r.r) reg += count;
        ops.push_back(r);
    }
    return Bytecode(ops);
}

TEST(Solution_hash, StructurallyEqualProgramsAreEqualAndHashAlike) {
    const struct { const char* what; Bytecode a, b; bool same; } cases[] = {
        {"operand order in the list", Bytecode({var(0), num(1), ins(op::add, 0, 1)}),
         Bytecode({num(1), var(0), ins(op::add, 1, 0)}), true},
        {"dead instructions", Bytecode({var(0), ins(op::sin, 0)}),
         Bytecode({var(0), num(7), ins(op::exp, 1), ins(op::sin, 0)}), true},
        {"shared against repeated register", Bytecode({var(0), ins(op::sin, 0), ins(op::add, 1, 1)}),
         Bytecode({var(0), ins(op::sin, 0), var(0), ins(op::sin, 2), ins(op::add, 1, 3)}), true},
        {"unused fields", Bytecode({RegisterOp(Op::make_constant(2.0))}),
         Bytecode({RegisterOp([] { Op o = Op::make_constant(2.0); o.integer = 9; o.x_index = 4; return o; }())}),
         true},
        {"zero signs", Bytecode({num(0.0)}), Bytecode({num(-0.0)}), true},
        {"NaN payloads", Bytecode({num(NAN)}), Bytecode({num(-NAN)}), true},
        {"unused registers", Bytecode({var(0), RegisterOp(Op(op::sin), 0, 5)}), Bytecode({var(0), ins(op::sin, 0)}),
         true},
        {"both empty", Bytecode(), Bytecode(), true},
        {"forward references alike", Bytecode({ins(op::sin, 4)}), Bytecode({ins(op::sin, 9)}), true},
        {"constants differ", Bytecode({num(1)}), Bytecode({num(2)}), false},
        {"variables differ", Bytecode({var(0)}), Bytecode({var(1)}), false},
        {"argument order", Bytecode({var(0), num(1), ins(op::subtract, 0, 1)}),
         Bytecode({var(0), num(1), ins(op::subtract, 1, 0)}), false},
        {"one empty", Bytecode(), Bytecode({num(0)}), false},
        {"forward against valid", Bytecode({ins(op::sin, 4)}), Bytecode({num(0), ins(op::sin, 0)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evo::same_program(c.a, c.b), c.same);
        EXPECT_EQ(evo::same_program(c.b, c.a), c.same);
        // Long programs take another way to the same answer.
        if (!c.a.empty() && !c.b.empty()) {
            EXPECT_EQ(evo::same_program(behind_dead_code(c.a, 300), behind_dead_code(c.b, 300)), c.same);
            // Comparing long with long and long with short makes the long path agree both with
            // itself and with the short one.
            EXPECT_EQ(evo::same_program(behind_dead_code(c.a, 300), c.b), c.same);
        }
        const Solution sa({c.a}), sb({c.b});
        EXPECT_EQ(evo::same_programs(sa, sb), c.same);
        if (c.same) {
            EXPECT_EQ(evo::program_hash(c.a), evo::program_hash(c.b));
            EXPECT_EQ(evo::solution_hash(sa), evo::solution_hash(sb));
        } else {
            EXPECT_NE(evo::solution_hash(sa), evo::solution_hash(sb));
        }
    }
    // Solutions with different numbers of programs differ even when the programs they share are
    // equal.
    EXPECT_FALSE(evo::same_programs(Solution({Bytecode({num(1)})}), Solution({Bytecode({num(1)}), Bytecode()})));
}

TEST(Solution_hash, DeeplySharedProgramsHashInLinearTime) {
    // 200 doublings: the expanded tree has 2^200 nodes.
    std::vector<RegisterOp> ops{var(0)};
    // Each add reads the previous register twice, so the tree doubles at each step. The test only
    // finishes if hashing and comparison visit each instruction once rather than each tree node.
    for (int i = 0; i < 200; ++i) ops.push_back(ins(op::add, i, i));
    const Bytecode deep(ops);
    ops.back() = ins(op::multiply, 199, 199);
    const Bytecode other(ops);
    EXPECT_TRUE(evo::same_program(deep, Bytecode(deep.ops)));
    EXPECT_FALSE(evo::same_program(deep, other));
    EXPECT_NE(evo::program_hash(deep), evo::program_hash(other));
}

Solution constant(double v) { return Solution({Bytecode({num(v)})}); }

TEST(Processed_cache, LeastRecentlyUsedEntryGoesFirst) {
    evo::Processed_cache cache(3);
    for (double v : {1.0, 2.0, 3.0}) cache.insert(constant(v));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.contains(constant(1)));  // 1 becomes the most recent
    cache.insert(constant(4));                 // evicts 2
    EXPECT_FALSE(cache.contains(constant(2)));
    EXPECT_TRUE(cache.contains(constant(3)));
    cache.insert(constant(1));  // already there: refreshed, nothing evicted
    EXPECT_EQ(cache.size(), 3u);
    cache.insert(constant(5));  // evicts 4, the least recent now
    EXPECT_FALSE(cache.contains(constant(4)));
    EXPECT_TRUE(cache.contains(constant(1)));
    EXPECT_TRUE(cache.contains(constant(3)));
    EXPECT_TRUE(cache.contains(constant(5)));
    // Hits are the four successful lookups plus the insert of 1 that found it present, 4 + 1 = 5.
    // Misses are the failed lookups of 2 and 4. Inserts of new keys count as neither.
    EXPECT_EQ(cache.hits(), 5u);
    EXPECT_EQ(cache.misses(), 2u);

    // A structurally equal solution is the same key.
    cache.insert(Solution({Bytecode({var(0), num(1), ins(op::add, 0, 1)})}));
    // The probe swaps the operands' places in the list and adds a dead constant, yet it still
    // finds the entry inserted just above.
    EXPECT_TRUE(cache.contains(Solution({Bytecode({num(1), var(0), num(3), ins(op::add, 1, 0)})})));

    cache.set_capacity(1);
    EXPECT_EQ(cache.size(), 1u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    // clear resets the counters as well as the entries.
    EXPECT_EQ(cache.hits(), 0u);
    EXPECT_FALSE(cache.contains(constant(5)));
}

TEST(Processed_cache, CopiesAndMovesKeepWorkingIndexes) {
    evo::Processed_cache a(10);
    for (int i = 0; i < 10; ++i) a.insert(constant(i));
    evo::Processed_cache b = a;
    // The copy must keep its own entries, untouched when the source is cleared.
    a.clear();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.contains(constant(i))) << i;
    evo::Processed_cache c = std::move(b);
    // The lookups on b ran from 0 to 9, leaving 0 the least recent, and that order must survive
    // the move.
    c.insert(constant(10));  // evicts 0, the least recent
    EXPECT_FALSE(c.contains(constant(0)));
    EXPECT_TRUE(c.contains(constant(10)));
    // A default cache has capacity 0, which the assignment replaces with the source's 10.
    evo::Processed_cache d;
    d = c;
    EXPECT_EQ(d.capacity(), 10u);
    EXPECT_TRUE(d.contains(constant(10)));
}

TEST(Processed_cache, CapacityZeroKeepsNothing) {
    evo::Processed_cache cache;
    cache.insert(constant(1));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.contains(constant(1)));
}

TEST(Processed_cache, AgreesWithAPlainListUnderRandomUse) {
    std::mt19937 gen(3);
    evo::Processed_cache cache(16);
    // The reference keeps values most recent first. A successful lookup moves a value to the
    // front, and an insert puts it there and drops the tail past 16 entries. With 40 values over a
    // capacity of 16, evictions happen throughout.
    std::vector<int> recent;  // most recent first, the reference
    for (int step = 0; step < 5000; ++step) {
        const int v = int(gen() % 40);
        const auto it = std::find(recent.begin(), recent.end(), v);
        if (gen() % 2) {
            const bool want = it != recent.end();
            ASSERT_EQ(cache.contains(constant(v)), want) << step;
            if (want) {
                recent.erase(it);
                recent.insert(recent.begin(), v);
            }
        } else {
            if (it != recent.end()) recent.erase(it);
            recent.insert(recent.begin(), v);
            if (recent.size() > 16) recent.pop_back();
            cache.insert(constant(v));
        }
        ASSERT_EQ(cache.size(), recent.size());
    }
}

}  // namespace
