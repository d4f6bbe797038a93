/*
 * Reads Boost's text archive format but bounds every string length and collection count by the
 * characters still unread. The constructor records where the archive starts, remaining() compares
 * what has been read since then with input_size, and both load overloads call remaining() before
 * anything is sized. Binary objects go through decode_base64.
 */
#include "kel/text_iarchive.hpp"

#include "kel/archive_binary.hpp"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace boost {
namespace archive {
// Boost's text reading templates are instantiated here for this derived archive.
template class detail::archive_serializer_map<kel::Text_iarchive>;
template class basic_text_iarchive<kel::Text_iarchive>;
template class text_iarchive_impl<kel::Text_iarchive>;
}  // namespace archive
}  // namespace boost

namespace kel {

Text_iarchive::Text_iarchive(std::istream& is, std::size_t input_size, unsigned flags)
    : boost::archive::text_iarchive_impl<Text_iarchive>(is, flags),
      start_(is.tellg()),
      input_size_(input_size) {
    // tellg gives -1 when the stream cannot report a position.
    if (start_ < 0) start_ = 0;
    if (0 == (flags & boost::archive::no_header)) init();
}

std::size_t Text_iarchive::remaining() {
    const std::streamoff at = is.tellg();
    if (at < start_) return 0;
    const auto used = static_cast<std::size_t>(at - start_);
    // With input_size 100 and start 10, a position of 40 leaves 70, and a position of 110 or
    // beyond leaves 0.
    return used >= input_size_ ? 0 : input_size_ - used;
}

void Text_iarchive::load_binary(void* address, std::size_t count) { decode_base64(is, address, count); }

void Text_iarchive::load(std::string& s) {
    std::size_t size = 0;
    *this->This() >> size;
    is.get();  // the space between the length and the characters
    // The check comes before resize, so a claimed length of 1000000 with 50 characters left throws
    // without allocating.
    if (size > remaining())
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    s.resize(size);
    if (size > 0) is.read(&s[0], static_cast<std::streamsize>(size));
    if (!is) boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

void Text_iarchive::load(boost::serialization::collection_size_type& count) {
    std::size_t n = 0;
    // With 10 characters left, counts up to 6 pass and 7 throws.
    basic_text_iprimitive<std::istream>::load(n);
    // Every item of a collection takes at least one character and a delimiter.
    if (n > remaining() / 2 + 1)
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    count = boost::serialization::collection_size_type(n);
}

}  // namespace kel
