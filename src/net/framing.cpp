/*
 * Builds and parses the byte frames of the two wire protocols: the big-endian value and object
 * frames of the desktop and peer side, with their zlib blobs, and the little-endian command,
 * request, status and data frames of the Public API. Each encoder returns a complete frame as a
 * string, ready to be written as one unit. decode_blob is the only parser here; it takes a blob
 * after its object frame has been read, and its output grows only as the zlib stream actually
 * inflates. The 32-bit put and get helpers are shared by every frame.
 */
#include "net/framing.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <zlib.h>

namespace net {

// Most significant byte first: 0x01020304 is appended as 01 02 03 04; the char casts keep only
// each shifted value's low byte.
void put_be32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(b, 4);
}

std::uint32_t get_be32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::uint32_t get_le32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
}

std::string encode_blob(const std::string& text) {
    // The length is refused before any buffer is sized, so U always fits the u32 written below.
    if (text.size() > max_frame_bytes) throw std::length_error("object too large to send");
    const uLong u = static_cast<uLong>(text.size());
    // Room for zlib's worst case on incompressible input.
    uLongf size = u + u / 16384 + u / 4096 + 11;
    std::string blob;
    put_be32(blob, static_cast<std::uint32_t>(u));
    blob.resize(4 + size);
    const int rc = compress2(reinterpret_cast<Bytef*>(&blob[4]), &size,
                             reinterpret_cast<const Bytef*>(text.data()), u, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
    blob.resize(4 + size);
    return blob;
}

namespace {

// Ends the zlib stream only when its init succeeded, on every return path of decode_blob.
struct Inflater {
    z_stream zs{};
    bool open = false;
    Inflater() { open = inflateInit(&zs) == Z_OK; }
    ~Inflater() {
        if (open) inflateEnd(&zs);
    }
};

}  // namespace

std::string decode_blob(const char* data, std::size_t size) {
    // Four bytes or fewer hold at most U and no stream, so there is nothing to inflate.
    if (size <= 4) return {};
    const std::uint32_t u = get_be32(data);
    if (u == 0) return {};
    if (u > max_frame_bytes)
        throw std::length_error("uncompressed length " + std::to_string(u) + " exceeds the limit of " +
                                std::to_string(max_frame_bytes) + " bytes");
    Inflater inflater;
    if (!inflater.open) return {};
    z_stream& zs = inflater.zs;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + 4));
    zs.avail_in = static_cast<uInt>(size - 4);
    // The text grows with what the stream yields, up to U: a few bytes that
    // claim a large U cost only what they inflate to.
    std::string text;
    for (;;) {
        const std::size_t produced = zs.total_out;
        // The zeroed stream starts with no room, so the first pass allocates. The room grows by at
        // least payload_step_bytes and at most doubles: with U = 1,000,000 the text grows to
        // 65,536, then 131,072, then 262,144 bytes, and so on, capped at U.
        if (zs.avail_out == 0 && produced < u) {
            const std::size_t step =
                std::min<std::size_t>(u - produced, std::max<std::size_t>(payload_step_bytes, produced));
            text.resize(produced + step);
            zs.next_out = reinterpret_cast<Bytef*>(&text[produced]);
            zs.avail_out = static_cast<uInt>(step);
        }
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        // Out of room below U: grow and go on. Anything else (a corrupt or
        // truncated stream, or text longer than U) is undecodable.
        if (rc == Z_BUF_ERROR && zs.avail_out == 0 && zs.total_out < u) continue;
        return {};
    }
    // The text is cut back to what was inflated, which may be less than the room last allocated.
    text.resize(zs.total_out);
    return text;
}

std::string encode_object_frame(const std::string& text) {
    const std::string blob = encode_blob(text);
    std::string frame;
    frame.reserve(4 + blob.size());
    // N counts the blob, U included, so the reader knows the whole body before inflating it.
    put_be32(frame, static_cast<std::uint32_t>(blob.size()));
    frame += blob;
    return frame;
}

std::string encode_value_frame(std::uint32_t value) {
    std::string frame;
    put_be32(frame, value);
    return frame;
}

std::string encode_command_frame(std::uint32_t command) {
    std::string frame;
    put_le32(frame, command);
    return frame;
}

std::string encode_request_frame(const std::string& text) {
    std::string frame;
    put_le32(frame, static_cast<std::uint32_t>(text.size()));
    return frame + text;
}

std::string encode_status_frame(std::int32_t code, const std::string& text) {
    std::string frame;
    // The cast keeps the code's bits, so a code of -1 is sent as FF FF FF FF.
    put_le32(frame, static_cast<std::uint32_t>(code));
    put_le32(frame, static_cast<std::uint32_t>(text.size()));
    return frame + text;
}

// A data frame has the same layout as a request frame: L, then L bytes.
std::string encode_data_frame(const std::string& bytes) { return encode_request_frame(bytes); }

std::string send_progress_text(std::uint64_t done, std::uint64_t total, double bytes_per_second) {
    std::uint64_t unit = 1;
    const char* unit_name = "B";
    // Example: a total of 20,971,520 bytes is over 10 MiB, so units are MB. With 9,437,184 done
    // the text is 45% (9/20 MB). A total of 0 reports 100%.
    if (total > 10485760) {
        unit = 1048576;
        unit_name = "MB";
    } else if (total > 10240) {
        unit = 1024;
        unit_name = "KB";
    }
    std::ostringstream os;
    // 64-bit arithmetic: done * 100 overflows 32 bits beyond 42,949,672 bytes.
    os << "Sending data: " << (total ? done * 100 / total : 100) << "%" << " (" << done / unit << "/"
       << total / unit << " " << unit_name << ")" << " (" << bytes_per_second / double(unit) << " "
       << unit_name << "/s)";
    return os.str();
}

}  // namespace net
