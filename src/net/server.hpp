#pragma once
/// The three listeners, the shared TLS context, the connection lists and the
/// hourly idle check.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "kel/logger.hpp"

namespace net {

class Glimra_connection;
class Server_connection;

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
    /// takes a free port, see the *_bound() accessors.
    Server(bool shutdown_when_idle, int port, int ssl_port, int glimra_port, std::ostream* log,
           Idle_schedule schedule = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Arms the listeners and the idle timer; returns at once.
    void run();

    /// The start of the teardown, in the destructor's order: closes the logs,
    /// stops accepting, cancels the idle timer and disconnects every client.
    /// Pending handlers then finish at the I/O service's next poll.
    void close();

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

private:
    enum class Acceptor_kind { plain, tls, api };

    void listen_desktop(bool plain, bool tls);
    void listen_api();
    void log_accepting(const char* what, boost::asio::ip::tcp::acceptor& acceptor);
    void on_accept_desktop(Acceptor_kind kind, boost::shared_ptr<Server_connection> connection,
                           const boost::system::error_code& ec);
    void on_accept_api(boost::shared_ptr<Glimra_connection> connection, const boost::system::error_code& ec);
    /// The steps every accept handler shares: refuse while stopping (returns
    /// false), log a failed accept, or log and start an accepted connection.
    template <class Connection>
    bool admit(const boost::shared_ptr<Connection>& connection,
               std::vector<boost::shared_ptr<Connection>>& list, const boost::system::error_code& ec,
               const char* error_text);
    void arm_idle_timer();
    void on_idle_timer();
    void close_logs();
    void stop();
    void remove_temp_cert_file();

    kel::Logger log_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor desktop_acceptor_;
    boost::asio::ip::tcp::acceptor tls_acceptor_;
    boost::asio::ip::tcp::acceptor api_acceptor_;
    boost::asio::steady_timer idle_timer_;
    bool shutdown_when_idle_;
    Idle_schedule schedule_;
    std::vector<boost::shared_ptr<Server_connection>> desktop_connections_;
    std::vector<boost::shared_ptr<Glimra_connection>> api_connections_;
    bool stopping_ = false;
    std::string temp_cert_file_;
    unsigned short port_bound_ = 0;
    unsigned short ssl_port_bound_ = 0;
    unsigned short glimra_port_bound_ = 0;
};

}  // namespace net
