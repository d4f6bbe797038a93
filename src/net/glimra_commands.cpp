// The Public API command loop of Glimra_connection.
#include <boost/asio/read.hpp>

#include "net/glimra_connection.hpp"
#include "net/io_service.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

void Glimra_connection::read_next_command() {
    auto self = shared_from_this();
    read_command([self](std::uint32_t id) { self->on_command(id); });
}

void Glimra_connection::on_command(std::uint32_t /*id*/) {
    log_ << "Unknown command\n";
    wait_for_close();
}

// After an unknown command nothing more is read as a command, but the socket
// is still watched: otherwise a client that leaves would never be noticed and
// its connection would stay in the server's list for good.
void Glimra_connection::wait_for_close() {
    receive_.resize(4096);
    socket_->async_read_some(asio::buffer(receive_), [this, self = shared_from_this(), sock = socket_](
                                                         const error_code& ec, std::size_t) {
        if (sock != socket_) return;
        if (ec) {
            std::vector<char>().swap(receive_);
            if (ec == asio::error::operation_aborted && !is_open()) return;
            return disconnect();
        }
        wait_for_close();
    });
}

}  // namespace net
