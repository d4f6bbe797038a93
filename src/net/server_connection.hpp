#pragma once
/// Server side of the desktop protocol, on both desktop ports.

#include <chrono>
#include <cstdint>
#include <ostream>

#include <boost/asio/steady_timer.hpp>

#include <boost/shared_ptr.hpp>

#include "kel/logger.hpp"
#include "net/client.hpp"
#include "net/connection.hpp"

namespace net {

/// TLS handshake, then the value handshake, then the command loop. The
/// coordinator is created by a good value handshake and kept after a
/// disconnect, because the server's prune and idle check still ask it
/// whether a search runs.
class Server_connection : public Connection {
public:
    Server_connection(boost::asio::ssl::context& context, std::ostream* server_log);
    ~Server_connection() override;

    /// Called by the server once the socket is accepted; the handshakes
    /// must be done within `handshake_deadline`.
    void start(std::chrono::milliseconds handshake_deadline = handshake_timeout);

    bool is_searching() const { return coordinator_ && coordinator_->is_running(); }
    void close_logs();
    kel::Logger& logger() { return log_; }
    const boost::shared_ptr<Client>& coordinator() const { return coordinator_; }

    void on_disconnect(bool was_open) override;

private:
    void on_tls_handshake(const boost::system::error_code& ec);
    void on_handshake_deadline(const boost::system::error_code& ec);
    void on_handshake_value(std::uint32_t value);
    void read_command();
    void on_command(std::uint32_t id);

    kel::Logger log_;
    boost::shared_ptr<Client> coordinator_;
    boost::asio::steady_timer handshake_timer_;
    bool tls_done_ = false;
    bool handshake_done_ = false;
};

/// Command ids of the desktop protocol.
namespace desktop {
constexpr std::uint32_t disconnect_command = 101;
}

}  // namespace net
