#pragma once
/// The three listeners, the shared TLS context, the connection lists and the
/// hourly idle check.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "kel/logger.hpp"
#include "net/framing.hpp"

namespace evo {
class Search_settings;
class Report_settings;
}  // namespace evo

namespace net {

class Client;
class Glimra_connection;
class Server_connection;

/// Thrown by the constructor when the configuration cannot work however
/// often it is retried (a certificate the TLS library refuses): the entry
/// point reports it once and ends.
class configuration_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Open connections (both desktop ports and the API port together) beyond
/// which a newly accepted one is closed at once, with one log line.
constexpr std::size_t max_concurrent_connections = 1024;

/// After an accept fails for want of descriptors or memory, the next try
/// waits this long, doubling after each further failure up to
/// accept_retry_max; only the first failure of such a run is logged.
constexpr std::chrono::milliseconds accept_retry_first{10};
constexpr std::chrono::milliseconds accept_retry_max{1000};

/// How often closed connections whose search still winds down are looked
/// at again, to be let go of as soon as it has.
constexpr std::chrono::milliseconds prune_recheck{100};

/// How long stop() runs the I/O service waiting for connections to close.
constexpr std::chrono::milliseconds stop_timeout = std::chrono::seconds(10);

/// Limits a test may shorten; the defaults are the constants above.
struct Server_limits {
    std::chrono::milliseconds handshake_deadline = handshake_timeout;
    std::size_t connection_cap = max_concurrent_connections;
};

/// The coordinator of one client connection, for views of the searches
/// that run on this server.
struct Connection_search {
    enum class Source { desktop, api };
    boost::shared_ptr<Client> coordinator;
    Source source = Source::desktop;
    /// The Public API connection's converted settings (see
    /// Glimra_connection::search_settings); null for desktop connections.
    std::shared_ptr<evo::Search_settings> search_settings;
    std::shared_ptr<evo::Report_settings> report_settings;
};

/// Thrown out of the idle check to end the entry point's loop.
class server_shutdown_exception : public std::exception {
public:
    const char* what() const noexcept override { return "Shutdown"; }
};

/// When the idle check runs: first after `first_check`, then every
/// `interval` counted from the previous expiry, so the checks never drift.
struct Idle_schedule {
    std::chrono::milliseconds first_check = std::chrono::minutes(50);
    std::chrono::milliseconds interval = std::chrono::minutes(60);
};

/// "Server has 2 active connections": plural from two on.
std::string active_connections_text(std::size_t count);

/// Guards the connection lists of the server, process-wide; recursive because
/// the accept handlers prune and re-arm while holding it.
std::recursive_mutex& server_mutex();

/// Listens on `port` and `ssl_port` (desktop protocol over TLS) and on
/// `glimra_port` (Public API). Lives in a shared pointer; every armed handler
/// holds one, so the server lives while any of them is pending. Call
/// close() to cancel them all when the I/O service will not run them.
class Server : public boost::enable_shared_from_this<Server> {
public:
    /// Binds and listens at once (throws boost::system::system_error); port 0
    /// takes a free port, see the *_bound() accessors. A certificate the TLS
    /// library refuses throws configuration_error.
    Server(bool shutdown_when_idle, int port, int ssl_port, int glimra_port, std::ostream* log,
           Idle_schedule schedule = {}, Server_limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Arms the listeners and the idle timer; returns at once.
    void run();

    /// The start of the teardown, in the destructor's order: closes the logs,
    /// stops accepting, cancels the timers and disconnects every client.
    /// Pending handlers then finish at the I/O service's next poll.
    void close();

    /// Disconnects every client, then runs the I/O service (unless called
    /// from one of its handlers) until no connection is open or searching,
    /// or until `deadline` has passed; then prunes. An exception thrown by a
    /// handler it runs ends the wait and leaves stop().
    void stop(std::chrono::milliseconds deadline = stop_timeout);

    /// "mycert.pem" when the working directory has one; otherwise the
    /// generated key and certificate written to a temporary file there.
    std::string cert_file_path();

    unsigned short port_bound() const { return port_bound_; }
    unsigned short ssl_port_bound() const { return ssl_port_bound_; }
    unsigned short glimra_port_bound() const { return glimra_port_bound_; }

    std::size_t desktop_connection_count() const;
    std::size_t api_connection_count() const;
    const std::string& temp_cert_file() const { return temp_cert_file_; }

    /// Removes closed connections that no longer search.
    void prune_connections();

    /// The coordinators of the connections in the lists, desktop ones
    /// first, each in accept order; connections without one, and closed
    /// ones whose search has ended, are left out.
    std::vector<Connection_search> connection_searches() const;

private:
    enum class Acceptor_kind { plain, tls, api };
    /// What an accept handler does next.
    enum class Admitted { stopping, rearm, rearm_quietly, retry_later };

    void listen_desktop(bool plain, bool tls);
    void listen_api();
    /// Arms the next accept on one acceptor, logging its accepting line
    /// when `announce`.
    void arm_accept(Acceptor_kind kind, bool announce);
    void log_accepting(const char* what, boost::asio::ip::tcp::acceptor& acceptor);
    void on_accept_desktop(Acceptor_kind kind, boost::shared_ptr<Server_connection> connection,
                           const boost::system::error_code& ec);
    void on_accept_api(boost::shared_ptr<Glimra_connection> connection, const boost::system::error_code& ec);
    /// The steps every accept handler shares: refuse while stopping, back
    /// off when descriptors or memory ran out, log a failed accept, close a
    /// connection over the cap, or log and start an accepted connection.
    template <class Connection>
    Admitted admit(Acceptor_kind kind, const boost::shared_ptr<Connection>& connection,
                   std::vector<boost::shared_ptr<Connection>>& list, const boost::system::error_code& ec,
                   const char* error_text);
    /// After the accept's own handling: the next accept, now or after the
    /// retry delay.
    void continue_accepting(Acceptor_kind kind, Admitted admitted);
    std::size_t open_connection_count() const;
    bool connections_busy() const;
    void arm_idle_timer();
    void on_idle_timer();
    /// A connection closed: prune now, and again every prune_recheck while
    /// a closed one still has a search or peers winding down.
    void connection_closed();
    void prune_closed();
    bool closed_but_busy() const;
    void close_logs();
    void disconnect_all();
    void remove_temp_cert_file();
    void load_certificate();

    /// The retry state of one acceptor after a failure for want of resources.
    struct Accept_retry {
        explicit Accept_retry(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;
        std::chrono::milliseconds delay{0};  // 0: the last accept did not run out
    };
    Accept_retry& retry_of(Acceptor_kind kind);

    kel::Logger log_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor desktop_acceptor_;
    boost::asio::ip::tcp::acceptor tls_acceptor_;
    boost::asio::ip::tcp::acceptor api_acceptor_;
    boost::asio::steady_timer idle_timer_;
    boost::asio::steady_timer prune_timer_;
    bool prune_armed_ = false;
    bool shutdown_when_idle_;
    Idle_schedule schedule_;
    Server_limits limits_;
    Accept_retry desktop_retry_;
    Accept_retry tls_retry_;
    Accept_retry api_retry_;
    std::vector<boost::shared_ptr<Server_connection>> desktop_connections_;
    std::vector<boost::shared_ptr<Glimra_connection>> api_connections_;
    bool stopping_ = false;
    std::string temp_cert_file_;
    unsigned short port_bound_ = 0;
    unsigned short ssl_port_bound_ = 0;
    unsigned short glimra_port_bound_ = 0;
};

}  // namespace net
