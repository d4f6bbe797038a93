#pragma once
/// --peers: the peer servers that searches started without a host list of
/// their own (the Public API's, glimra-search's) hand their search on to.

#include <cstddef>
#include <string>
#include <vector>

#include "net/client_connection.hpp"

namespace net {

/// Largest peers file read: a host list of a million entries fits many times.
constexpr std::size_t max_peers_file_bytes = 16u << 20;

/// The value of --peers: the host list text itself, or, with a leading '@',
/// the contents of the file named after it. Throws std::runtime_error
/// ("Cannot read the peers file 'PATH': REASON") when the file cannot be
/// opened, is not a regular file or is larger than max_peers_file_bytes.
std::string read_peers_argument(const std::string& value);

/// An entry of a host list left out, and why.
struct Dropped_peer {
    std::string entry;   // "host:port"
    std::string reason;  // "this server itself", "listed before"
};

/// The host list text read as the coordinator reads it (Client::parse_hosts),
/// without repeated entries and without entries that name this process
/// itself: a loopback, unspecified or this machine's own name with one of
/// `own_ports` (the desktop ports this server listens on; 0 is never one).
/// Handing a search to oneself would run it twice on the same cores.
Peer_list clean_peer_list(const std::string& text, const std::vector<int>& own_ports,
                          std::vector<Dropped_peer>* dropped = nullptr);

/// The peers that every Public API search of this process hands its search
/// to, dealt as a desktop client's start command would be. Set once by the
/// entry point before any search starts; empty (the default) keeps every
/// API search on this server alone.
void set_api_peers(Peer_list peers);
const Peer_list& api_peers();

}  // namespace net
