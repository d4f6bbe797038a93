// How much a blob costs to decode. This binary's operator new records the
// largest single request while a test watches.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "net/framing.hpp"

namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
}  // namespace

// GCC cannot see that these replace the global pair, so it takes free() here
// for a mismatch with the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (watching && n > largest) largest = n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

std::size_t largest_allocation_of(const std::string& blob, std::string* text) {
    largest = 0;
    watching = true;
    *text = net::decode_blob(blob.data(), blob.size());
    watching = false;
    return largest;
}

TEST(Blob_memory, LargeClaimedLengthCostsOnlyWhatTheStreamHolds) {
    const std::string real = "22 serialization::archive 9 0 0 1 2 ok\n";
    std::string blob = net::encode_blob(real);
    const std::string stream = blob.substr(4);
    const struct { const char* name; std::uint32_t u; std::string stream; const char* want; } cases[] = {
        {"true length", static_cast<std::uint32_t>(real.size()), stream, real.c_str()},
        {"largest allowed claim", net::max_frame_bytes, stream, real.c_str()},
        {"claim over a corrupt stream", net::max_frame_bytes, std::string(12, '\x5a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string claimed;
        net::put_be32(claimed, c.u);
        std::string text;
        EXPECT_LE(largest_allocation_of(claimed + c.stream, &text), 2 * net::payload_step_bytes);
        EXPECT_EQ(text, c.want);
    }
}

TEST(Blob_memory, LongTextGrowsWithinTwiceItsSize) {
    std::string real(3u << 20, '\0');
    std::uint32_t x = 1;
    for (char& c : real) c = static_cast<char>('a' + ((x = x * 1103515245u + 12345u) >> 16) % 26);
    const std::string blob = net::encode_blob(real);
    std::string text;
    EXPECT_LE(largest_allocation_of(blob, &text), 2 * real.size() + net::payload_step_bytes);
    EXPECT_TRUE(text == real);
}

}  // namespace
