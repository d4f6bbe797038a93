// net::Connection framing over real TLS on loopback.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "integration/loopback_pair.hpp"
#include "net/error_code.hpp"
#include "net/framing.hpp"
#include "net/message_budget.hpp"

namespace {

using glimra_test::Loopback_pair;
using glimra_test::run_io_until;

// The server arms its read before the client writes, so the handler is in place when the bytes
// arrive. One frame carries all four values, and the error code has to come back equal, text
// included. Infinity, minus infinity and NaN have to survive the trip. NaN is checked with isnan
// because NaN never compares equal.
TEST(Connection, ObjectRoundTripKeepsErrorCodeAndNonFiniteDoubles) {
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    const double inf = std::numeric_limits<double>::infinity();
    bool got = false;
    p.server->read_object<net::Error_code, double, double, double>(
        [&](net::Error_code code, double a, double b, double c) {
            EXPECT_EQ(code, net::Error_code::success("Paused search successfully"));
            EXPECT_EQ(a, inf);
            EXPECT_EQ(b, -inf);
            EXPECT_TRUE(std::isnan(c));
            got = true;
        });
    bool sent = false;
    p.client->write_object([&] { sent = true; }, net::Error_code::success("Paused search successfully"), inf, -inf,
                           std::numeric_limits<double>::quiet_NaN());
    // If run_io_until returns false, both handlers have not yet run, and the assertion ends the
    // test before the flag checks below.
    ASSERT_TRUE(run_io_until([&] { return got && sent; }));
    // Once the one object has been handled and the one write completed, neither side may still
    // report a pending operation.
    EXPECT_FALSE(p.server->is_reading());
    EXPECT_FALSE(p.client->is_writing());
}

// The same connection carries every split. So any byte left over, or any byte lost at one offset,
// would spoil the frames of every later iteration.
TEST(Connection, ReadsMessageSplitAtEveryByteOffset) {
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    // A value frame carrying 300 is followed by an object frame. The reader must cross a frame
    // boundary as well as the split point.
    const std::string message =
        net::encode_value_frame(300) + net::encode_object_frame(kel::save_text(net::Error_code::failure("split")));
    // k runs from 0 to message.size() inclusive. At both ends one of the two writes is empty, and
    // the reader must cope with that too.
    for (std::size_t k = 0; k <= message.size(); ++k) {
        SCOPED_TRACE(k);
        std::uint32_t value = 0;
        net::Error_code code;
        bool got = false;
        // The object read is armed from inside the value handler. Both frames are then consumed in
        // order by a single chain, freshly armed for each k.
        p.server->read_value([&](std::uint32_t v) {
            value = v;
            p.server->read_object<net::Error_code>([&](net::Error_code c) {
                code = c;
                got = true;
            });
        });
        // Two writes, each finished before the next starts, so the halves
        // reach the reader separately.
        bool first = false;
        p.client->write_bytes(message.substr(0, k), [&] { first = true; });
        // The second write starts only after the first has completed.
        ASSERT_TRUE(run_io_until([&] { return first; }));
        p.client->write_bytes(message.substr(k), [] {});
        ASSERT_TRUE(run_io_until([&] { return got; }));
        EXPECT_EQ(value, 300u);
        EXPECT_EQ(code, net::Error_code::failure("split"));
    }
    // Across every split offset the connection must never have dropped.
    EXPECT_TRUE(p.server->disconnects.empty());
}

// Puts the blob's size, written by put_be32, in front of the raw bytes. Tests can then frame
// arbitrary bytes without the normal encoding. For a blob "abc" the frame is the 4-byte length 3
// followed by the three characters.
std::string frame_of_blob(const std::string& blob) {
    std::string frame;
    net::put_be32(frame, static_cast<std::uint32_t>(blob.size()));
    return frame + blob;
}

// Each case has a well-formed outer frame whose contents cannot become an Error_code. A fresh pair
// is built per case because each failure closes the connection.
TEST(Connection, UndecodableObjectIsReportedAndDisconnects) {
    std::string huge_u;
    // The first four bytes of this blob claim an uncompressed length of 0xffffffff. Only four
    // bytes follow.
    net::put_be32(huge_u, 0xffffffffu);
    huge_u += "abcd";
    std::string corrupt = net::encode_blob(kel::save_text(net::Error_code()));
    // Flipping one byte of a valid blob leaves its length prefix intact but breaks the decoding
    // that follows.
    corrupt[7] ^= 0x5a;
    // An empty reason always matches, because find of an empty string returns 0. Only the last
    // case checks its specific text.
    const struct { const char* name; std::string frame; const char* reason; } cases[] = {
        {"U of zero", frame_of_blob(std::string(4, '\0')), ""},
        {"no blob at all", frame_of_blob(""), ""},
        {"corrupt zlib stream", frame_of_blob(corrupt), ""},
        {"text that is no archive", net::encode_object_frame("hello"), ""},
        {"uncompressed length over the limit", frame_of_blob(huge_u), "exceeds the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback_pair p;
        ASSERT_TRUE(p.ready());
        bool handler_called = false;
        p.server->read_object<net::Error_code>([&](net::Error_code) { handler_called = true; });
        p.client->write_bytes(c.frame, [] {});
        ASSERT_TRUE(run_io_until([&] { return !p.server->disconnects.empty(); }));
        EXPECT_FALSE(handler_called);
        // Exactly one disconnect is recorded, with its flag set to true.
        EXPECT_EQ(p.server->disconnects, std::vector<bool>{true});
        EXPECT_FALSE(p.server->is_open());
        // rfind(prefix, 0) == 0 is a starts-with test: the report must begin with this prefix.
        EXPECT_EQ(p.errors.str().rfind("Error extracting recieved object: ", 0), 0u) << p.errors.str();
        EXPECT_NE(p.errors.str().find(c.reason), std::string::npos) << p.errors.str();
    }
}

// Each case stops the reader at a different step, and the log's first words must name that step.
// max_frame_bytes + 1 gives 536870913, one over the 536870912 limit quoted in the message.
// "truncated" announces 100 bytes but sends only 10. "ab" is two bytes of a four-byte length or
// value.
TEST(Connection, ReadFailuresNameTheirStep) {
    std::string oversized;
    net::put_be32(oversized, net::max_frame_bytes + 1);
    std::string truncated;
    net::put_be32(truncated, 100);
    truncated += "only ten b";
    const struct { const char* name; std::string bytes; bool object; const char* want; } cases[] = {
        {"oversized N", oversized, true,
         "Error reading buffer size: frame length 536870913 exceeds the limit of 536870912 bytes\n"},
        {"peer leaves inside the body", truncated, true, "Error reading buffer: "},
        {"peer leaves inside the length", "ab", true, "Error reading buffer size: "},
        {"peer leaves inside a value", "ab", false, "Error reading command id: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback_pair p;
        ASSERT_TRUE(p.ready());
        if (c.object)
            p.server->read_object<net::Error_code>([](net::Error_code) { ADD_FAILURE(); });
        else
            p.server->read_value([](std::uint32_t) { ADD_FAILURE(); });
        bool sent = false;
        p.client->write_bytes(c.bytes, [&] { sent = true; });
        ASSERT_TRUE(run_io_until([&] { return sent; }));
        // The oversized length is refused as soon as it is read, so the server closes by itself.
        // The other cases need the client to leave mid-read.
        if (std::string(c.want).find("exceeds") == std::string::npos) p.client->disconnect();
        ASSERT_TRUE(run_io_until([&] { return !p.server->disconnects.empty(); }));
        EXPECT_EQ(p.server->disconnects, std::vector<bool>{true});
        EXPECT_EQ(p.errors.str().rfind(c.want, 0), 0u) << p.errors.str();
    }
}

// Fills text deterministically from a linear congruential generator seeded with seed. Bits from 16
// upward, taken mod 90, give characters from '!' up to 'z'. The same seed always yields the same
// text.
std::string random_text(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>('!' + ((seed = seed * 1103515245u + 12345u) >> 16) % 90);
    return text;
}

TEST(Connection, LargeObjectArrivesWhole) {
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    // Random text barely compresses, so the frame takes many receive steps.
    const std::string sent = random_text(3u << 20, 7);
    std::string got;
    p.server->read_object<std::string>([&](std::string s) { got = std::move(s); });
    bool done = false;
    p.client->write_object([&] { done = true; }, sent);
    // The 60-second limit leaves room for a slow machine to move 3 MiB of TLS traffic.
    ASSERT_TRUE(run_io_until([&] { return done && !got.empty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(got == sent);
    // After the object is handled, the server has released its receive buffer entirely.
    EXPECT_EQ(p.server->payload_capacity(), 0u);
}

// A peer that announces the largest frame and sends little must not make the
// server hold the announced length.
TEST(Connection, AnnouncedLengthIsNotReservedBeforeItsBytesArrive) {
    // After 1000 body bytes the buffer may hold at most one payload_step_bytes, not the roughly
    // 512 MiB that was announced.
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    p.server->read_object<net::Error_code>([](net::Error_code) { ADD_FAILURE(); });
    std::string head;
    net::put_be32(head, net::max_frame_bytes);
    p.client->write_bytes(head + std::string(1000, 'x'), [] {});
    ASSERT_TRUE(run_io_until([&] { return p.server->payload_capacity() > 0; }));
    EXPECT_LE(p.server->payload_capacity(), net::payload_step_bytes);
    // A megabyte more: the buffer follows it, within a factor of two.
    bool sent = false;
    p.client->write_bytes(std::string(1u << 20, 'y'), [&] { sent = true; });
    ASSERT_TRUE(run_io_until([&] { return sent && p.server->payload_capacity() >= (1u << 20); }));
    // The upper bound is twice the bytes received so far plus one step: 2 * (1048576 + 1000) =
    // 2099152 bytes, plus payload_step_bytes.
    EXPECT_LE(p.server->payload_capacity(), 2 * ((1u << 20) + 1000) + net::payload_step_bytes);
    p.client->disconnect();
    ASSERT_TRUE(run_io_until([&] { return !p.server->disconnects.empty(); }));
    // The frame is still incomplete when the client leaves, so the failure is reported as a body
    // read.
    EXPECT_EQ(p.errors.str().rfind("Error reading buffer: ", 0), 0u) << p.errors.str();
}

/// Sends `size` incompressible bytes with a clock that moves 400 ms per
/// reading, and returns the progress lines logged.
std::vector<std::string> progress_lines_for(std::size_t size) {
    // A pair whose setup failed only adds a failure here, because an ASSERT cannot be used in a
    // function that returns a value.
    Loopback_pair p;
    EXPECT_TRUE(p.ready());
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    // The clock lambda shares the time point through the shared_ptr. Every copy of it advances the
    // same value, by 400 ms per call.
    p.server->set_clock([t] { return *t += std::chrono::milliseconds(400); });
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    // Taking the top byte of each generator step gives bytes that do not compress.
    for (char& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string received(size, '\0');
    bool read = false, sent = false;
    // The client reads raw bytes straight from the stream, without framing, because the server
    // sends plain bytes with write_bytes.
    boost::asio::async_read(p.client->stream(), boost::asio::buffer(&received[0], size),
                            [&](const boost::system::error_code& ec, std::size_t) { read = !ec; });
    p.server->write_bytes(bytes, [&] { sent = true; });
    EXPECT_TRUE(run_io_until([&] { return read && sent; }, std::chrono::seconds(60)));
    EXPECT_TRUE(received == bytes);
    std::vector<std::string> lines;
    std::istringstream in(p.server_log.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// 20 MiB sends must report in MB, and 1 MiB sends in KB. Each line must read "Sending data: P%
// (done/total UNIT) (rate UNIT/s)".
TEST(Connection, LongSendsLogProgressInTheirUnit) {
    const struct { std::size_t size; const char* unit; } cases[] = {{20u << 20, "MB"}, {1u << 20, "KB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto lines = progress_lines_for(c.size);
        ASSERT_FALSE(lines.empty());
        const std::regex form(std::string(R"(Sending data: (\d+)% \((\d+)/(\d+) )") + c.unit + R"(\) \(\S+ )" +
                              c.unit + R"(/s\))");
        int last_percent = -1;
        for (const auto& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, form)) << line;
            // Percentages may repeat between lines but never go down, and the last one must be
            // 100.
            EXPECT_GE(std::stoi(m[1]), last_percent);
            last_percent = std::stoi(m[1]);
        }
        EXPECT_EQ(last_percent, 100);
    }
}

// serialize throws for any archive, so encoding this type always fails.
struct Unsavable {
    template <class Archive>
    void serialize(Archive&, unsigned) {
        throw std::runtime_error("cannot save");
    }
};

// An object that cannot be encoded fails its connection, not the I/O loop.
TEST(Connection, ObjectThatCannotBeEncodedClosesOnlyItsConnection) {
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    bool called = false;
    // The exception must not escape write_object. The connection closes instead, its handler is
    // never called, and the log gets "Error writing: " followed by the exception text.
    EXPECT_NO_THROW(p.server->write_object([&] { called = true; }, Unsavable{}));
    EXPECT_FALSE(called);
    EXPECT_EQ(p.server->disconnects, std::vector<bool>{true});
    EXPECT_EQ(p.errors.str(), "Error writing: cannot save\n");
    EXPECT_FALSE(p.server->is_writing());
}

// Closing our own end while a large write is under way is no error to report,
// whatever code the cancelled operation ends with.
TEST(Connection, OwnCloseDuringWriteReportsNothing) {
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    bool handler_called = false;
    // 8 MiB is large enough that the write is still pending when write_bytes returns. The
    // assertion on the next line depends on that.
    p.server->write_bytes(random_text(8u << 20, 3), [&] { handler_called = true; });
    ASSERT_TRUE(p.server->is_writing());
    p.server->disconnect();
    // The write's last handler clears the flag after any report it makes.
    ASSERT_TRUE(run_io_until([&] { return !p.server->is_writing(); }));
    // A write cut short by our own disconnect never calls its completion handler.
    EXPECT_FALSE(handler_called);
    EXPECT_EQ(p.server->disconnects, std::vector<bool>{true});
    EXPECT_EQ(p.errors.str(), "");
}

TEST(Connection, SendInOnePieceLogsNothing) {
    // Four bytes go out in a single step, so no progress line is logged.
    EXPECT_TRUE(progress_lines_for(4).empty());
}

}  // namespace

namespace {

using glimra_test::Loopback_pair;
using glimra_test::run_io_until;

/// Lowers the process-wide message budget for one test.
struct Small_budget {
    // The destructor restores default_message_budget, not whatever budget was set before, and it
    // also runs when an ASSERT leaves the test early.
    explicit Small_budget(std::size_t bytes) { net::set_message_budget(bytes); }
    ~Small_budget() { net::set_message_budget(net::default_message_budget); }
};

/// A blob whose text is `u` zero bytes: a few hundred kilobytes for 256 MiB.
std::string blob_of_zeros(std::uint32_t u) {
    std::string blob;
    net::put_be32(blob, u);
    z_stream zs{};
    if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    const std::string zeros(1u << 20, '\0');
    std::string out(1u << 16, '\0');
    for (std::size_t left = u;;) {
        const std::size_t n = std::min(left, zeros.size());
        left -= n;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = static_cast<uInt>(n);
        // Z_FINISH goes only with the last chunk of input, so the stream ends after exactly u
        // bytes.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            blob.append(out.data(), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&zs);
    return blob;
}

// Scans the "key value" lines of /proc/self/status and returns the number after "VmRSS:", in KiB.
// Any other line is skipped to its end. If the key never appears, the result is -1.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// zlib lets a hundred kilobytes on the wire claim 128 MiB of text; a
// message that would take the process past its budget is refused before
// it is inflated.
TEST(Connection_budget, BlobThatInflatesPastTheBudgetIsRefused) {
    Small_budget budget(16u << 20);
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    // 128u << 20 is 134217728 bytes, the number the expected error quotes. The budget is 16u <<
    // 20, which is 16777216.
    const std::string blob = blob_of_zeros(128u << 20);
    ASSERT_LT(blob.size(), 1u << 20);
    std::string frame;
    net::put_be32(frame, static_cast<std::uint32_t>(blob.size()));
    const long before = resident_kib();
    p.server->read_object<std::string>([](std::string) { ADD_FAILURE(); });
    p.client->write_bytes(frame + blob, [] {});
    ASSERT_TRUE(run_io_until([&] { return !p.server->disconnects.empty(); }));
    EXPECT_EQ(p.errors.str(),
              "Error reading buffer: a message of 134217728 bytes would pass the server's memory budget of "
              "16777216 bytes for incoming messages\n");
    // If resident memory grows by less than 32 MiB, the 128 MiB text was never inflated.
    EXPECT_LT(resident_kib() - before, 32 * 1024);
    // The refused message gives back its whole share of the budget, and its buffer too.
    EXPECT_EQ(net::message_bytes_in_use(), 0u);
    EXPECT_EQ(p.server->payload_capacity(), 0u);
}

// The frame bodies being received count too: many clients each sending a
// large frame slowly cannot together hold more than the budget.
TEST(Connection_budget, FrameBodyThatOutgrowsTheBudgetIsRefused) {
    Small_budget budget(16u << 20);
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    std::string head;
    net::put_be32(head, 32u << 20);
    p.server->read_object<std::string>([](std::string) { ADD_FAILURE(); });
    // The frame announces 32 MiB but only 20 MiB follow, so it can never complete. The client
    // never disconnects, so the only possible disconnect is the server refusing the frame.
    p.client->write_bytes(head + std::string(20u << 20, 'x'), [] {});
    ASSERT_TRUE(run_io_until([&] { return !p.server->disconnects.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(p.errors.str().rfind("Error reading buffer: a message of 33554432 bytes would pass", 0), 0u)
        << p.errors.str();
    EXPECT_EQ(net::message_bytes_in_use(), 0u);
}

// A message within the budget is read as always, and its share is given
// back once it has been handled.
TEST(Connection_budget, MessageWithinTheBudgetArrivesAndReturnsItsShare) {
    Small_budget budget(16u << 20);
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    const std::string sent(4u << 20, 'z');
    std::size_t held_while_handled = 0;
    std::string got;
    p.server->read_object<std::string>([&](std::string s) {
        // While the handler runs, the message is still counted against the budget, at least its 4
        // MiB.
        held_while_handled = net::message_bytes_in_use();
        got = std::move(s);
    });
    p.client->write_object([] {}, sent);
    ASSERT_TRUE(run_io_until([&] { return !got.empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(got == sent);
    EXPECT_GE(held_while_handled, sent.size());
    // Once the handler has returned, the share has been given back.
    EXPECT_EQ(net::message_bytes_in_use(), 0u);
}

}  // namespace

namespace {

// A connection that moves to a new stream never hears of the old one again:
// a read pending on it neither calls its handler nor reports a failure.
TEST(Connection, ReplacedStreamCompletionsAreIgnored) {
    Loopback_pair p;
    ASSERT_TRUE(p.ready());
    bool called = false;
    // The read is armed on the old stream before reset_stream replaces it.
    p.client->read_value([&](std::uint32_t) { called = true; });
    const auto old_stream = p.client->current_stream();
    p.client->reset_stream();
    EXPECT_NE(p.client->current_stream(), old_stream);
    EXPECT_FALSE(p.client->is_open());
    EXPECT_FALSE(p.client->is_reading());
    bool sent = false;
    p.server->write_value(7, [&] { sent = true; });
    // The predicate is always false, so this just drives the loop for 200 ms. Its false result is
    // expected and left unchecked.
    run_io_until([&] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(called);
    EXPECT_TRUE(p.client->disconnects.empty());
    // The old read neither runs its handler nor records a disconnect or an error.
    EXPECT_EQ(p.errors.str(), "");
}

}  // namespace
