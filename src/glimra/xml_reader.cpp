/*
 * Instantiates Boost's XML input archive templates for Xml_reader and defines the reader. The
 * constructor always adds no_xml_tag_checking, which turns Boost's own closing-tag check off.
 * load_end then compares the whole closing tag name itself.
 */
#include "glimra/xml_reader.hpp"

#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_xml_iarchive.ipp>
#include <boost/archive/impl/xml_iarchive_impl.ipp>

namespace boost {
namespace archive {
template class detail::archive_serializer_map<glimra::Xml_reader>;
template class basic_xml_iarchive<glimra::Xml_reader>;
template class xml_iarchive_impl<glimra::Xml_reader>;
}  // namespace archive
}  // namespace boost

namespace glimra {

Xml_reader::Xml_reader(std::istream& is, unsigned flags)
    : boost::archive::xml_iarchive_impl<Xml_reader>(is, flags | boost::archive::no_xml_tag_checking) {
    // init reads and checks the archive header, so a caller that passes no_header must supply a
    // text without one.
    if (0 == (flags & boost::archive::no_header)) init();
}

void Xml_reader::load_end(const char* name) {
    boost::archive::basic_xml_iarchive<Xml_reader>::load_end(name);
    // rv.object_name holds the tag name just read. A null `name` means no name is expected, so
    // nothing is compared.
    if (name != nullptr && gimpl->rv.object_name != name)
        boost::serialization::throw_exception(boost::archive::xml_archive_exception(
            boost::archive::xml_archive_exception::xml_archive_tag_mismatch, name));
}

}  // namespace glimra
