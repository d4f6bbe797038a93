/*
 * Reads the --peers value, either the list text itself or a file's contents after '@', and cleans
 * the parsed list of entries naming this process and of repeats. The cleaned list is stored in one
 * process-wide Peer_list through set_api_peers and read back by api_peers, without a lock, so it
 * is set before any search starts.
 */
#include "net/peers_option.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "net/client.hpp"

namespace net {

namespace {

Peer_list& api_peer_list() {
    static Peer_list peers;
    return peers;
}

[[noreturn]] void cannot_read(const std::string& path, const std::string& reason) {
    throw std::runtime_error("Cannot read the peers file '" + path + "': " + reason);
}

bool names_this_machine(const std::string& host) {
    // An empty host also counts as this machine; the name is compared as written, without case
    // folding.
    if (host == "localhost" || host.empty()) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    // A literal address decides by itself; only a name that is no literal is compared with this
    // machine's host name.
    if (!ec) return address.is_loopback() || address.is_unspecified();
    const std::string own = boost::asio::ip::host_name(ec);
    return !ec && host == own;
}

}  // namespace

std::string read_peers_argument(const std::string& value) {
    // Only a leading '@' names a file; any other value, including an empty one, is the list text
    // itself.
    if (value.empty() || value[0] != '@') return value;
    const std::string path = value.substr(1);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) cannot_read(path, std::strerror(errno));
    // A FIFO or a device would block or never end.
    if (!S_ISREG(info.st_mode)) cannot_read(path, "not a regular file");
    if (static_cast<unsigned long long>(info.st_size) > max_peers_file_bytes)
        cannot_read(path, "larger than " + std::to_string(max_peers_file_bytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) cannot_read(path, std::strerror(errno));
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    // The last partial read sets the fail state but still has a gcount, so its bytes are appended;
    // the next read, with gcount 0, ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // The file may have grown since it was measured.
        if (text.size() > max_peers_file_bytes)
            cannot_read(path, "larger than " + std::to_string(max_peers_file_bytes) + " bytes");
    }
    if (in.bad()) cannot_read(path, "read error");
    return text;
}

Peer_list clean_peer_list(const std::string& text, const std::vector<int>& own_ports,
                          std::vector<Dropped_peer>* dropped) {
    Peer_list out;
    std::set<std::pair<std::string, int>> seen;
    for (auto& peer : Client::parse_hosts(text)) {
        const char* reason = nullptr;
        bool own_port = false;
        // A zero in own_ports never matches, so an unset port cannot mark a peer as this server.
        for (int p : own_ports) own_port = own_port || (p != 0 && p == peer.second);
        // Checked before the repeat test, so an entry dropped as this server is never added to
        // `seen`.
        if (own_port && names_this_machine(peer.first))
            reason = "this server itself";
        else if (!seen.insert(peer).second)
            reason = "listed before";
        if (reason) {
            // The dropped entry is recorded with its port, so "h" read with its default port would
            // appear as "h:" followed by that number.
            if (dropped) dropped->push_back({peer.first + ":" + std::to_string(peer.second), reason});
            continue;
        }
        out.push_back(std::move(peer));
    }
    return out;
}

void set_api_peers(Peer_list peers) { api_peer_list() = std::move(peers); }

const Peer_list& api_peers() { return api_peer_list(); }

}  // namespace net
