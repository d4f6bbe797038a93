#include "math/data/data_set.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include <dirent.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>

#include <gtest/gtest.h>

#include "kel/archive.hpp"
#include "kel/core_count.hpp"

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

// Statistics are derived data: a list that does not match the columns is
// replaced by statistics computed from the rows, with a new identity.
TEST(Data_set_archive, StatisticsThatDoNotMatchTheColumnsAreRecomputed) {
    const struct { const char* name; void (*spoil)(math::Data_set&); } cases[] = {
        {"too few", [](math::Data_set& d) { d.x_stats.pop_back(); }},
        {"too many", [](math::Data_set& d) { d.x_stats.resize(5); }},
        {"none", [](math::Data_set& d) { d.x_stats.clear(); }},
    };
    const math::Data_set good = sample();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        math::Data_set d = sample();
        c.spoil(d);
        math::Data_set from_text, from_xml;
        ASSERT_NO_THROW(kel::load_text(kel::save_text(d), from_text));
        ASSERT_NO_THROW(kel::load_xml(kel::save_xml("data", d), "data", from_xml));
        for (const auto* got : {&from_text, &from_xml}) {
            expect_same_rows(*got, good);
            EXPECT_EQ(got->x_stats, good.x_stats);
            EXPECT_EQ(got->t_stats, good.t_stats);
            EXPECT_EQ(got->hash.size(), 36u);
            EXPECT_NE(got->hash, d.hash);
        }
    }
}

// Base64 as a library version 9 writer wrote it: 72 characters a line.
// Written here by hand, independently of the archive code under test.
std::string base64_at_72(const void* data, std::size_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* b = static_cast<const unsigned char*>(data);
    std::string plain;
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned g = b[i] << 16 | (i + 1 < n ? b[i + 1] << 8 : 0) | (i + 2 < n ? b[i + 2] : 0);
        plain += digits[g >> 18 & 63];
        plain += digits[g >> 12 & 63];
        if (i + 1 < n) plain += digits[g >> 6 & 63];
        if (i + 2 < n) plain += digits[g & 63];
    }
    std::string out;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i && i % 72 == 0) out += '\n';
        out += plain[i];
    }
    return out + std::string((3 - n % 3) % 3, '=');
}

// A client built on the library version 9 releases sends long columns
// wrapped at 72 characters; 10,000 rows are past where reading in steps of
// 76-character lines broke.
TEST(Data_set_archive, HandMadeArchiveWithLinesOf72CharactersReadsBack) {
    const int rows = 10000;
    math::Data_column x0, x1, t;
    for (int i = 0; i < rows; ++i) {
        x0.push_back(std::sin(i * 0.001) * 1e3);
        x1.push_back(i % 7 == 0 ? NAN : 1.0 / (i + 1));
        t.push_back(i * 0.5);
    }
    auto bytes = [](const math::Data_column& c) { return base64_at_72(c.data(), sizeof(double) * c.size()); };
    // Version 0: series, then no statistics. Class information precedes the
    // first object of each type, as in the version-0 test above.
    const std::string text = text_header + "0 0 0 0 1 0 0 0 0 0 " + std::to_string(rows) + " 1\n\n" + bytes(t) +
                             "\n0 0 0 0 0 2 0 " + std::to_string(rows) + " 1\n\n" + bytes(x0) + "\n" +
                             std::to_string(rows) + " 1\n\n" + bytes(x1) + "\n";
    auto column_xml = [&](const math::Data_column& c) {
        return "<count>" + std::to_string(rows) + "</count><binary>1</binary>\n<data>\n" + bytes(c) + "\n</data>";
    };
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
        "<!DOCTYPE boost_serialization>\n"
        "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
        "<data class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
        "<series class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
        "<count>1</count><item_version>0</item_version>\n"
        "<item class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
        "<t class_id=\"3\" tracking_level=\"0\" version=\"0\">" + column_xml(t) + "</t>\n"
        "<w><count>0</count></w>\n"
        "<x class_id=\"4\" tracking_level=\"0\" version=\"0\">\n"
        "<cols class_id=\"5\" tracking_level=\"0\" version=\"0\">\n"
        "<count>2</count><item_version>0</item_version>\n"
        "<item>" + column_xml(x0) + "</item>\n"
        "<item>" + column_xml(x1) + "</item>\n"
        "</cols>\n</x>\n</item>\n</series>\n</data>\n</boost_serialization>\n";
    ASSERT_EQ(bytes(x0).find('\n'), 72u);

    math::Data_set want;
    want.series.resize(1);
    want.series[0].t = t;
    want.series[0].x.cols = {x0, x1};
    want.compute_stats();
    math::Data_set from_text, from_xml;
    ASSERT_NO_THROW(kel::load_text(text, from_text));
    ASSERT_NO_THROW(kel::load_xml(xml, "data", from_xml));
    for (const auto* got : {&from_text, &from_xml}) {
        expect_same_rows(*got, want);
        EXPECT_EQ(got->x_stats, want.x_stats);
        EXPECT_EQ(got->t_stats, want.t_stats);
    }
}

// What we write reads back with Boost's own readers, given the archive
// locale for the non-finite values.
TEST(Data_set_archive, BoostReadersReadOurArchives) {
    math::Data_set d = sample();
    math::Data_series& s = d.series[1];
    for (int i = 0; i < 5000; ++i) {
        s.t.push_back(i);
        s.x[0].push_back(i * 0.25);
        s.x[1].push_back(-i);
    }
    d.compute_stats();
    math::Data_set from_text, from_xml;
    {
        std::istringstream is(kel::save_text(d));
        is.imbue(kel::archive_locale());
        boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
        ar >> from_text;
    }
    {
        std::istringstream is(kel::save_xml("data", d));
        is.imbue(kel::archive_locale());
        boost::archive::xml_iarchive ar(is, boost::archive::no_codecvt);
        ar >> boost::serialization::make_nvp("data", from_xml);
    }
    for (const auto* got : {&from_text, &from_xml}) {
        expect_same_rows(*got, d);
        EXPECT_EQ(got->x_stats, d.x_stats);
        EXPECT_EQ(got->hash, d.hash);
    }
}

// Threads of this process now, from the kernel's list.
int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The most threads seen, beyond those running before, while `load` runs.
int peak_extra_threads(const std::function<void()>& load) {
    const int before = thread_count() + 1;  // the watcher itself
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread watcher([&] {
        while (!done) {
            peak = std::max(peak.load(), thread_count() - before);
            std::this_thread::yield();
        }
    });
    load();
    done = true;
    watcher.join();
    return peak;
}

// A client's version-0 set with a hundred thousand columns used to start a
// thread for each while its statistics were computed.
TEST(Data_set_archive, VersionZeroWithManyColumnsUsesAtMostOneThreadPerCore) {
    std::string text = text_header + "0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 100000 0";
    for (int j = 0; j < 100000; ++j) text += " 0";
    math::Data_set d;
    const int extra = peak_extra_threads([&] { kel::load_text(text, d); });
    EXPECT_EQ(d.columns(), 100000);
    EXPECT_EQ(d.x_stats.size(), 100000u);
    EXPECT_LE(extra, kel::core_count());
}

// Columns long enough to be shared out still take no more threads than the
// core count allows, and give the statistics one thread alone gives.
TEST(Data_set, StatisticsOfManyLongColumnsUseAtMostTheCoreCount) {
    math::Data_set d;
    d.series.resize(2);
    for (auto& s : d.series) {
        s.x.resize(300, 2000);
        for (int j = 0; j < 300; ++j)
            for (int i = 0; i < 2000; ++i) s.x[j][i] = std::cos(i * 0.37 + j) * (j + 1);
    }
    for (int cores : {1, 3}) {
        SCOPED_TRACE(cores);
        kel::set_core_count(cores);
        math::Data_set copy = d;
        const int extra = peak_extra_threads([&] { copy.compute_stats(); });
        EXPECT_LE(extra, cores - 1);
        if (cores == 1) d.x_stats = copy.x_stats;
        else EXPECT_EQ(copy.x_stats, d.x_stats);
    }
    kel::set_core_count(0);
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
