#include "kel/xml_iarchive.hpp"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_xml_iarchive.ipp>
#include <boost/archive/impl/xml_iarchive_impl.ipp>
#include <boost/archive/xml_archive_exception.hpp>

#include "kel/archive_binary.hpp"

namespace boost {
namespace archive {
template class detail::archive_serializer_map<kel::Xml_iarchive>;
template class basic_xml_iarchive<kel::Xml_iarchive>;
template class xml_iarchive_impl<kel::Xml_iarchive>;
}  // namespace archive
}  // namespace boost

namespace kel {

Xml_iarchive::Xml_iarchive(std::istream& is, std::size_t input_size, unsigned flags)
    // Boost's own closing-tag check is the one that over-reads; load_end
    // does it instead. Without a header as far as Boost knows, its
    // destructor leaves the archive's closing tag to finish().
    : boost::archive::xml_iarchive_impl<Xml_iarchive>(
          is, flags | boost::archive::no_xml_tag_checking | boost::archive::no_header),
      start_(is.tellg()),
      input_size_(input_size),
      has_header_(0 == (flags & boost::archive::no_header)) {
    if (start_ < 0) start_ = 0;
    if (has_header_) init();
}

std::size_t Xml_iarchive::remaining() {
    const std::streamoff at = is.tellg();
    if (at < start_) return 0;
    const auto used = static_cast<std::size_t>(at - start_);
    return used >= input_size_ ? 0 : input_size_ - used;
}

void Xml_iarchive::load_binary(void* address, std::size_t count) { decode_base64(is, address, count); }

void Xml_iarchive::load_end(const char* name) {
    boost::archive::basic_xml_iarchive<Xml_iarchive>::load_end(name);
    if (name != nullptr && gimpl->rv.object_name != name)
        boost::serialization::throw_exception(boost::archive::xml_archive_exception(
            boost::archive::xml_archive_exception::xml_archive_tag_mismatch, name));
}

void Xml_iarchive::finish() {
    if (!has_header_) return;
    // windup answers false for a stream already at its end and throws for
    // one that ends inside the tag.
    if (!gimpl->windup(is) || gimpl->rv.object_name != "boost_serialization")
        boost::serialization::throw_exception(boost::archive::xml_archive_exception(
            boost::archive::xml_archive_exception::xml_archive_parsing_error, "boost_serialization"));
}

std::size_t input_left(Xml_iarchive& ar) { return ar.remaining(); }

}  // namespace kel
