#pragma once
/// Search coordinator owned by every client connection.

#include <ostream>

#include "kel/logger.hpp"

namespace net {

/// Holds a connection's search state. This is the minimal form the
/// connections need: it never runs a search, so it is never running or
/// paused, and stopping it has nothing to stop.
class Client {
public:
    /// `log_target` is the owning connection's logger; it must outlive this
    /// object or close_logs() must have been called.
    explicit Client(std::ostream* log_target);
    ~Client();

    kel::Logger& logger() { return log_; }
    void close_logs() { log_.close(); }

    bool is_running() const { return false; }
    bool is_paused() const { return false; }
    void stop() {}
    void stop_all() {}

private:
    kel::Logger log_;
};

}  // namespace net
