// A whole search driven by the example desktop client against the real
// server process: settings, start, progress, pause, unpause, seeded
// solution, stop and disconnect, and the replies to requests that make no
// sense.
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <gtest/gtest.h>

#include "evo/engine/search_fixture.hpp"
#include "integration/desktop_client.hpp"
#include "integration/server_process.hpp"
#include "net/client_connection.hpp"
#include "net/server_connection.hpp"

namespace {

using glimra_client::Desktop_client;
using glimra_test::Server_process;
using namespace std::chrono_literals;

const std::string binary = GLIMRA_SERVER_BINARY;

/// y = x0^2 + x1: the search finds it in a moment.
search_test::Problem easy_problem() {
    return {2, -1.0, 1.0, [](const std::vector<double>& x) { return x[0] * x[0] + x[1]; }};
}

/// y = x0 / (x1 + 2) - x1^2 x0: out of reach of the linear models and, in
/// the moments this test gives it, of the islands.
search_test::Problem hard_problem() {
    return {2, -1.0, 1.0, [](const std::vector<double>& x) { return x[0] / (x[1] + 2.0) - x[1] * x[1] * x[0]; }};
}

class Desktop_search : public testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<Server_process>(
            binary, std::vector<std::string>{"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1"},
            dir);
        ASSERT_TRUE(server->read_ports()) << server->out() << server->err();
    }
    void TearDown() override {
        server.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }
    std::unique_ptr<Desktop_client> connect() {
        auto c = std::make_unique<Desktop_client>(20s);
        c->connect("127.0.0.1", server->ssl_port);
        EXPECT_EQ(c->handshake(), net::handshake_reply);
        return c;
    }

    std::string dir = glimra_test::make_temp_dir();
    std::unique_ptr<Server_process> server;
};

net::Error_code ok(const std::string& text) { return net::Error_code::success(text); }

/// Entries of a /proc folder of the server: its descriptors or its threads.
std::size_t entries(pid_t pid, const char* what) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/" + what;
    std::size_t n = 0;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

/// ThreadSanitizer starts a thread of its own with the first thread the
/// server makes, and keeps it.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t sanitizer_threads = 1;
#else
constexpr std::size_t sanitizer_threads = 0;
#endif

/// Waits (boundedly) until the server holds no more descriptors and threads
/// than it did idle.
void expect_back_to(pid_t pid, std::size_t fds, std::size_t threads) {
    threads += sanitizer_threads;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && (entries(pid, "fd") > fds || entries(pid, "task") > threads))
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(entries(pid, "fd"), fds);
    std::string names;
    boost::system::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (boost::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path().string() + "/comm");
        std::string name;
        std::getline(comm, name);
        names += name + " ";
    }
    EXPECT_LE(entries(pid, "task"), threads) << names;
}

TEST_F(Desktop_search, WholeSearchEndToEnd) {
    const std::size_t idle_fds = entries(server->pid(), "fd"), idle_threads = entries(server->pid(), "task");
    auto c = connect();
    const auto problem = easy_problem();
    const auto settings = problem.settings(200);

    // Requests that find nothing to act on end with a clear refusal.
    EXPECT_EQ(c->command(200, net::Peer_list{}, 0, 1), net::Error_code::failure(net::start_without_settings_text));
    EXPECT_EQ(c->command(201), net::Error_code::failure(net::pause_without_search_text));
    EXPECT_EQ(c->progress().front.front.size(), 0u);

    EXPECT_EQ(c->command(300, *settings), ok("Received the data and settings successfully"));
    EXPECT_EQ(c->command(200, net::Peer_list{}, 0, 1), ok("Started search successfully"));
    EXPECT_EQ(c->command(300, *settings), net::Error_code::failure("Cannot apply settings while a search is in progress"));

    evo::Search_progress p;
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < until) {
        p = c->progress();
        found = search_test::recovered(problem, *settings, p.front, 1e-9, 1e-6) != nullptr;
        if (!found) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(found) << "front of " << p.front.front.size() << " after " << p.evaluations << " evaluations";
    EXPECT_GT(p.evaluations, 0);
    EXPECT_EQ(p.cores_in_use, 1);

    EXPECT_EQ(c->command(201), ok("Paused search successfully"));
    EXPECT_EQ(c->command(202), ok("Unpaused search successfully"));
    EXPECT_EQ(c->command(203), ok("Stopped search successfully"));
    EXPECT_EQ(c->progress().cores_in_use, 0);

    // A solution seeded into a search that cannot have found it yet is in
    // the very next progress.
    const auto hard = hard_problem();
    const auto hard_settings = hard.settings(200);
    EXPECT_EQ(c->command(300, *hard_settings), ok("Received the data and settings successfully"));
    EXPECT_EQ(c->command(200, net::Peer_list{}, 0, 1), ok("Started search successfully"));
    EXPECT_EQ(c->command(301, std::string("f = x0/(x1 + 2) - x1*x1*x0"), std::int64_t(3)), ok("Resumed solution successfully"));
    p = c->progress();
    EXPECT_NE(search_test::recovered(hard, *hard_settings, p.front, 1e-9, 1e-9), nullptr);
    EXPECT_EQ(c->command(203), ok("Stopped search successfully"));

    c->send_value(101);
    EXPECT_TRUE(c->wait_closed());
    ASSERT_TRUE(server->wait_out("Disconnected\n"));
    expect_back_to(server->pid(), idle_fds, idle_threads);
    const std::string out = server->out();
    for (const char* line : {"Received the data and settings\n", "Started search\n", "Paused search\n",
                             "Unpaused search\n", "Resumed solution\n", "Stopped search\n",
                             "Ignored set settings command, search already running\n",
                             "Local search: linear fitting slice 0 of 1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(Desktop_search, BadRequestsAreAnsweredOrCloseOnlyTheirConnection) {
    const std::size_t idle_fds = entries(server->pid(), "fd"), idle_threads = entries(server->pid(), "task");
    const auto problem = easy_problem();
    auto settings = problem.settings(50);

    {
        // A target that is no equation.
        auto c = connect();
        auto no_equation = *settings;
        no_equation.target = no_equation.target.args.at(1);
        const auto reply = c->command(300, no_equation);
        EXPECT_TRUE(reply.error);
        EXPECT_EQ(reply.message.rfind("\n\nThe specified settings have an invalid target expression: '", 0), 0u)
            << reply.message;
        EXPECT_NE(reply.message.find("'\n\nThe search expression must be a valid inequality such as 'y = f(x)'\n\n"),
                  std::string::npos);
        // The connection stays usable and the settings were not taken.
        EXPECT_EQ(c->command(200, net::Peer_list{}, 0, 1),
                  net::Error_code::failure(net::start_without_settings_text));
        EXPECT_EQ(c->command(203), ok("Stopped search successfully"));
        EXPECT_EQ(c->command(202), ok("Unpaused search successfully"));
    }
    {
        auto c = connect();
        EXPECT_EQ(c->command(999), net::Error_code::failure("Unrecognized command id"));
        EXPECT_TRUE(c->wait_closed());
    }
    const std::string good = kel::save_text(*settings);
    const std::string archives[] = {
        good.substr(0, good.size() / 2),               // truncated
        "22 serialization::archive 9 0 0 hostile",     // not a settings record
        good.substr(0, 40) + " 99999999999 " + good.substr(60),  // damaged in the middle
    };
    for (const std::string& text : archives) {
        auto c = connect();
        c->send_value(300);
        c->send_bytes(net::encode_object_frame(text));
        EXPECT_TRUE(c->wait_closed());
    }
    EXPECT_TRUE(server->wait_err("Error extracting recieved object: ", 3));
    {
        // A 200 whose items are not what it carries.
        auto c = connect();
        c->send_value(200);
        c->send_object(std::string("not a host list"));
        EXPECT_TRUE(c->wait_closed());
    }
    expect_back_to(server->pid(), idle_fds, idle_threads);
    // The server still serves.
    auto c = connect();
    EXPECT_EQ(c->command(300, *settings), ok("Received the data and settings successfully"));
    // Entries no peer can have are left out, and a peer that cannot be
    // reached is logged and retried; the search runs and stops all the same.
    const net::Peer_list junk = {{"", 443}, {"no-such-host.invalid", 1}, {"127.0.0.1", 0},
                                 {"127.0.0.1", 70000}, {"127.0.0.1", -1}, {"%", 1}};
    for (const auto& slice : {std::make_pair(-1, 0), std::make_pair(0, -3), std::make_pair(2147483647, 1)})
        EXPECT_EQ(c->command(200, net::Peer_list{}, slice.first, slice.second),
                  net::Error_code::failure(net::invalid_slice_text));
    EXPECT_EQ(c->command(200, junk, 0, 1), ok("Started search successfully"));
    EXPECT_TRUE(server->wait_out(
        "Ignored 5 peers of the list: 2 with an invalid host name, 3 with a port outside 1-65535\n"));
    EXPECT_TRUE(server->wait_out("Couldn't resolve host: "));
    EXPECT_EQ(c->command(203), ok("Stopped search successfully"));
    c->send_value(101);
    EXPECT_TRUE(c->wait_closed());
    // The I/O service's own lookup thread, started by the first peer name
    // lookup, stays for the life of the process.
    expect_back_to(server->pid(), idle_fds, idle_threads + 1);
    const std::string out = server->out();
    EXPECT_NE(out.find("Unrecognized command id: 999\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The specified settings have an invalid target expression: '"), std::string::npos);
}

}  // namespace
