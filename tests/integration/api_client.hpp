#pragma once
// Example client of the Public API: plain TCP, little-endian command ids,
// request frames out, status and data frames back. Every call waits at most
// the timeout given at construction and throws std::runtime_error on a
// timeout or a transport error.
//
//   glimra_client::Api_client c;
//   c.connect("127.0.0.1", 22112);
//   auto greeting = c.read_status();   // {0, "Connected successully"}
//   c.send_command(202);               // get server info
//   std::string xml = c.read_data();

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace glimra_client {

class Api_client {
public:
    struct Status {
        std::int32_t code = -1;
        std::string text;
    };

    explicit Api_client(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void connect(const std::string& host, unsigned short port);
    void send_command(std::uint32_t id);
    void send_request(const std::string& text);
    void send_bytes(const std::string& bytes);

    Status read_status();
    std::string read_data();
    std::string read_bytes(std::size_t n);

    /// True when the server closes the connection before the timeout.
    bool wait_closed();
    /// True when nothing arrives and the connection stays open for `quiet`.
    bool stays_silent(std::chrono::milliseconds quiet);
    void close();

private:
    bool run_until(const bool& done, std::chrono::milliseconds timeout);

    std::chrono::milliseconds timeout_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace glimra_client
