/*
 * Turns host-list text into host and port pairs, bounds them and recognises this process's own
 * desktop endpoints. parse_hosts only splits the text; bound_peer_list filters the pairs and
 * counts each dropped entry under one reason in a Host_list_report; parse_host_list chains the
 * two. The listened ports live in one process-wide multiset behind a mutex, filled by
 * add_local_desktop_port and emptied by remove_local_desktop_port; is_this_server consults it
 * before comparing names or addresses.
 */
#include "net/host_list.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/host_name.hpp>

namespace net {

namespace {

namespace ip = boost::asio::ip;

// Guards local_ports(); a multiset, so a port added twice stays listed until it is removed twice.
std::mutex ports_mutex;
std::multiset<unsigned short>& local_ports() {
    static std::multiset<unsigned short> ports;
    return ports;
}

// The range check comes before the cast, so a value such as 65536 cannot wrap to 0 and match a
// listed port.
bool is_local_port(int port) {
    if (port < 1 || port > 65535) return false;
    std::lock_guard<std::mutex> lock(ports_mutex);
    return local_ports().count(static_cast<unsigned short>(port)) > 0;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Letters, digits and the punctuation of names and address literals. Spaces
// and control characters would at best fail to resolve and at worst forge
// lines in the log the name is written to.
bool valid_host_name(const std::string& host) {
    if (host.empty() || host.size() > max_host_name_length) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        // ':' lets IPv6 literals through; anything else fails, so "a b" or a name holding a
        // newline is counted as bad_name.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

// This machine's interface addresses, as the system lists them now.
bool is_interface_address(const ip::address& address) {
    ifaddrs* list = nullptr;
    // When the system cannot list its interfaces, the address counts as not local.
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            // s_addr is in network byte order and to_uint() in host order, hence ntohl before
            // comparing.
            found = ntohl(in->sin_addr.s_addr) == address.to_v4().to_uint();
        } else if (a->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            ip::address_v6::bytes_type bytes;
            std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, bytes.begin());
            found = ip::address_v6(bytes) == address.to_v6();
        }
    }
    ::freeifaddrs(list);
    return found;
}

bool is_local_address(const ip::address& address) {
    if (address.is_loopback() || address.is_unspecified()) return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return is_local_address(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
    return is_interface_address(address);
}

std::string trim(const std::string& s) {
    const std::string blanks = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    // Strips both ends only: " a b\n" becomes "a b".
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string Host_list_report::text() const {
    if (total() == 0) return std::string();
    std::string out = "Ignored " + std::to_string(total()) + (total() == 1 ? " peer" : " peers") + " of the list:";
    bool first = true;
    // The first reason follows a space and later ones a comma: bad_port 1 and duplicate 2 give
    // "Ignored 3 peers of the list: 1 with a port outside 1-65535, 2 duplicates".
    const auto part = [&](std::size_t n, const char* what) {
        if (n == 0) return;
        out += (first ? " " : ", ") + std::to_string(n) + " " + what;
        first = false;
    };
    part(over_limit, "beyond the first 1024");
    part(bad_name, "with an invalid host name");
    part(bad_port, "with a port outside 1-65535");
    part(itself, "this server itself");
    part(duplicate, duplicate == 1 ? "duplicate" : "duplicates");
    return out;
}

Peer_list parse_hosts(const std::string& hosts) {
    Peer_list out;
    const std::string separators = "\r\n,; \t";
    std::size_t pos = 0;
    // The <= runs one more time for the piece after the last separator; a text ending in a
    // separator yields an empty piece there, which is skipped, and pos then passes the size.
    while (pos <= hosts.size()) {
        std::size_t end = hosts.find_first_of(separators, pos);
        if (end == std::string::npos) end = hosts.size();
        std::string piece = trim(hosts.substr(pos, end - pos));
        pos = end + 1;
        if (piece.empty() || piece[0] == '#' || piece[0] == '/' || piece[0] == '%') continue;
        int port = 443;
        std::string host = piece;
        // Splits at the first colon. The port counts only when stoi used every character: "h:8080"
        // gives 8080, while "h:80x", "h:" or "h:abc" (stoi throws) keep 443; "h:-5" gives -5,
        // which bound_peer_list counts as bad_port.
        const auto colon = piece.find(':');
        if (colon != std::string::npos) {
            host = trim(piece.substr(0, colon));
            const std::string text = trim(piece.substr(colon + 1));
            try {
                std::size_t used = 0;
                const int parsed = std::stoi(text, &used, 10);
                if (used == text.size()) port = parsed;
            } catch (const std::exception&) {
            }
        }
        out.emplace_back(std::move(host), port);
    }
    return out;
}

Peer_list bound_peer_list(const Peer_list& peers, Host_list_report* report) {
    Host_list_report local;
    Host_list_report& r = report ? *report : local;
    // Resets a caller's report, so its counts describe this call only.
    r = Host_list_report();
    Peer_list out;
    std::set<std::pair<std::string, int>> seen;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i >= max_peer_hosts) {
            // Every entry from the limit on counts here, whatever else is wrong with it: 1500
            // entries give 1024 checked and 476 over_limit.
            r.over_limit = peers.size() - max_peer_hosts;
            break;
        }
        // Each entry counts under the first check it fails, in this order.
        const auto& [host, port] = peers[i];
        if (!valid_host_name(host)) {
            ++r.bad_name;
        } else if (port < 1 || port > 65535) {
            ++r.bad_port;
        } else if (is_this_server(host, port)) {
            ++r.itself;
        } else if (!seen.emplace(lower(host), port).second) {
            ++r.duplicate;
        } else {
            out.push_back(peers[i]);
        }
    }
    return out;
}

Peer_list parse_host_list(const std::string& text, Host_list_report* report) {
    return bound_peer_list(parse_hosts(text), report);
}

void add_local_desktop_port(unsigned short port) {
    std::lock_guard<std::mutex> lock(ports_mutex);
    local_ports().insert(port);
}

void remove_local_desktop_port(unsigned short port) {
    std::lock_guard<std::mutex> lock(ports_mutex);
    const auto at = local_ports().find(port);
    if (at != local_ports().end()) local_ports().erase(at);
}

bool is_this_server(const std::string& host, int port) {
    // A port this process does not listen on ends the check before any name comparison or
    // interface scan.
    if (!is_local_port(port)) return false;
    const std::string name = lower(host);
    if (name == "localhost" || name == "localhost.") return true;
    boost::system::error_code ec;
    const std::string own = ip::host_name(ec);
    if (!ec && !own.empty() && name == lower(own)) return true;
    // make_address parses literal addresses only; a name it cannot parse ends in false here.
    const ip::address address = ip::make_address(host, ec);
    return !ec && is_local_address(address);
}

bool is_this_server(const ip::tcp::endpoint& endpoint) {
    return is_local_port(endpoint.port()) && is_local_address(endpoint.address());
}

std::string host_for_log(const std::string& host, std::size_t limit) {
    std::string out;
    // Unprintable bytes become '?'; a 70-character host gives its first 64 characters followed by
    // "...".
    for (char c : host.substr(0, limit)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (host.size() > limit) out += "...";
    return out;
}

}  // namespace net
