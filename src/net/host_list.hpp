#pragma once
/// Peer host lists: the text form clients and tools give, the limits every
/// list is held to before a coordinator connects to anything, and the
/// endpoints that are this server itself.
///
/// A peer list comes from outside (a desktop client's start command, a
/// command line), so it is bounded before use: a list of many entries, a
/// name no resolver would take, a port outside the TCP range, this server's
/// own listening endpoint or the same host twice would otherwise cost the
/// server a connection, a thread pool or a log line each.

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace net {

/// Host and port of a peer server's desktop port.
using Peer_list = std::deque<std::pair<std::string, int>>;

/// Entries of one list beyond which the rest is ignored.
constexpr std::size_t max_peer_hosts = 1024;
/// The longest host name DNS allows (in its text form).
constexpr std::size_t max_host_name_length = 253;

/// What bound_peer_list left out, and why.
struct Host_list_report {
    std::size_t over_limit = 0;  // entries past max_peer_hosts
    std::size_t bad_name = 0;    // empty, too long, or characters no host name has
    std::size_t bad_port = 0;    // outside 1..65535
    std::size_t itself = 0;      // this server's own desktop endpoint
    std::size_t duplicate = 0;   // the same host and port as an earlier entry

    std::size_t total() const { return over_limit + bad_name + bad_port + itself + duplicate; }
    /// "Ignored 3 peers of the list: 1 this server itself, 2 duplicates",
    /// or empty when nothing was left out.
    std::string text() const;
};

/// Splits the text at "\r\n,; \t" into "host[:port]" pieces. Empty pieces
/// and pieces starting with '#', '/' or '%' are skipped; a missing or
/// unreadable port is 443. No limits: see parse_host_list.
Peer_list parse_hosts(const std::string& text);

/// The entries of `peers` a coordinator may connect to, in their order:
/// at most max_peer_hosts of them, with valid names and ports, none that is
/// this server (see is_this_server), no repeated host and port (host names
/// compared without case).
Peer_list bound_peer_list(const Peer_list& peers, Host_list_report* report = nullptr);

/// parse_hosts, then bound_peer_list: the list a "--peers" option or a
/// host-list text stands for.
Peer_list parse_host_list(const std::string& text, Host_list_report* report = nullptr);

/// The desktop ports this process listens on; a server adds its bound ports
/// while it lives. Any thread.
void add_local_desktop_port(unsigned short port);
void remove_local_desktop_port(unsigned short port);

/// Whether (host, port) names a desktop port of this process: a listened
/// port on a loopback or unspecified address, one of this machine's
/// interface addresses, "localhost" or this machine's host name. Names that
/// only DNS knows are caught once resolved, by the endpoint form.
bool is_this_server(const std::string& host, int port);
bool is_this_server(const boost::asio::ip::tcp::endpoint& endpoint);

/// At most `limit` characters of `host` for a log line, marked when cut.
std::string host_for_log(const std::string& host, std::size_t limit = 64);

}  // namespace net
