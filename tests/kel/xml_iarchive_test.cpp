#include "kel/xml_iarchive.hpp"

#include <new>
#include <sstream>
#include <string>

#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>

#include "kel/archive.hpp"

namespace {

using boost::serialization::make_nvp;

// Short element names, so that a long received tag would run far past them.
struct Pair {
    std::string a;
    int bc = 0;

    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        ar & make_nvp("a", a);
        ar & make_nvp("bc", bc);
    }
    friend bool operator==(const Pair& x, const Pair& y) { return x.a == y.a && x.bc == y.bc; }
};

template <class F>
void expect_refused(F load) {
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "ran out of memory instead of refusing";
    } catch (const std::exception&) {
    }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Xml_iarchive, ReadsWhatWeAndBoostWrite) {
    const Pair p{"x<y & z", -7};
    Pair back;
    kel::load_xml(kel::save_xml("pair", p), "pair", back);
    EXPECT_EQ(back, p);
}

// Boost's own check compares the expected name as far as the received tag is
// long; ours compares whole names, and checks the top-level element too.
// (Under AddressSanitizer the 1 MB tag shows any read past the literal "a".)
TEST(Xml_iarchive, ClosingTagsMustNameTheExpectedElementExactly) {
    const std::string good = kel::save_xml("pair", Pair{"v", 1});
    Pair back;
    ASSERT_NO_THROW(kel::load_xml(good, "pair", back));
    for (const std::string& tag : {std::string(1 << 20, 'a'), std::string("aa"), std::string("b"),
                                   std::string("bc"), std::string("A"), std::string()}) {
        SCOPED_TRACE(tag.substr(0, 10));
        expect_refused([&] { kel::load_xml(replaced(good, "</a>", "</" + tag + ">"), "pair", back); });
    }
    expect_refused([&] { kel::load_xml(replaced(good, "</bc>", "</b>"), "pair", back); });
    expect_refused([&] { kel::load_xml(replaced(good, "</pair>", "</pairs>"), "pair", back); });
    expect_refused([&] { kel::load_xml(replaced(good, "</pair>", "</" + std::string(1 << 20, 'p') + ">"), "pair", back); });
}

// The archive's own closing tag is read in the load, where a missing one is
// an exception; left to the archive's destructor it would end the process.
TEST(Xml_iarchive, TheArchivesClosingTagIsCheckedInTheLoad) {
    const std::string good = kel::save_xml("pair", Pair{"v", 1});
    const std::string body = good.substr(0, good.rfind("</boost_serialization>"));
    Pair back;
    for (const std::string& text : {body, body + "</boost_ser", body + "</boost_serialization", body + "</pair>\n",
                                    body + "\n\n", body + "</boost_serialisation>"}) {
        SCOPED_TRACE(text.substr(body.size()));
        expect_refused([&] { kel::load_xml(text, "pair", back); });
    }
    // Read without finish(), a text cut short still ends quietly.
    std::istringstream is(body);
    is.imbue(kel::archive_locale());
    {
        kel::Xml_iarchive ar(is, body.size(), boost::archive::no_codecvt);
        ar >> make_nvp("pair", back);
    }
    EXPECT_EQ(back, (Pair{"v", 1}));
}

TEST(Xml_iarchive, KnowsHowMuchInputIsLeft) {
    const std::string text = kel::save_xml("v", 12345);
    std::istringstream is(text);
    is.imbue(kel::archive_locale());
    kel::Xml_iarchive ar(is, text.size(), boost::archive::no_codecvt);
    const std::size_t after_header = ar.remaining();
    EXPECT_LT(after_header, text.size());
    EXPECT_EQ(kel::input_left(ar), after_header);
    int v = 0;
    ar >> make_nvp("v", v);
    EXPECT_EQ(v, 12345);
    EXPECT_LT(ar.remaining(), after_header);
    EXPECT_GT(ar.remaining(), 0u);  // the footer
}

TEST(Xml_iarchive, BinaryObjectsReadAtAnyLineWidthAndNeverPastTheirText) {
    char bytes[40];
    for (int i = 0; i < 40; ++i) bytes[i] = char(i * 7);
    const std::string base64 = kel::base64_lines(bytes, sizeof bytes);
    for (const std::string& sep : {std::string(), std::string("\n"), std::string("\r\n "), std::string("\t")}) {
        std::string spread;
        for (char c : base64) spread += std::string(1, c) + sep;
        const std::string text = kel::save_xml("data", 0);
        const std::string xml = replaced(text, "<data>0</data>", "<data>" + spread + "</data>");
        char back[40] = {};
        auto object = boost::serialization::make_binary_object(back, sizeof back);
        std::istringstream is(xml);
        is.imbue(kel::archive_locale());
        kel::Xml_iarchive ar(is, xml.size(), boost::archive::no_codecvt);
        ar >> make_nvp("data", object);
        EXPECT_EQ(std::string(back, sizeof back), std::string(bytes, sizeof bytes));
    }
    // Text that ends before the object does is an error, not a read past it.
    const std::string cut =
        replaced(kel::save_xml("data", 0), "<data>0</data>", "<data>" + base64.substr(0, 20) + "</data>");
    char back[40];
    auto object = boost::serialization::make_binary_object(back, sizeof back);
    expect_refused([&] {
        std::istringstream is(cut);
        is.imbue(kel::archive_locale());
        kel::Xml_iarchive ar(is, cut.size(), boost::archive::no_codecvt);
        ar >> make_nvp("data", object);
    });
}

}  // namespace
