/*
 * Runs the socket side of a Public API connection. Commands and request bodies are read as
 * little-endian frames, and replies go out through the sends_ queue. Every asynchronous handler
 * holds the connection alive and the socket it was started on, and it returns at once when that
 * socket is no longer socket_. Because of this, disconnect can swap in a fresh socket and leave
 * stale operations to finish harmlessly. start must run first: it makes the coordinator and sends
 * the greeting, whose completion reads the first command.
 */
#include "net/glimra_connection.hpp"

#include <algorithm>

#include <boost/asio/completion_condition.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "net/framing.hpp"
#include "net/io_service.hpp"

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// socket_ holds a socket from construction on; disconnect replaces it rather than leaving it
// empty.
Glimra_connection::Glimra_connection(std::ostream* server_log)
    : log_(server_log, "0.0.0.0"), socket_(std::make_shared<tcp::socket>(global_io_service())) {}

Glimra_connection::~Glimra_connection() {
    if (is_open()) log_ << "Disconnected" << std::endl;
    close_logs();
    // A search still running when the connection goes is shut down with it.
    if (coordinator_ && coordinator_->is_running()) coordinator_->shutdown();
}

void Glimra_connection::close_logs() {
    log_.close();
    if (coordinator_) coordinator_->close_logs();
}

void Glimra_connection::start() {
    coordinator_ = boost::make_shared<Client>(&log_);
    // Cleared so that the first command needing settings converts the records afresh.
    search_settings_.reset();
    report_settings_.reset();
    auto self = shared_from_this();
    write_status(0, "Connected successully", [self] { self->read_next_command(); });
}

void Glimra_connection::disconnect() {
    const bool was_open = is_open();
    // A fresh socket rather than a closed one. Operations still pending on
    // the old one keep it alive until they finish, and their handlers see
    // that it is no longer ours and do nothing.
    std::shared_ptr<tcp::socket> old = std::move(socket_);
    socket_ = std::make_shared<tcp::socket>(global_io_service());
    error_code ignored;
    old->close(ignored);
    // Nothing queued may be sent on the fresh socket, and the queued
    // handlers hold this connection: drop them.
    sends_.clear();
    // The search work of this client stops with its connection.
    if (coordinator_) coordinator_->stop_all();
    if (was_open) log_ << "Disconnected" << std::endl;
    // Called last, once the socket and queue are already reset.
    if (on_closed_) on_closed_();
}

void Glimra_connection::fail(const error_code& ec, const char* what) {
    // Our own close already ran the disconnect handling; whatever error the
    // cancelled operation ends with is not the client's failure.
    if (!is_open()) return;
    error_log() << what << ec.message() << std::endl;
    disconnect();
}

void Glimra_connection::read_command(std::function<void(std::uint32_t)> handler) {
    // length_word_ is also the buffer of read_request, so these reads must not overlap.
    asio::async_read(*socket_, asio::buffer(length_word_),
                     [this, self = shared_from_this(), sock = socket_, handler](const error_code& ec, std::size_t) {
                         if (sock != socket_) return;
                         if (ec) return fail(ec, "Error reading buffer: ");
                         handler(get_le32(length_word_));
                     });
}

void Glimra_connection::read_request(std::function<void(std::string)> handler) {
    asio::async_read(*socket_, asio::buffer(length_word_),
                     [this, self = shared_from_this(), sock = socket_, handler](const error_code& ec, std::size_t) {
        if (sock != socket_) return;
        if (ec) return fail(ec, "Error reading buffer size: ");
        const std::uint32_t n = get_le32(length_word_);
        // Checked before receive_ is sized: a word of 0x20000001 is one byte over 512 MiB and ends
        // the connection without allocating.
        if (n > max_frame_bytes) {
            error_log() << "Error reading buffer size: request length " << n << " exceeds the limit of "
                        << max_frame_bytes << " bytes" << std::endl;
            return disconnect();
        }
        receive_.begin(n);
        read_request_body(handler);
    });
}

void Glimra_connection::drop_request_body() { receive_.drop(); }

// Each pass asks receive_ for the next step of room, reads exactly that many bytes and calls
// itself again until the body is complete; a refused step ends the connection.
void Glimra_connection::read_request_body(std::function<void(std::string)> handler) {
    if (receive_.complete()) {
        // The text keeps the body's share while the handler parses it.
        Budget_share text_share = receive_.take_share();
        std::string text(receive_.bytes().begin(), receive_.bytes().end());
        drop_request_body();
        return handler(std::move(text));
    }
    char* at = nullptr;
    std::size_t step = 0;
    if (!receive_.grow(at, step)) {
        const std::size_t total = receive_.total();
        drop_request_body();
        error_log() << "Error reading buffer: " << message_budget_refusal(total) << std::endl;
        return disconnect();
    }
    asio::async_read(*socket_, asio::buffer(at, step),
                     [this, self = shared_from_this(), sock = socket_, handler](const error_code& ec, std::size_t) {
                         // A stale read still releases the body's buffer.
                         if (sock != socket_) return drop_request_body();
                         if (ec) {
                             drop_request_body();
                             return fail(ec, "Error reading buffer: ");
                         }
                         read_request_body(handler);
                     });
}

void Glimra_connection::write_status(std::int32_t code, const std::string& text, std::function<void()> handler) {
    write_bytes(encode_status_frame(code, text), std::move(handler));
}

void Glimra_connection::write_data(const std::string& bytes, std::function<void()> handler) {
    write_bytes(encode_data_frame(bytes), std::move(handler));
}

void Glimra_connection::write_bytes(std::string bytes, std::function<void()> handler) {
    // A write starts only when push returns true; otherwise the write chain already running
    // reaches this entry, since write_chunk goes on while sends_ is not empty.
    if (sends_.push(std::move(bytes), std::move(handler))) write_chunk();
}

void Glimra_connection::write_chunk() {
    // transfer_at_least(1) may complete after part of the entry; advance moves past the n bytes
    // that were sent.
    asio::async_write(*socket_, asio::buffer(sends_.rest(), sends_.rest_size()), asio::transfer_at_least(1),
                      [this, self = shared_from_this(), sock = socket_](const error_code& ec, std::size_t n) {
                          if (sock != socket_) return;
                          if (ec) {
                              sends_.clear();
                              return fail(ec, "Error writing: ");
                          }
                          bool finished = false;
                          std::function<void()> handler = sends_.advance(n, finished);
                          if (!finished) return write_chunk();
                          // The next entry is started before the handler runs, because the handler
                          // may queue more bytes or read the next command.
                          if (!sends_.empty()) write_chunk();
                          if (handler) handler();
                      });
}

}  // namespace net
