// net::Server in-process: idle checks and the retry loop, with stand-in
// commands and millisecond schedules.
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "integration/loopback_pair.hpp"
#include "integration/server_process.hpp"
#include "kel/logger.hpp"
#include "net/io_service.hpp"
#include "net/server.hpp"
#include "net/server_loop.hpp"

namespace {

using glimra_test::count_of;
using glimra_test::run_io_until;
using namespace std::chrono_literals;

// Releases the server the way the entry point does after a run.
void tear_down(boost::shared_ptr<net::Server>& server) {
    server->close();
    // The weak_ptr watches the server after the strong reference is dropped. Anything still
    // holding it, such as queued work, keeps it alive until run_io_until has driven that work to
    // its end.
    boost::weak_ptr<net::Server> watch = server;
    server.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
}

// A millisecond Idle_schedule lets several idle checks arrive within the test. With no client
// connected, each check must print the singular "0 active connection" line, and no "inactive" line
// may appear.
TEST(Server_idle, ChecksRepeatAndCountWithoutPlural) {
    std::ostringstream out;
    auto server = boost::make_shared<net::Server>(false, 0, 0, 0, &out, net::Idle_schedule{20ms, 30ms});
    server->run();
    // ASSERT stops the test if three checks never arrive, so the exact counts below are only taken
    // once three have been written.
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Server has ") >= 3; }));
    EXPECT_EQ(count_of(out.str(), "> Server has 0 active connection\n"), 3);
    EXPECT_EQ(count_of(out.str(), "inactive"), 0);
    // close() comes before tear_down drops the pointer, as the entry point does.
    tear_down(server);
}

TEST(Server_idle, ActiveConnectionTextIsPluralFromTwo) {
    const struct { std::size_t n; const char* want; } cases[] = {
        {0, "Server has 0 active connection"},
        {1, "Server has 1 active connection"},
        {2, "Server has 2 active connections"},
        {12, "Server has 12 active connections"}};
    // 0 and 1 take the singular "connection"; 2 and 12 take the plural.
    for (const auto& c : cases) EXPECT_EQ(net::active_connections_text(c.n), c.want);
}

/// Hooks whose shell records instead of running anything.
struct Recorded_loop {
    std::vector<std::string> commands;
    std::ostringstream err;
    // This does nothing by default. A test may replace it at any time, even after hooks(), because
    // the hook calls it through `this`; the Recorded_loop must outlive the hooks.
    std::function<void()> on_sleep = [] {};

    // Only run_server is real. Sleeping goes through on_sleep, the clock always reads 0, shell
    // commands are appended to `commands` instead of run, and errors go to `err`.
    net::Loop_hooks hooks(std::function<void()> run_server) {
        net::Loop_hooks h;
        h.run_server = std::move(run_server);
        h.sleep_before_retry = [this] { on_sleep(); };
        h.now = [] { return std::time_t(0); };
        h.shell = [this](const std::string& c) { commands.push_back(c); };
        h.err = &err;
        return h;
    }
};

TEST(Server_idle, IdleShutdownEndsLoopRunsHaltAndRemovesCertificate) {
    std::ostringstream out;
    net::Server_settings settings;
    settings.shutdown_when_idle = true;
    settings.port = settings.ssl_port = settings.glimra_port = 0;
    settings.schedule = {20ms, 20ms};
    Recorded_loop loop;
    // With shutdown_when_idle set and 20 ms checks, the loop ends by itself once the server goes
    // idle. Its result here is 1.
    EXPECT_EQ(net::run_server_loop(loop.hooks(net::make_server_runner(settings, &out)), "glimra-server", true), 1);
    // The shell receives "halt -f" first and then "pause", and nothing else.
    EXPECT_EQ(loop.commands, (std::vector<std::string>{"halt -f", "pause"}));
    EXPECT_EQ(loop.err.str(), "Server exiting\n\n");
    const std::string log = out.str();
    EXPECT_NE(log.find("> The system will shutdown (halt -f) when idle\n"), std::string::npos);
    const auto check = log.find("> Server has 0 active connection\n");
    ASSERT_NE(check, std::string::npos) << log;
    // The search starts at the first check's position, so the "inactive" line must come after an
    // idle check.
    EXPECT_NE(log.find("> Server is inactive, shutting down before next hour begins\n", check), std::string::npos);
    // No certificate file may be left in the working directory, which temp_cwd makes fresh for the
    // run.
    EXPECT_TRUE(glimra_test::files_with_prefix(".", "glimra-cert-").empty());
}

// An acceptor opened on port 0 takes a free port. The server is told to use that port, so its
// first bind fails.
TEST(Server_idle, RetriesAfterBindFailure) {
    // Hold a port so that the first server cannot bind it.
    boost::asio::ip::tcp::acceptor blocker(net::global_io_service(),
                                           boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
    std::ostringstream out;
    net::Server_settings settings;
    settings.shutdown_when_idle = true;
    settings.port = blocker.local_endpoint().port();
    settings.ssl_port = settings.glimra_port = 0;
    settings.schedule = {20ms, 20ms};
    Recorded_loop loop;
    int sleeps = 0;
    // The first retry sleep closes the blocker, so the second attempt binds. sleeps == 1 proves
    // there was exactly one retry.
    loop.on_sleep = [&] {
        ++sleeps;
        blocker.close();
    };
    net::run_server_loop(loop.hooks(net::make_server_runner(settings, &out)), "glimra-server", true);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(loop.err.str(), "Exception: bind: Address already in use\nRetrying...\nServer exiting\n\n");
    // The banner appears once over both attempts, so the failed attempt did not print it.
    EXPECT_EQ(count_of(out.str(), "Glimra Dedicated Server 0.99.6 Beta (build 2710)\n"), 1);
    EXPECT_EQ(loop.commands, (std::vector<std::string>{"halt -f", "pause"}));
}

}  // namespace
