/*
 * Tests the Boost serialization of Pareto_front<int, 2> through kel's text and XML helpers,
 * including NaN and infinite metrics. The other tests feed hand-written text archives, made from
 * head plus a body, through kel::load_text. They check that each metric list is cut or padded to
 * two, that a front breaking the no-dominance rule is repaired on load, and that counts larger
 * than the stream can hold throw.
 */
#include "math/front/pareto_front_archive.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

using Item = math::Pareto_item<int, 2>;
using Front = math::Pareto_front<int, 2>;

// Class headers of the front and its list, then count and item_version, then
// the first item's class header.
const std::string head = "22 serialization::archive 9 0 0 0 0 ";

// Treats two NaNs as equal, which plain == does not.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expect_items(const Front& f, const std::vector<Item>& want) {
    ASSERT_EQ(f.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.front[i].object, want[i].object);
        EXPECT_TRUE(same(f.front[i].metrics[0], want[i].metrics[0])) << f.front[i].metrics[0];
        EXPECT_TRUE(same(f.front[i].metrics[1], want[i].metrics[1])) << f.front[i].metrics[1];
    }
}

TEST(Pareto_front_archive, RoundTripsThroughBoostsOwnReaders) {
    Front f;
    f.insert({7, {0.5, 3}});
    f.insert({8, {0.25, NAN}});
    f.insert({9, {INFINITY, 1}});
    Front from_text, from_xml;
    {
        const std::string text = kel::save_text(f);
        std::istringstream is(text);
        is.imbue(kel::archive_locale());
        // Reading with Boost's own text_iarchive under kel's locale checks that kel::save_text
        // writes ordinary Boost text.
        boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
        ar >> from_text;
    }
    const std::string xml = kel::save_xml("front", f);
    kel::load_xml(xml, "front", from_xml);
    expect_items(from_text, f.front);
    expect_items(from_xml, f.front);
    for (const char* element : {"<front", "<object>7</object>", "<metrics>", "<count>2</count>", "<item>nan</item>"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
}

TEST(Pareto_front_archive, MetricListsAreCutOrPaddedToTwo) {
    const struct {
        const char* what;
        std::string body;
        std::vector<Item> want;
    } cases[] = {
        {"three and one", "2 0 0 0 7 3 0 0.5 3 99 8 1 0 0.25", {{7, {0.5, 3}}, {8, {0.25, NAN}}}},
        {"none", "1 0 0 0 7 0 0", {{7, {NAN, NAN}}}},
        {"exactly two", "1 0 0 0 7 2 0 inf 4", {{7, {INFINITY, 4}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Front f;
        kel::load_text(head + c.body, f);
        expect_items(f, c.want);
    }
}

TEST(Pareto_front_archive, ReadingRepairsAFrontThatBreaksTheRule) {
    const struct {
        const char* what;
        std::string body;
        std::vector<Item> want;
    } cases[] = {
        {"later entry dominates", "2 0 0 0 7 2 0 0.5 3 8 2 0 0.25 2", {{8, {0.25, 2}}}},
        {"duplicate", "2 0 0 0 7 2 0 0.5 3 8 2 0 0.5 3", {{7, {0.5, 3}}}},
        {"NaN beside a number", "2 0 0 0 7 2 0 nan 3 8 2 0 1 3", {{8, {1, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Front f;
        kel::load_text(head + c.body, f);
        expect_items(f, c.want);
    }
}

TEST(Pareto_front_archive, RefusesCountsTheMessageCannotHold) {
    // The first body claims four billion items, the second four billion metrics, and the third
    // claims two items but holds one.
    for (const std::string body : {"4000000000 0 0 0 7 2 0 0.5 3", "1 0 0 0 7 4000000000 0 0.5 3", "2 0 0 0 7 2 0 0.5 3"}) {
        SCOPED_TRACE(body);
        Front f;
        EXPECT_ANY_THROW(kel::load_text(head + body, f));
    }
}

}  // namespace
