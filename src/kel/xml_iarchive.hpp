#pragma once
/// The XML input archive for records that arrive from the network.
///
/// It reads what Boost's own XML reader reads, header and layout included,
/// with three differences:
/// - Closing tags are checked by comparing whole names. Boost's check reads
///   the expected name as far as the received tag is long, so a long tag
///   from a client makes it read past the end of a short literal, as far as
///   the client likes. Here the top-level element's closing tag is checked
///   too.
/// - It knows how much input is left (remaining(), kel::input_left), so a
///   binary object longer than the rest of the text is refused before its
///   storage is reserved.
/// - Binary objects (base64 text) read at any line width, white space
///   skipped wherever it falls.
/// - The archive's own closing tag is read by finish(), where a missing or
///   broken one is an exception for the caller. Boost's reader leaves it to
///   its destructor, which cannot throw, so a message cut short would end
///   the process; this one's destructor never reads.
///
/// Records are instantiated for it beside Boost's own archives
/// (GLIMRA_INSTANTIATE_SERIALIZE). Include from .cpp files only: it pulls in
/// Boost's XML archive implementation.

#include <cstddef>
#include <istream>

#include <boost/archive/xml_iarchive.hpp>

namespace kel {

class Xml_iarchive : public boost::archive::xml_iarchive_impl<Xml_iarchive> {
public:
    /// `input_size` characters of `is`, from its current position, belong
    /// to the archive. The header is read and checked unless `flags` holds
    /// no_header.
    Xml_iarchive(std::istream& is, std::size_t input_size, unsigned flags = 0);
    ~Xml_iarchive() override {}

    /// Characters of the input not read yet.
    std::size_t remaining();

    /// A binary object's base64 text, white space skipped wherever it falls.
    void load_binary(void* address, std::size_t count);

    /// Reads a closing tag; throws an archive exception unless it closes `name`.
    void load_end(const char* name);

    /// Reads the archive's closing tag "</boost_serialization>" after the
    /// last item; throws an archive exception when it is missing or cut.
    /// Nothing is read without a header.
    void finish();

private:
    std::streamoff start_;
    std::size_t input_size_;
    bool has_header_;
};

}  // namespace kel

BOOST_SERIALIZATION_REGISTER_ARCHIVE(kel::Xml_iarchive)
