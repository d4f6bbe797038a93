#pragma once
/// Server side of the desktop protocol, on both desktop ports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <ostream>

#include <boost/asio/steady_timer.hpp>

#include <boost/shared_ptr.hpp>

#include "kel/logger.hpp"
#include "net/client.hpp"
#include "net/connection.hpp"

namespace evo {
class Settings;
}

namespace net {

class Error_code;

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
    /// Whether a peer connection of its coordinator is still open.
    bool peers_open() const { return coordinator_ && coordinator_->peers_open(); }
    void close_logs();
    kel::Logger& logger() { return log_; }
    const boost::shared_ptr<Client>& coordinator() const { return coordinator_; }

    void on_disconnect(bool was_open) override;

    /// Runs after every close, so that the owner can let go of the
    /// connection without waiting for the next accept.
    void set_on_closed(std::function<void()> handler) { on_closed_ = std::move(handler); }

private:
    void on_tls_handshake(const boost::system::error_code& ec);
    void on_handshake_deadline(const boost::system::error_code& ec);
    void on_handshake_value(std::uint32_t value);
    void read_command();
    void on_command(std::uint32_t id);
    void on_start(const Peer_list& peers, int fit_first, int fit_end);
    void on_pause();
    void on_unpause();
    void on_stop();
    void on_settings(evo::Settings& settings);
    void on_solution(const std::string& text, std::int64_t age);
    void on_progress();
    /// Replies, then reads the next command.
    void reply(const Error_code& code);
    /// Runs `handler` again after command_recheck_interval.
    void recheck(void (Server_connection::*handler)());

    kel::Logger log_;
    boost::shared_ptr<Client> coordinator_;
    boost::asio::steady_timer handshake_timer_;
    boost::asio::steady_timer recheck_timer_;
    std::function<void()> on_closed_;
    bool tls_done_ = false;
    bool handshake_done_ = false;
};

/// How soon a pause, unpause or stop command looks again whether the
/// search has reached the state it asked for. Short enough not to delay the
/// reply noticeably, long enough that waiting takes no core from the islands.
constexpr std::chrono::milliseconds command_recheck_interval{5};

/// Replies of the two cases the protocol leaves open.
extern const char* const pause_without_search_text;
extern const char* const start_without_settings_text;
/// A start whose fit_first or fit_end is negative or above max_fit_slice.
extern const char* const invalid_slice_text;
constexpr int max_fit_slice = 1 << 20;

}  // namespace net
