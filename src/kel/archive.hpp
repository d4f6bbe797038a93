#pragma once
/// Text and XML archive helpers shared by every record that travels.
///
/// Archives we write carry library version 9 in their header (the format the
/// desktop clients and peers were built against), and their bodies are
/// written as the version 9 writers wrote them, where the Boost release we
/// build with differs in two places: floating-point numbers take the shorter
/// of fixed and scientific notation with just enough digits to read back
/// exactly (17 significant digits for a double, 9 for a float, as "%.17g"),
/// where later releases always write scientific notation; and base64 text
/// is wrapped at 72 characters, not 76 (archive_binary.hpp). Reading uses
/// Boost's own header check, which accepts both versions, and any number
/// notation or line length. Streams use the classic locale with a null code
/// conversion and the non-finite number facets, so NaN and infinity survive
/// (written "nan", "inf", "-inf").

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

#include "kel/archive_binary.hpp"
#include "kel/text_iarchive.hpp"
#include "kel/xml_iarchive.hpp"

namespace kel {

constexpr unsigned archive_library_version = 9;
constexpr unsigned archive_flags = boost::archive::no_header | boost::archive::no_codecvt;

/// Classic locale + codecvt_null + Boost.Math non-finite put/get facets, the
/// put facet writing finite numbers in the version 9 notation.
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

/// Loads one item from the element `name` of an XML archive with
/// kel::Xml_iarchive, closing tag of the archive included. Throws on
/// malformed or truncated input; no closing tag, count or
/// binary object in the text makes it read past its own data or allocate
/// more than the text backs.
template <class T>
void load_xml(const std::string& text, const char* name, T& item) {
    std::istringstream is(text);
    is.imbue(archive_locale());
    Xml_iarchive ar(is, text.size(), boost::archive::no_codecvt);
    ar >> boost::serialization::make_nvp(name, item);
    ar.finish();
}

}  // namespace kel
