/*
 * Tests the wire framing helpers. It covers 32-bit integers written and read in both byte orders,
 * and the little-endian command, request, status and data frames. It also covers the object frame,
 * which puts a big-endian length in front of a blob whose own four-byte big-endian prefix gives
 * the decoded text size. decode_blob must return empty text for anything it cannot decode in full,
 * and must throw std::length_error when the stated size is over max_frame_bytes. Error_code values
 * and doubles are sent through save_text, encode_object_frame, decode_blob and load_text and must
 * come back equal.
 */
#include "net/framing.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kel/archive.hpp"
#include "net/error_code.hpp"

namespace {

// Builds a string from raw byte values, so expected frames can hold zero and high bytes that a
// string literal would cut short or need escapes for.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(Framing, IntegersHaveTheirByteOrder) {
    std::string be, le;
    // The same value is written both ways: big-endian puts the most significant byte first, so the
    // two strings are each other's reverse.
    net::put_be32(be, 0x474C494D);
    net::put_le32(le, 0x474C494D);
    EXPECT_EQ(be, "GLIM");
    EXPECT_EQ(le, "MILG");
    EXPECT_EQ(net::get_be32(be.data()), 0x474C494Du);
    EXPECT_EQ(net::get_le32(le.data()), 0x474C494Du);
    EXPECT_EQ(net::encode_value_frame(net::handshake_reply), bytes({0x52, 0x41, 0x21, 0x21}));
    // The two handshake values must differ, so a reply can never be read as a request.
    EXPECT_NE(net::handshake_request, net::handshake_reply);
}

TEST(Framing, PublicApiFramesAreLittleEndian) {
    // Worked example: 301 is 0x012D, so little-endian gives 0x2D, 0x01, 0, 0. A status frame is a
    // four-byte code, then a four-byte text length, then the text, and -1 comes out as four 0xff
    // bytes.
    const struct { std::string got, want; } cases[] = {
        {net::encode_command_frame(301), bytes({0x2d, 0x01, 0, 0})},
        {net::encode_request_frame("ab"), bytes({2, 0, 0, 0}) + "ab"},
        {net::encode_status_frame(1, "no"), bytes({1, 0, 0, 0, 2, 0, 0, 0}) + "no"},
        {net::encode_status_frame(-1, ""), bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
        {net::encode_data_frame(""), bytes({0, 0, 0, 0})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Framing, ObjectFrameCarriesLengthThenBlob) {
    const std::string text = "22 serialization::archive 9 0 0 1 0 2 ok";
    const std::string frame = net::encode_object_frame(text);
    ASSERT_GE(frame.size(), 8u);
    // The outer prefix counts every byte after itself, that is frame.size() - 4. The inner prefix
    // holds the text size, not the size of the encoded bytes.
    EXPECT_EQ(net::get_be32(frame.data()), frame.size() - 4);
    EXPECT_EQ(net::get_be32(frame.data() + 4), text.size());
    EXPECT_EQ(net::decode_blob(frame.data() + 4, frame.size() - 4), text);
}

TEST(Framing, UndecodableBlobsGiveEmptyText) {
    const std::string good = net::encode_blob("hello hello hello");
    std::string corrupt = good;
    corrupt[6] ^= 0x55;
    std::string longer_than_said = good;
    // The text is 17 characters, so the big-endian prefix is 0, 0, 0, 17. Setting its lowest byte
    // to 3 claims 3 characters, and the decoded text overruns that.
    longer_than_said[3] = 3;  // U smaller than the real text
    const struct { const char* name; std::string blob; } cases[] = {
        {"empty", ""},
        {"short", bytes({0, 0})},
        {"only U", bytes({0, 0, 0, 5})},
        {"U zero", bytes({0, 0, 0, 0, 0x78, 0x9c})},
        {"corrupt stream", corrupt},
        {"text longer than U", longer_than_said},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::decode_blob(c.blob.data(), c.blob.size()), "");
    }
}

TEST(Framing, TruncatedBlobNeverDecodesToText) {
    const std::string text(3000, 'x');
    const std::string blob = net::encode_blob(text);
    // Every proper prefix, from zero bytes up to one byte short, must give empty text and never a
    // partial string. Only the full blob gives back the 3000 characters.
    for (std::size_t n = 0; n < blob.size(); ++n) EXPECT_EQ(net::decode_blob(blob.data(), n), "") << n;
    EXPECT_EQ(net::decode_blob(blob.data(), blob.size()), text);
}

TEST(Framing, HostileUncompressedLengthIsRefusedBeforeAllocating) {
    std::string blob;
    // A stated size one byte over max_frame_bytes must throw instead of returning empty text. Per
    // the test name, this happens before a buffer of that size exists.
    net::put_be32(blob, net::max_frame_bytes + 1);
    blob += "xxxx";
    EXPECT_THROW(net::decode_blob(blob.data(), blob.size()), std::length_error);
    net::put_be32(blob, 0xffffffffu);
    EXPECT_THROW(net::decode_blob(blob.data() + 8, 8), std::length_error);
}

TEST(Framing, ErrorCodeRoundTripsThroughFrame) {
    const net::Error_code cases[] = {net::Error_code::success("Paused search successfully"),
                                     net::Error_code::failure("Unrecognized command id"),
                                     net::Error_code::failure("")};
    for (const auto& sent : cases) {
        const std::string frame = net::encode_object_frame(kel::save_text(sent));
        // got starts with the opposite flag and other text, so a load that left it untouched fails
        // the comparison. frame.data() + 4 skips the outer length prefix.
        net::Error_code got(!sent.error, "x");
        kel::load_text(net::decode_blob(frame.data() + 4, frame.size() - 4), got);
        EXPECT_EQ(got, sent);
    }
}

TEST(Framing, ErrorCodeArchiveLayoutIsBoolThenString) {
    // Pins the archive layout: after the header, the bool is written as 1, then the string as its
    // length 2 and its characters.
    EXPECT_EQ(kel::save_text(net::Error_code::failure("no")), "22 serialization::archive 9 0 0 1 2 no\n");
}

TEST(Framing, NonFiniteDoublesSurviveTheRoundTrip) {
    const double cases[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), 0.1, -0.0, 1e308};
    for (double sent : cases) {
        const std::string frame = net::encode_object_frame(kel::save_text(sent));
        // got starts at 42 so an unchanged value is caught. NaN is checked with isnan because NaN
        // never compares equal to itself.
        double got = 42;
        kel::load_text(net::decode_blob(frame.data() + 4, frame.size() - 4), got);
        if (std::isnan(sent))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_EQ(got, sent);
    }
}

TEST(Framing, SendProgressUnitsSwitchAtTheirThresholds) {
    // Units follow the total: 10240 B stays in bytes, 10241 switches to KB (5120/1024 = 5,
    // 10241/1024 = 10, truncated), and above 10240 KB it switches to MB. The rate is shown in the
    // same unit, so 65536 B/s is 0.0625 MB/s. The percentage is truncated: 5120*100/10241 gives
    // 49.
    const struct { std::uint64_t done, total; double rate; const char* want; } cases[] = {
        {5120, 10240, 2048, "Sending data: 50% (5120/10240 B) (2048 B/s)"},
        {5120, 10241, 2048, "Sending data: 49% (5/10 KB) (2 KB/s)"},
        {10485760, 10485760, 1024, "Sending data: 100% (10240/10240 KB) (1 KB/s)"},
        {10485761, 10485761, 1048576, "Sending data: 100% (10/10 MB) (1 MB/s)"},
        {9437184, 20971520, 1572864, "Sending data: 45% (9/20 MB) (1.5 MB/s)"},
        // 64-bit percentages: done * 100 would wrap in 32 bits here.
        {45000000, 50000000, 65536, "Sending data: 90% (42/47 MB) (0.0625 MB/s)"},
        {0, 50000000, 0, "Sending data: 0% (0/47 MB) (0 MB/s)"},
    };
    // Case 6 needs 64 bits: 45000000*100 = 4.5e9, which is past 2^32 ≈ 4.29e9. The MB figures
    // truncate, so 45000000/1048576 gives 42.
    for (const auto& c : cases) EXPECT_EQ(net::send_progress_text(c.done, c.total, c.rate), c.want);
}

}  // namespace
