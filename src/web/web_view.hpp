#pragma once
/// The web view: an HTTP listener beside the server's own, serving a page
/// and a JSON interface over the searches that run on the server (started
/// by desktop clients, Public API scripts, or the page itself).

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "net/server_loop.hpp"

namespace web {

/// What one HTTP connection may cost the server.
struct Http_limits {
    /// Largest request body; a larger one is answered 413 unread.
    std::size_t body_bytes = std::size_t(64) << 20;
    /// Request line and header fields together; more is answered 431.
    std::size_t header_bytes = 16 * 1024;
    /// Open HTTP connections; one more is closed at once.
    std::size_t connections = 64;
    /// Time from the start of waiting for a request to its last header
    /// byte (also how long an idle connection stays open). A request that
    /// takes longer is answered 408 and the connection closed.
    std::chrono::milliseconds request_time = std::chrono::seconds(30);
    /// The body may take request_time plus its length at this rate.
    std::size_t body_bytes_per_second = std::size_t(1) << 20;
    /// Searches the page may have running at once, and keep (ended ones
    /// are forgotten oldest first).
    std::size_t running_searches = 4;
    std::size_t kept_searches = 16;
};

struct Http_settings {
    int port = 0;
    /// It controls searches: loopback unless the operator says otherwise.
    std::string address = "127.0.0.1";
    Http_limits limits;
    /// Where the charting and typesetting libraries are installed
    /// (Debian's libjs-chart.js and libjs-katex).
    std::string javascript_dir = "/usr/share/javascript";
};

/// The companion that runs the web view beside each server. Throws
/// std::invalid_argument at once for an address that is not one.
net::Companion_factory web_view_factory(const Http_settings& settings, std::ostream* log);

}  // namespace web
