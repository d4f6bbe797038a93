// --peers: reading the value (a host list, or @FILE) and leaving out the
// entries that would hand a search back to this server or to a peer twice.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/host_name.hpp>
#include <gtest/gtest.h>

#include "net/peers_option.hpp"

namespace {

// Gives each test a new directory from mkdtemp and removes it in TearDown.
class Peers_file : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, and
        // afterwards it holds the path it created.
        char pattern[] = "/tmp/glimra-peers-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Turns a thrown std::runtime_error into its message, and a value that reads fine into "no
    // error", so each case compares one string.
    std::string error_of(const std::string& value) {
        try {
            net::read_peers_argument(value);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    std::string dir;
};

TEST_F(Peers_file, ValueIsTheListOrTheFileAfterAnAt) {
    EXPECT_EQ(net::read_peers_argument("a:1, b:2"), "a:1, b:2");
    EXPECT_EQ(net::read_peers_argument(""), "");
    const std::string path = write("hosts", "# tree\nn1:8444\nn2:8444\n");
    // A value starting with @ returns the file's bytes as they are, comments and newlines
    // included. Parsing happens later. Any other value, empty included, is returned unchanged.
    EXPECT_EQ(net::read_peers_argument("@" + path), "# tree\nn1:8444\nn2:8444\n");
    EXPECT_EQ(net::read_peers_argument("@" + write("empty", "")), "");
}

TEST_F(Peers_file, FilesThatCannotServeAreRefusedByName) {
    // One byte over max_peers_file_bytes. The expected message gives that limit as 16777216 bytes.
    const std::string big = write("big", std::string(net::max_peers_file_bytes + 1, ' '));
    ::mkfifo((dir + "/fifo").c_str(), 0600);
    const struct {
        std::string value, error;
    } cases[] = {
        {"@" + dir + "/missing", "Cannot read the peers file '" + dir + "/missing': No such file or directory"},
        {"@" + dir, "Cannot read the peers file '" + dir + "': not a regular file"},
        // A FIFO would wait for a writer for ever.
        {"@" + dir + "/fifo", "Cannot read the peers file '" + dir + "/fifo': not a regular file"},
        {"@" + big, "Cannot read the peers file '" + big + "': larger than 16777216 bytes"},
        {"@", "Cannot read the peers file '': No such file or directory"},
    };
    // A missing path reports the system error text. A directory and a FIFO are both refused as not
    // a regular file, and a bare @ names the empty path.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.value), c.error) << c.value;
}

TEST(Peer_list_cleaning, ItselfAndRepeatsAreLeftOutWithTheirReason) {
    const std::string own = boost::asio::ip::host_name();
    const std::string text = "127.0.0.1:8443, n1:8443; localhost:9000 n2:8443\n127.0.0.2:8443 n1:8443 "
                             "0.0.0.0:8443 " + own + ":9000 n3 " + own + ":7000 %comment\n";
    std::vector<net::Dropped_peer> dropped;
    const net::Peer_list peers = net::clean_peer_list(text, {8443, 9000}, &dropped);
    // Another host on our port, and our host on another port, are peers.
    EXPECT_EQ(peers, (net::Peer_list{{"n1", 8443}, {"n2", 8443}, {"n3", 443}, {own, 7000}}));
    std::vector<std::string> why;
    for (const auto& d : dropped) why.push_back(d.entry + " " + d.reason);
    EXPECT_EQ(why, (std::vector<std::string>{"127.0.0.1:8443 this server itself", "localhost:9000 this server itself",
                                             "127.0.0.2:8443 this server itself", "n1:8443 listed before",
                                             "0.0.0.0:8443 this server itself", own + ":9000 this server itself"}));
}

TEST(Peer_list_cleaning, WithoutOwnPortsOnlyRepeatsGo) {
    // With no own ports, nothing counts as this server, so only exact repeats are dropped. Comment
    // lines and bare separators give an empty list.
    const net::Peer_list peers = net::clean_peer_list("127.0.0.1:1, 127.0.0.1:1, 127.0.0.1:2", {});
    EXPECT_EQ(peers, (net::Peer_list{{"127.0.0.1", 1}, {"127.0.0.1", 2}}));
    EXPECT_TRUE(net::clean_peer_list("#nothing\n%either ,;", {0}).empty());
}

TEST(Api_peers, EmptyUntilSet) {
    // api_peers is shared state across the process. This check holds only if nothing earlier in
    // the same run set it, and set_api_peers({}) empties it again.
    EXPECT_TRUE(net::api_peers().empty());
    net::set_api_peers({{"n1", 1}});
    EXPECT_EQ(net::api_peers(), (net::Peer_list{{"n1", 1}}));
    net::set_api_peers({});
    EXPECT_TRUE(net::api_peers().empty());
}

}  // namespace
