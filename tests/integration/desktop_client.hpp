#pragma once
// Example client of the desktop protocol: TLS, the value handshake, value
// frames and compressed text-archive object frames. Every call waits at most
// the timeout given at construction and throws std::runtime_error on a
// timeout or a transport error.
//
//   glimra_client::Desktop_client c;
//   c.connect("127.0.0.1", 22114);
//   if (c.handshake() != net::handshake_reply) ...;
//   c.send_value(401);                 // a command id
//   evo::Search_progress progress;
//   c.read_object(progress);

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "evo/engine/search_progress.hpp"
#include "kel/archive.hpp"
#include "net/error_code.hpp"
#include "net/framing.hpp"

namespace glimra_client {

class Desktop_client {
public:
    explicit Desktop_client(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// TCP connect and TLS handshake (the server's certificate is not checked).
    void connect(const std::string& host, unsigned short port);
    /// Sends `value` and returns the server's answer.
    std::uint32_t handshake(std::uint32_t value = net::handshake_request);

    void send_value(std::uint32_t value);
    std::uint32_t read_value();
    void send_bytes(const std::string& bytes);
    std::string read_bytes(std::size_t n);

    /// The archive text of the next object frame.
    std::string read_object_text();

    template <class... T>
    void send_object(const T&... items) {
        send_bytes(net::encode_object_frame(kel::save_text(items...)));
    }
    template <class... T>
    void read_object(T&... items) {
        kel::load_text(read_object_text(), items...);
    }

    /// Sends a command id and its request items (none for most commands)
    /// and reads the status reply.
    template <class... T>
    net::Error_code command(std::uint32_t id, const T&... items) {
        send_value(id);
        if constexpr (sizeof...(T) > 0) send_object(items...);
        net::Error_code reply;
        read_object(reply);
        return reply;
    }
    /// Command 401.
    evo::Search_progress progress() {
        send_value(401);
        evo::Search_progress p;
        read_object(p);
        return p;
    }

    /// True when the server closes the connection (reading reaches its end)
    /// before the timeout; any data that arrives first is discarded.
    bool wait_closed();
    void close();

private:
    void run_until(const bool& done);

    std::chrono::milliseconds timeout_;
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace glimra_client
