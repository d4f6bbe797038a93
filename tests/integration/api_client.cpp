/*
 * Turns a TCP socket driven by a private io_context into blocking calls. Each call starts one
 * asynchronous connect, write or read whose handler stores its error code and sets a local flag.
 * It then hands that flag to run_until, which runs handlers until the flag is set or the timeout
 * passes, and cancels the operation when time runs out. read_status and read_data build on
 * read_bytes: they first read a little-endian length and refuse any length above
 * net::max_frame_bytes before reading the body. All calls share the one io_context and socket, and
 * each returns only after its own handler has run.
 */
#include "integration/api_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/framing.hpp"

namespace glimra_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Api_client::Api_client(std::chrono::milliseconds timeout) : timeout_(timeout), socket_(io_) {}

// Returns true when the handler sets `done` within `timeout`. Otherwise it cancels the socket's
// pending operations and keeps running until the cancelled handler sets `done`, then returns
// false. That second wait is needed because every caller's handler captures the caller's locals by
// reference, and it must not run after the caller has returned.
bool Api_client::run_until(const bool& done, std::chrono::milliseconds timeout) {
    // run_one_until leaves the context stopped once it has no work left, and a stopped context
    // returns at once from later runs, so each wait starts with a restart.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    if (done) return true;
    error_code ignored;
    socket_.cancel(ignored);
    // The first loop may have stopped the context, so it is restarted before the cancelled handler
    // is run.
    io_.restart();
    while (!done) io_.run_one();  // the cancelled operation completes at once
    return false;
}

void Api_client::connect(const std::string& host, unsigned short port) {
    bool done = false;
    error_code result;
    tcp::resolver resolver(io_);
    // resolve runs synchronously before the timed wait. async_connect then tries the resolved
    // endpoints in order until one accepts or all fail.
    asio::async_connect(socket_, resolver.resolve(host, std::to_string(port)),
                        [&](const error_code& ec, const tcp::endpoint&) {
                            result = ec;
                            done = true;
                        });
    // The timeout is checked first, because after a cancel `result` holds only the abort error.
    if (!run_until(done, timeout_)) throw std::runtime_error("connect timed out");
    if (result) throw std::runtime_error("connect: " + result.message());
}

void Api_client::send_bytes(const std::string& bytes) {
    bool done = false;
    error_code result;
    // async_write completes only when the whole buffer has been sent or an error occurs. `bytes`
    // stays alive for that time because run_until waits for the handler.
    asio::async_write(socket_, asio::buffer(bytes), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!run_until(done, timeout_)) throw std::runtime_error("write timed out");
    if (result) throw std::runtime_error("write: " + result.message());
}

void Api_client::send_command(std::uint32_t id) { send_bytes(net::encode_command_frame(id)); }

void Api_client::send_request(const std::string& text) { send_bytes(net::encode_request_frame(text)); }

// Returns exactly n bytes or throws; a peer that closes before n bytes arrive gives an end-of-file
// error. When n is 0 no read is started.
std::string Api_client::read_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    if (n == 0) return bytes;
    bool done = false;
    error_code result;
    asio::async_read(socket_, asio::buffer(&bytes[0], n), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    if (!run_until(done, timeout_)) throw std::runtime_error("read timed out");
    if (result) throw std::runtime_error("read: " + result.message());
    return bytes;
}

// The head is a 4-byte little-endian signed code followed by a 4-byte little-endian text length.
// For example, head bytes 00 00 00 00 05 00 00 00 are followed by 5 bytes of text and give code 0.
Api_client::Status Api_client::read_status() {
    const std::string head = read_bytes(8);
    Status s;
    s.code = static_cast<std::int32_t>(net::get_le32(head.data()));
    const std::uint32_t n = net::get_le32(head.data() + 4);
    // The length is checked before read_bytes allocates n bytes, so a corrupt head cannot make the
    // client allocate up to 4 GiB.
    if (n > net::max_frame_bytes) throw std::runtime_error("status text too large");
    s.text = read_bytes(n);
    return s;
}

std::string Api_client::read_data() {
    const std::uint32_t n = net::get_le32(read_bytes(4).data());
    if (n > net::max_frame_bytes) throw std::runtime_error("data frame too large");
    return read_bytes(n);
}

// Reads and discards data until a read fails, and any error, end of file included, counts as
// closed. Only a single read that waits past timeout_ returns false, so the total wait can be
// longer while data keeps arriving.
bool Api_client::wait_closed() {
    char buf[4096];
    for (;;) {
        bool done = false;
        error_code result;
        socket_.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!run_until(done, timeout_)) return false;
        if (result) return true;
    }
}

// Any completion counts as not silent, whether data, end of file or an error. If nothing completes
// within `quiet`, run_until cancels the read and the result is true. At most one byte of data is
// consumed.
bool Api_client::stays_silent(std::chrono::milliseconds quiet) {
    char buf[1];
    bool done = false;
    socket_.async_read_some(asio::buffer(buf), [&](const error_code&, std::size_t) { done = true; });
    return !run_until(done, quiet);
}

void Api_client::close() {
    error_code ignored;
    socket_.close(ignored);
}

}  // namespace glimra_client
