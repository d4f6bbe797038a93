// The desktop command loop of Server_connection.
#include <boost/pointer_cast.hpp>

#include "net/error_code.hpp"
#include "net/server_connection.hpp"

namespace net {

void Server_connection::read_command() {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    read_value([self](std::uint32_t id) { self->on_command(id); });
}

void Server_connection::on_command(std::uint32_t id) {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    switch (id) {
    case desktop::disconnect_command:
        if (coordinator_) coordinator_->stop_all();
        disconnect();
        return;
    default:
        log_ << "Unrecognized command id: " << id << std::endl;
        // Answer before closing so the client sees why.
        write_object([self] { self->disconnect(); }, Error_code::failure("Unrecognized command id"));
        return;
    }
}

}  // namespace net
