#include "net/server_loop.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Stand-ins for the outside world: a scripted sequence of server runs, a
/// clock that advances only when a retry sleeps, and a recording shell.
struct Fake_world {
    std::vector<std::function<void()>> runs;  // the last one repeats
    std::size_t next = 0;
    std::time_t clock = 1000;
    std::time_t seconds_per_sleep = 1;
    int sleeps = 0;
    std::vector<std::string> commands;
    std::ostringstream err;

    net::Loop_hooks hooks() {
        net::Loop_hooks h;
        h.run_server = [this] {
            const std::size_t i = next < runs.size() ? next++ : runs.size() - 1;
            runs[i]();
        };
        h.sleep_before_retry = [this] {
            ++sleeps;
            clock += seconds_per_sleep;
        };
        h.now = [this] { return clock; };
        h.shell = [this](const std::string& c) { commands.push_back(c); };
        h.err = &err;
        return h;
    }
};

void throw_bind(int errno_value) {
    throw boost::system::system_error(boost::system::error_code(errno_value, boost::system::system_category()),
                                      "bind");
}

TEST(Server_loop, ShutdownEndsLoopAndHaltsOnlyWhenRequested) {
    const struct { bool shutdown; std::vector<std::string> want; } cases[] = {
        {true, {"halt -f", "pause"}}, {false, {"pause"}}};
    for (const auto& c : cases) {
        Fake_world w;
        w.runs = {[] { throw net::server_shutdown_exception(); }};
        EXPECT_EQ(net::run_server_loop(w.hooks(), "glimra-server", c.shutdown), 1);
        EXPECT_EQ(w.commands, c.want);
        EXPECT_EQ(w.err.str(), "Server exiting\n\n");
        EXPECT_EQ(w.sleeps, 0);
    }
}

TEST(Server_loop, StopSignalNeverHalts) {
    Fake_world w;
    w.runs = {[] { throw net::stop_requested_exception(); }};
    net::run_server_loop(w.hooks(), "glimra-server", true);
    EXPECT_EQ(w.commands, std::vector<std::string>{"pause"});
}

// A configuration that cannot work is reported once and ends the loop, and
// the machine is not halted for it.
TEST(Server_loop, ConfigurationErrorEndsAtOnceWithoutHalting) {
    Fake_world w;
    w.runs = {[] { throw net::configuration_error("Cannot use the certificate in \"mycert.pem\": ee key too small"); }};
    EXPECT_EQ(net::run_server_loop(w.hooks(), "glimra-server", true), 1);
    EXPECT_EQ(w.err.str(), "Cannot use the certificate in \"mycert.pem\": ee key too small\nServer exiting\n\n");
    EXPECT_EQ(w.commands, std::vector<std::string>{"pause"});
    EXPECT_EQ(w.sleeps, 0);
}

// A command runs only when its program is there; "pause" is not, here, and
// the shell's complaint about it must not reach the console.
TEST(Server_loop, CommandsAreLookedUpOnTheSearchPath) {
    const std::string dir = ::testing::TempDir() + "glimra-path-test";
    ::mkdir(dir.c_str(), 0700);
    const std::string plain_file = dir + "/not-executable";
    std::ofstream(plain_file) << "#!/bin/sh\n";
    ::chmod(plain_file.c_str(), 0600);
    const struct { const char* program; std::string path; bool found; } cases[] = {
        {"sh", "/usr/bin:/bin", true},
        {"sh", "/nowhere:/bin", true},
        {"sh", "/nowhere", false},
        {"pause-no-such-command", "/usr/bin:/bin", false},
        {"/bin/sh", "", true},
        {"/no/such/sh", "/bin", false},
        {"not-executable", dir, false},
        {"", "/bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " in " + c.path);
        EXPECT_EQ(net::command_exists(c.program, c.path), c.found);
    }
    ::unlink(plain_file.c_str());
    ::rmdir(dir.c_str());
}

TEST(Server_loop, ReportsEachFailureKindAndRetries) {
    Fake_world w;
    w.runs = {[] { throw_bind(EACCES); },
              [] { throw_bind(EADDRINUSE); },
              [] { throw std::runtime_error("boom"); },
              [] { throw 7; },
              [] {},
              [] { throw net::server_shutdown_exception(); }};
    net::run_server_loop(w.hooks(), "./glimra-server", false);
    EXPECT_EQ(w.err.str(),
              "Exception: bind: Permission denied\n"
              "Listening on ports 80 and 443 requires superuser access. \n"
              "  Try running Glimra server as a superuser or specify port and ssl_port \n"
              "  numbers greater than 1024. E.g. \n"
              "    ./glimra-server --port 22114 --ssl_port 22113\n"
              "Retrying...\n"
              "Exception: bind: Address already in use\n"
              "Retrying...\n"
              "Exception: boom\n"
              "Retrying...\n"
              "Unknown exception\n"
              "Retrying...\n"
              "Retrying...\n"
              "Server exiting\n\n");
    EXPECT_EQ(w.sleeps, 5);
}

// Give up only with more than 100 errors and more than 3,300 seconds gone.
TEST(Server_loop, GivesUpOnlyAfterManyErrorsPastFiftyFiveMinutes) {
    const struct { std::time_t seconds_per_sleep; int want_sleeps; } cases[] = {
        // 101 errors within the first 55 minutes go on; the check after error
        // 101 sees 100 * 33 = 3300 s, not more, so error 102 ends it.
        {33, 101},
        // Errors past minute 55 with fewer than 101 counted do not end it;
        // error 101 does.
        {100, 100},
        // Fast errors: the first error after 3,300 s ends it.
        {1, 3301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds_per_sleep);
        Fake_world w;
        w.seconds_per_sleep = c.seconds_per_sleep;
        w.runs = {[] { throw std::runtime_error("x"); }};
        net::run_server_loop(w.hooks(), "p", false);
        EXPECT_EQ(w.sleeps, c.want_sleeps);
        const std::string out = w.err.str();
        EXPECT_NE(out.find("Too many errors, terminating instance\nServer exiting\n\n"), std::string::npos);
    }
}

}  // namespace
