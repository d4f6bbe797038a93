/*
 * Drives one accepted desktop connection: a TLS handshake posted to the I/O service, then a 32-bit
 * handshake value read and answered, all under one deadline timer. A correct value creates the
 * Client coordinator and starts the command loop; any other value disconnects. A disconnect
 * cancels both timers, stops the coordinator and calls the on-closed callback that Server::admit()
 * installed.
 */
#include "net/server_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "kel/core_count.hpp"
#include "net/framing.hpp"
#include "net/io_service.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

Server_connection::Server_connection(asio::ssl::context& context, std::ostream* server_log)
    : Connection(context, &log_), log_(server_log, "0.0.0.0"),
      handshake_timer_(global_io_service()),
      recheck_timer_(global_io_service()) {}

Server_connection::~Server_connection() { close_logs(); }

void Server_connection::close_logs() {
    log_.close();
    if (coordinator_) coordinator_->close_logs();
}

void Server_connection::start(std::chrono::milliseconds handshake_deadline) {
    // shared_from_this() yields the base type; the cast gives the handlers this class's members.
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    asio::post(global_io_service(), [self] {
        self->stream().async_handshake(asio::ssl::stream_base::server,
                                       [self](const error_code& ec) { self->on_tls_handshake(ec); });
    });
    // The deadline covers both the TLS step and the read of the handshake value.
    handshake_timer_.expires_after(handshake_deadline);
    handshake_timer_.async_wait([self](const error_code& ec) { self->on_handshake_deadline(ec); });
}

// A client that connects and then says nothing would hold its descriptor
// for good. The failure is reported as the step it stopped in would report
// it; closing the socket then ends that step without a second report.
void Server_connection::on_handshake_deadline(const error_code& ec) {
    // Returns when the timer was cancelled, the handshake already finished, or the connection is
    // closed.
    if (ec || handshake_done_ || !is_open()) return;
    fail(asio::error::timed_out, tls_done_ ? "Error reading command id: " : "Error in SSL handshake: ");
}

void Server_connection::on_tls_handshake(const error_code& ec) {
    if (ec) return fail(ec, "Error in SSL handshake: ");
    tls_done_ = true;
    // A peer that vanished during the handshake fails only its own connection.
    error_code peer_error;
    const auto peer = socket().remote_endpoint(peer_error);
    if (peer_error) return fail(peer_error, "Error reading remote endpoint: ");
    log_.set_name(peer.address().to_string());
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    read_value([self](std::uint32_t value) { self->on_handshake_value(value); });
}

void Server_connection::on_handshake_value(std::uint32_t value) {
    // handshake_done_ is set before the cancel, so a deadline handler that is already queued
    // returns without effect.
    handshake_done_ = true;
    handshake_timer_.cancel();
    if (value != handshake_request) {
        log_ << "Invalid handshake: " << value << std::endl;
        disconnect();
        return;
    }
    coordinator_ = boost::make_shared<Client>(&log_, kel::core_count());
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    write_value(handshake_reply, [self] { self->read_command(); });
}

void Server_connection::on_disconnect(bool was_open) {
    handshake_timer_.cancel();
    recheck_timer_.cancel();
    if (coordinator_) coordinator_->stop_all();
    // "Disconnected" is logged only when the connection was still open.
    if (was_open) log_ << "Disconnected" << std::endl;
    if (on_closed_) on_closed_();
}

}  // namespace net
