/*
 * Tests kel::Text_iarchive, a text reader given the input's length: it must read back what
 * save_text writes, accept a newer header version, and throw when a string or list length exceeds
 * what input remains.
 */
#include "kel/text_iarchive.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

template <class T>
void load_bounded(const std::string& text, T& value) {
    // The bound is the whole text's length, so any length claimed beyond what follows the header
    // must be refused.
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    kel::Text_iarchive ar(is, text.size(), boost::archive::no_codecvt);
    ar >> value;
}

TEST(Text_iarchive, ReadsWhatTheWriterWrote) {
    const std::vector<std::string> names{"x", "", "a longer name", "y z"};
    std::vector<std::string> back;
    load_bounded(kel::save_text(names), back);
    EXPECT_EQ(back, names);

    std::string s;
    load_bounded(kel::save_text(std::string("hello")), s);
    EXPECT_EQ(s, "hello");
}

TEST(Text_iarchive, RefusesLengthsLongerThanTheInput) {
    const struct {
        const char* why;
        bool is_list;
        std::string text;
    } cases[] = {
        {"string claims 4 GB", false, "22 serialization::archive 9 4000000000 abc"},
        {"string one longer than what is left", false, "22 serialization::archive 9 4 abc"},
        {"list claims a billion strings", true, "22 serialization::archive 9 1000000000 0 1 a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string s;
        std::vector<std::string> v;
        if (c.is_list)
            EXPECT_ANY_THROW(load_bounded(c.text, v));
        else
            EXPECT_ANY_THROW(load_bounded(c.text, s));
    }
}

TEST(Text_iarchive, AcceptsTheNewerLibraryHeader) {
    std::string s;
    // Header version 18 instead of 9 must still load.
    load_bounded("22 serialization::archive 18 2 ok", s);
    EXPECT_EQ(s, "ok");
}

}  // namespace
