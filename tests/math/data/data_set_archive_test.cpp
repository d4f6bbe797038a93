#include "math/data/data_set.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const std::string text_header = "22 serialization::archive 9 ";

bool same_bits(const math::Data_column& a, const math::Data_column& b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

void expect_same_rows(const math::Data_set& got, const math::Data_set& want) {
    ASSERT_EQ(got.series.size(), want.series.size());
    for (std::size_t s = 0; s < want.series.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(same_bits(got.series[s].t, want.series[s].t));
        EXPECT_TRUE(same_bits(got.series[s].w, want.series[s].w));
        ASSERT_EQ(got.series[s].columns(), want.series[s].columns());
        for (int j = 0; j < want.series[s].columns(); ++j)
            EXPECT_TRUE(same_bits(got.series[s].x[j], want.series[s].x[j]));
    }
}

// Two series with time and weights in one, NaN and infinities in the values.
math::Data_set sample() {
    math::Data_set d;
    d.series.resize(2);
    d.series[0].x.resize(2, 3);
    d.series[0].t.resize(3, 0.5);
    d.series[0].w.resize(3, 2.0);
    d.series[0].x[0][0] = NAN;
    d.series[0].x[0][1] = inf;
    d.series[0].x[1][2] = -inf;
    d.series[1].x.resize(2, 1);
    d.series[1].x[1][0] = -0.0;
    d.series[1].t.resize(1, 7.0);
    d.compute_stats();
    return d;
}

TEST(Data_set_archive, RoundTripsInTextAndXml) {
    const math::Data_set d = sample();
    math::Data_set from_text, from_xml;
    kel::load_text(kel::save_text(d), from_text);
    const std::string xml = kel::save_xml("data", d);
    kel::load_xml(xml, "data", from_xml);
    for (const auto* got : {&from_text, &from_xml}) {
        expect_same_rows(*got, d);
        EXPECT_EQ(got->t_stats, d.t_stats);
        EXPECT_EQ(got->w_stats, d.w_stats);
        EXPECT_EQ(got->x_stats, d.x_stats);
        EXPECT_EQ(got->hash, d.hash);  // a version-1 archive keeps its identity
    }
    EXPECT_NE(xml.find("<data class_id=\"0\" tracking_level=\"0\" version=\"1\">"), std::string::npos);
    for (const char* name : {"<series", "<t_stats", "<w_stats", "<x_stats", "<hash>", "<cols", "<item_version>"})
        EXPECT_NE(xml.find(name), std::string::npos) << name;
}

TEST(Data_set_archive, EmptySetRoundTrips) {
    math::Data_set d;
    d.compute_stats();
    math::Data_set got = sample();
    kel::load_text(kel::save_text(d), got);
    EXPECT_TRUE(got.series.empty());
    EXPECT_TRUE(got.x_stats.empty());
    EXPECT_EQ(got.hash, d.hash);
}

TEST(Data_set_archive, VersionZeroComputesStatisticsAndANewHash) {
    // One series without time or weights, one column [1.5, 2.5] in the
    // element form; no statistics in the archive.
    // Class information (tracking, version) precedes the first object of
    // each type: set, series list, series, vector (t), matrix, column list.
    const std::string text = text_header +
                             "0 0  0 0 1 0  0 0  0 0 0  0  0 0  0 0 1 0  2 0 1.5 2.5\n";
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
        "<!DOCTYPE boost_serialization>\n"
        "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
        "<data class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
        " <series class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
        "  <count>1</count><item_version>0</item_version>\n"
        "  <item class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
        "   <t class_id=\"3\" tracking_level=\"0\" version=\"0\"><count>0</count></t>\n"
        "   <w><count>0</count></w>\n"
        "   <x class_id=\"4\" tracking_level=\"0\" version=\"0\">\n"
        "    <cols class_id=\"5\" tracking_level=\"0\" version=\"0\">\n"
        "     <count>1</count><item_version>0</item_version>\n"
        "     <item><count>2</count><binary>0</binary><data><item>1.5</item><item>2.5</item></data></item>\n"
        "    </cols>\n"
        "   </x>\n"
        "  </item>\n"
        " </series>\n"
        "</data>\n"
        "</boost_serialization>\n";
    math::Data_set from_text, from_xml;
    kel::load_text(text, from_text);
    kel::load_xml(xml, "data", from_xml);
    for (const auto* got : {&from_text, &from_xml}) {
        EXPECT_EQ(got->rows(), 2);
        ASSERT_EQ(got->x_stats.size(), 1u);
        EXPECT_EQ(got->x_stats[0].mean, 2.0);
        EXPECT_EQ(got->x_stats[0].median, 2.5);
        EXPECT_EQ(got->t_stats, math::Data_stats{});
        EXPECT_EQ(got->hash.size(), 36u);
    }
    EXPECT_NE(from_text.hash, from_xml.hash);
}

TEST(Data_set_archive, MalformedSetsAreRefused) {
    const struct { const char* name; void (*spoil)(math::Data_set&); } cases[] = {
        {"series of different widths", [](math::Data_set& d) { d.series[1].x.cols.pop_back(); }},
        {"ragged columns", [](math::Data_set& d) { d.series[0].x[1].push_back(1); }},
        {"time shorter than rows", [](math::Data_set& d) { d.series[0].t.resize(2); }},
        {"weights longer than rows", [](math::Data_set& d) { d.series[0].w.push_back(1); }},
        {"statistics for too few columns", [](math::Data_set& d) { d.x_stats.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        math::Data_set d = sample();
        c.spoil(d);
        math::Data_set got;
        EXPECT_ANY_THROW(kel::load_text(kel::save_text(d), got));
        EXPECT_ANY_THROW(kel::load_xml(kel::save_xml("data", d), "data", got));
    }
}

TEST(Data_set_archive, ForgedSeriesCountFailsWithoutReservingIt) {
    // Four billion series promised, one empty series delivered.
    math::Data_set d;
    EXPECT_ANY_THROW(kel::load_text(text_header + "0 1 0 0 4000000000 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", d));
    EXPECT_LT(d.series.capacity(), 1000u);
}

TEST(Data_set_archive, TruncatedArchivesFailAtEveryLength) {
    const math::Data_set d = sample();
    const std::string text = kel::save_text(d);
    // Boost's string reader does not notice a cut inside the trailing hash
    // text, so cuts are checked up to the hash's length field.
    const std::size_t hash_at = text.rfind(" 36 " + d.hash);
    ASSERT_NE(hash_at, std::string::npos);
    for (std::size_t n = text_header.size(); n <= hash_at; ++n) {
        math::Data_set got;
        EXPECT_ANY_THROW(kel::load_text(text.substr(0, n), got)) << n;
    }
}

}  // namespace
