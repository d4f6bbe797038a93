#pragma once
/// net::Client_connection: the client side of the desktop protocol, by which
/// a coordinator drives one peer server (and, through it, that peer's share
/// of the host list).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "evo/engine/search_progress.hpp"
#include "kel/logger.hpp"
#include "net/connection.hpp"

namespace evo {
class Settings;
}

namespace net {

class Error_code;

/// Host and port of a peer server's desktop port.
using Peer_list = std::deque<std::pair<std::string, int>>;

/// Paces a peer connection. Tests shorten them; the defaults are what a
/// server uses.
struct Peer_timing {
    /// Between a failed attempt (or a lost connection) and the next one.
    std::chrono::milliseconds retry{1000};
    /// Between a progress reply and the next progress request.
    std::chrono::milliseconds poll{100};
    /// Longest wait for a connect, a TLS handshake or any reply; a peer that
    /// takes longer is dropped and the next host of the list is tried.
    std::chrono::milliseconds reply{30000};
};

/// Command ids of the desktop protocol.
namespace desktop {
constexpr std::uint32_t disconnect_command = 101;
constexpr std::uint32_t start_command = 200;
constexpr std::uint32_t pause_command = 201;
constexpr std::uint32_t unpause_command = 202;
constexpr std::uint32_t stop_command = 203;
constexpr std::uint32_t settings_command = 300;
constexpr std::uint32_t solution_command = 301;
constexpr std::uint32_t progress_command = 401;
}  // namespace desktop

/// Resolves and connects to its host, shakes hands, sends the settings (300)
/// and the start (200, with the hosts that peer is to take on itself), then
/// keeps exchanging pause, unpause, seeded solutions and a progress request
/// every poll interval. A lost or unreachable peer is replaced by the next
/// host of the list, which rotates. All handlers run on the I/O thread; the
/// coordinator talks to it through the request flags (same thread) and
/// through last_progress() and push_solution() (any thread).
class Client_connection : public Connection {
public:
    Client_connection(std::shared_ptr<boost::asio::ssl::context> context, std::string host, int port,
                      Peer_list hosts, std::shared_ptr<evo::Settings> settings, std::ostream* log, int fit_first,
                      int fit_end, Peer_timing timing = {});
    ~Client_connection() override;

    /// Begins (or begins again) working for the search.
    void start();
    void on_disconnect(bool was_open) override;

    /// Sets stop_requested and, when the connection has no command
    /// exchange to end politely (it is still connecting or shaking hands),
    /// closes it at once instead of waiting for a peer that may never answer.
    void request_stop();

    /// The progress of this peer: the latest received, plus what earlier
    /// hosts of the list had found before they were lost (no cores).
    evo::Search_progress last_progress() const;
    /// Queues a solution for command 301.
    void push_solution(const std::string& text, std::int64_t age);
    std::size_t queued_solutions() const;

    kel::Logger& logger() { return log_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const Peer_list& host_list() const { return hosts_; }
    int fit_first() const { return fit_first_; }
    int fit_end() const { return fit_end_; }
    bool exchange_active() const { return exchange_active_; }

    bool busy = false;
    bool pause_requested = false;
    bool resume_requested = false;
    bool stop_requested = false;
    bool disconnect_requested = false;

private:
    using tcp = boost::asio::ip::tcp;
    struct Entry {
        std::string host, service;
        tcp::endpoint endpoint;
    };
    enum class Phase { idle, attempting, handshaking, transfer, exchange };

    boost::shared_ptr<Client_connection> self();
    bool stopping() const { return disconnect_requested || stop_requested; }
    void close_quietly();
    void attempt(const std::string& host, int port);
    void on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
    void try_entry();
    void on_connect(const boost::system::error_code& ec);
    void on_tls_handshake(const boost::system::error_code& ec);
    void on_handshake_value(std::uint32_t value);
    void transfer();
    void send_start();
    void step();
    void finish();
    void fail_over();
    void schedule_attempt();
    void arm_deadline();
    void disarm_deadline();
    /// Reads a net::Error_code reply and goes on with `next` after a success.
    template <class Next>
    void expect_reply(Next next);
    void on_reply(const Error_code& reply, const std::function<void()>& next);

    kel::Logger log_;
    tcp::resolver resolver_;
    boost::asio::steady_timer poll_timer_;
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer deadline_timer_;
    mutable std::mutex lock_;
    std::string host_;
    int port_;
    evo::Search_progress last_progress_;
    /// What hosts lost earlier had found: kept so that no front entry
    /// already merged disappears when the next host takes over.
    evo::Search_progress earlier_progress_;
    std::shared_ptr<evo::Settings> settings_;
    Peer_list hosts_;
    mutable std::mutex solutions_lock_;
    std::deque<std::pair<std::string, std::int64_t>> outgoing_solutions_;
    int fit_first_;
    int fit_end_;
    bool exchange_active_ = false;
    Peer_timing timing_;
    Phase phase_ = Phase::idle;
    /// Counts attempts and disconnects; completions of an earlier one are
    /// ignored.
    std::uint64_t attempt_id_ = 0;
    std::vector<Entry> entries_;
    std::size_t entry_ = 0;
};

}  // namespace net
