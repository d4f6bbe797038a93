#pragma once
/// The XML reader for archives that come from clients. Include only from
/// .cpp files: it pulls in Boost's XML archive implementation.
///
/// Boost's own XML reader checks each closing tag against the name it
/// expects by reading the expected name as far as the received tag is long,
/// so a long tag name from a client makes it read past the end of a short
/// literal, as far as the client likes. This reader turns that check off
/// and does it by comparing whole strings. Everything else, layout and
/// header included, is Boost's reader.

#include <istream>

#include <boost/archive/xml_iarchive.hpp>

namespace glimra {

class Xml_reader : public boost::archive::xml_iarchive_impl<Xml_reader> {
public:
    /// Reads and checks the header unless `flags` holds no_header.
    Xml_reader(std::istream& is, unsigned flags);
    ~Xml_reader() override {}

    /// Reads a closing tag; throws an archive exception unless it closes `name`.
    void load_end(const char* name);
};

}  // namespace glimra

BOOST_SERIALIZATION_REGISTER_ARCHIVE(glimra::Xml_reader)
