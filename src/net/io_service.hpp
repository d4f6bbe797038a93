#pragma once
/// Process-wide I/O service and the stream for connection-level errors.

#include <iosfwd>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace net {

/// The one I/O service of the process. Every acceptor, socket and timer is
/// bound to it and the entry point runs it on the main thread; it is never
/// destroyed while the process runs.
boost::asio::io_context& global_io_service();

/// Where connection-level failures are written, unprefixed: standard error
/// unless a test redirects it. Only touched from the I/O thread.
std::ostream& error_log();
void set_error_log(std::ostream* stream);

}  // namespace net
