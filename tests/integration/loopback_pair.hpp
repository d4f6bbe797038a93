#pragma once
// Two ends of the desktop framing joined over TLS on loopback, both on the
// process-wide I/O service, driven from the test thread.

#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>

#include "net/connection.hpp"

namespace glimra_test {

/// A connection that records its disconnects.
class Recording_connection : public net::Connection {
public:
    using net::Connection::Connection;
    void on_disconnect(bool was_open) override { disconnects.push_back(was_open); }
    std::vector<bool> disconnects;
};

/// Runs the global I/O service until `done` holds or the timeout passes.
bool run_io_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Error log and server-side log captured for the life of the object.
class Loopback_pair {
public:
    Loopback_pair();
    ~Loopback_pair();

    /// False when the connection or a handshake did not complete in time.
    bool ready() const { return ready_; }

    std::ostringstream server_log;
    std::ostringstream errors;
    boost::shared_ptr<Recording_connection> server;
    boost::shared_ptr<Recording_connection> client;

private:
    boost::asio::ssl::context server_context_;
    boost::asio::ssl::context client_context_;
    bool ready_ = false;
};

}  // namespace glimra_test
