#pragma once
/// net::Client_connection: the client side of the desktop protocol, by which
/// a coordinator drives one peer server (and, through it, that peer's share
/// of the host list).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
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
#include "net/host_list.hpp"

namespace evo {
class Settings;
}

namespace net {

class Error_code;

/// Paces a peer connection. Tests shorten them; the defaults are what a
/// server uses.
struct Peer_timing {
    /// Between a failed attempt (or a lost connection) and the next one.
    std::chrono::milliseconds retry{1000};
    /// Between a progress reply and the next progress request.
    std::chrono::milliseconds poll{100};
    /// Longest wait for a connect, a TLS handshake, any reply or any write;
    /// a peer that takes longer is dropped and the next host of the list is
    /// tried.
    std::chrono::milliseconds reply{30000};
    /// Once a stop is asked for, how long a reply already under way may
    /// still take before the connection is closed without it.
    std::chrono::milliseconds stop_grace{1000};
    /// The same failure line about the same host is written at most once in
    /// this time; the next one says how many were left out.
    std::chrono::milliseconds log_repeat{60000};
};

/// Seeded solutions one peer connection holds for sending, by count and by
/// their texts' bytes; beyond either the oldest are dropped.
constexpr std::size_t max_queued_solutions = 256;
constexpr std::size_t max_queued_solution_bytes = std::size_t(8) << 20;

/// Front entries one progress reply of a peer may bring. A search's front
/// holds one entry per distinct complexity it reached, a few hundred at
/// most; a longer front is trimmed to this many, evenly spread along it.
constexpr std::size_t max_peer_front_entries = 4096;

/// What check_peer_progress changed in a reply.
struct Peer_progress_check {
    std::size_t dropped_entries = 0;  // metrics not finite and non-negative
    std::size_t trimmed_entries = 0;  // beyond max_peer_front_entries
    bool counts_clamped = false;      // a negative count read as 0
};

/// Holds a peer's progress reply to what a search can report: counts of at
/// least 0, front entries with finite, non-negative error and complexity,
/// at most `max_entries` of them (the front's two ends kept).
Peer_progress_check check_peer_progress(evo::Search_progress& progress,
                                        std::size_t max_entries = max_peer_front_entries);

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
/// coordinator talks to it through the stop flags, the desired pause
/// state and push_solution() (same thread), and through last_progress()
/// (any thread).
class Client_connection : public Connection {
public:
    Client_connection(std::shared_ptr<boost::asio::ssl::context> context, std::string host, int port,
                      Peer_list hosts, std::shared_ptr<evo::Settings> settings, std::ostream* log, int fit_first,
                      int fit_end, Peer_timing timing = {});
    ~Client_connection() override;

    /// Begins (or begins again) working for the search.
    void start();
    void on_disconnect(bool was_open) override;

    /// Sets stop_requested (and disconnect_requested with `disconnect`),
    /// drops the queued solutions and ends the connection's work within a
    /// bounded time: still connecting or shaking hands, or in the middle of
    /// a write, it is closed at once; waiting for a reply, the reply gets
    /// stop_grace before the connection closes without it; otherwise the
    /// exchange ends politely (101) at its next step.
    void request_stop(bool disconnect = false);

    /// The state the peer's search is to be in; the exchange sends 201 or
    /// 202 until the peer has confirmed the last one asked for.
    void set_paused(bool paused) { desired_paused_ = paused; }
    bool desired_paused() const { return desired_paused_; }
    /// Whether the peer last confirmed a pause (false after a start).
    bool peer_paused() const { return peer_paused_; }

    /// The progress of this peer: the latest received, plus what earlier
    /// hosts of the list had found before they were lost (no cores).
    evo::Search_progress last_progress() const;
    /// Queues a solution for command 301, dropping the oldest beyond
    /// max_queued_solutions or max_queued_solution_bytes; a text longer
    /// than the byte limit by itself is not queued.
    void push_solution(const std::string& text, std::int64_t age);
    std::size_t queued_solutions() const;
    std::size_t queued_solution_bytes() const;

    kel::Logger& logger() { return log_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const Peer_list& host_list() const { return hosts_; }
    int fit_first() const { return fit_first_; }
    int fit_end() const { return fit_end_; }
    bool exchange_active() const { return exchange_active_; }

    bool busy = false;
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
    /// The current host is lost: the next host of the list takes its place
    /// in the subtree (and its linear-fitting slice), the lost one takes the
    /// next host's place in the list handed on. With `forget`, the lost host
    /// leaves the list for good.
    void fail_over(bool forget = false);
    void schedule_attempt();
    void arm_deadline(std::chrono::milliseconds limit);
    void arm_deadline() { arm_deadline(timing_.reply); }
    void disarm_deadline();
    /// Reads a net::Error_code reply and goes on with `next` after a success.
    template <class Next>
    void expect_reply(Next next);
    void on_reply(const Error_code& reply, const std::function<void()>& next);
    void clear_solutions();
    /// Writes `line` to the log unless a line of the same kind (the text
    /// before its first ": ") about the same host was written less than
    /// log_repeat ago.
    void log_failure(const std::string& line);
    /// Whether a line of this kind about this host is due (its last was
    /// written log_repeat ago or never); `left_out` counts the ones not
    /// written since.
    bool due(const std::string& kind, const std::string& line, std::size_t& left_out);
    void report_failure(const std::string& line) override;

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
    std::size_t outgoing_bytes_ = 0;
    bool desired_paused_ = false;
    bool peer_paused_ = false;
    /// A stop has shortened the pending reply's deadline to stop_grace.
    bool stop_deadline_ = false;
    /// Next position of hosts_ to take over from a lost host.
    std::size_t rotation_ = 0;
    struct Repeat {
        std::chrono::steady_clock::time_point written;
        std::size_t left_out = 0;
    };
    /// Failure lines per host and kind of line.
    std::map<std::string, Repeat> repeats_;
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
