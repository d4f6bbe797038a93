/*
 * Tests the generic kel archive helpers on scalars and strings. These cover the exact text and XML
 * headers at library version 9, the shortest round-trip notation for doubles and floats, and
 * non-finite values in both formats. Other tests check bit-exact round trips over edge values and
 * random bit patterns, that archives stamped with a newer version still load, and that garbage or
 * an oversized string length throws.
 */
#include "kel/archive.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>
#include <limits>
#include <string>

#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>

namespace {

TEST(Archive, TextHeaderSaysLibraryVersion9) {
    const std::string text = kel::save_text(int(7), std::string("ab"));
    // After the header come the int 7 and the string, written as its length 2 followed by its
    // bytes.
    EXPECT_EQ(text, "22 serialization::archive 9 7 2 ab\n");
}

TEST(Archive, NonFiniteDoublesSurviveTextRoundTrip) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string text = kel::save_text(inf, -inf, nan, 0.1);
    double a = 0, b = 0, c = 0, d = 0;
    kel::load_text(text, a, b, c, d);
    EXPECT_EQ(a, inf);
    EXPECT_EQ(b, -inf);
    EXPECT_TRUE(std::isnan(c));
    EXPECT_EQ(d, 0.1);
}

// Doubles as "%.17g" and floats as "%.9g", as the version 9 writers wrote
// them; non-finite values as Boost.Math's facet spells them.
TEST(Archive, NumbersAreWrittenInTheShorterNotation) {
    // "%.17g" switches to exponent form below 1e-4 or from 1e17 upward. So 123456789 stays plain,
    // while 1e-5 becomes "1.0000000000000001e-05", and 0.1 needs all 17 digits.
    const struct { double value; const char* text; } doubles[] = {
        {0.5, "0.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.10000000000000001"},
        {123456789.0, "123456789"},
        {1e300, "1.0000000000000001e+300"},
        {1e-5, "1.0000000000000001e-05"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : doubles) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kel::save_text(c.value), std::string("22 serialization::archive 9 ") + c.text + "\n");
        EXPECT_NE(kel::save_xml("v", c.value).find(std::string("<v>") + c.text + "</v>"), std::string::npos);
    }
    // A float uses 9 significant digits, so 0.1f prints as 0.100000001 while 0.5f stays exact.
    EXPECT_EQ(kel::save_text(0.1f), "22 serialization::archive 9 0.100000001\n");
    EXPECT_EQ(kel::save_text(0.5f), "22 serialization::archive 9 0.5\n");
}

template <class T>
bool same_bits(T a, T b) {
    // Comparing bytes tells 0 from -0 and lets a NaN equal itself, where == would fail both cases.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
std::vector<T> awkward_values() {
    using L = std::numeric_limits<T>;
    // The list includes subnormals (denorm_min, and min()/3), both infinities, and a quiet NaN.
    return {T(0),         -T(0),          T(1) / 3,       -T(2) / 3,       L::min(),
            L::max(),     L::lowest(),    L::epsilon(),   L::denorm_min(), -L::denorm_min(),
            L::min() / 3, L::infinity(),  -L::infinity(), L::quiet_NaN(), T(0.1),
            T(1e10) / 7,  T(6.02214076e23)};
}

template <class T>
void expect_round_trips() {
    std::mt19937_64 gen(11);
    std::vector<T> values = awkward_values<T>();
    // Random bit patterns cover every exponent, denormals included.
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    while (values.size() < 2000) {
        const Bits bits = static_cast<Bits>(gen());
        T v;
        std::memcpy(&v, &bits, sizeof v);
        // Random NaN patterns are skipped, leaving the single quiet NaN from awkward_values.
        if (!std::isnan(v)) values.push_back(v);
    }
    for (T v : values) {
        SCOPED_TRACE(v);
        // Starting at 42 makes a load that writes nothing fail the comparison.
        T from_text = 42, from_xml = 42;
        kel::load_text(kel::save_text(v), from_text);
        kel::load_xml(kel::save_xml("v", v), "v", from_xml);
        EXPECT_TRUE(same_bits(from_text, v));
        EXPECT_TRUE(same_bits(from_xml, v));
    }
}

TEST(Archive, DoublesSurviveBitForBit) { expect_round_trips<double>(); }
TEST(Archive, FloatsSurviveBitForBit) { expect_round_trips<float>(); }

TEST(Archive, ReadsArchivesWrittenByNewerLibraries) {
    int v = 0;
    // The version field reads 18, yet the payload loads as if from version 9.
    kel::load_text("22 serialization::archive 18 42", v);
    EXPECT_EQ(v, 42);
}

TEST(Archive, XmlHeaderAndFooterMatchBoostLayoutAtVersion9) {
    const std::string text = kel::save_xml("value", 35);
    EXPECT_EQ(text,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
              "<!DOCTYPE boost_serialization>\n"
              "<boost_serialization signature=\"serialization::archive\" version=\"9\">\n"
              "<value>35</value>\n"
              "</boost_serialization>\n\n");
    int back = 0;
    kel::load_xml(text, "value", back);
    EXPECT_EQ(back, 35);
}

TEST(Archive, XmlCarriesNan) {
    double back = 0;
    kel::load_xml(kel::save_xml("v", std::numeric_limits<double>::quiet_NaN()), "v", back);
    EXPECT_TRUE(std::isnan(back));
}

TEST(Archive, GarbageThrowsInsteadOfCrashing) {
    int v = 0;
    EXPECT_ANY_THROW(kel::load_text("", v));
    EXPECT_ANY_THROW(kel::load_text("hello world", v));
}

}  // namespace

namespace {

TEST(Archive, LoadTextRefusesAStringLongerThanTheMessage) {
    std::string s;
    // The claimed length of 3000000000 far exceeds the three bytes present, so the load must
    // throw. The next call, which has the same layout with length 3, shows the format itself is
    // accepted.
    EXPECT_ANY_THROW(kel::load_text("22 serialization::archive 9 3000000000 abc", s));
    kel::load_text("22 serialization::archive 9 3 abc", s);
    EXPECT_EQ(s, "abc");
}

}  // namespace
