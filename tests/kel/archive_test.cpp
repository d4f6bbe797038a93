#include "kel/archive.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>

namespace {

TEST(Archive, TextHeaderSaysLibraryVersion9) {
    const std::string text = kel::save_text(int(7), std::string("ab"));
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

TEST(Archive, ReadsArchivesWrittenByNewerLibraries) {
    int v = 0;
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
    EXPECT_ANY_THROW(kel::load_text("22 serialization::archive 9 3000000000 abc", s));
    kel::load_text("22 serialization::archive 9 3 abc", s);
    EXPECT_EQ(s, "abc");
}

}  // namespace
