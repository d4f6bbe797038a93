#pragma once
/// Binary objects (base64 text) in text and XML archives, without pulling the
/// archive headers into every record that holds a column.
///
/// Writing wraps the base64 text at 72 characters, as the library version 9
/// writers did (later Boost releases wrap at 76). Reading skips white space
/// wherever it falls, so any line length reads.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace boost {
namespace archive {
class text_oarchive;
class xml_oarchive;
}  // namespace archive
}  // namespace boost

namespace kel {

class Text_iarchive;
class Xml_iarchive;

/// Characters per base64 line of the archives we write.
constexpr std::size_t base64_line_chars = 72;

/// Base64 of `bytes` bytes: lines of base64_line_chars separated by '\n'
/// (none after the last), then the '=' padding.
std::string base64_lines(const void* data, std::size_t bytes);

/// Writes `bytes` bytes as one binary object, exactly as the archive's own
/// save_binary does but with 72-character lines.
void save_base64(boost::archive::text_oarchive& ar, const void* data, std::size_t bytes);
void save_base64(boost::archive::xml_oarchive& ar, const void* data, std::size_t bytes);
template <class Archive>
void save_base64(Archive& ar, const void* data, std::size_t bytes) {
    ar.save_binary(data, bytes);
}

/// Reads `bytes` bytes of one binary object with the archive's load_binary.
/// Our input archives (kel::Text_iarchive, kel::Xml_iarchive) decode it
/// themselves, skipping white space anywhere in the text, the padding
/// included.
template <class Archive>
void load_base64(Archive& ar, void* data, std::size_t bytes) {
    ar.load_binary(data, bytes);
}

/// Characters of the archive's input not yet read, when the archive knows
/// them (kel::Text_iarchive, kel::Xml_iarchive); SIZE_MAX otherwise. Only
/// where it is known is a binary object's length checked against the input
/// before its storage is reserved: records from the network are read with
/// kel::load_text and kel::load_xml, never with Boost's own input archives.
std::size_t input_left(Text_iarchive& ar);
std::size_t input_left(Xml_iarchive& ar);
template <class Archive>
std::size_t input_left(Archive& /*ar*/) {
    return SIZE_MAX;
}

/// Decodes `bytes` bytes of base64 text from `is`, skipping white space, then
/// consumes the '=' padding (and white space) that follows. Throws
/// boost::archive::archive_exception on a character outside the base64 set
/// or when the input ends first.
void decode_base64(std::istream& is, void* data, std::size_t bytes);

/// The fewest base64 characters that can carry `bytes` bytes.
constexpr std::uint64_t base64_chars_needed(std::uint64_t bytes) { return (bytes * 4 + 2) / 3; }

}  // namespace kel
