/*
 * Runs a TLS client on a private io_context. Each call starts one asynchronous operation whose
 * handler stores its error code and sets a local flag. run_until then runs the context until that
 * flag is set, and any error is thrown as std::runtime_error. run_until also enforces the per-call
 * timeout given at construction. Because every handler refers to locals of the calling frame, a
 * timed-out operation is cancelled and drained before the exception leaves. Calls go one after
 * another from a single thread, and connect comes first.
 */
#include "integration/desktop_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace glimra_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Desktop_client::Desktop_client(std::chrono::milliseconds timeout)
    : timeout_(timeout), context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    // verify_none accepts any server certificate, so the handshake only sets up encryption.
    context_.set_verify_mode(asio::ssl::verify_none);
}

void Desktop_client::run_until(const bool& done) {
    // The context stops when it runs out of work, so without restart every call after the first
    // would return at once.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    if (!done) {
        error_code ignored;
        // Closing the socket cancels the pending operation, so its handler runs with an error and
        // sets the flag.
        stream_.next_layer().close(ignored);
        // The first loop may have left the context stopped again.
        io_.restart();
        // Let the cancelled operation finish: its handler refers to our caller's frame.
        while (!done && io_.run_one_for(std::chrono::seconds(1)) > 0) {
        }
        // The socket stays closed, so later calls on this client fail.
        throw std::runtime_error("timed out");
    }
}

void Desktop_client::connect(const std::string& host, unsigned short port) {
    bool done = false;
    error_code result;
    tcp::resolver resolver(io_);
    // The lookup is synchronous and is not bounded by the timeout.
    const auto endpoints = resolver.resolve(host, std::to_string(port));
    asio::async_connect(stream_.next_layer(), endpoints, [&](const error_code& ec, const tcp::endpoint&) {
        result = ec;
        done = true;
    });
    run_until(done);
    if (result) throw std::runtime_error("connect: " + result.message());
    // Reset so the second wait is for the TLS handshake and not for the connect that already
    // finished.
    done = false;
    stream_.async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) {
        result = ec;
        done = true;
    });
    run_until(done);
    if (result) throw std::runtime_error("TLS handshake: " + result.message());
}

std::uint32_t Desktop_client::handshake(std::uint32_t value) {
    send_value(value);
    return read_value();
}

void Desktop_client::send_bytes(const std::string& bytes) {
    bool done = false;
    error_code result;
    asio::async_write(stream_, asio::buffer(bytes), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    run_until(done);
    if (result) throw std::runtime_error("write: " + result.message());
}

std::string Desktop_client::read_bytes(std::size_t n) {
    // Pre-sized so async_read fills the string in place; it completes only when all n bytes have
    // come or an error occurs.
    std::string bytes(n, '\0');
    bool done = false;
    error_code result;
    asio::async_read(stream_, asio::buffer(&bytes[0], n), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    run_until(done);
    if (result) throw std::runtime_error("read: " + result.message());
    return bytes;
}

void Desktop_client::send_value(std::uint32_t value) { send_bytes(net::encode_value_frame(value)); }

std::uint32_t Desktop_client::read_value() { return net::get_be32(read_bytes(4).data()); }

std::string Desktop_client::read_object_text() {
    const std::uint32_t n = read_value();
    // The length is checked before n bytes are allocated, so a bad header cannot force a huge
    // buffer.
    if (n > net::max_frame_bytes) throw std::runtime_error("frame too large");
    const std::string blob = read_bytes(n);
    return net::decode_blob(blob.data(), blob.size());
}

bool Desktop_client::wait_closed() {
    char buf[4096];
    for (;;) {
        bool done = false;
        error_code result;
        // Bytes that arrive are thrown away. The loop ends only on a read error such as end of
        // stream (true) or on a timeout (false).
        stream_.async_read_some(asio::buffer(buf), [&](const error_code& ec, std::size_t) {
            result = ec;
            done = true;
        });
        try {
            run_until(done);
        } catch (const std::runtime_error&) {
            return false;
        }
        if (result) return true;
    }
}

void Desktop_client::close() {
    error_code ignored;
    // Closes the TCP socket directly, with no TLS shutdown exchange.
    stream_.next_layer().close(ignored);
}

}  // namespace glimra_client
