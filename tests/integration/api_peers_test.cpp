// A server started with --peers: searches started through its Public API
// spread over real peer server processes on loopback as a desktop client's
// start would (dealing, slices, merged progress, pause, stop, failover), and
// bad --peers values end in a clear error or in the peers' failover lines.
#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "glimra/xml.hpp"
#include "integration/api_client.hpp"
#include "integration/server_process.hpp"

namespace {

using glimra_client::Api_client;
using glimra_test::count_of;
using glimra_test::Server_process;
using namespace std::chrono_literals;

const std::string binary = GLIMRA_SERVER_BINARY;

// y = a*a + 3*b, every value exact in a float.
glimra::data_set table() {
    glimra::data_set d;
    std::vector<float> values;
    for (int r = 0; r < 40; ++r) {
        const float a = static_cast<float>(r) / 8, b = static_cast<float>(r % 5) / 4;
        values.insert(values.end(), {a, b, a * a + 3 * b});
    }
    d.X_ = glimra::float_matrix(40, 3, values);
    d.X_symbols_ = {"a", "b", "y"};
    return d;
}

const std::vector<std::string> free_ports = {"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1"};

std::string peer_entry(const Server_process& s) { return "127.0.0.1:" + std::to_string(s.ssl_port); }

/// A port nothing listens on now, for a server told its own port up front.
unsigned short unused_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class Api_peers : public testing::Test {
protected:
    Server_process& start(std::vector<std::string> extra = {}) {
        // An option given in `extra` replaces its default.
        std::vector<std::string> args = free_ports;
        for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
            const auto at = std::find(args.begin(), args.end(), extra[i]);
            if (at != args.end())
                *(at + 1) = extra[i + 1];
            else
                args.insert(args.end(), {extra[i], extra[i + 1]});
        }
        dirs.push_back(glimra_test::make_temp_dir());
        servers.push_back(std::make_unique<Server_process>(binary, args, dirs.back()));
        EXPECT_TRUE(servers.back()->read_ports()) << servers.back()->out() << servers.back()->err();
        return *servers.back();
    }
    void TearDown() override {
        servers.clear();
        boost::system::error_code ignored;
        for (const auto& d : dirs) boost::filesystem::remove_all(d, ignored);
    }

    static std::unique_ptr<Api_client> connect(const Server_process& s) {
        auto c = std::make_unique<Api_client>(30s);
        c->connect("127.0.0.1", s.glimra_port);
        EXPECT_EQ(c->read_status().text, "Connected successully");
        return c;
    }
    static Api_client::Status status(Api_client& c, std::uint32_t id, const std::optional<std::string>& request = {}) {
        c.send_command(id);
        if (request) c.send_request(*request);
        return c.read_status();
    }
    static void start_search(Api_client& c) {
        glimra::search_options o("y = f(a, b)");
        o.building_blocks_ = {"1.5", "a", "a+b", "a-b", "a*b"};
        ASSERT_EQ(status(c, 101, glimra::save_xml(table())).code, 0);
        ASSERT_EQ(status(c, 103, glimra::save_xml(o)).code, 0);
        ASSERT_EQ(status(c, 301).text, "Search started successfully");
    }
    static glimra::search_progress progress(Api_client& c) {
        c.send_command(201);
        glimra::search_progress p;
        glimra::load_xml(c.read_data(), p);
        return p;
    }
    /// Polls 201 until `cores` islands work for the search.
    static glimra::search_progress wait_for_cores(Api_client& c, int cores) {
        glimra::search_progress p;
        for (int i = 0; i < 600; ++i) {
            p = progress(c);
            if (p.total_population_size_ == 64 * cores) return p;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "population " << p.total_population_size_ << ", not 64 x " << cores;
        return p;
    }
    static std::vector<glimra::solution_info> front(Api_client& c) {
        c.send_command(205);
        std::vector<glimra::solution_info> list;
        glimra::load_xml(c.read_data(), list);
        return list;
    }

    /// Polls 205 for up to ten seconds until the front holds a formula: on
    /// a loaded machine the first one can take a moment to reach it.
    static bool front_fills(Api_client& c) {
        for (int i = 0; i < 100; ++i) {
            if (!front(c).empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::vector<std::string> dirs;
    std::vector<std::unique_ptr<Server_process>> servers;
};

TEST_F(Api_peers, ApiSearchSpreadsOverThePeersAndStopsThere) {
    Server_process& p0 = start();
    Server_process& p1 = start();
    Server_process& root = start({"--peers", peer_entry(p0) + ", " + peer_entry(p1)});
    auto c = connect(root);
    start_search(*c);

    // Two groups of one: the root connects to both, each fits its own
    // slice of the linear models, and the progress is the tree's.
    const glimra::search_progress first = wait_for_cores(*c, 3);
    EXPECT_TRUE(root.wait_out("Server response: Started search successfully\n", 2)) << root.out();
    for (const auto* s : {&p0, &p1})
        EXPECT_EQ(count_of(root.out(), "Connected to: " + peer_entry(*s) + "\n"), 1) << root.out();
    EXPECT_EQ(count_of(root.out(), "Local search: linear fitting slice 2 of 3\n"), 1) << root.out();
    EXPECT_TRUE(p0.wait_out("Local search: linear fitting slice 0 of 3\n")) << p0.out();
    EXPECT_TRUE(p1.wait_out("Local search: linear fitting slice 1 of 3\n")) << p1.out();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(progress(*c).evaluations_, first.evaluations_);
    EXPECT_TRUE(front_fills(*c));

    // Pause reaches the peers; a new start restarts them; stop ends their part.
    EXPECT_EQ(status(*c, 302).text, "Search paused successfully");
    for (auto* s : {&p0, &p1}) EXPECT_TRUE(s->wait_out("Paused search\n")) << s->out();
    ASSERT_EQ(status(*c, 301).text, "Search started successfully");
    for (auto* s : {&p0, &p1}) EXPECT_TRUE(s->wait_out("Started search\n", 2)) << s->out();
    wait_for_cores(*c, 3);
    EXPECT_EQ(status(*c, 303).text, "Search ended successfully");
    for (auto* s : {&p0, &p1}) EXPECT_TRUE(s->wait_out("Disconnected\n", 2)) << s->out();
    for (int i = 0; i < 100 && progress(*c).total_population_size_ != 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(progress(*c).total_population_size_, 0);
    EXPECT_EQ(root.terminate(), 1);
    EXPECT_EQ(count_of(root.err(), "Exception"), 0) << root.err();
}

TEST_F(Api_peers, APeerThatDiesIsReplacedByTheNextHost) {
    Server_process& p0 = start();
    Server_process& p1 = start();
    Server_process& p2 = start();
    // Groups [p0, p2] and [p1]: the root drives p2 (handing it p0) and p1.
    Server_process& root = start({"--peers", peer_entry(p0) + " " + peer_entry(p1) + " " + peer_entry(p2)});
    auto c = connect(root);
    start_search(*c);
    wait_for_cores(*c, 4);
    EXPECT_EQ(count_of(p2.out(), "Connected to: " + peer_entry(p0) + "\n"), 1) << p2.out();

    p2.signal(SIGKILL);
    EXPECT_TRUE(root.wait_out("Retrying...\n", 1, 20s)) << root.out();
    EXPECT_TRUE(root.wait_out("Connected to: " + peer_entry(p0) + "\n", 1, 20s)) << root.out();
    // p0 stopped working for p2 when p2 went; it takes the subtree again.
    wait_for_cores(*c, 3);
    EXPECT_EQ(status(*c, 303).text, "Search ended successfully");
}

TEST_F(Api_peers, BadPeerValuesEndInAClearErrorOrInFailoverLines) {
    const std::string dir = glimra_test::make_temp_dir();
    dirs.push_back(dir);
    const struct {
        std::string value, error;
    } refused[] = {
        {"@" + dir + "/no-such-file", "Cannot read the peers file '" + dir + "/no-such-file': No such file or directory"},
        {"@" + dir, "Cannot read the peers file '" + dir + "': not a regular file"},
    };
    for (const auto& r : refused) {
        const auto end = glimra_test::run_to_end(binary, {"--port", "0", "--ssl_port", "0", "--glimra_port", "0",
                                                         "--peers", r.value});
        EXPECT_EQ(end.status, 1) << r.value;
        EXPECT_NE(end.err.find(r.error + "\n"), std::string::npos) << end.err;
        EXPECT_EQ(count_of(end.out, "Accepting"), 0) << end.out;
    }

    // Junk, a refused port, an unparsable port, the server itself and a
    // repeat: the server starts, leaves itself and the repeat out, and its
    // search runs on while the others fail over, once a second.
    const unsigned short own = unused_port();
    Server_process& root =
        start({"--ssl_port", std::to_string(own), "--peers",
               ",,;; %junk #junk 127.0.0.1:1 127.0.0.1:notaport 127.0.0.1:" + std::to_string(own) +
                   " localhost:" + std::to_string(own) + " 127.0.0.1:1 127.0.0.1:-7"});
    EXPECT_EQ(root.ssl_port, own);
    for (const std::string& line :
         {"Ignoring peer 127.0.0.1:" + std::to_string(own) + ": this server itself\n",
          "Ignoring peer localhost:" + std::to_string(own) + ": this server itself\n",
          std::string("Ignoring peer 127.0.0.1:1: listed before\n")})
        EXPECT_EQ(count_of(root.err(), line), 1) << line << root.err();
    auto c = connect(root);
    start_search(*c);
    // Peers 1 and 443 refuse: each is tried and fails over; -7 is no port
    // and never tried.
    EXPECT_TRUE(root.wait_out("Couldn't connect: Connection refused\n", 2, 10s)) << root.out();
    EXPECT_EQ(count_of(root.out(), "Ignored 1 peer of the list: 1 with a port outside 1-65535\n"), 1) << root.out();
    const glimra::search_progress p = progress(*c);
    EXPECT_EQ(p.total_population_size_, 64);
    // The failover lines can come before the islands' first formula has
    // reached the front.
    EXPECT_TRUE(front_fills(*c));
    EXPECT_EQ(status(*c, 303).text, "Search ended successfully");
    EXPECT_EQ(root.terminate(), 1);
    EXPECT_EQ(count_of(root.err(), "Exception"), 0) << root.err();
    EXPECT_EQ(count_of(root.out(), "Connected to:"), 0) << root.out();
}

}  // namespace
