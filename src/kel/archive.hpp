#pragma once
/// Text and XML archive helpers shared by every record that travels.
///
/// Archives we write carry library version 9 in their header (the format the
/// desktop clients and peers were built against); the record bodies are the
/// same in the version Debian's Boost writes. Reading uses Boost's own header
/// check, which accepts both. Streams use the classic locale with a null code
/// conversion and the non-finite number facets, so NaN and infinity survive.

#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include "kel/text_iarchive.hpp"

namespace kel {

constexpr unsigned archive_library_version = 9;
constexpr unsigned archive_flags = boost::archive::no_header | boost::archive::no_codecvt;

/// Classic locale + codecvt_null + Boost.Math non-finite put/get facets.
const std::locale& archive_locale();

/// "22 serialization::archive 9 ": exactly what Boost's own header writer
/// would produce for version 9, including the delimiter before the first item.
void write_text_archive_header(std::ostream& os);

void write_xml_archive_header(std::ostream& os);
void write_xml_archive_footer(std::ostream& os);

/// A text output archive on `os` with our header written first. `os` must
/// already carry archive_locale().
class Text_oarchive : public boost::archive::text_oarchive {
public:
    explicit Text_oarchive(std::ostream& os)
        : boost::archive::text_oarchive((write_text_archive_header(os), os), archive_flags) {}
};

/// An XML output archive with our header; the closing tag is written when it goes.
class Xml_oarchive : public boost::archive::xml_oarchive {
public:
    explicit Xml_oarchive(std::ostream& os)
        : boost::archive::xml_oarchive((write_xml_archive_header(os), os), archive_flags), os_(os) {}
    ~Xml_oarchive() { write_xml_archive_footer(os_); }

private:
    std::ostream& os_;
};

/// Saves the items, one after another, into one text archive.
template <class... T>
std::string save_text(const T&... items) {
    std::ostringstream os;
    os.imbue(archive_locale());
    {
        Text_oarchive ar(os);
        (ar << ... << items);
    }
    return os.str();
}

/// Loads the items in order from a text archive (header required). Throws
/// boost::archive::archive_exception or std::exception on malformed input;
/// no string or list in the text can claim more than the text holds.
template <class... T>
void load_text(const std::string& text, T&... items) {
    std::istringstream is(text);
    is.imbue(archive_locale());
    Text_iarchive ar(is, text.size(), boost::archive::no_codecvt);
    (ar >> ... >> items);
}

/// Saves one item wrapped in the element `name` into an XML archive.
template <class T>
std::string save_xml(const char* name, const T& item) {
    std::ostringstream os;
    os.imbue(archive_locale());
    {
        Xml_oarchive ar(os);
        ar << boost::serialization::make_nvp(name, item);
    }
    return os.str();
}

/// Loads one item from the element `name` of an XML archive. Throws on
/// malformed input.
template <class T>
void load_xml(const std::string& text, const char* name, T& item) {
    std::istringstream is(text);
    is.imbue(archive_locale());
    boost::archive::xml_iarchive ar(is, boost::archive::no_codecvt);
    ar >> boost::serialization::make_nvp(name, item);
}

}  // namespace kel
