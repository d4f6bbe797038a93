#include "net/server_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "net/framing.hpp"
#include "net/io_service.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

Server_connection::Server_connection(asio::ssl::context& context, std::ostream* server_log)
    : Connection(context, &log_), log_(server_log, "0.0.0.0") {}

Server_connection::~Server_connection() { close_logs(); }

void Server_connection::close_logs() {
    log_.close();
    if (coordinator_) coordinator_->close_logs();
}

void Server_connection::start() {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    asio::post(global_io_service(), [self] {
        self->stream().async_handshake(asio::ssl::stream_base::server,
                                       [self](const error_code& ec) { self->on_tls_handshake(ec); });
    });
}

void Server_connection::on_tls_handshake(const error_code& ec) {
    if (ec) return fail(ec, "Error in SSL handshake: ");
    // A peer that vanished during the handshake fails only its own connection.
    error_code peer_error;
    const auto peer = socket().remote_endpoint(peer_error);
    if (peer_error) return fail(peer_error, "Error reading remote endpoint: ");
    log_.set_name(peer.address().to_string());
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    read_value([self](std::uint32_t value) { self->on_handshake_value(value); });
}

void Server_connection::on_handshake_value(std::uint32_t value) {
    if (value != handshake_request) {
        log_ << "Invalid handshake: " << value << std::endl;
        disconnect();
        return;
    }
    coordinator_ = boost::make_shared<Client>(&log_);
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    write_value(handshake_reply, [self] { self->read_command(); });
}

void Server_connection::on_disconnect(bool was_open) {
    if (coordinator_) coordinator_->stop_all();
    if (was_open) log_ << "Disconnected" << std::endl;
}

}  // namespace net
