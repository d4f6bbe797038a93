/*
 * Runs a TCP server with three listeners on one I/O service: two desktop ports, whose accepted
 * sockets become Server_connection objects sharing one TLS context, and a Public API port, whose
 * sockets become Glimra_connection objects. The constructor binds all three and loads a
 * certificate. run() posts the first accept on each listener and starts the idle timer, and every
 * accept handler goes through admit() and then continue_accepting() to arm the next accept.
 * Accepted connections live in two lists guarded by the process-wide recursive mutex, and are
 * pruned once they are closed and no longer searching. close() and stop() set stopping_, which
 * every re-arm checks, then disconnect all clients; stop() also runs the service until the
 * connections wind down or its deadline passes.
 */
#include "net/server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "kel/core_count.hpp"
#include "net/glimra_connection.hpp"
#include "net/host_list.hpp"
#include "net/io_service.hpp"
#include "net/server_connection.hpp"
#include "net/tls_certificate.hpp"

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Desktop connections must finish their handshakes in time; API
// connections have none.
void start_connection(Server_connection& c, const Server_limits& limits) { c.start(limits.handshake_deadline); }
void start_connection(Glimra_connection& c, const Server_limits&) { c.start(); }

// Both strings only appear in the constructor's first log line.
constexpr const char* banner = "Glimra Dedicated Server 0.99.6 Beta";
constexpr const char* build = "2710";

// Uses the throwing Asio overloads: a port already in use fails the constructor with
// boost::system::system_error. reuse_address lets a restarted server bind a port that still has
// connections in TIME_WAIT.
void open_acceptor(tcp::acceptor& acceptor, int port) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
    acceptor.listen(asio::socket_base::max_listen_connections);
}

// The file holds a private key: create it readable by us only, and never
// follow a name that already exists.
void write_private_file(const std::string& path_template, std::string& path, const std::string& text) {
    // mkstemps rewrites the buffer in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> name(path_template.begin(), path_template.end());
    name.push_back('\0');
    // The suffix length 4 keeps the trailing ".pem" fixed, and the six X's before it are replaced.
    // The file is created exclusively, so an existing name is never reused.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0)
        throw std::runtime_error("Error writing to temporary server certificate file: " + path_template);
    // The path is recorded before any write, so a later failure still leaves the file known to
    // remove_temp_cert_file().
    path = name.data();
    std::size_t done = 0;
    // write() may write fewer bytes than asked; the loop continues from `done` until the whole
    // text is out. A failed or zero-byte write closes the descriptor and throws.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("Error writing to temporary server certificate file: " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close() is reported too, since it can be the first sign that the data did not
    // reach the file.
    if (::close(fd) != 0) throw std::runtime_error("Error writing to temporary server certificate file: " + path);
}

// A peer that resets right after connecting has no endpoint any more. That
// fails this one connection, as any other connection error does; it is no
// reason to restart the server.
bool peer_endpoint(tcp::socket& socket, tcp::endpoint& peer) {
    error_code ec;
    peer = socket.remote_endpoint(ec);
    if (!ec) return true;
    error_log() << "Error reading remote endpoint: " << ec.message() << std::endl;
    socket.close(ec);
    return false;
}

}  // namespace

// A function-local static is built on first use, and that initialisation is thread-safe, so any
// code may call this before a Server exists.
std::recursive_mutex& server_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string active_connections_text(std::size_t count) {
    // For example, 1 gives "Server has 1 active connection" and 2 gives "... 2 active
    // connections".
    return "Server has " + std::to_string(count) + " active connection" + (count >= 2 ? "s" : "");
}

Server::Server(bool shutdown_when_idle, int port, int ssl_port, int glimra_port, std::ostream* log,
               Idle_schedule schedule, Server_limits limits)
    : log_(log, ""),
      context_(asio::ssl::context::sslv23),
      desktop_acceptor_(global_io_service()),
      tls_acceptor_(global_io_service()),
      api_acceptor_(global_io_service()),
      idle_timer_(global_io_service()),
      prune_timer_(global_io_service()),
      shutdown_when_idle_(shutdown_when_idle),
      schedule_(schedule),
      limits_(limits),
      desktop_retry_(global_io_service()),
      tls_retry_(global_io_service()),
      api_retry_(global_io_service()) {
    // Port 0 binds a free port; the *_bound_ fields read back the port the system actually chose.
    open_acceptor(desktop_acceptor_, port);
    open_acceptor(tls_acceptor_, ssl_port);
    open_acceptor(api_acceptor_, glimra_port);
    port_bound_ = desktop_acceptor_.local_endpoint().port();
    ssl_port_bound_ = tls_acceptor_.local_endpoint().port();
    glimra_port_bound_ = api_acceptor_.local_endpoint().port();

    context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::single_dh_use);
    try {
        // cert_file_path() may already have written the temporary key file before a later step
        // throws.
        load_certificate();
    } catch (...) {
        // The destructor will not run: do not leave the key behind.
        remove_temp_cert_file();
        throw;
    }
    // Coordinators of this process must not take this server for a peer.
    add_local_desktop_port(port_bound_);
    // Only the two desktop ports are registered; the API port is not.
    add_local_desktop_port(ssl_port_bound_);

    log_ << banner << " (build " << build << ")\n";
    log_ << "Using " << kel::core_count() << " CPU cores\n";
    log_ << "\n";
    if (shutdown_when_idle_) log_ << "The system will shutdown (halt -f) when idle\n\n";
}

// A certificate or key the TLS library refuses (a key too small for its
// security level, a file that is no PEM) fails the same way on every retry:
// say once which file and why, instead of retrying for ever.
void Server::load_certificate() {
    const std::string pem = cert_file_path();
    try {
        context_.use_certificate_file(pem, asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw configuration_error("Cannot use the certificate in \"" + pem + "\": " + e.code().message());
    }
    try {
        context_.use_private_key_file(pem, asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        throw configuration_error("Cannot use the private key in \"" + pem + "\": " + e.code().message());
    }
}

// Unregisters the ports and closes the logs before stop(), so the teardown's output does not reach
// the console. A destructor must not throw, so stop()'s exceptions are logged and swallowed. The
// key file goes last, after the connections that used the context have been stopped.
Server::~Server() {
    remove_local_desktop_port(port_bound_);
    remove_local_desktop_port(ssl_port_bound_);
    close_logs();
    try {
        stop();
    } catch (const std::exception& e) {
        error_log() << "Exception: " << e.what() << std::endl;
    } catch (...) {
        error_log() << "Unknown exception" << std::endl;
    }
    remove_temp_cert_file();
}

std::string Server::cert_file_path() {
    // A "mycert.pem" in the working directory always wins over any generated file.
    if (boost::filesystem::exists("mycert.pem")) return "mycert.pem";
    // The file written earlier is reused while it still exists; otherwise a new one with a fresh
    // name is written.
    if (!temp_cert_file_.empty() && boost::filesystem::exists(temp_cert_file_)) return temp_cert_file_;
    const std::string dir = boost::filesystem::current_path().string();
    write_private_file(dir + "/glimra-cert-XXXXXX.pem", temp_cert_file_, generated_certificate_pem());
    return temp_cert_file_;
}

void Server::remove_temp_cert_file() {
    if (temp_cert_file_.empty()) return;
    try {
        // remove() on a file that is already gone returns false rather than throwing; only real
        // filesystem errors reach the catch.
        boost::filesystem::remove(temp_cert_file_);
    } catch (const std::exception& e) {
        std::cerr << "Caught exception cleaning temporary file: " << e.what() << std::endl;
    }
}

void Server::run() {
    auto self = shared_from_this();
    // The accepts are armed from the I/O service rather than here, so run() returns at once. Each
    // lambda holds `self`, keeping the server alive until it runs.
    asio::post(global_io_service(), [self] { self->listen_desktop(true, true); });
    asio::post(global_io_service(), [self] { self->listen_api(); });
    idle_timer_.cancel();
    // With the default schedule, the first check comes 50 minutes after run().
    idle_timer_.expires_after(schedule_.first_check);
    arm_idle_timer();
}

void Server::arm_idle_timer() {
    // The error code is ignored. After close(), on_idle_timer() sees stopping_ and returns.
    idle_timer_.async_wait([self = shared_from_this()](const error_code&) { self->on_idle_timer(); });
}

void Server::log_accepting(const char* what, tcp::acceptor& acceptor) {
    error_code ec;
    // Uses the non-throwing overloads, because a failure here only affects a log line.
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    log_ << what << asio::ip::host_name(ec) << ":" << local.port() << " (" << local << ")" << std::endl;
}

void Server::listen_desktop(bool plain, bool tls) {
    if (plain) arm_accept(Acceptor_kind::plain, true);
    if (tls) arm_accept(Acceptor_kind::tls, true);
}

void Server::listen_api() { arm_accept(Acceptor_kind::api, true); }

void Server::arm_accept(Acceptor_kind kind, bool announce) {
    // The stopping_ check under the lock stops a handler that runs after close() or stop() from
    // arming a new accept.
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    if (stopping_) return;
    auto self = shared_from_this();
    switch (kind) {
    case Acceptor_kind::plain:
    case Acceptor_kind::tls: {
        const bool plain = kind == Acceptor_kind::plain;
        tcp::acceptor& acceptor = plain ? desktop_acceptor_ : tls_acceptor_;
        if (announce)
            log_accepting(plain ? "Accepting Glimra connections on: " : "Accepting Glimra SSL connections on: ",
                          acceptor);
        // Each accept gets a new connection object. The handler captures it, so the object lives
        // until the handler has run.
        auto connection = boost::make_shared<Server_connection>(context_, &log_);
        acceptor.async_accept(connection->socket(), [self, kind, connection](const error_code& ec) {
            self->on_accept_desktop(kind, connection, ec);
        });
        return;
    }
    case Acceptor_kind::api: {
        if (announce) log_accepting("Accepting Glimra Public API connections on: ", api_acceptor_);
        auto connection = boost::make_shared<Glimra_connection>(&log_);
        api_acceptor_.async_accept(connection->socket(),
                                   [self, connection](const error_code& ec) { self->on_accept_api(connection, ec); });
        return;
    }
    }
}

// Every kind other than plain and tls maps to the API retry state.
Server::Accept_retry& Server::retry_of(Acceptor_kind kind) {
    switch (kind) {
    case Acceptor_kind::plain: return desktop_retry_;
    case Acceptor_kind::tls: return tls_retry_;
    default: return api_retry_;
    }
}

namespace {

// Failures that say the process or the system is out of something a later
// accept may find again; retrying at once would only fail again, as fast as
// the loop can spin.
bool out_of_resources(const error_code& ec) {
    // Only system errors are compared, because errno values are meaningful only in that category.
    if (ec.category() != boost::system::system_category()) return false;
    const int e = ec.value();
    // EMFILE is the per-process descriptor limit and ENFILE the system-wide one.
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

// Closed entries still in the lists, which are still searching, do not count toward the connection
// cap.
std::size_t Server::open_connection_count() const {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    std::size_t n = 0;
    for (const auto& c : desktop_connections_)
        if (c && c->is_open()) ++n;
    for (const auto& c : api_connections_)
        if (c && c->is_open()) ++n;
    return n;
}

template <class Connection>
Server::Admitted Server::admit(Acceptor_kind kind, const boost::shared_ptr<Connection>& connection,
                               std::vector<boost::shared_ptr<Connection>>& list, const error_code& ec,
                               const char* error_text) {
    error_code ignored;
    // While stopping, the freshly accepted socket is closed, and stopping returns without any
    // re-arm.
    if (stopping_) {
        connection->socket().close(ignored);
        connection->close_logs();
        prune_connections();
        return Admitted::stopping;
    }
    Accept_retry& retry = retry_of(kind);
    if (ec && out_of_resources(ec)) {
        connection->socket().close(ignored);
        connection->close_logs();
        if (retry.delay.count() == 0) log_ << error_text << ec.message() << std::endl;
        // The back-off doubles from 10 ms: 10, 20, 40, 80, 160, 320, 640, then min(1280, 1000) =
        // 1000 ms, and it stays there. Only the first failure of a run is logged, because the
        // delay is still 0 then.
        retry.delay = retry.delay.count() == 0 ? accept_retry_first : std::min(retry.delay * 2, accept_retry_max);
        prune_connections();
        return Admitted::retry_later;
    }
    // Any other outcome ends the run of resource failures, so the next such failure is logged
    // again.
    retry.delay = std::chrono::milliseconds(0);
    tcp::endpoint peer;
    // Other accept errors are logged every time and re-armed at once.
    if (ec) {
        connection->socket().close(ignored);
        connection->close_logs();
        log_ << error_text << ec.message() << std::endl;
    } else if (!peer_endpoint(connection->socket(), peer)) {
        connection->close_logs();
    } else if (open_connection_count() >= limits_.connection_cap) {
        connection->socket().close(ignored);
        connection->close_logs();
        log_ << "Refused: " << peer << " (" << limits_.connection_cap << " connections open)" << std::endl;
        prune_connections();
        // The re-arm is quiet so that refused clients do not repeat the "Accepting ..." line.
        return Admitted::rearm_quietly;
    } else {
        log_ << "Accepted: " << peer << std::endl;
        // The connection holds only a weak pointer, so it does not keep a server alive after the
        // last shared owner has let go.
        connection->set_on_closed([weak = boost::weak_ptr<Server>(shared_from_this())] {
            if (const auto server = weak.lock()) server->connection_closed();
        });
        // The connection is listed before start(), so a close triggered by start() already finds
        // it in the list.
        list.push_back(connection);
        start_connection(*connection, limits_);
    }
    prune_connections();
    return Admitted::rearm;
}

void Server::continue_accepting(Acceptor_kind kind, Admitted admitted) {
    switch (admitted) {
    case Admitted::stopping: return;
    case Admitted::rearm: arm_accept(kind, true); return;
    case Admitted::rearm_quietly: arm_accept(kind, false); return;
    case Admitted::retry_later: {
        Accept_retry& retry = retry_of(kind);
        retry.timer.expires_after(retry.delay);
        // A cancelled wait, as done by close(), does not arm a new accept.
        retry.timer.async_wait([self = shared_from_this(), kind](const error_code& ec) {
            if (!ec) self->arm_accept(kind, false);
        });
        return;
    }
    }
}

void Server::on_accept_desktop(Acceptor_kind kind, boost::shared_ptr<Server_connection> connection,
                               const error_code& ec) {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    const bool plain = kind == Acceptor_kind::plain;
    const Admitted admitted =
        admit(kind, connection, desktop_connections_, ec,
              plain ? "Error accepting connection: " : "Error accepting ssl connection: ");
    // Only the plain desktop port and the API port log the total; the figure includes closed
    // entries that are still searching.
    if (plain && admitted == Admitted::rearm)
        log_ << "Total connections: " << desktop_connections_.size() + api_connections_.size() << "\n";
    continue_accepting(kind, admitted);
}

void Server::on_accept_api(boost::shared_ptr<Glimra_connection> connection, const error_code& ec) {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    const Admitted admitted =
        admit(Acceptor_kind::api, connection, api_connections_, ec, "Error accepting Glimra connection: ");
    if (admitted == Admitted::rearm)
        log_ << "Total connections: " << desktop_connections_.size() + api_connections_.size() << "\n";
    continue_accepting(Acceptor_kind::api, admitted);
}

void Server::prune_connections() {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    // The loop walks backwards, so an erase only shifts entries that have already been visited.
    // Null entries are kept.
    for (std::size_t i = desktop_connections_.size(); i-- > 0;) {
        const auto& c = desktop_connections_[i];
        if (c && !c->is_open() && !c->is_searching()) desktop_connections_.erase(desktop_connections_.begin() + i);
    }
    for (std::size_t i = api_connections_.size(); i-- > 0;) {
        const auto& c = api_connections_[i];
        if (c && !c->is_open() && !c->is_searching()) api_connections_.erase(api_connections_.begin() + i);
    }
}

std::vector<Connection_search> Server::connection_searches() const {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    std::vector<Connection_search> out;
    // A closed connection that no longer searches is as good as pruned.
    for (const auto& c : desktop_connections_)
        if (c && c->coordinator() && (c->is_open() || c->is_searching()))
            out.push_back({c->coordinator(), Connection_search::Source::desktop, {}, {}});
    for (const auto& c : api_connections_)
        if (c && c->coordinator() && (c->is_open() || c->is_searching()))
            out.push_back({c->coordinator(), Connection_search::Source::api, c->search_settings(), c->report_settings()});
    return out;
}

void Server::connection_closed() {
    // Posted: the closing connection is still in the middle of its own
    // handler, and may be the last owner of itself but for the list.
    asio::post(global_io_service(), [weak = boost::weak_ptr<Server>(shared_from_this())] {
        if (const auto server = weak.lock()) server->prune_closed();
    });
}

void Server::prune_closed() {
    // After close() or stop(), pruning is left to stop().
    if (stopping_) return;
    prune_connections();
    // prune_armed_ keeps at most one recheck timer pending. A closed entry that survives the prune
    // is still searching, so it is looked at again.
    if (prune_armed_ || !closed_but_busy()) return;
    prune_armed_ = true;
    prune_timer_.expires_after(prune_recheck);
    prune_timer_.async_wait([weak = boost::weak_ptr<Server>(shared_from_this())](const error_code& ec) {
        const auto server = weak.lock();
        if (!server) return;
        // The flag is cleared first, so that the nested prune_closed() can arm the next recheck.
        server->prune_armed_ = false;
        if (!ec) server->prune_closed();
    });
}

bool Server::closed_but_busy() const {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    for (const auto& c : desktop_connections_)
        if (c && !c->is_open()) return true;
    for (const auto& c : api_connections_)
        if (c && !c->is_open()) return true;
    return false;
}

std::size_t Server::desktop_connection_count() const {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    return desktop_connections_.size();
}

std::size_t Server::api_connection_count() const {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    return api_connections_.size();
}

void Server::on_idle_timer() {
    if (stopping_) return;  // cancelled by close()
    // Counts only connections that are both open and searching; an open but idle client does not
    // keep the server up.
    std::size_t active = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(server_mutex());
        for (const auto& c : desktop_connections_)
            if (c && c->is_open() && c->is_searching()) ++active;
        for (const auto& c : api_connections_)
            if (c && c->is_open() && c->is_searching()) ++active;
    }
    log_ << active_connections_text(active) << "\n";
    if (active == 0 && shutdown_when_idle_) {
        log_ << "Server is inactive, shutting down before next hour begins" << std::endl;
        // The exception leaves this handler through whichever call is running the I/O service.
        throw server_shutdown_exception();
    }
    // Counting from the previous expiry rather than from now means a late handler does not push
    // the schedule back. With the defaults, checks fall 50, 110, 170 ... minutes after run().
    idle_timer_.expires_at(idle_timer_.expiry() + schedule_.interval);
    arm_idle_timer();
}

void Server::close_logs() {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    log_.close();
    for (const auto& c : desktop_connections_)
        if (c) c->close_logs();
    for (const auto& c : api_connections_)
        if (c) c->close_logs();
}

void Server::close() {
    // The teardown starts as destruction does: nothing it causes (the
    // connections' "Disconnected" lines) reaches the console.
    close_logs();
    // stopping_ is set before the cancels, so any handler that still runs sees it and does not
    // re-arm.
    stopping_ = true;
    error_code ignored;
    idle_timer_.cancel();
    prune_timer_.cancel();
    desktop_retry_.timer.cancel();
    tls_retry_.timer.cancel();
    api_retry_.timer.cancel();
    // The error code is ignored, so closing an acceptor that is already closed does not throw.
    desktop_acceptor_.close(ignored);
    tls_acceptor_.close(ignored);
    api_acceptor_.close(ignored);
    disconnect_all();
}

void Server::disconnect_all() {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    // Copies: a disconnect may end a connection's last operation, and the
    // handling that follows may reach the lists.
    const auto desktop = desktop_connections_;
    const auto api = api_connections_;
    for (const auto& c : desktop)
        if (c && c->is_open()) c->disconnect();
    for (const auto& c : api)
        if (c && c->is_open()) c->disconnect();
}

bool Server::connections_busy() const {
    std::lock_guard<std::recursive_mutex> lock(server_mutex());
    // A coordinator's peer connections end with a handler of their own
    // (command 101 sent, then closed): wait for those too.
    for (const auto& c : desktop_connections_)
        if (c && (c->is_open() || c->is_searching() || c->peers_open())) return true;
    // API connections have no peer connections to wait for.
    for (const auto& c : api_connections_)
        if (c && (c->is_open() || c->is_searching())) return true;
    return false;
}

void Server::stop(std::chrono::milliseconds deadline) {
    // Setting stopping_ here also stops the accept handlers run by the loop below from re-arming.
    stopping_ = true;
    disconnect_all();
    // The disconnects told every coordinator to stop. Closing a peer
    // connection and hearing that a search has ended take handlers of their
    // own, so the service runs while we wait; from inside one of its
    // handlers it cannot, and the wait only gives the threads time.
    asio::io_context& io = global_io_service();
    // Running the service from inside one of its own handlers would re-enter it, so the loop only
    // sleeps in that case.
    const bool inside_handler = io.get_executor().running_in_this_thread();
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (connections_busy() && std::chrono::steady_clock::now() < until) {
        if (inside_handler) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // A service that has run out of work is stopped, and run_one_for() does nothing until it
        // is restarted.
        if (io.stopped()) io.restart();
        // Each step waits at most 10 ms, so the deadline is checked regularly. With a 10 s
        // deadline, the loop ends at the first check after 10 s, even if connections are still
        // busy.
        io.run_one_for(std::chrono::milliseconds(10));
    }
    prune_connections();
}

}  // namespace net
