#pragma once
/// Byte layouts of both wire protocols, free of sockets so that they can be
/// tested and reused by clients.
///
/// Desktop and peer protocol (inside TLS, big-endian):
///   value frame   u32 value
///   object frame  u32 N, then N bytes of blob
///   blob          u32 U (uncompressed length), then a zlib stream of the text
/// Public API (plain TCP, little-endian):
///   command frame u32 id                      client -> server
///   request frame u32 L, L bytes              client -> server
///   status frame  i32 code, u32 L, L bytes    server -> client
///   data frame    u32 L, L bytes              server -> client

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

/// Sent by a desktop client or a peer server after the TLS handshake.
constexpr std::uint32_t handshake_request = 0x474C494D;
/// The server's answer to handshake_request.
constexpr std::uint32_t handshake_reply = 0x52412121;

/// How long a desktop client or peer has, from its accept, to complete the
/// TLS handshake and the value handshake. A connection still short of them
/// then is closed; once they are done there is no idle limit (clients poll a
/// running search slowly).
constexpr std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);

/// Upper bound on an object frame's N, a blob's U and an API request's L, so
/// that a hostile length word never makes us allocate.
constexpr std::uint32_t max_frame_bytes = 512u * 1024u * 1024u;

/// A frame body is received in steps of at least this many bytes, each step
/// at most doubling what has arrived, so memory follows the bytes received.
constexpr std::size_t payload_step_bytes = 64 * 1024;

void put_be32(std::string& out, std::uint32_t value);
void put_le32(std::string& out, std::uint32_t value);
std::uint32_t get_be32(const void* bytes);
std::uint32_t get_le32(const void* bytes);

/// U followed by the zlib stream of `text`.
std::string encode_blob(const std::string& text);

/// The text inside a blob: what its zlib stream inflates to, at most U
/// bytes. Anything that cannot be a blob (fewer than five bytes, U of 0, a
/// corrupt or truncated stream, a stream longer than U) decodes to an empty
/// text, which no archive accepts. Throws std::length_error when U is over
/// max_frame_bytes, before allocating; below that, memory follows the bytes
/// actually inflated, not U.
std::string decode_blob(const char* data, std::size_t size);

/// N followed by the blob of `text`: one desktop object frame.
std::string encode_object_frame(const std::string& text);
std::string encode_value_frame(std::uint32_t value);

std::string encode_command_frame(std::uint32_t command);
std::string encode_request_frame(const std::string& text);
std::string encode_status_frame(std::int32_t code, const std::string& text);
std::string encode_data_frame(const std::string& bytes);

/// Chunked-send progress text, e.g. "Sending data: 45% (9/20 MB) (3.5 MB/s)":
/// units switch to KB above 10240 bytes and to MB above 10 MiB.
std::string send_progress_text(std::uint64_t done, std::uint64_t total, double bytes_per_second);

}  // namespace net
