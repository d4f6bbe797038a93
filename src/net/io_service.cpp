#include "net/io_service.hpp"

#include <iostream>

#include <boost/asio/io_context.hpp>

namespace net {
namespace {
std::ostream* error_stream = &std::cerr;
}

boost::asio::io_context& global_io_service() {
    // Deliberately leaked: handlers and sockets of a server being torn down
    // at exit must never see the service destroyed under them.
    static auto* io = new boost::asio::io_context(1);
    return *io;
}

std::ostream& error_log() { return *error_stream; }

void set_error_log(std::ostream* stream) { error_stream = stream ? stream : &std::cerr; }

}  // namespace net
