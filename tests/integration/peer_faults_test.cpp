// A server process driven by a desktop client while its peers are played by
// the test: peers that flood, freeze, refuse or lie, host lists that name
// the server itself, seeded solutions for peers that cannot be reached.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <gtest/gtest.h>

#include "evo/engine/search_fixture.hpp"
#include "integration/desktop_client.hpp"
#include "integration/scripted_peer.hpp"
#include "integration/server_process.hpp"
#include "net/client_connection.hpp"

namespace {

using glimra_client::Desktop_client;
using glimra_test::count_of;
using glimra_test::Scripted_peer;
using glimra_test::Server_process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string binary = GLIMRA_SERVER_BINARY;

// Under ThreadSanitizer the server runs several times slower; what these
// tests look for there is races, so its answers get more time.
// Its shadow memory also grows with what the server allocates.
#if defined(__SANITIZE_THREAD__)
constexpr long slow = 10;
constexpr long roomy = 8;
#else
constexpr long slow = 1;
constexpr long roomy = 1;
#endif

search_test::Problem problem() {
    return {1, -1.0, 1.0, [](const std::vector<double>& x) { return x[0] * x[0] + x[0]; }};
}

evo::Solution_item entry(double error, double complexity) {
    evo::Solution_item x;
    x.metrics = {error, complexity};
    return x;
}

/// `n` entries none of which dominates another.
evo::Search_progress wide_front(int n) {
    evo::Search_progress p;
    p.evaluations = 1000;
    p.cores_in_use = 1;
    std::vector<evo::Solution_item> items;
    for (int i = 0; i < n; ++i) items.push_back(entry(1.0 + i, double(n - i)));
    p.front.front = std::move(items);
    return p;
}

/// Counts no search reaches, and entries that would beat every real one.
evo::Search_progress overflowing() {
    evo::Search_progress p;
    p.evaluations = std::numeric_limits<std::int64_t>::max();
    p.generations = std::numeric_limits<std::int64_t>::max();
    p.cores_in_use = INT_MAX;
    p.front.front = {entry(-1.0, 1.0), entry(0.5, -3.0), entry(NAN, 1.0), entry(0.25, INFINITY), entry(0.75, 2.0)};
    return p;
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// A port that refuses connections for as long as this lives. The socket
/// stays bound without listening: a port merely found free and let go could
/// be taken by a server of a test running beside this one, which the root,
/// retrying it once a second, would then hand a slice of this search.
class Closed_port {
public:
    Closed_port() : socket_(io_) {
        socket_.open(boost::asio::ip::tcp::v4());
        socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
    }
    unsigned short port() const { return socket_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

class Peer_faults : public testing::Test {
public:  // the fault table's checks drive the fixture
    void start_root() {
        root = std::make_unique<Server_process>(
            binary, std::vector<std::string>{"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1"},
            dir);
        ASSERT_TRUE(root->read_ports()) << root->err();
    }
    std::unique_ptr<Desktop_client> connect() {
        auto c = std::make_unique<Desktop_client>(30s);
        c->connect("127.0.0.1", root->ssl_port);
        EXPECT_EQ(c->handshake(), net::handshake_reply);
        return c;
    }
    void TearDown() override {
        client.reset();
        if (root) root->terminate();
        peers.clear();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }
    net::Peer_list peer_list() const {
        net::Peer_list list;
        for (const auto& p : peers) list.emplace_back("127.0.0.1", p->port());
        return list;
    }
    /// Settings, then a start with the peers in list order.
    void start_search(int rows = 100) {
        client = connect();
        ASSERT_FALSE(client->command(300, *problem().settings(rows)).error);
        ASSERT_EQ(client->command(200, peer_list(), 0, 1 + int(peers.size())),
                  net::Error_code::success("Started search successfully"));
    }

    std::string dir = glimra_test::make_temp_dir();
    std::unique_ptr<Server_process> root;
    std::vector<std::unique_ptr<Scripted_peer>> peers;
    std::unique_ptr<Desktop_client> client;
};

struct Fault {
    const char* name;
    std::vector<std::function<Scripted_peer::Script()>> peers;  // in list order
    int rows;
    std::function<void(Peer_faults&, std::vector<std::unique_ptr<Scripted_peer>>&)> check;
};

/// A peer with one island that answers everything.
Scripted_peer::Script good() {
    Scripted_peer::Script s;
    s.progress.evaluations = 1000;
    s.progress.cores_in_use = 1;
    return s;
}

TEST_F(Peer_faults, ScriptedPeers) {
    const Fault faults[] = {
        {"a peer's front of 80,000 entries holds up no other client",
         {[] {
             Scripted_peer::Script s;
             s.progress = wide_front(80000);
             return s;
         }},
         100,
         [](Peer_faults& t, std::vector<std::unique_ptr<Scripted_peer>>& peers) {
             ASSERT_TRUE(eventually([&] { return peers[0]->count(401) >= 3; }, 20s));
             for (int i = 0; i < 5; ++i) {
                 const auto start = Clock::now();
                 auto second = t.connect();
                 const evo::Search_progress p = second->progress();
                 EXPECT_LT(since(start).count(), 1000 * slow) << "greeting and progress of a second client";
                 EXPECT_LE(p.front.size(), net::max_peer_front_entries + 100);
                 const auto own = Clock::now();
                 t.client->progress();
                 EXPECT_LT(since(own).count(), 1000 * slow) << "progress of the first client";
             }
             EXPECT_TRUE(t.root->wait_out("Corrected progress from peer: 0 front entries with invalid metrics "
                                          "dropped, 75904 entries beyond 4096 trimmed"))
                 << t.root->out();
         }},
        {"a peer that stops answering progress: 203 still answers",
         {[] {
             Scripted_peer::Script s;
             s.freeze_after_progress = 2;
             return s;
         }},
         100,
         [](Peer_faults& t, std::vector<std::unique_ptr<Scripted_peer>>& peers) {
             ASSERT_TRUE(eventually([&] { return peers[0]->count(401) >= 3; }));
             const auto start = Clock::now();
             EXPECT_EQ(t.client->command(203), net::Error_code::success("Stopped search successfully"));
             EXPECT_LT(since(start).count(), 5000 * slow);
         }},
        {"a peer that stops reading while the settings are sent: 203 still answers",
         {[] {
             Scripted_peer::Script s;
             s.freeze_after_handshake = true;
             return s;
         }},
         400000,
         [](Peer_faults& t, std::vector<std::unique_ptr<Scripted_peer>>&) {
             ASSERT_TRUE(t.root->wait_out("Transfering the data and settings...\n"));
             std::this_thread::sleep_for(500ms);
             const auto start = Clock::now();
             EXPECT_EQ(t.client->command(203), net::Error_code::success("Stopped search successfully"));
             EXPECT_LT(since(start).count(), 5000 * slow);
         }},
        {"pause, unpause, pause in quick succession leave the tree paused",
         {good},
         100,
         [](Peer_faults& t, std::vector<std::unique_ptr<Scripted_peer>>& peers) {
             ASSERT_TRUE(eventually([&] { return peers[0]->count(401) >= 2; }));
             EXPECT_EQ(t.client->command(201), net::Error_code::success("Paused search successfully"));
             EXPECT_EQ(t.client->command(202), net::Error_code::success("Unpaused search successfully"));
             EXPECT_EQ(t.client->command(201), net::Error_code::success("Paused search successfully"));
             // Several polls later the peer is still (or again) paused.
             const int polls = peers[0]->count(401);
             ASSERT_TRUE(eventually([&] { return peers[0]->count(401) >= polls + 5; }));
             EXPECT_TRUE(peers[0]->paused());
             const auto commands = peers[0]->commands();
             std::vector<std::uint32_t> states;
             for (auto id : commands)
                 if (id == 201 || id == 202) states.push_back(id);
             ASSERT_FALSE(states.empty());
             EXPECT_EQ(states.back(), 201u);
         }},
        {"counts past every limit and entries with invalid metrics",
         {[] {
              Scripted_peer::Script s;
              s.progress = overflowing();
              return s;
          },
          [] {
              Scripted_peer::Script s;
              s.progress = overflowing();
              return s;
          }},
         100,
         [](Peer_faults& t, std::vector<std::unique_ptr<Scripted_peer>>& peers) {
             ASSERT_TRUE(eventually([&] { return peers[0]->count(401) >= 2 && peers[1]->count(401) >= 2; }));
             for (int i = 0; i < 5; ++i) {
                 const evo::Search_progress p = t.client->progress();
                 EXPECT_EQ(p.evaluations, std::numeric_limits<std::int64_t>::max());
                 EXPECT_GE(p.generations, 0);
                 EXPECT_EQ(p.cores_in_use, INT_MAX);
                 EXPECT_GT(p.front.size(), 0u);
                 for (const auto& x : p.front.front) {
                     EXPECT_TRUE(std::isfinite(x.metrics[0]) && x.metrics[0] >= 0) << x.metrics[0];
                     EXPECT_TRUE(std::isfinite(x.metrics[1]) && x.metrics[1] >= 0) << x.metrics[1];
                 }
                 std::this_thread::sleep_for(100ms);
             }
         }},
        {"the healthy host behind a refusing one is used",
         {good, good,
          [] {
              Scripted_peer::Script s;
              s.refuse_settings = true;
              return s;
          }},
         100,
         [](Peer_faults& t, std::vector<std::unique_ptr<Scripted_peer>>& peers) {
             // Groups [P, F] and [X]: the root tries F, which refuses; P
             // takes its place.
             ASSERT_TRUE(eventually([&] { return peers[0]->count(401) >= 2; })) << t.root->out();
             EXPECT_GE(peers[1]->count(401), 1);
             EXPECT_EQ(peers[2]->count(200), 0);
             EXPECT_NE(t.root->out().find("Error at server: Out of memory\n"), std::string::npos);
             EXPECT_TRUE(eventually([&] { return t.client->progress().cores_in_use == 3; }));
         }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        for (const auto& make : f.peers) peers.push_back(std::make_unique<Scripted_peer>(make()));
        ASSERT_NO_FATAL_FAILURE(start_root());
        ASSERT_NO_FATAL_FAILURE(start_search(f.rows));
        f.check(*this, peers);
        TearDown();
        dir = glimra_test::make_temp_dir();
        root.reset();
    }
}

/// Seeded solutions for a peer that cannot be reached are held to the
/// queue's limits and let go of when the client leaves.
TEST_F(Peer_faults, SeededSolutionsForAnUnreachablePeerStayBounded) {
    ASSERT_NO_FATAL_FAILURE(start_root());
    client = connect();
    ASSERT_FALSE(client->command(300, *problem().settings(100)).error);
    const Closed_port nobody;
    ASSERT_FALSE(client->command(200, net::Peer_list{{"127.0.0.1", nobody.port()}}, 0, 2).error);
    std::this_thread::sleep_for(500ms);
    const long idle = root->resident_kib();
    std::string text(4 << 20, 'x');
    for (int i = 0; i < 60; ++i) {
        text[0] = char('a' + i % 26);
        ASSERT_EQ(client->command(301, text, std::int64_t(1)),
                  net::Error_code::success("Resumed solution successfully"));
    }
    const long seeded = root->resident_kib();
    std::cout << "[ figures  ] RSS idle " << idle / 1024 << " MiB, after 60 solutions of 4 MiB " << seeded / 1024
              << " MiB";
    // One peer's queue holds 8 MiB; everything else is transient.
    EXPECT_LT(seeded - idle, 64 * 1024 * roomy) << seeded << " KiB against " << idle;
    EXPECT_EQ(client->command(203), net::Error_code::success("Stopped search successfully"));
    client->send_value(101);
    EXPECT_TRUE(client->wait_closed());
    client.reset();
    ASSERT_TRUE(root->wait_out("Disconnected\n"));
    long left = root->resident_kib();
    eventually([&] { return (left = root->resident_kib()) - idle < 16 * 1024 * roomy; }, 5s);
    std::cout << ", after the client left " << left / 1024 << " MiB" << std::endl;
    EXPECT_LT(left - idle, 16 * 1024 * roomy) << left << " KiB against " << idle;
}

/// A host list naming the server itself, a name no resolver takes, the
/// same host again and again: one search runs, the log stays small.
TEST_F(Peer_faults, HostListIsHeldToItsLimits) {
    ASSERT_NO_FATAL_FAILURE(start_root());
    std::this_thread::sleep_for(200ms);
    const long idle_threads = root->thread_count();
    const Closed_port closed;
    const unsigned short nobody = closed.port();
    net::Peer_list list;
    list.emplace_back(std::string(8 << 20, 'h'), 443);
    for (int i = 0; i < 8; ++i) list.emplace_back(i % 2 ? "localhost" : "127.0.0.1", root->ssl_port);
    list.emplace_back("127.0.0.1", root->port);
    for (int i = 0; i < 4; ++i) list.emplace_back("127.0.0.1", nobody);
    list.emplace_back("127.0.0.1", 0);
    list.emplace_back("127.0.0.1", 70000);
    client = connect();
    ASSERT_FALSE(client->command(300, *problem().settings(100)).error);
    ASSERT_EQ(client->command(200, list, 0, 2), net::Error_code::success("Started search successfully"));
    std::this_thread::sleep_for(5s);
    const std::string out = root->out();
    std::cout << "[ figures  ] log after 5 s: " << out.size() << " bytes, threads " << idle_threads << " idle, "
              << root->thread_count() << " searching" << std::endl;
    EXPECT_LT(out.size() + root->err().size(), 8u * 1024u) << out;
    EXPECT_NE(out.find("Ignored 15 peers of the list: 1 with an invalid host name, 2 with a port outside "
                       "1-65535, 9 this server itself, 3 duplicates\n"),
              std::string::npos)
        << out;
    // The one unreachable host is tried every second; it is reported once.
    EXPECT_EQ(count_of(out, "Couldn't connect: "), 1) << out;
    EXPECT_EQ(count_of(out, "Local search: linear fitting slice"), 1) << out;
    // One island and the fitting worker of one search.
    EXPECT_LE(root->thread_count(), idle_threads + 3);
    EXPECT_EQ(client->command(203), net::Error_code::success("Stopped search successfully"));
}

}  // namespace
