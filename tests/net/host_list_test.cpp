// Host lists as clients and tools give them: the pieces of the text, and
// the limits every list is held to before anything connects.
#include "net/host_list.hpp"

#include <string>

#include <boost/asio/ip/host_name.hpp>
#include <gtest/gtest.h>

namespace {

using net::Peer_list;

/// Registers a desktop port of this process for the test's lifetime.
struct Own_port {
    // The destructor takes the port off the local list again, so later tests do not treat it as
    // this server.
    explicit Own_port(unsigned short p) : port(p) { net::add_local_desktop_port(port); }
    ~Own_port() { net::remove_local_desktop_port(port); }
    unsigned short port;
};

TEST(Host_list_limits, EntriesThatCannotOrMustNotBeUsedAreLeftOut) {
    const Own_port own(40123);
    const std::string longest(net::max_host_name_length, 'a');
    boost::system::error_code ec;
    // Passing ec makes a failed lookup report through ec instead of throwing.
    const std::string machine = boost::asio::ip::host_name(ec);
    const struct {
        const char* what;
        Peer_list in, want;
        std::string report;
    } cases[] = {
        {"usable entries stay in order", {{"b", 1}, {"a", 65535}}, {{"b", 1}, {"a", 65535}}, ""},
        {"name lengths",
         {{longest, 443}, {longest + "a", 443}, {"", 443}},
         {{longest, 443}},
         "Ignored 2 peers of the list: 2 with an invalid host name"},
        {"characters no host name has",
         {{"a b", 1}, {"a\nForged log line", 1}, {"x\t", 1}, {"ok-host_1.example", 1}, {"::1", 2}},
         {{"ok-host_1.example", 1}, {"::1", 2}},
         "Ignored 3 peers of the list: 3 with an invalid host name"},
        {"ports", {{"a", 0}, {"a", -5}, {"a", 65536}, {"a", 1}}, {{"a", 1}},
         "Ignored 3 peers of the list: 3 with a port outside 1-65535"},
        {"this server itself",
         {{"127.0.0.1", 40123}, {"localhost", 40123}, {"LOCALHOST", 40123}, {"0.0.0.0", 40123}, {"::1", 40123},
          {"127.0.0.2", 40123}, {machine, 40123}, {"127.0.0.1", 40124}},
         {{"127.0.0.1", 40124}},
         "Ignored 7 peers of the list: 7 this server itself"},
        {"duplicates, names without case",
         {{"Alpha", 9}, {"alpha", 9}, {"alpha", 10}, {"ALPHA", 9}},
         {{"Alpha", 9}, {"alpha", 10}},
         "Ignored 2 peers of the list: 2 duplicates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::Host_list_report report;
        // Each case gets a new report, so the counts do not carry over between cases.
        EXPECT_EQ(net::bound_peer_list(c.in, &report), c.want);
        EXPECT_EQ(report.text(), c.report);
    }
}

TEST(Host_list_limits, LongListsAreCut) {
    Peer_list many;
    // Ten entries over the limit, so the first max_peer_hosts are kept in order and the last one
    // kept is h(max_peer_hosts - 1).
    for (std::size_t i = 0; i < net::max_peer_hosts + 10; ++i) many.emplace_back("h" + std::to_string(i), 443);
    net::Host_list_report report;
    const Peer_list kept = net::bound_peer_list(many, &report);
    EXPECT_EQ(kept.size(), net::max_peer_hosts);
    EXPECT_EQ(kept.back().first, "h" + std::to_string(net::max_peer_hosts - 1));
    EXPECT_EQ(report.text(), "Ignored 10 peers of the list: 10 beyond the first 1024");
}

TEST(Host_list_limits, TextFormIsParsedThenBounded) {
    const Own_port own(40125);
    net::Host_list_report report;
    // Commas, semicolons and spaces all separate entries. A bare name gets port 443, so a:443
    // repeats a. c:0 has a bad port, localhost:40125 is this server, and #d is a comment that the
    // report does not count.
    EXPECT_EQ(net::parse_host_list("a, b:9000;;a:443 localhost:40125 c:0 #d", &report),
              (Peer_list{{"a", 443}, {"b", 9000}}));
    EXPECT_EQ(report.text(),
              "Ignored 3 peers of the list: 1 with a port outside 1-65535, 1 this server itself, 1 duplicate");
    // host_for_log keeps the first n characters and adds "...". A newline becomes '?', so text
    // that comes from a peer cannot start a new log line.
    EXPECT_EQ(net::host_for_log(std::string(100, 'h') + "\n", 4), "hhhh...");
    EXPECT_EQ(net::host_for_log("a\nb"), "a?b");
}

TEST(Host_list_limits, OwnEndpointsAfterResolution) {
    const Own_port own(40127);
    using boost::asio::ip::make_address;
    EXPECT_TRUE(net::is_this_server({make_address("127.0.0.1"), 40127}));
    EXPECT_TRUE(net::is_this_server({make_address("::1"), 40127}));
    // The IPv4-mapped IPv6 form of loopback also counts as this server.
    EXPECT_TRUE(net::is_this_server({make_address("::ffff:127.0.0.1"), 40127}));
    EXPECT_FALSE(net::is_this_server({make_address("127.0.0.1"), 40128}));
    EXPECT_FALSE(net::is_this_server({make_address("192.0.2.1"), 40127}));
}

}  // namespace
