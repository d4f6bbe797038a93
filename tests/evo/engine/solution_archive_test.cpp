/*
 * Checks that Solution, Solution_individual and Solution_front write archives that Boost's stock
 * text and XML readers accept, and that the bounded kel readers load the same bytes back to equal
 * values, NaN and infinity included. Version-0 solution records, which hold one program per
 * record, still load. A newer class version, an impossible element count or cut-off input makes
 * the load throw. Programs with bad registers or unknown operators round-trip unchanged, and the
 * engine's well_formed, complexity, nesting, comparison and hash functions are run on them.
 */
#include "evo/engine/solution_front.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <gtest/gtest.h>

#include "evo/engine/processed_cache.hpp"
#include "evo/engine/solution_complexity.hpp"
#include "kel/archive.hpp"
#include "math/expr/context.hpp"

namespace {

using evo::Solution;
using evo::Solution_front;
using evo::Solution_individual;
using math::Bytecode;
using math::Op;
using math::RegisterOp;
namespace op = math::op;

// Default fitness of a fresh individual, and an extreme metric the front must carry through its
// archives.
constexpr double inf = std::numeric_limits<double>::infinity();

// var loads input x and num a constant, while ins applies an operator whose operands are indices
// of earlier instructions in the same program.
RegisterOp var(int x) { return RegisterOp(Op::make_variable(x)); }
RegisterOp num(double v) { return RegisterOp(Op::make_constant(v)); }
RegisterOp ins(op::OP_ID id, int r0 = 0, int r1 = 0) { return RegisterOp(Op(id), r0, r1); }

// Three programs: sin(x1) / NaN built from four instructions, a lone constant 2.5, and an empty
// program, so NaN constants and empty lists are both covered.
Solution sample_solution() {
    return Solution({Bytecode({var(1), ins(op::sin, 0), num(NAN), ins(op::divide, 1, 2)}),
                     Bytecode({num(2.5)}), Bytecode()});
}

// Reads with Boost's own readers, not the bounded one the server uses for
// network messages: what we write must be plain Boost archives.
template <class T>
void load_boost_text(const std::string& text, T& item) {
    std::istringstream is(text);
    // Parse with the locale kel writes with, so numbers read back as they were formatted;
    // no_codecvt keeps Boost from swapping in its own locale.
    is.imbue(kel::archive_locale());
    boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
    ar >> item;
}

template <class T>
void load_boost_xml(const std::string& text, const char* name, T& item) {
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    boost::archive::xml_iarchive ar(is, boost::archive::no_codecvt);
    // The name must match the one given to save_xml for the root element.
    ar >> boost::serialization::make_nvp(name, item);
}

// NaN never compares equal to itself, so two NaNs count as the same value here.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expect_same_front(const Solution_front& got, const Solution_front& want) {
    // Asserting the size first stops the loop before it indexes past the shorter front; entries
    // are compared in their stored order.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.front[i].object.encoding, want.front[i].object.encoding);
        EXPECT_TRUE(same(got.front[i].object.fitness, want.front[i].object.fitness));
        EXPECT_EQ(got.front[i].object.age, want.front[i].object.age);
        EXPECT_TRUE(same(got.front[i].metrics[0], want.front[i].metrics[0]));
        EXPECT_TRUE(same(got.front[i].metrics[1], want.front[i].metrics[1]));
    }
}

TEST(Solution_archive, SolutionRoundTripsThroughBoostsReaders) {
    const Solution s = sample_solution();
    Solution from_text, from_xml, from_bounded;
    load_boost_text(kel::save_text(s), from_text);
    const std::string xml = kel::save_xml("solution", s);
    load_boost_xml(xml, "solution", from_xml);
    // The bounded reader must accept exactly what Boost's own text reader accepts.
    kel::load_text(kel::save_text(s), from_bounded);
    for (const Solution* got : {&from_text, &from_xml, &from_bounded}) {
        EXPECT_EQ(*got, s);
        ASSERT_EQ(got->equations.size(), 3u);
        EXPECT_TRUE(got->equations[0].dirty());
        EXPECT_TRUE(std::isnan(got->equations[0].ops[2].op.real));
    }
    // The root carries class version 1, the layout the version-0 test below is read against.
    EXPECT_NE(xml.find("<solution class_id=\"0\" tracking_level=\"0\" version=\"1\">"), std::string::npos);
    EXPECT_NE(xml.find("<equations"), std::string::npos);
    EXPECT_NE(xml.find("<count>3</count>"), std::string::npos);
}

TEST(Solution_archive, VersionZeroReadsAsOneProgramPerRecord) {
    // Solution v0 header, the list header, two Solution_equation records each
    // holding one program: [x1, sin(r0)] and [2.5].
    const std::string text =
        "22 serialization::archive 9 0 0 0 0 2 0 "
        "0 0 0 0 0 0 2 0 0 0 0 0 2 0 0 1 0 3 0 0 0 7 0 0 0 0 3 0 0 0 "
        "1 0 0 2.5 0 0 0 3 0 0 0";
    const Solution want({Bytecode({var(1), ins(op::sin, 0)}), Bytecode({num(2.5)})});
    // Starting from a filled solution checks that loading replaces its programs instead of
    // appending to them.
    Solution got = sample_solution();
    kel::load_text(text, got);
    EXPECT_EQ(got, want);
    Solution plain;
    load_boost_text(text, plain);
    EXPECT_EQ(plain, want);

    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
        "<!DOCTYPE boost_serialization>\n"
        "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
        "<solution class_id=\"0\" tracking_level=\"0\" version=\"0\">"
        "<equations class_id=\"1\" tracking_level=\"0\" version=\"0\"><count>1</count><item_version>0</item_version>"
        "<item class_id=\"2\" tracking_level=\"0\" version=\"0\">"
        "<equation class_id=\"3\" tracking_level=\"0\" version=\"0\">"
        "<ops class_id=\"4\" tracking_level=\"0\" version=\"0\"><count>1</count><item_version>0</item_version>"
        "<item class_id=\"5\" tracking_level=\"0\" version=\"0\">"
        "<op class_id=\"6\" tracking_level=\"0\" version=\"0\"><id>2</id><real>0</real><integer>0</integer>"
        "<x_index>4</x_index><misc_index>0</misc_index></op><r><count>3</count><item>0</item><item>0</item>"
        "<item>0</item></r></item></ops></equation></item></equations></solution>\n"
        "</boost_serialization>\n";
    Solution from_xml;
    // Hand-written version-0 XML with one record of one instruction must read as the single
    // program var(4).
    kel::load_xml(xml, "solution", from_xml);
    EXPECT_EQ(from_xml, Solution({Bytecode({var(4)})}));
}

TEST(Solution_archive, RefusesNewerVersionsAndCountsBeyondTheMessage) {
    // Version 2 is newer than the reader takes, the forged count claims about four billion
    // programs, and the truncated text ends inside a record.
    const struct { const char* what; std::string text; } cases[] = {
        {"version 2", "22 serialization::archive 9 0 2 0 0 0 0"},
        {"forged program count", "22 serialization::archive 9 0 1 0 0 4000000000 0 0 0 0 0 1 0"},
        {"truncated", "22 serialization::archive 9 0 1 0 0 2 0 0 0 0 0 1 0 0 0 0 0 2 0 0 1 0 3 0 0 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Solution s;
        EXPECT_ANY_THROW(kel::load_text(c.text, s));
    }
    try {
        Solution s;
        // Two fields are appended so the load fails on the version check rather than on running
        // out of input, and the exception code must say so.
        kel::load_text(cases[0].text + " 0 0", s);
        ADD_FAILURE() << "version 2 was read";
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::unsupported_class_version);
    }
}

TEST(Solution_archive, IndividualDefaultsAndRoundTrip) {
    const Solution_individual fresh;
    EXPECT_TRUE(fresh.encoding.equations.empty());
    EXPECT_EQ(fresh.fitness, inf);
    EXPECT_EQ(fresh.age, 0);

    // Age (1 << 40) + 3 = 1099511627779 needs more than 32 bits, so a narrowed field would show in
    // the round trip and in the XML text.
    const Solution_individual ind{sample_solution(), NAN, (std::int64_t{1} << 40) + 3};
    Solution_individual got;
    load_boost_text(kel::save_text(ind), got);
    EXPECT_EQ(got.encoding, ind.encoding);
    EXPECT_TRUE(std::isnan(got.fitness));
    EXPECT_EQ(got.age, ind.age);
    const std::string xml = kel::save_xml("individual", ind);
    for (const char* element : {"<encoding", "<fitness>nan</fitness>", "<age>1099511627779</age>"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
}

TEST(Solution_archive, FrontRoundTripsThroughBoostsReaders) {
    Solution_front f;
    // Metrics include infinity and NaN; each insert must be accepted so the front holds all three
    // entries for the comparison.
    ASSERT_TRUE(f.insert({Solution_individual{sample_solution(), 0.5, 3}, {0.25, 4}}));
    ASSERT_TRUE(f.insert({Solution_individual{Solution({Bytecode({num(1)})}), inf, 0}, {inf, 1}}));
    ASSERT_TRUE(f.insert({Solution_individual{Solution(), NAN, 7}, {NAN, 0}}));
    ASSERT_EQ(f.size(), 3u);
    Solution_front from_text, from_xml;
    load_boost_text(kel::save_text(f), from_text);
    const std::string xml = kel::save_xml("front", f);
    load_boost_xml(xml, "front", from_xml);
    expect_same_front(from_text, f);
    expect_same_front(from_xml, f);
    for (const char* element : {"<front", "<item", "<object", "<encoding", "<metrics>", "<fitness>", "<age>"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
}

// Programs from a peer whose registers point forward, at themselves or far
// away, unknown operators and empty programs load as they are; everything
// the engine computes from them stays inside the programs.
TEST(Solution_archive, MalformedProgramsLoadAndStayInBounds) {
    // Register 5 points forward, -3 before the start and 70000 far past the end, and operator id
    // 200 is not a known one.
    Bytecode bad({ins(op::sin, 5), RegisterOp(Op(op::add), 1, -3), RegisterOp(Op(op::OP_ID(200)), 9),
                  ins(op::multiply, 0, 70000)});
    const Solution s({bad, Bytecode(), Bytecode({ins(op::exp, 0)})});
    Solution got;
    kel::load_text(kel::save_text(s), got);
    EXPECT_EQ(got, s);
    // The loaded copy equals the original yet fails well_formed, so loading neither repairs nor
    // rejects it.
    EXPECT_FALSE(evo::well_formed(got));

    math::Context context;
    // Three functions and a target x0 = f0(x1), so the bad first program is in use when complexity
    // is computed.
    context.num_functions = 3;
    const math::Expression target(op::equation_equal, math::make_variable(0),
                                  math::Expression(Op::make_function(0), {math::make_variable(1)}));
    EXPECT_TRUE(std::isfinite(evo::solution_complexity(got, target, context)));
    // Run only to stay in bounds; the result on bad programs is not checked.
    for (const Bytecode& p : got.equations) (void)evo::nesting_penalised(p);
    EXPECT_TRUE(evo::same_programs(got, s));
    // Equal programs must compare and hash the same even when malformed.
    EXPECT_EQ(evo::solution_hash(got), evo::solution_hash(s));
}

}  // namespace
