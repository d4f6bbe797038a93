// A search spread over a tree of real server processes on loopback: the
// dealing into two groups, the merged progress, the linear-fitting slices,
// and failover when a peer dies.
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <gtest/gtest.h>

#include "evo/engine/search_fixture.hpp"
#include "integration/desktop_client.hpp"
#include "integration/server_process.hpp"
#include "net/client_connection.hpp"

namespace {

using glimra_client::Desktop_client;
using glimra_test::count_of;
using glimra_test::Server_process;
using namespace std::chrono_literals;

const std::string binary = GLIMRA_SERVER_BINARY;

search_test::Problem problem() {
    return {2, -1.0, 1.0, [](const std::vector<double>& x) { return std::sin(x[0]) * std::exp(x[1]) + x[1]; }};
}

/// `n` servers of one island each, each in a directory of its own; all
/// killed when the test ends, whatever happened.
class Server_tree : public testing::Test {
protected:
    void start(int n) {
        for (int i = 0; i < n; ++i) {
            dirs.push_back(glimra_test::make_temp_dir());
            servers.push_back(std::make_unique<Server_process>(
                binary,
                std::vector<std::string>{"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1"},
                dirs.back()));
            ASSERT_TRUE(servers.back()->read_ports()) << servers.back()->err();
        }
    }
    void TearDown() override {
        servers.clear();
        boost::system::error_code ignored;
        for (const auto& d : dirs) boost::filesystem::remove_all(d, ignored);
    }
    /// Servers 1.. as the peer list of server 0.
    net::Peer_list peer_list() const {
        net::Peer_list peers;
        for (std::size_t i = 1; i < servers.size(); ++i) peers.emplace_back("127.0.0.1", servers[i]->ssl_port);
        return peers;
    }
    std::string connected_to(std::size_t i) const {
        return "Connected to: 127.0.0.1:" + std::to_string(servers[i]->ssl_port) + "\n";
    }
    /// Polls 401 until `cores` islands work for the search.
    evo::Search_progress wait_for_cores(Desktop_client& c, int cores, std::chrono::seconds limit = 60s) {
        evo::Search_progress p;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            p = c.progress();
            if (p.cores_in_use == cores) return p;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "cores in use " << p.cores_in_use << ", not " << cores;
        return p;
    }
    std::unique_ptr<Desktop_client> connect_root() {
        auto c = std::make_unique<Desktop_client>(30s);
        c->connect("127.0.0.1", servers[0]->ssl_port);
        EXPECT_EQ(c->handshake(), net::handshake_reply);
        return c;
    }

    std::vector<std::string> dirs;
    std::vector<std::unique_ptr<Server_process>> servers;
};

TEST_F(Server_tree, SevenServersShareOneSearch) {
    start(7);
    auto c = connect_root();
    const auto settings = problem().settings(100);
    ASSERT_FALSE(c->command(300, *settings).error);
    ASSERT_EQ(c->command(200, peer_list(), 0, 7), net::Error_code::success("Started search successfully"));

    const evo::Search_progress first = wait_for_cores(*c, 7);
    std::this_thread::sleep_for(500ms);
    const evo::Search_progress later = c->progress();
    EXPECT_EQ(later.cores_in_use, 7);
    EXPECT_GT(later.evaluations, first.evaluations);
    EXPECT_GT(later.front.front.size(), 0u);

    // Peers 0..5 are servers 1..6. Groups [0, 2, 4] and [1, 3, 5]: the root
    // connects to 4 and 5, which connect to 0 and 2, and to 1 and 3.
    const std::string root = servers[0]->out();
    EXPECT_EQ(count_of(root, "Connected to: "), 2) << root;
    EXPECT_NE(root.find(connected_to(5)), std::string::npos) << root;
    EXPECT_NE(root.find(connected_to(6)), std::string::npos) << root;
    for (const char* line : {"Handshake successful\n", "Transfering the data and settings...\n",
                             "Server response: Received the data and settings successfully\n",
                             "Server response: Started search successfully\n"})
        EXPECT_EQ(count_of(root, line), 2) << line << root;
    const std::string fifth = servers[5]->out(), sixth = servers[6]->out();
    EXPECT_NE(fifth.find(connected_to(1)), std::string::npos) << fifth;
    EXPECT_NE(fifth.find(connected_to(3)), std::string::npos) << fifth;
    EXPECT_NE(sixth.find(connected_to(2)), std::string::npos) << sixth;
    EXPECT_NE(sixth.find(connected_to(4)), std::string::npos) << sixth;
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(count_of(servers[i]->out(), "Connected to: "), 0);

    // Every server fits its own slice of the linear models: offsets 0 to 6
    // of 7, each once.
    std::set<int> slices;
    for (const auto& s : servers) {
        const std::string out = s->out();
        const std::string key = "Local search: linear fitting slice ";
        const auto at = out.find(key);
        ASSERT_NE(at, std::string::npos) << out;
        const int slice = std::stoi(out.substr(at + key.size()));
        EXPECT_EQ(out.substr(out.find(" of ", at), 6), " of 7\n");
        slices.insert(slice);
    }
    EXPECT_EQ(slices, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));

    EXPECT_EQ(c->command(203), net::Error_code::success("Stopped search successfully"));
    EXPECT_EQ(c->progress().cores_in_use, 0);
    for (std::size_t i = 1; i < servers.size(); ++i) EXPECT_TRUE(servers[i]->wait_out("Disconnected\n")) << i;
    c->send_value(101);
    EXPECT_TRUE(c->wait_closed());
}

TEST_F(Server_tree, ParentTakesTheNextHostWhenAPeerDies) {
    start(4);
    auto c = connect_root();
    const auto settings = problem().settings(100);
    ASSERT_FALSE(c->command(300, *settings).error);
    // Peers [a, b, c] = servers 1, 2, 3: the root connects to c (handing it
    // a) and to b.
    ASSERT_FALSE(c->command(200, peer_list(), 0, 4).error);
    wait_for_cores(*c, 4);
    std::this_thread::sleep_for(1s);
    const evo::Search_progress before = c->progress();
    ASSERT_GT(before.front.front.size(), 0u);

    servers[3]->signal(SIGKILL);
    servers[3]->wait_exit(5s);
    ASSERT_TRUE(servers[0]->wait_out("Retrying...\n", 1, 10s)) << servers[0]->out();
    ASSERT_TRUE(servers[0]->wait_out(connected_to(1), 1, 10s)) << servers[0]->out();
    const evo::Search_progress after = wait_for_cores(*c, 3);
    EXPECT_GE(after.evaluations, before.evaluations);
    // Nothing already merged is lost: every earlier entry is still there or
    // beaten by one at least as good on both counts.
    for (const auto& old : before.front.front) {
        bool kept = false;
        for (const auto& now : after.front.front)
            kept = kept || (now.metrics[0] <= old.metrics[0] && now.metrics[1] <= old.metrics[1]);
        EXPECT_TRUE(kept) << old.metrics[0] << " " << old.metrics[1];
    }
    // Server a now works for the root and tries its own list, the dead c.
    EXPECT_TRUE(servers[1]->wait_out("Couldn't connect: ", 1, 10s)) << servers[1]->out();
    EXPECT_EQ(c->command(203), net::Error_code::success("Stopped search successfully"));
}

/// Whether every entry of `before` is in `after` or beaten there by one at
/// least as good on both counts.
bool covers(const evo::Search_progress& after, const evo::Search_progress& before) {
    for (const auto& old : before.front.front) {
        bool kept = false;
        for (const auto& now : after.front.front)
            kept = kept || (now.metrics[0] <= old.metrics[0] && now.metrics[1] <= old.metrics[1]);
        if (!kept) return false;
    }
    return true;
}

/// A free port on loopback, for a server that must come back on it.
unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// A tree of four servers whose peers are killed and started again, round
// after round, while a client polls the root. Nothing merged is ever lost,
// and once the client has stopped and left, every server is back to the
// threads and descriptors it had before the search.
TEST(Peer_tree_soak, PeersKilledAndRestartedWhileAClientPolls) {
    constexpr int servers_in_tree = 4;
    constexpr int rounds = 6;
    std::vector<std::string> dirs;
    std::vector<unsigned short> ports;
    std::vector<std::unique_ptr<Server_process>> servers(servers_in_tree);
    const auto launch = [&](int i) {
        servers[i] = std::make_unique<Server_process>(
            binary,
            std::vector<std::string>{"--port", "0", "--ssl_port", std::to_string(ports[i]), "--glimra_port", "0",
                                     "--cores", "1"},
            dirs[i]);
        return servers[i]->read_ports();
    };
    for (int i = 0; i < servers_in_tree; ++i) {
        dirs.push_back(glimra_test::make_temp_dir());
        ports.push_back(free_port());
        ASSERT_TRUE(launch(i)) << servers[i]->err();
    }
    std::this_thread::sleep_for(300ms);
    std::vector<long> idle_threads, idle_files;
    for (const auto& s : servers) {
        idle_threads.push_back(s->thread_count());
        idle_files.push_back(s->open_files());
    }

    auto c = std::make_unique<Desktop_client>(30s);
    c->connect("127.0.0.1", ports[0]);
    ASSERT_EQ(c->handshake(), net::handshake_reply);
    ASSERT_FALSE(c->command(300, *problem().settings(100)).error);
    net::Peer_list peers;
    for (int i = 1; i < servers_in_tree; ++i) peers.emplace_back("127.0.0.1", ports[i]);
    ASSERT_FALSE(c->command(200, peers, 0, servers_in_tree).error);

    evo::Search_progress last = c->progress();
    int polls = 0, lost = 0;
    const auto poll_for = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            const evo::Search_progress now = c->progress();
            ++polls;
            if (!covers(now, last)) ++lost;
            last = now;
            std::this_thread::sleep_for(100ms);
        }
    };
    poll_for(2s);
    for (int round = 0; round < rounds; ++round) {
        const int victim = 1 + round % (servers_in_tree - 1);
        servers[victim]->signal(SIGKILL);
        servers[victim]->wait_exit(5s);
        poll_for(1500ms);
        ASSERT_TRUE(launch(victim)) << "round " << round;
        poll_for(2500ms);
    }
    EXPECT_EQ(lost, 0) << "of " << polls << " polls";
    EXPECT_GT(last.front.size(), 0u);

    EXPECT_EQ(c->command(203), net::Error_code::success("Stopped search successfully"));
    c->send_value(101);
    EXPECT_TRUE(c->wait_closed());
    c.reset();
    for (int i = 0; i < servers_in_tree; ++i) {
        long threads = -1, files = -1;
        const bool idle = [&] {
            const auto until = std::chrono::steady_clock::now() + 15s;
            while (std::chrono::steady_clock::now() < until) {
                threads = servers[i]->thread_count();
                files = servers[i]->open_files();
                // The resolver's thread, made by the first peer connection,
                // serves the server's whole life.
                if (threads <= idle_threads[i] + 1 && files == idle_files[i]) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        }();
        std::string descriptors;
        if (!idle) {
            const std::string dir = "/proc/" + std::to_string(servers[i]->pid()) + "/fd";
            for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
                boost::system::error_code ec;
                descriptors += " " + boost::filesystem::read_symlink(it->path(), ec).string();
            }
        }
        EXPECT_TRUE(idle) << "server " << i << ": " << threads << " threads (idle " << idle_threads[i] << "), "
                          << files << " descriptors (idle " << idle_files[i] << "):" << descriptors << "\n"
                          << servers[i]->out();
    }
    servers.clear();
    boost::system::error_code ignored;
    for (const auto& d : dirs) boost::filesystem::remove_all(d, ignored);
}

}  // namespace
