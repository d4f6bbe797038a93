/*
 * Checks Bytecode, a flat program in which each RegisterOp holds an Op and three registers naming
 * earlier instructions, with the last instruction as the result. Bytecode::compile flattens an
 * Expression tree into it, to_expression expands it back, and simplify merges equal instructions
 * and drops dead ones. Live flags are cached: dirty() says whether they must be recomputed, and
 * insert, remove and redirect must either keep them current or mark them dirty. Archives, forged
 * and malformed input, expansion limits and inline_functions are covered too.
 */
#include "math/expr/bytecode.hpp"

#include <cmath>
#include <functional>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/archive.hpp"
#include "kel/text_iarchive.hpp"
#include "math/expr/context.hpp"

namespace math {
namespace {

Expression x() { return make_variable(0); }
Expression y() { return make_variable(1); }
Expression z() { return make_variable(2); }

// Builds an instruction from an operator id and up to three registers; any register left out is 0.
RegisterOp ins(op::OP_ID id, std::int32_t r0 = 0, std::int32_t r1 = 0, std::int32_t r2 = 0) {
    return RegisterOp(Op(id), r0, r1, r2);
}
RegisterOp var(std::int32_t index) { return RegisterOp(Op::make_variable(index)); }
RegisterOp num(double v) { return RegisterOp(Op::make_constant(v)); }

// A fresh Context costs 1 per operator; this fills in op::default_complexity for every id instead.
Context default_context() {
    Context c;
    for (int id = 0; id < op::op_count; ++id) c.op_complexities[std::size_t(id)] = op::default_complexity(id);
    return c;
}

// A random program whose registers point backwards, over a small operator set
// so that equal instructions are common.
Bytecode random_program(std::mt19937& gen, int length) {
    // The first two instructions and roughly one in four after them are leaves (variable 0 or 1,
    // constant 0 or 1). The rest draw all three registers from [0, i), so every reference points
    // backwards.
    const op::OP_ID ids[] = {op::add, op::multiply, op::sin, op::subtract, op::if_};
    Bytecode p;
    for (int i = 0; i < length; ++i) {
        if (i < 2 || gen() % 4 == 0) {
            p.ops.push_back(gen() % 2 ? var(std::int32_t(gen() % 2)) : num(double(gen() % 2)));
            continue;
        }
        RegisterOp r(Op(ids[gen() % 5]));
        for (int& reg : r.r) reg = std::int32_t(gen() % std::uint32_t(i));
        p.ops.push_back(r);
    }
    return p;
}

TEST(Bytecode, CompilesSurplusArgumentsAsLeftFold) {
    // Three arguments to add compile as add(add(x, y), z): each extra argument adds one more
    // instruction that reads the previous result.
    const Bytecode p = Bytecode::compile(Expression(Op(op::add), {x(), y(), z()}));
    const std::vector<RegisterOp> want = {var(0), var(1), ins(op::add, 0, 1), var(2), ins(op::add, 2, 3)};
    EXPECT_EQ(p.ops, want);
    EXPECT_TRUE(p.dirty());
    EXPECT_EQ(p.to_expression(), make_add(make_add(x(), y()), z()));
}

TEST(Bytecode, CompilesConstantWithArgumentsIntoOneInstructionPerArgument) {
    const Op one = Op::make_constant(1);
    const Bytecode p = Bytecode::compile(Expression(one, {make_constant(2), make_constant(3)}));
    // The constant op with arguments folds the same way: index 2 reads 0 and 1, and index 4 reads
    // 2 and 3.
    const std::vector<RegisterOp> want = {RegisterOp(one), num(2), RegisterOp(one, 0, 1), num(3),
                                          RegisterOp(one, 2, 3)};
    EXPECT_EQ(p.ops, want);
}

TEST(Bytecode, SimplifyMergesEqualSubtrees) {
    // Each sin(x) compiles separately, giving var, sin, var, sin, multiply(1, 3).
    Bytecode p = Bytecode::compile(make_multiply(Expression(op::sin, x()), Expression(op::sin, x())));
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p.ops[4], ins(op::multiply, 1, 3));
    // Equality follows what the arguments hold, not register numbers: instructions 1 and 3 read
    // different registers that both hold variable 0.
    EXPECT_TRUE(p.instructions_equal(1, 3));
    EXPECT_FALSE(p.instructions_equal(0, 1));
    p.simplify();
    // After merging, multiply reads register 1 twice and the duplicate pair is gone.
    const std::vector<RegisterOp> want = {var(0), ins(op::sin, 0), ins(op::multiply, 1, 1)};
    EXPECT_EQ(p.ops, want);
}

TEST(Bytecode, InstructionEqualityFollowsOpEquality) {
    auto with_integer = [](op::OP_ID id, std::int32_t n) {
        Op o(id);
        o.integer = n;
        return RegisterOp(o);
    };
    // Equality is that of Op. NaN constants match, +0 and -0 match, and a field such as integer
    // counts only for an operator that uses it.
    const struct {
        const char* what;
        RegisterOp a, b;
        bool equal;
    } cases[] = {
        {"NaN constants", num(NAN), num(NAN), true},
        {"signed zeros", num(0.0), num(-0.0), true},
        {"different constants", num(0.1), num(0.2), false},
        {"unused field ignored", with_integer(op::sin, 3), with_integer(op::sin, 4), true},
        {"used field compared", with_integer(op::integer, 3), with_integer(op::integer, 4), false},
        {"integer is not constant", with_integer(op::integer, 2), num(2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both read the same variable when they take an argument.
        Bytecode p({var(0), c.a, c.b});
        // Pointing both at register 0 keeps their arguments equal, so only the Op decides.
        p.ops[1].r[0] = p.ops[2].r[0] = 0;
        EXPECT_EQ(p.instructions_equal(1, 2), c.equal);
    }
    // Index 1 does not exist here, so the comparison is false; index 0 compared with itself is
    // true.
    EXPECT_FALSE(Bytecode({var(0)}).instructions_equal(0, 1));
    EXPECT_TRUE(Bytecode({var(0)}).instructions_equal(0, 0));
}

// A node short of arguments is NaN in the tree evaluator whatever its
// arguments hold (pow(1) would be pow(1, NaN) = 1 if only the missing one
// were NaN), so it compiles to one NaN constant.
TEST(Bytecode, CompilesANodeShortOfArgumentsAsOneNaN) {
    // Each node lacks arguments: sin has none, pow has one, if_ has two, and in the last case
    // between has two and add only one.
    const Expression short_nodes[] = {
        Expression(op::sin),
        Expression(Op(op::pow), {make_constant(1)}),
        Expression(Op(op::if_), {make_constant(1), x()}),
        Expression(Op(op::add), {Expression(Op(op::between), {x(), y()})}),
    };
    for (const Expression& e : short_nodes) {
        const Bytecode p = Bytecode::compile(e);
        // The single NaN constant still counts as well formed.
        EXPECT_TRUE(p.well_formed());
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p.ops[0].op.id, op::constant);
        EXPECT_TRUE(std::isnan(p.ops[0].op.real));
    }
    // Inside a larger formula only the short node is replaced.
    const Bytecode p = Bytecode::compile(make_add(x(), Expression(Op(op::pow), {make_constant(1)})));
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(std::isnan(p.ops[1].op.real));
    EXPECT_EQ(p.ops[2], ins(op::add, 0, 1));
}

// The constants at 0 and 2 are read by nothing, while index 4 is live as the result. simplify
// drops the dead ones and renumbers: old 1 becomes 0 and old 3 becomes 1.
TEST(Bytecode, SimplifyRemovesDeadInstructionsAndRenumbers) {
    Bytecode p({num(7), var(0), num(2), ins(op::sin, 1), ins(op::add, 3, 1)});
    EXPECT_FALSE(p.is_live(0));
    EXPECT_FALSE(p.is_live(2));
    EXPECT_TRUE(p.is_live(4));
    p.simplify();
    const std::vector<RegisterOp> want = {var(0), ins(op::sin, 0), ins(op::add, 1, 0)};
    EXPECT_EQ(p.ops, want);
    // simplify leaves fresh live flags, all set because nothing dead remains.
    EXPECT_FALSE(p.dirty());
    EXPECT_EQ(p.live_flags(), std::vector<std::uint8_t>(3, 1));
}

TEST(Bytecode, SimplifyKeepsTheExpandedTree) {
    std::mt19937 gen(11);
    for (int round = 0; round < 300; ++round) {
        Bytecode p = random_program(gen, 2 + int(gen() % 40));
        const Expression before = p.to_expression();
        const double complexity = p.complexity(default_context());
        p.simplify();
        ASSERT_EQ(p.to_expression(), before) << "round " << round;
        // Complexity is counted over the expanded tree, so merging shared instructions must not
        // change it.
        EXPECT_DOUBLE_EQ(p.complexity(default_context()), complexity);
        // After simplify no two instructions are equal, so merging has reached every duplicate.
        for (std::size_t i = 0; i < p.size(); ++i)
            for (std::size_t j = i + 1; j < p.size(); ++j) ASSERT_FALSE(p.instructions_equal(i, j));
    }
}

TEST(Bytecode, ComplexityCountsSharedRegistersTwice) {
    const Context c = default_context();
    EXPECT_EQ(Bytecode::compile(make_add(x(), Expression(op::sin, x()))).complexity(c), 6);
    const Bytecode shared({var(0), ins(op::sin, 0), ins(op::multiply, 1, 1)});
    // Register 1 is read twice, so the sin-of-variable branch costs twice, as in the expanded tree
    // multiply(sin(x), sin(x)).
    EXPECT_EQ(shared.complexity(c), 1 + 2 * (3 + 1));
    EXPECT_EQ(Bytecode().complexity(c), 0);
}

// Each edit runs on a fresh copy of base. insert shifts references at or past the index up by one.
// remove shifts references at or past the removed index down by one. redirect makes readers of one
// register read another.
TEST(Bytecode, EditPrimitivesKeepReferencesConsistent) {
    const std::vector<RegisterOp> base = {var(0), var(1), ins(op::add, 0, 1), ins(op::sin, 2)};
    struct Case {
        const char* what;
        void (*edit)(Bytecode&);
        std::vector<RegisterOp> want;
    };
    const Case cases[] = {
        {"insert in the middle", [](Bytecode& p) { p.insert(1, num(5)); },
         {var(0), num(5), var(1), ins(op::add, 0, 2), ins(op::sin, 3)}},
        // The instruction that lands at index 1 keeps its registers.
        // Unused registers move too.
        {"insert at the front", [](Bytecode& p) { p.insert(0, num(5)); },
         {num(5), var(0), RegisterOp(Op::make_variable(1), 1, 1, 1), ins(op::add, 1, 2, 1),
          ins(op::sin, 3, 1, 1)}},
        {"insert past the end appends", [](Bytecode& p) { p.insert(99, num(5)); },
         {var(0), var(1), ins(op::add, 0, 1), ins(op::sin, 2), num(5)}},
        {"remove", [](Bytecode& p) { p.remove(1); }, {var(0), ins(op::add, 0, 0), ins(op::sin, 1)}},
        {"remove outside does nothing", [](Bytecode& p) { p.remove(-1); }, {var(0), var(1), ins(op::add, 0, 1), ins(op::sin, 2)}},
        {"redirect", [](Bytecode& p) { p.redirect(1, 0); }, {var(0), var(1), ins(op::add, 0, 0), ins(op::sin, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytecode p(base);
        c.edit(p);
        EXPECT_EQ(p.ops, c.want);
    }
}

// Inserting and removing a dead instruction keep the cached flags valid and aligned with the new
// indices. redirect here leaves var(1) unread, so it marks the flags dirty and the next live_flags
// call recomputes them.
TEST(Bytecode, InsertAndRemoveKeepCurrentLiveFlagsInStep) {
    Bytecode p({var(0), var(1), ins(op::add, 0, 1)});
    // Computing the flags clears dirty, so the later checks see what each edit does to current
    // flags.
    ASSERT_EQ(p.live_flags(), (std::vector<std::uint8_t>{1, 1, 1}));
    p.insert(1, num(3));
    EXPECT_FALSE(p.dirty());
    EXPECT_EQ(p.live_flags(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    p.remove(1);
    EXPECT_EQ(p.live_flags(), (std::vector<std::uint8_t>{1, 1, 1}));
    p.redirect(1, 0);
    EXPECT_TRUE(p.dirty());
    EXPECT_EQ(p.live_flags(), (std::vector<std::uint8_t>{1, 0, 1}));
}

TEST(Bytecode, EditsThatChangeWhatIsLiveRefreshTheFlags) {
    // Flags current before each edit; afterwards they must equal those of a
    // fresh copy, or the evaluators would skip a register they then read.
    const std::vector<RegisterOp> base = {num(2), var(0), num(7), ins(op::add, 0, 2)};  // var(0) dead
    // The first two edits leave liveness unchanged; the rest change which instruction is the
    // result or what a live instruction reads.
    const struct {
        const char* what;
        std::vector<RegisterOp> program;
        void (*edit)(Bytecode&);
        bool stays_current;
    } cases[] = {
        {"insert in the middle", base, [](Bytecode& p) { p.insert(2, num(5)); }, true},
        {"remove a dead instruction", base, [](Bytecode& p) { p.remove(1); }, true},
        {"append a new result", base, [](Bytecode& p) { p.insert(4, num(5)); }, false},
        {"remove the result", base, [](Bytecode& p) { p.remove(3); }, false},
        {"remove a live argument", base, [](Bytecode& p) { p.remove(2); }, false},
        {"insert before an instruction that reads register 0", {ins(op::sin, 0)},
         [](Bytecode& p) { p.insert(0, num(1)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytecode p(c.program);
        (void)p.live_flags();
        c.edit(p);
        // dirty must be set exactly when the edit could not keep the flags current.
        EXPECT_EQ(!p.dirty(), c.stays_current);
        const Bytecode fresh(p.ops);
        EXPECT_EQ(p.live_flags(), fresh.live_flags());
    }
}

// The program is var, sin, NaN constant, divide. Flags computed before saving do not travel:
// loaded copies are dirty and recompute all four as live.
TEST(Bytecode, ArchivesRoundTripAndLoadDirty) {
    Bytecode p = Bytecode::compile(make_divide(Expression(op::sin, x()), make_constant(NAN)));
    p.ops[0].op.integer = -4;  // unused fields travel too
    (void)p.live_flags();
    Bytecode from_text, from_xml;
    kel::load_text(kel::save_text(p), from_text);
    kel::load_xml(kel::save_xml("program", p), "program", from_xml);
    for (const Bytecode* q : {&from_text, &from_xml}) {
        EXPECT_TRUE(q->dirty());
        ASSERT_EQ(q->size(), p.size());
        EXPECT_EQ(q->ops[0].op.integer, -4);
        EXPECT_TRUE(std::isnan(q->ops[2].op.real));
        EXPECT_EQ(q->to_expression(), p.to_expression());
        EXPECT_EQ(q->live_flags(), std::vector<std::uint8_t>(4, 1));
    }
}

// Every field of every instruction gets a named element, and r is written as a counted list of
// three.
TEST(Bytecode, XmlLayoutNamesEveryField) {
    const std::string xml = kel::save_xml("program", Bytecode({var(3), ins(op::sin, 0)}));
    for (const char* element : {"<ops", "<count>2</count>", "<item_version>0</item_version>", "<item",
                                "<op", "<id>2</id>", "<real>", "<integer>", "<x_index>3</x_index>",
                                "<misc_index>", "<r>", "<count>3</count>"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
}

// A forged count, a register list of four instead of three, or a body shorter than its count must
// make both readers throw. The count of 70000 already exceeds the limit both readers apply.
TEST(Bytecode, RefusesForgedArchives) {
    const std::string good = kel::save_text(Bytecode({var(1)}));
    // Class headers of the program and its list, then count, item_version and
    // the items (class headers of the instruction and its Op first).
    const std::string head = "22 serialization::archive 9 0 0 0 0 ";
    // The saved archive must start with this header so that the forged bodies line up with what
    // the readers expect.
    ASSERT_EQ(good.rfind(head, 0), 0u) << good;
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"absurd count", "4000000000 0 0 0 0 0 2 0 0 0 0 3 0 0 0"},
        {"count beyond the limit", "70000 0 0 0 0 0 2 0 0 0 0 3 0 0 0"},
        {"four registers", "1 0 0 0 0 0 2 0 0 0 0 4 0 0 0 0"},
        {"truncated", "3 0 0 0 0 0 2 0 0 0 0 3 0 0 0"},
    };
    // Boost's reader and the bounded reader for network messages.
    auto load_plain = [](const std::string& text, Bytecode& p) { kel::load_text(text, p); };
    // The text's size is passed to the bounded archive along with the stream.
    auto load_bounded = [](const std::string& text, Bytecode& p) {
        std::istringstream is(text);
        is.imbue(kel::archive_locale());
        kel::Text_iarchive ar(is, text.size(), boost::archive::no_codecvt);
        ar >> p;
    };
    for (const auto& load : {std::function<void(const std::string&, Bytecode&)>(load_plain),
                             std::function<void(const std::string&, Bytecode&)>(load_bounded)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Bytecode p;
            EXPECT_ANY_THROW(load(head + c.body, p));
        }
        Bytecode p;
        // A well-formed one-item body still loads, as a variable Op with default fields.
        EXPECT_NO_THROW(load(head + "1 0 0 0 0 0 2 0 0 0 0 3 0 0 0", p));
        EXPECT_EQ(p.ops, std::vector<RegisterOp>{RegisterOp(Op(op::variable))});
        EXPECT_NO_THROW(load(good, p));
        EXPECT_EQ(p.ops, std::vector<RegisterOp>{RegisterOp(Op::make_variable(1))});
    }
}

TEST(Bytecode, MalformedRegistersStayInsideTheProgram) {
    // Forward, self and negative references, and an unknown operator.
    Bytecode p({RegisterOp(Op(op::sin), 5), RegisterOp(Op(op::add), 1, -3), RegisterOp(Op(op::OP_ID(200)), 9),
                RegisterOp(Op(op::multiply), 0, 3)});
    EXPECT_FALSE(p.well_formed());
    // Register 0 is live because multiply reads it; no in-range reference reaches register 1.
    EXPECT_TRUE(p.is_live(0));
    EXPECT_FALSE(p.is_live(1));
    EXPECT_FALSE(p.instructions_equal(0, 1));
    EXPECT_TRUE(std::isfinite(p.complexity(default_context())));
    // Expansion turns each bad reference and the unknown operator into a NaN constant, giving
    // multiply(sin(NaN), NaN).
    const Expression e = p.to_expression();
    EXPECT_EQ(e.op.id, op::multiply);
    ASSERT_EQ(e.args.size(), 2u);
    EXPECT_EQ(e.args[0].op.id, op::sin);
    EXPECT_TRUE(std::isnan(e.args[0].args.at(0).op.real));
    EXPECT_TRUE(std::isnan(e.args[1].op.real));
    p.simplify();
    EXPECT_EQ(p.size(), 2u);
    EXPECT_TRUE(Bytecode({var(0), ins(op::sin, 0)}).well_formed());
}

TEST(Bytecode, HugeExpansionGivesNaNInsteadOfExhaustingMemory) {
    // Every instruction adds the previous one to itself: 2^60 nodes expanded.
    Bytecode p({var(0)});
    for (int i = 1; i <= 60; ++i) p.ops.push_back(ins(op::add, i - 1, i - 1));
    EXPECT_GT(p.expanded_size(), Bytecode::max_expanded_nodes);
    // The expansion would exceed max_expanded_nodes, so to_expression gives a single NaN constant.
    const Expression e = p.to_expression();
    EXPECT_EQ(e.op.id, op::constant);
    EXPECT_TRUE(std::isnan(e.op.real));
    // Complexity is still counted over the full expansion: 2^60 leaves plus 2^60 − 1 add nodes
    // make 2^61 − 1.
    EXPECT_EQ(p.complexity(default_context()), std::pow(2.0, 60) * 2 - 1);
    // A long chain is too deep for the recursive tree walks elsewhere.
    Bytecode chain({var(0)});
    for (int i = 1; i < 5000; ++i) chain.ops.push_back(ins(op::sin, i - 1));
    EXPECT_TRUE(std::isnan(chain.to_expression().op.real));
    EXPECT_EQ(Bytecode().to_expression(), make_constant(0));
}

// Function 0's program is x + y·x. Inlining binds variable i to the call's argument i, so x
// becomes sin(z) and y becomes 2. The call to function 3 is past num_functions and stays as
// written.
TEST(Bytecode, InlineFunctionsBindsArguments) {
    Context c;
    c.num_functions = 1;
    const std::vector<Bytecode> programs = {Bytecode::compile(make_add(x(), make_multiply(y(), x())))};
    const Expression call(Op::make_function(0), {Expression(op::sin, z()), make_constant(2)});
    const Expression other(Op::make_function(3), {z()});
    const Expression e = inline_functions(make_subtract(call, other), programs, c);
    const Expression want = make_subtract(
        make_add(Expression(op::sin, z()), make_multiply(make_constant(2), Expression(op::sin, z()))), other);
    EXPECT_EQ(e, want);
    c.num_functions = 0;
    EXPECT_EQ(inline_functions(call, programs, c), call);
}

}  // namespace
}  // namespace math
