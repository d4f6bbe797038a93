/*
 * Tests kel::aligned_vector of doubles with 64-byte alignment, along with its archive format and
 * kel::aligned_cols_matrix. The container tests check several things: the growth rule, that
 * contents and alignment survive reallocation, copy and move semantics, and that clear() frees the
 * buffer. The archive tests save through kel::save_text and kel::save_xml and load through
 * kel::load_text and kel::load_xml. They compare results bit for bit, pin the exact text layout
 * and the 72-column base64 wrapping, and check that Boost's own readers accept the output. They
 * also check that forged or negative counts fail without reserving what the count promises.
 */
#include "kel/aligned_vector.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kel/aligned_cols_matrix.hpp"
#include "kel/archive.hpp"

namespace {

using Vec = kel::aligned_vector<double, 64, 1, 1>;

Vec make(std::initializer_list<double> values) {
    Vec v;
    for (double x : values) v.push_back(x);
    return v;
}

// Bitwise, so NaN payloads and the sign of zero count.
bool same_bits(const Vec& a, const Vec& b) {
    // The size-zero check skips memcmp, because an empty vector's data() can be null, as the clear
    // test expects.
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

// 64 matches the alignment argument of Vec.
bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(Aligned_vector, ReserveGrowsToLargerOfRequestAndHalfAgain) {
    // Each case expects capacity max(request, size + size/2) with integer halving. For example, 10
    // with request 11 gives max(11, 15) = 15, 1 with request 2 gives max(2, 1) = 2, and 3 with
    // request 4 gives max(4, 4) = 4.
    const struct { int size, request, want; } cases[] = {
        {0, 0, 0},    {0, 5, 5},     {10, 11, 15},  {10, 30, 30},
        {10, 10, 10}, {1, 2, 2},     {3, 4, 4},     {100, 101, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " -> " + std::to_string(c.request));
        Vec v(c.size, 1.0);
        // A vector built with a count has exactly that capacity, so the reserve step starts from a
        // known point.
        ASSERT_EQ(v.capacity(), c.size);
        v.reserve(c.request);
        EXPECT_EQ(v.capacity(), c.want);
        EXPECT_EQ(v.size(), c.size);
        if (v.capacity() > 0) {
            EXPECT_TRUE(aligned(v.data()));
        }
        for (int i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], 1.0);
    }
}

TEST(Aligned_vector, PushBackKeepsValuesAndAlignmentAcrossGrowth) {
    Vec v;
    std::vector<int> capacities;
    for (int i = 0; i < 1000; ++i) {
        const int before = v.capacity();
        v.push_back(i * 0.5);
        if (v.capacity() != before) {
            capacities.push_back(v.capacity());
            ASSERT_TRUE(aligned(v.data()));
        }
    }
    // Only the first six growth steps are pinned. They follow the half-again rule from a full
    // vector: 1, then 2 (1.5 rounds down to 1, so one more wins), then 3, 4, 6, and from 6 the
    // larger of 7 and 9.
    EXPECT_EQ(std::vector<int>(capacities.begin(), capacities.begin() + 6), (std::vector<int>{1, 2, 3, 4, 6, 9}));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(v[i], i * 0.5);
}

TEST(Aligned_vector, PushBackOfOwnElementSurvivesReallocation) {
    Vec v = make({7.0});
    // v[0] is a reference into the buffer that the growth replaces, so the value must be taken
    // before the old storage is released.
    for (int i = 0; i < 20; ++i) v.push_back(v[0]);
    for (double x : v) ASSERT_EQ(x, 7.0);
}

TEST(Aligned_vector, ResizeWithValueFillsOnlyNewElements) {
    Vec v = make({1, 2});
    v.resize(4, 9.0);
    EXPECT_TRUE(same_bits(v, make({1, 2, 9, 9})));
    v.resize(1, 5.0);  // shrinking writes nothing
    EXPECT_TRUE(same_bits(v, make({1})));
    // Shrinking keeps the capacity reached by the earlier growth to 4.
    EXPECT_EQ(v.capacity(), 4);
    Vec fresh(3);
    // A count-only constructor is expected to zero-fill.
    EXPECT_TRUE(same_bits(fresh, make({0, 0, 0})));
}

TEST(Aligned_vector, CopiesAreIndependentAndMovesTakeTheStorage) {
    Vec a = make({1, 2, 3});
    Vec b = a;
    b[0] = 10;
    EXPECT_EQ(a[0], 1);
    const double* storage = b.data();
    Vec c = std::move(b);
    EXPECT_EQ(c.data(), storage);
    // The moved-from vector is left empty, with its buffer now owned by c.
    EXPECT_EQ(b.size(), 0);
    a = c;
    EXPECT_TRUE(same_bits(a, make({10, 2, 3})));
    a = Vec();
    EXPECT_TRUE(a.empty());
}

TEST(Aligned_vector, ClearReleasesTheStorage) {
    Vec v(100, 1.0);
    v.clear();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    // Unlike std::vector, clear() returns capacity to zero and data() to null.
    EXPECT_EQ(v.data(), nullptr);
}

// Runs in a child with a small address space, so the outcome never
// depends on the machine's overcommit policy.
[[noreturn]] void reserve_beyond_address_space() {
    rlimit limit{};
    // The address space is capped at 1 GiB, while INT_MAX doubles need about 16 GiB, so the
    // reserve must fail whatever the host allows.
    limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &limit);
    Vec v;
    try {
        v.reserve(INT_MAX);
    } catch (const std::bad_alloc&) {
        _exit(0);
    }
    // Exit code 1 means the reserve succeeded, so the parent's expectation of code 0 fails.
    _exit(1);
}

TEST(Aligned_vector, RunningOutOfMemoryThrowsBadAlloc) {
    // EXPECT_EXIT runs the function in a child process, so the rlimit never affects the test
    // process itself.
    EXPECT_EXIT(reserve_beyond_address_space(), ::testing::ExitedWithCode(0), "");
}

// ---- archives ----

const std::string text_header = "22 serialization::archive 9 ";

// An XML archive holding one vector `v` whose fields are `body`.
std::string xml_of(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
           "<!DOCTYPE boost_serialization>\n"
           "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
           "<v class_id=\"0\" tracking_level=\"0\" version=\"0\">\n" +
           body + "\n</v>\n</boost_serialization>\n";
}

Vec random_vector(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    Vec v;
    for (int i = 0; i < n; ++i) v.push_back(d(gen));
    return v;
}

TEST(Aligned_vector_archive, RoundTripsInTextAndXml) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Vec> cases = {
        Vec(),
        make({1.0}),
        make({NAN, inf, -inf, -0.0, 4.9e-324, 1.7976931348623157e308}),
        // Sizes whose base64 ends exactly on a line (27 doubles are 216
        // bytes, four lines of 72), just before and after, and large ones.
        random_vector(27, 1), random_vector(26, 2), random_vector(28, 3),
        random_vector(10000, 4), random_vector(100003, 5),
    };
    for (const auto& v : cases) {
        SCOPED_TRACE(v.size());
        Vec from_text;
        kel::load_text(kel::save_text(v), from_text);
        EXPECT_TRUE(same_bits(from_text, v));
        Vec from_xml;
        kel::load_xml(kel::save_xml("v", v), "v", from_xml);
        EXPECT_TRUE(same_bits(from_xml, v));
    }
}

TEST(Aligned_vector_archive, TextBytesOfSmallVectors) {
    // 1.0 and -2.0 little-endian: 00*6 F0 3F, 00*7 C0, in base64.
    EXPECT_EQ(kel::save_text(make({1.0, -2.0})), text_header + "0 0 2 1\n\nAAAAAAAA8D8AAAAAAAAAwA==\n");
    // An empty vector is its count alone.
    EXPECT_EQ(kel::save_text(Vec()), text_header + "0 0 0\n");
    EXPECT_EQ(kel::save_xml("v", Vec()).find("<binary>"), std::string::npos);
}

// The base64 text of a saved vector: the lines between the binary flag and
// the end of the archive.
std::vector<std::string> base64_lines_of(const std::string& text) {
    // The blank line after the binary flag marks where the base64 begins.
    const std::size_t start = text.find("\n\n") + 2;
    std::vector<std::string> lines;
    for (std::size_t at = start; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The layout of the library version 9 writers: 72 characters a line, the
// padding on the last line.
TEST(Aligned_vector_archive, Base64IsWrappedAt72Characters) {
    const Vec v = random_vector(1000, 7);  // 8000 bytes: 10667 characters and "="
    const auto lines = base64_lines_of(kel::save_text(v));
    ASSERT_EQ(lines.size(), 149u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 72u) << i;
    // 8000 bytes encode to 10668 characters, 10667 of data plus one '=' since 8000 mod 3 is 2.
    // Filling 148 full lines of 72 leaves 12 characters for the last line.
    EXPECT_EQ(lines.back().size(), 10667u - 148 * 72 + 1);
    EXPECT_EQ(lines.back().back(), '=');

    const std::string xml = kel::save_xml("v", v);
    // Adding 7 skips the "<data>\n" that opens the body.
    const std::size_t open = xml.find("<data>\n") + 7, close = xml.find("</data>");
    const std::string body = xml.substr(open, close - open);
    EXPECT_EQ(body.find('\n'), 72u);
    // The XML body ends with the padding, a newline and a tab before "</data>".
    EXPECT_EQ(body.substr(body.size() - 3), "=\n\t");
}

// Rewrites the base64 text of an archive with `width` characters a line (0:
// all on one line), as a writer with another line length would have.
std::string rewrap(const std::string& text, std::size_t width, bool xml) {
    // The base64 ends at its '=' padding, so callers must pass vectors whose byte count is not a
    // multiple of 3.
    const std::size_t start = xml ? text.find("<data>\n") + 7 : text.find("\n\n") + 2;
    const std::size_t end = xml ? text.find("\n", text.find('=', start)) : text.find('=', start);
    std::string base64;
    for (std::size_t i = start; i < end; ++i)
        if (text[i] != '\n') base64 += text[i];
    std::string wrapped;
    for (std::size_t i = 0; i < base64.size(); ++i) {
        if (width && i && i % width == 0) wrapped += '\n';
        wrapped += base64[i];
    }
    // The text after the base64 is kept unchanged, including the '=' in text form and the
    // newline-tab in XML.
    return text.substr(0, start) + wrapped + text.substr(end);
}

TEST(Aligned_vector_archive, ReadsBase64OfAnyLineLength) {
    // 80000 bytes leave remainder 2 modulo 3, so the encoding has the '=' that rewrap looks for.
    const Vec v = random_vector(10000, 8);
    // Width 0 puts the whole base64 on one line, and 72 is the writers' own width.
    for (std::size_t width : {1u, 4u, 57u, 64u, 72u, 76u, 100u, 0u}) {
        SCOPED_TRACE(width);
        const std::string text = rewrap(kel::save_text(v), width, false);
        Vec from_text;
        ASSERT_NO_THROW(kel::load_text(text, from_text));
        EXPECT_TRUE(same_bits(from_text, v));
        const std::string xml = rewrap(kel::save_xml("v", v), width, true);
        Vec from_xml;
        try {
            kel::load_xml(xml, "v", from_xml);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << xml.substr(0, 400);
        }
        EXPECT_TRUE(same_bits(from_xml, v));
    }
}

// What we write is what Boost's own readers read, with no help from ours.
TEST(Aligned_vector_archive, BoostReadersReadOurArchives) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const Vec& v : {make({0.5, -0.0, NAN, inf, 4.9e-324}), random_vector(10000, 9)}) {
        SCOPED_TRACE(v.size());
        {
            std::istringstream is(kel::save_text(v));
            is.imbue(kel::archive_locale());
            // no_codecvt and the imbued kel::archive_locale give Boost's reader the same stream
            // setup the kel loaders are tested with.
            boost::archive::text_iarchive ar(is, boost::archive::no_codecvt);
            Vec back;
            ar >> back;
            EXPECT_TRUE(same_bits(back, v));
        }
        {
            std::istringstream is(kel::save_xml("v", v));
            is.imbue(kel::archive_locale());
            boost::archive::xml_iarchive ar(is, boost::archive::no_codecvt);
            Vec back;
            ar >> boost::serialization::make_nvp("v", back);
            EXPECT_TRUE(same_bits(back, v));
        }
    }
}

TEST(Aligned_vector_archive, ReadsTheElementForm) {
    const std::string xml = xml_of(
        "<count>4</count><binary>0</binary>\n"
        "<data><item>1.5</item><item>-2</item><item>inf</item><item>nan</item></data>");
    Vec from_text, from_xml;
    // Binary flag 0 switches to one text value per element, including the words inf and nan.
    kel::load_text(text_header + "0 0 4 0 1.5 -2 inf nan\n", from_text);
    kel::load_xml(xml, "v", from_xml);
    for (const Vec* got : {&from_text, &from_xml}) {
        ASSERT_EQ(got->size(), 4);
        EXPECT_EQ((*got)[0], 1.5);
        EXPECT_EQ((*got)[1], -2);
        EXPECT_EQ((*got)[2], INFINITY);
        EXPECT_TRUE(std::isnan((*got)[3]));
    }
}

TEST(Aligned_vector_archive, ForgedCountFailsWithoutReservingIt) {
    // 50 million elements promised, one delivered: reading must fail on the
    // missing input, having allocated about what the input held.
    const struct { const char* name; std::string text; } cases[] = {
        {"binary", text_header + "0 0 50000000 1\n\nAAAAAAAA8D8=\n"},
        {"elements", text_header + "0 0 50000000 0 1.5\n"},
        {"binary with more text after", text_header + "0 0 50000000 1\n\nAAAAAAAA8D8=\n0 0 1 2 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vec v;
        EXPECT_ANY_THROW(kel::load_text(c.text, v));
        // A capacity under 100000 shows the loader grew with the data actually read instead of
        // reserving the promised 50 million.
        EXPECT_LT(v.capacity(), 100000);
    }
    Vec v;
    EXPECT_ANY_THROW(kel::load_xml(xml_of("<count>50000000</count><binary>1</binary>\n<data>\nAAAAAAAA8D8=\n</data>"),
                                   "v", v));
    EXPECT_LT(v.capacity(), 100000);
}

TEST(Aligned_vector_archive, NegativeCountIsRefused) {
    Vec v;
    // A count of -3 must throw rather than be cast to a huge unsigned size.
    EXPECT_ANY_THROW(kel::load_text(text_header + "0 0 -3 1\n\nAAAAAAAA8D8=\n", v));
}

TEST(Aligned_cols_matrix, RoundTripsColumnsInTextAndXml) {
    kel::aligned_cols_matrix<double> m;
    // The matrix has 3 columns of 5 rows, indexed as m[column][row].
    m.resize(3, 5);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 5; ++i) m[j][i] = j * 10 + i;
    // A NaN in the last cell makes the bitwise comparison cover a non-finite value in both
    // formats.
    m[2][4] = NAN;
    kel::aligned_cols_matrix<double> from_text, from_xml;
    kel::load_text(kel::save_text(m), from_text);
    kel::load_xml(kel::save_xml("m", m), "m", from_xml);
    for (const auto* got : {&from_text, &from_xml}) {
        ASSERT_EQ(got->columns(), 3);
        EXPECT_EQ(got->rows(), 5);
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(same_bits((*got)[j], m[j]));
    }
}

TEST(Aligned_cols_matrix, ForgedColumnCountFailsWithoutReservingIt) {
    // cols: count 4e9 (beyond any real matrix), item_version 0, one column.
    kel::aligned_cols_matrix<double> m;
    EXPECT_ANY_THROW(kel::load_text(text_header + "0 0 0 0 4000000000 0 0 0 1 1\n\nAAAAAAAA8D8=\n", m));
    // The column vector stays small although its count claims 4 billion entries.
    EXPECT_LT(m.cols.capacity(), 1000u);
}

}  // namespace
