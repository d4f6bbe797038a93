#include "kel/archive.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ios>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/codecvt_null.hpp>
#include <boost/math/special_functions/nonfinite_num_facets.hpp>

namespace kel {

namespace {

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Boost asks for max_digits10 digits in scientific notation (17 for a
// double, 9 for a float); the version 9 writers used the same precision in
// the default notation, which is what "%.17g" and "%.9g" print. Non-finite
// values keep the spelling of Boost.Math's facet.
class Archive_num_put : public boost::math::nonfinite_num_put<char> {
protected:
    iter_type do_put(iter_type it, std::ios_base& iosb, char fill, double value) const override {
        if (!std::isfinite(value) || (iosb.flags() & std::ios_base::floatfield) != std::ios_base::scientific)
            return boost::math::nonfinite_num_put<char>::do_put(it, iosb, fill, value);
        const auto precision = iosb.precision();
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general,
                                       precision > 0 && precision < 40 ? static_cast<int>(precision) : 17)
                             .ptr;
        iosb.width(0);
        for (const char* c = text; c != end; ++c) *it++ = *c;
        return it;
    }
};

}  // namespace

const std::locale& archive_locale() {
    static const std::locale locale = [] {
        std::locale base(std::locale::classic(), new boost::archive::codecvt_null<char>);
        std::locale with_put(base, new Archive_num_put);
        return std::locale(with_put, new boost::math::nonfinite_num_get<char>);
    }();
    return locale;
}

void write_text_archive_header(std::ostream& os) {
    os << "22 serialization::archive " << archive_library_version << ' ';
}

void write_xml_archive_header(std::ostream& os) {
    os << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
          "<!DOCTYPE boost_serialization>\n"
          "<boost_serialization signature=\"serialization::archive\" version=\""
       << archive_library_version << "\">\n";
}

void write_xml_archive_footer(std::ostream& os) { os << "</boost_serialization>\n"; }

std::size_t input_left(Text_iarchive& ar) { return ar.remaining(); }

namespace {

/// Base64 text in pieces: `written` counts the characters so far, so that
/// a line break falls before every 72nd one wherever the pieces end.
struct Base64_writer {
    std::size_t written = 0;

    void put(std::string& out, unsigned sextet) {
        if (written > 0 && written % base64_line_chars == 0) out += '\n';
        out += base64_digits[sextet & 63];
        ++written;
    }

    /// `bytes` bytes; only the last piece may hold a number not divisible by 3.
    void append(std::string& out, const unsigned char* in, std::size_t bytes) {
        std::size_t i = 0;
        for (; i + 3 <= bytes; i += 3) {
            const unsigned group = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
            put(out, group >> 18);
            put(out, group >> 12);
            put(out, group >> 6);
            put(out, group);
        }
        // The last one or two bytes give two or three characters with the
        // unused bits zero, then the padding.
        const std::size_t tail = bytes - i;
        if (tail == 0) return;
        const unsigned group = unsigned(in[i]) << 16 | (tail > 1 ? unsigned(in[i + 1]) << 8 : 0u);
        put(out, group >> 18);
        put(out, group >> 12);
        if (tail > 1) put(out, group >> 6);
        out += tail == 1 ? "==" : "=";
    }
};

// Whole lines per piece, so that a large column never needs its whole text
// in memory at once.
constexpr std::size_t bytes_per_piece = base64_line_chars / 4 * 3 * 1024;

// The archive's own save_binary with no bytes does everything around the
// text (the line break before it, closing an XML start tag, the delimiter
// after it); the text itself then goes out through the archive's stream.
template <class Archive>
void save_base64_text(Archive& ar, const void* data, std::size_t bytes) {
    ar.save_binary(data, 0);
    if (bytes == 0) return;
    ar.put('\n');
    const auto* in = static_cast<const unsigned char*>(data);
    Base64_writer writer;
    std::string piece;
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = std::min(bytes_per_piece, bytes - done);
        piece.clear();
        writer.append(piece, in + done, n);
        ar.put(piece.c_str());
        done += n;
    }
}

}  // namespace

namespace {

// Value of a base64 digit; -1 for white space, -2 for anything else.
struct Base64_values {
    signed char of[256];
    constexpr Base64_values() : of() {
        for (int c = 0; c < 256; ++c) of[c] = -2;
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(base64_digits[i])] = static_cast<signed char>(i);
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = -1;
    }
};
constexpr Base64_values base64_values;

[[noreturn]] void base64_error(const char* what) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error, what);
}

}  // namespace

void decode_base64(std::istream& is, void* data, std::size_t bytes) {
    if (bytes == 0) return;
    if (is.fail()) base64_error("stream failed before binary data");
    std::streambuf& in = *is.rdbuf();
    auto* out = static_cast<unsigned char*>(data);
    const std::size_t digits = static_cast<std::size_t>(base64_chars_needed(bytes));
    unsigned group = 0;
    int bits = 0;
    std::size_t written = 0;
    for (std::size_t read = 0; read < digits;) {
        const int c = in.sbumpc();
        if (c == std::char_traits<char>::eof()) {
            is.setstate(std::ios_base::eofbit | std::ios_base::failbit);
            base64_error("binary data longer than the input");
        }
        const int v = base64_values.of[static_cast<unsigned char>(c)];
        if (v == -1) continue;
        if (v < 0) base64_error("attempt to decode a value not in base64 char set");
        ++read;
        group = (group << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (written < bytes) out[written++] = static_cast<unsigned char>(group >> bits);
        }
    }
    // The padding may stand on the same line or, in a re-wrapped text, on
    // lines of its own; what follows it (a number, an end tag) stays.
    for (int c = in.sgetc(); c != std::char_traits<char>::eof() &&
                             (c == '=' || base64_values.of[static_cast<unsigned char>(c)] == -1);
         c = in.snextc()) {
    }
}

std::string base64_lines(const void* data, std::size_t bytes) {
    std::string text;
    Base64_writer().append(text, static_cast<const unsigned char*>(data), bytes);
    return text;
}

void save_base64(boost::archive::text_oarchive& ar, const void* data, std::size_t bytes) {
    save_base64_text(ar, data, bytes);
}

void save_base64(boost::archive::xml_oarchive& ar, const void* data, std::size_t bytes) {
    save_base64_text(ar, data, bytes);
}

}  // namespace kel
