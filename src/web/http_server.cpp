// The web view's HTTP listener: Boost.Beast on the server's I/O service, so
// every request is answered on the network thread, between the desktop and
// Public API handlers.
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/weak_ptr.hpp>

#include "kel/core_count.hpp"
#include "kel/logger.hpp"
#include "net/io_service.hpp"
#include "net/server.hpp"
#include "web/api.hpp"
#include "web/searches.hpp"
#include "web/web_view.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// How long an answer may take to leave once it is written.
constexpr std::chrono::seconds write_time{30};

// Declared ahead because each Session holds a shared_ptr to the Listener that made it.
class Listener;

// One accepted connection, kept alive by the listener's set and by the shared_ptrs its pending
// handlers capture. It reads the header, then the body, passes the request to the listener, writes
// the answer, and on keep-alive reads again. A request that cannot be read is refused with
// keep-alive off, then drained before closing.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Listener> listener);
    void start() { read_request(); }
    void close();

private:
    void read_request();
    bool read_failed(const error_code& ec);
    void on_header(const error_code& ec);
    void on_body(const error_code& ec);
    /// Answers a request that could not be read, then closes.
    void refuse(int status, const std::string& message);
    void answer(const Http_response& r, bool keep_alive);
    void on_written(const error_code& ec, bool keep_alive);
    /// After a refusal: the client may still be sending what we did not
    /// read; closing now would reset the connection and lose the answer,
    /// so read and drop for a moment first (bounded in time and bytes).
    void drain();

    std::size_t drained_ = 0;
    // Set by refuse, so that on_written drains instead of reading another request.
    bool refused_ = false;
    std::array<char, 16384> drain_buffer_{};

    /// The request time ran out: the read is cancelled and answered 408.
    void on_deadline();
    void arm_deadline(std::chrono::steady_clock::duration after);

    beast::tcp_stream stream_;
    // Our own timer, not the stream's: the stream closes the socket when
    // its time is up, and a slow client could then not be told why.
    asio::steady_timer deadline_;
    // Set only by on_deadline. read_failed tests it before operation_aborted, so a slow request is
    // answered 408 rather than closed silently.
    bool timed_out_ = false;
    // Kept for the whole connection: bytes read past one request stay here for the next parse.
    beast::flat_buffer buffer_;
    // A Beast parser reads one message, so read_request emplaces a fresh one with the limits for
    // every request.
    std::optional<http::request_parser<http::string_body>> parser_;
    // Held through a member so the message outlives async_write; on_written releases it.
    std::shared_ptr<http::response<http::string_body>> response_;
    std::shared_ptr<Listener> listener_;
    bool closed_ = false;
};

// Owns the acceptor, the Searches and every live Session. It runs two loops on the global I/O
// service: accepting connections, and calling Searches::tick once a second. It must already be
// owned by a shared_ptr when run is called, since both loops capture shared_from_this().
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(const Http_settings& settings, std::ostream* log, boost::weak_ptr<net::Server> server)
        : settings_(settings),
          log_(log, ""),
          acceptor_(net::global_io_service()),
          tick_timer_(net::global_io_service()),
          searches_(log, server, settings.limits.running_searches, settings.limits.kept_searches) {
        // open, bind and listen throw on failure, such as a port already in use, which ends
        // construction.
        const tcp::endpoint at(asio::ip::make_address(settings.address), static_cast<unsigned short>(settings.port));
        acceptor_.open(at.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen(asio::socket_base::max_listen_connections);
        error_code ec;
        description_.host = asio::ip::host_name(ec);
        description_.version = "0.99.6 Beta (build 2710)";
        description_.cores = kel::core_count();
    }

    void run() {
        error_code ec;
        const tcp::endpoint local = acceptor_.local_endpoint(ec);
        log_ << "Accepting web connections on: " << description_.host << ":" << local.port() << " (" << local
             << ")" << std::endl;
        accept();
        tick();
    }

    // Idempotent. It stops accepting and ticking, closes every session, then closes the searches
    // and the log.
    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        tick_timer_.cancel();
        // Closing a session takes it off the list: walk a copy.
        const auto sessions = sessions_;
        for (const auto& s : sessions) s->close();
        sessions_.clear();
        searches_.close();
        log_.close();
    }

    bool closed() const { return closed_; }
    const Http_limits& limits() const { return settings_.limits; }
    // Called from Session::close. The session is freed once its last pending handler has also let
    // go.
    void forget(const std::shared_ptr<Session>& s) { sessions_.erase(s); }

    Http_response handle(const Http_request& request) {
        return handle_request(request, searches_, description_, settings_.javascript_dir);
    }

private:
    void accept() {
        acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
            if (self->closed_) return;
            if (!ec) {
                // At the connections limit, the new socket is closed at once, without an answer.
                if (self->sessions_.size() >= self->settings_.limits.connections) {
                    error_code ignored;
                    socket.close(ignored);
                } else {
                    auto s = std::make_shared<Session>(std::move(socket), self);
                    self->sessions_.insert(s);
                    s->start();
                }
            } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                       ec == asio::error::no_memory) {
                // Out of descriptors: try again shortly rather than spin.
                self->tick_retry();
                return;
            }
            self->accept();
        });
    }

    // The timer's shared_ptr is captured by its own handler, which keeps it alive through the 100
    // ms wait.
    void tick_retry() {
        auto timer = std::make_shared<asio::steady_timer>(net::global_io_service(), std::chrono::milliseconds(100));
        timer->async_wait([self = shared_from_this(), timer](const error_code&) {
            if (!self->closed_) self->accept();
        });
    }

    // Reschedules itself until close cancels the timer (ec is set) or marks the listener closed.
    // An exception from Searches::tick is logged, and the next tick still runs.
    void tick() {
        tick_timer_.expires_after(std::chrono::seconds(1));
        tick_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->closed_) return;
            try {
                self->searches_.tick();
            } catch (const std::exception& e) {
                self->log_ << "Web view: " << e.what() << std::endl;
            }
            self->tick();
        });
    }

    Http_settings settings_;
    kel::Logger log_;
    tcp::acceptor acceptor_;
    asio::steady_timer tick_timer_;
    Searches searches_;
    Server_description description_;
    std::set<std::shared_ptr<Session>> sessions_;
    bool closed_ = false;
};

Session::Session(tcp::socket socket, std::shared_ptr<Listener> listener)
    : stream_(std::move(socket)), deadline_(stream_.get_executor()), listener_(std::move(listener)) {}

// Re-arming cancels the earlier wait, whose handler gets operation_aborted and is dropped by the
// !ec check.
void Session::arm_deadline(std::chrono::steady_clock::duration after) {
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->on_deadline();
    });
}

// Cancels the pending read instead of closing the socket, so read_failed can still send the 408.
void Session::on_deadline() {
    if (closed_) return;
    timed_out_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);
}

void Session::close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    listener_->forget(shared_from_this());
}

// Runs for every request on the connection. The write expiry that answer left on the stream is
// cleared here, so only deadline_ bounds the read.
void Session::read_request() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(listener_->limits().header_bytes));
    parser_->body_limit(listener_->limits().body_bytes);
    // Headers (and the wait for them) must come within the request time, so
    // a client trickling bytes cannot hold the connection.
    stream_.expires_never();
    arm_deadline(listener_->limits().request_time);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_header(ec); });
}

// Answers or closes after a failed read; false when the read went well.
bool Session::read_failed(const error_code& ec) {
    if (closed_) return true;
    if (ec == http::error::body_limit) {
        refuse(413, "The request body is larger than the limit of " + std::to_string(listener_->limits().body_bytes) +
                        " bytes");
    } else if (ec == http::error::header_limit) {
        refuse(431, "The request's header fields are too large");
    } else if (timed_out_) {
        // An idle connection goes quietly; a request that is too slow is told.
        if (buffer_.size() == 0 && !parser_->got_some())
            close();
        else
            refuse(408, "The request took too long to arrive");
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted) {
        close();
    } else if (ec) {
        refuse(400, "Malformed HTTP request: " + ec.message());
    } else {
        return false;
    }
    return true;
}

void Session::on_header(const error_code& ec) {
    if (read_failed(ec)) return;
    // Adds one second for each body_bytes_per_second of declared body, in whole seconds. For
    // example, 10,000,000 bytes at 1,000,000 per second adds 10 s, and 999 bytes at 1,000 per
    // second adds 0. The max avoids a division by zero, and a body without Content-Length adds
    // nothing.
    const auto length = parser_->content_length();
    const std::size_t body = length ? static_cast<std::size_t>(*length) : 0;
    arm_deadline(listener_->limits().request_time +
                 std::chrono::seconds(body / std::max<std::size_t>(1, listener_->limits().body_bytes_per_second)));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(const error_code& ec) {
    if (read_failed(ec)) return;
    // A header field that is absent becomes an empty string.
    http::request<http::string_body> req = parser_->release();
    Http_request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.content_type = std::string(req[http::field::content_type]);
    request.host = std::string(req[http::field::host]);
    request.origin = std::string(req[http::field::origin]);
    request.body = std::move(req.body());
    const bool keep_alive = req.keep_alive();
    answer(listener_->handle(request), keep_alive);
}

// Refusals never keep the connection, since bytes of the rejected request may still be on their
// way.
void Session::refuse(int status, const std::string& message) {
    refused_ = true;
    answer(error_response(status, message), false);
}

/// Bytes and time an unread request body is drained for after a refusal.
constexpr std::size_t max_drain_bytes = std::size_t(4) << 20;
// Together with max_drain_bytes, draining stops after 4,194,304 bytes or two seconds, whichever
// comes first.
constexpr std::chrono::seconds drain_time{2};

// Reads and discards until an error, including the stream's timeout, or until the byte cap, then
// closes.
void Session::drain() {
    if (closed_ || drained_ >= max_drain_bytes) return close();
    stream_.async_read_some(asio::buffer(drain_buffer_),
                                     [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                         self->drained_ += n;
                                         if (ec) return self->close();
                                         self->drain();
                                     });
}

// The request deadline is stopped first so it cannot cancel the write; the write is bounded by the
// stream's own write_time expiry instead.
void Session::answer(const Http_response& r, bool keep_alive) {
    deadline_.cancel();
    response_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    response_->set(http::field::server, "Glimra Dedicated Server");
    response_->set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.fields) response_->set(name, value);
    // The page is served from here only; nothing of it runs in frames.
    response_->set("X-Content-Type-Options", "nosniff");
    response_->set("X-Frame-Options", "DENY");
    response_->body() = r.body;
    response_->keep_alive(keep_alive);
    response_->prepare_payload();
    stream_.expires_after(write_time);
    http::async_write(stream_, *response_, [self = shared_from_this(), keep_alive](const error_code& ec, std::size_t) {
        self->on_written(ec, keep_alive);
    });
}

// After a refusal is written, only the sending half is shut. The client sees the answer and
// end-of-stream while its leftover bytes are still read and dropped.
void Session::on_written(const error_code& ec, bool keep_alive) {
    response_.reset();
    if (!ec && refused_ && !closed_ && !listener_->closed()) {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(drain_time);
        // The stream's timer ends the pending read when the time is up.
        return drain();
    }
    // A write error, keep-alive off, or either side closed ends the connection; otherwise the next
    // request is read.
    if (ec || !keep_alive || closed_ || listener_->closed()) return close();
    read_request();
}

// Attached to the server: both destroying and closing it close the listener, which ignores
// repeated closes.
class Web_view : public net::Server_companion {
public:
    explicit Web_view(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
    ~Web_view() override { listener_->close(); }
    void close() override { listener_->close(); }

private:
    std::shared_ptr<Listener> listener_;
};

}  // namespace

// The address is checked up front, so a bad --http_address fails before any server exists. The
// returned factory builds and runs one Listener per server, holding that server only through a
// weak_ptr, and wraps the Listener in a Web_view.
net::Companion_factory web_view_factory(const Http_settings& settings, std::ostream* log) {
    error_code ec;
    asio::ip::make_address(settings.address, ec);
    if (ec) throw std::invalid_argument("the argument ('" + settings.address + "') for option '--http_address' is invalid");
    return [settings, log](const boost::shared_ptr<net::Server>& server) -> std::shared_ptr<net::Server_companion> {
        auto listener = std::make_shared<Listener>(settings, log, boost::weak_ptr<net::Server>(server));
        listener->run();
        return std::make_shared<Web_view>(listener);
    };
}

}  // namespace web
