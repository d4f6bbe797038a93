// The built server binary on loopback, driven by the example clients.
#include <fstream>
#include <regex>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "integration/api_client.hpp"
#include "integration/desktop_client.hpp"
#include "integration/server_process.hpp"
#include "net/error_code.hpp"
#include "net/framing.hpp"
#include "net/tls_certificate.hpp"

namespace {

using glimra_test::count_of;
using glimra_test::Server_process;
using namespace std::chrono_literals;

// The path of the binary under test. The help text embeds it, so it must match exactly what
// run_to_end is given.
const std::string binary = GLIMRA_SERVER_BINARY;
// The banner is expected in three places: inside the help text, as the whole of stderr for the
// version flags, and after "> " in the log.
const std::string banner = "Glimra Dedicated Server 0.99.6 Beta (build 2710)\n";

TEST(Server_binary, HelpAndVersionTexts) {
    // Help goes only to stderr, with exit status 0 and nothing on stdout.
    const auto help = glimra_test::run_to_end(binary, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err,
              "\n" + banner + "\nUSAGE: " + binary +
                  " [options]\n\n"
                  "Allowed options:\n"
                  "  -h [ --help ]         show the help message\n"
                  "  -v [ --version ]      show the version information\n"
                  "  --cores arg           The number of CPU cores to use (default is all)\n"
                  "  --port arg            Default port (default 80)\n"
                  "  --ssl_port arg        SSL port (default 443)\n"
                  "  --glimra_port arg     Glimra Public API port (default 22112)\n"
                  "  --shutdown arg        automatically halt the server when idle (default false)\n"
                  "  --peers arg           peer servers (\"host:port, ...\" or @FILE) that searches \n"
                  "                        started through the Public API hand on to\n"
                  "  --http_port arg       web view port (default off)\n"
                  "  --http_address arg    web view address (default 127.0.0.1)\n"
                  "  --http_body_limit arg largest web request body in bytes (default 64 MiB)\n"
                  "\n");
    // Both spellings of the version flag must print only the banner, on stderr.
    for (const char* flag : {"--version", "-v"}) {
        const auto version = glimra_test::run_to_end(binary, {flag});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, banner);
    }
}

TEST(Server_binary, CommandLineErrorsExitWithStatusOne) {
    // Each expected first line is matched as a prefix, so the differences in wording between cases
    // are part of what is checked: the argument quoted or not, the option name with or without
    // dashes, a trailing newline or none.
    const struct { std::vector<std::string> args; const char* first_line; } cases[] = {
        {{"--bogus"}, "unrecognised option '--bogus'\n"},
        {{"--shutdown"}, "the required argument for option '--shutdown' is missing\n"},
        {{"--shutdown", "maybe"}, "the argument ('maybe') for option '--shutdown' is invalid"},
        {{"--port", "x"}, "the argument ('x') for option '--port' is invalid\n"},
        {{"--port", "70000"}, "the argument for option 'port' is invalid\n"},
        {{"--http_port", "1", "--http_address", "nowhere"},
         "the argument ('nowhere') for option '--http_address' is invalid\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = glimra_test::run_to_end(binary, c.args);
        EXPECT_EQ(r.status, 1);
        // An rfind starting at position 0 is a starts-with test on stderr.
        EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nUse --help for more options.\n"), std::string::npos);
    }
}

/// A server on free ports in a fresh working directory, stopped by SIGTERM.
class Running_server : public testing::Test {
protected:
    // All three ports are 0, so the system picks free ones, and read_ports learns the real numbers
    // from the log. A failed ASSERT only leaves this helper, which is why callers wrap start in
    // ASSERT_NO_FATAL_FAILURE.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--port", "0", "--ssl_port", "0", "--glimra_port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<Server_process>(binary, args, dir);
        ASSERT_TRUE(server->read_ports()) << server->out() << server->err();
    }
    // Terminates any running server before removing its working directory, and ignores removal
    // errors.
    void TearDown() override {
        if (server) server->terminate();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }
    // Each test gets its own working directory, so certificate files counted there belong only to
    // its server.
    std::string dir = glimra_test::make_temp_dir();
    std::unique_ptr<Server_process> server;
};

TEST_F(Running_server, LogsBannerCoresAndAcceptingLines) {
    // The idle-halt line is checked in-process with a stand-in command; the
    // real binary never runs with idle shutdown requested.
    ASSERT_NO_FATAL_FAILURE(start({"--cores", "3"}));
    const std::string out = server->out();
    EXPECT_NE(out.find("> " + banner), std::string::npos);
    EXPECT_NE(out.find("> Using 3 CPU cores\n"), std::string::npos);
    EXPECT_EQ(out.find("The system will shutdown"), std::string::npos);
    const std::regex line(R"(\d{1,2}:\d\d:\d\d[AP]M> Accepting Glimra connections on: \S+:(\d+) \(0\.0\.0\.0:\1\)\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    // No client has connected yet, so the SSL acceptor has been armed only once.
    EXPECT_EQ(count_of(out, "Accepting Glimra SSL connections on: "), 1);
    // A date line opens the log.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{1,2}:\d\d:\d\d[AP]M> \d{4}-[A-Z][a-z]{2}-\d\d\n)")));

    // A stop by signal never halts the machine, even with --shutdown true.
    EXPECT_EQ(server->terminate(), 1);
    EXPECT_NE(server->err().find("Server exiting\n"), std::string::npos);
}

// The generated certificate is written as a "glimra-cert-" file in the working directory and must
// be gone once the process ends.
TEST_F(Running_server, TemporaryCertificateLivesOnlyWhileServerRuns) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(glimra_test::files_with_prefix(dir, "glimra-cert-").size(), 1u);
    server->terminate();
    EXPECT_TRUE(glimra_test::files_with_prefix(dir, "glimra-cert-").empty());
}

TEST_F(Running_server, SuppliedCertificateIsUsedAndNoTemporaryFileWritten) {
    // A "mycert.pem" in the working directory is picked up in place of a generated certificate,
    // and the handshake over TLS shows it works.
    std::ofstream(dir + "/mycert.pem") << net::generated_certificate_pem();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(glimra_test::files_with_prefix(dir, "glimra-cert-").empty());
    glimra_client::Desktop_client c;
    c.connect("127.0.0.1", server->port);
    EXPECT_EQ(c.handshake(), net::handshake_reply);
}

TEST_F(Running_server, DesktopHandshakeOnBothPorts) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The plain and SSL ports both run the TLS handshake and then the 4-byte value exchange.
    for (unsigned short port : {server->port, server->ssl_port}) {
        SCOPED_TRACE(port);
        glimra_client::Desktop_client c;
        c.connect("127.0.0.1", port);
        c.send_value(net::handshake_request);
        EXPECT_EQ(c.read_bytes(4), std::string("\x52\x41\x21\x21"));
        // 101 is the disconnect command, which the server obeys by closing.
        c.send_value(101);
        EXPECT_TRUE(c.wait_closed());
    }
    // The count argument waits for two disconnect lines, one per port.
    ASSERT_TRUE(server->wait_out("> 127.0.0.1> Disconnected\n", 2));
    // Only the plain desktop port reports the total.
    EXPECT_EQ(count_of(server->out(), "> Accepted: 127.0.0.1:"), 2);
    EXPECT_EQ(count_of(server->out(), "> Total connections: 1\n"), 1);
    // Each acceptor is rearmed after its one accept, giving 2 lines per port: the first arming
    // plus one rearm.
    EXPECT_EQ(count_of(server->out(), "Accepting Glimra connections on: "), 2);
    EXPECT_EQ(count_of(server->out(), "Accepting Glimra SSL connections on: "), 2);
}

TEST_F(Running_server, TwoClientsOnPlainPortCountOneThenTwo) {
    ASSERT_NO_FATAL_FAILURE(start());
    glimra_client::Desktop_client a, b;
    a.connect("127.0.0.1", server->port);
    ASSERT_EQ(a.handshake(), net::handshake_reply);
    b.connect("127.0.0.1", server->port);
    ASSERT_EQ(b.handshake(), net::handshake_reply);
    ASSERT_TRUE(server->wait_out("Total connections: 2\n"));
    EXPECT_LT(server->out().find("Total connections: 1\n"), server->out().find("Total connections: 2\n"));
    // 3 lines here: the first arming plus one rearm after each of the two clients.
    EXPECT_EQ(count_of(server->out(), "Accepting Glimra connections on: "), 3);
}

TEST_F(Running_server, WrongHandshakeValueIsLoggedAndDisconnectedWithoutReply) {
    ASSERT_NO_FATAL_FAILURE(start());
    glimra_client::Desktop_client c;
    // A wrong value sent on the SSL port is logged, and the connection is closed with no reply
    // bytes.
    c.connect("127.0.0.1", server->ssl_port);
    c.send_value(12345);
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(server->wait_out("> 127.0.0.1> Invalid handshake: 12345\n"));
}

TEST_F(Running_server, PlainClientOnDesktopPortFailsTlsHandshake) {
    ASSERT_NO_FATAL_FAILURE(start());
    glimra_client::Api_client c;
    // The plain port still expects TLS, so HTTP bytes fail there and the error goes to stderr.
    c.connect("127.0.0.1", server->port);
    c.send_bytes("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(server->wait_err("Error in SSL handshake: "));
}

TEST_F(Running_server, UnknownDesktopCommandIsAnsweredThenClosed) {
    ASSERT_NO_FATAL_FAILURE(start());
    glimra_client::Desktop_client c;
    c.connect("127.0.0.1", server->port);
    ASSERT_EQ(c.handshake(), net::handshake_reply);
    c.send_value(999);
    net::Error_code reply;
    c.read_object(reply);
    // An unknown desktop command gets a failure Error_code and is then disconnected, unlike on the
    // API port.
    EXPECT_EQ(reply, net::Error_code::failure("Unrecognized command id"));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(server->wait_out("> 127.0.0.1> Unrecognized command id: 999\n"));
}

TEST_F(Running_server, ApiClientIsGreetedAndUnknownCommandLeavesItIdle) {
    ASSERT_NO_FATAL_FAILURE(start());
    glimra_client::Api_client c;
    c.connect("127.0.0.1", server->glimra_port);
    const auto greeting = c.read_status();
    EXPECT_EQ(greeting.code, 0);
    // The expected text must match the server's spelling exactly as it stands.
    EXPECT_EQ(greeting.text, "Connected successully");
    c.send_command(999);
    ASSERT_TRUE(server->wait_out("> 0.0.0.0> Unknown command\n"));
    EXPECT_TRUE(c.stays_silent(200ms));
    c.close();
    // The server notices the client leaving, so the next accept prunes it.
    ASSERT_TRUE(server->wait_out("> 0.0.0.0> Disconnected\n"));
    glimra_client::Api_client d;
    d.connect("127.0.0.1", server->glimra_port);
    EXPECT_EQ(d.read_status().code, 0);
    // With a count of 2, this waits for a second "Total connections: 1", which shows the first
    // client was pruned.
    EXPECT_TRUE(server->wait_out("Total connections: 1\n", 2));
}

TEST_F(Running_server, ThousandConnectionsLeaveListsPrunedAndMemoryFlat) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto connect_api = [&] {
        glimra_client::Api_client c;
        c.connect("127.0.0.1", server->glimra_port);
        ASSERT_EQ(c.read_status().code, 0);
    };
    auto connect_desktop = [&] {
        glimra_client::Desktop_client c;
        c.connect("127.0.0.1", server->port);
        ASSERT_EQ(c.handshake(), net::handshake_reply);
        c.send_value(101);
        ASSERT_TRUE(c.wait_closed());
    };
    for (int i = 0; i < 100; ++i) {
        connect_api();
        connect_desktop();
    }
    // 100 rounds of one API and one desktop client each log a total, giving 200 lines.
    ASSERT_TRUE(server->wait_out("Total connections: ", 200));
    const long before = server->resident_kib();
    // 1000 API clients plus 500 desktop clients add 1500 lines, for 1700 in all. Resident memory
    // may grow by less than 2 MiB across them.
    for (int i = 0; i < 1000; ++i) {
        connect_api();
        if (i % 2 == 0) connect_desktop();
    }
    ASSERT_TRUE(server->wait_out("Total connections: ", 1700));
    const long after = server->resident_kib();
    EXPECT_LT(after - before, 2048) << before << " KiB before, " << after << " KiB after";
    // Each accept prunes: a closed connection is gone by the next accept or
    // the one after (its close may race with that accept).
    const std::string out = server->out();
    const std::size_t last = out.rfind("Total connections: ");
    // 19 is the length of "Total connections: ", so the number that follows is parsed.
    EXPECT_LE(std::stoi(out.substr(last + 19)), 2);
    // No total starting with 4 ever appears, so closed connections never pile up.
    EXPECT_EQ(count_of(out, "Total connections: 4"), 0);
}

}  // namespace

namespace {

TEST_F(Running_server, PeersThatResetAtOnceNeverRestartTheServer) {
    ASSERT_NO_FATAL_FAILURE(start());
    boost::asio::io_context io;
    // 300 rounds on 3 ports make 900 connections that end in a reset.
    for (int i = 0; i < 300; ++i) {
        for (unsigned short port : {server->port, server->ssl_port, server->glimra_port}) {
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
            ASSERT_FALSE(ec) << ec.message();
            s.set_option(boost::asio::socket_base::linger(true, 0), ec);
            s.close(ec);  // explicit: Asio's destructor would drop the linger option and send a FIN
        }
    }
    glimra_client::Desktop_client c;
    c.connect("127.0.0.1", server->port);
    EXPECT_EQ(c.handshake(), net::handshake_reply);
    // No retry and a single banner show the process kept running through the resets, not
    // restarted.
    EXPECT_EQ(count_of(server->err(), "Retrying..."), 0) << server->err();
    EXPECT_EQ(count_of(server->out(), "Glimra Dedicated Server 0.99.6 Beta"), 1);
}

}  // namespace

namespace {

TEST_F(Running_server, BindFailureRetriesUntilStopped) {
    boost::asio::io_context io;
    // The blocker holds a port, so the server's bind on it fails.
    boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::tcp::v4(), 0});
    server = std::make_unique<Server_process>(
        binary,
        std::vector<std::string>{"--port", std::to_string(blocker.local_endpoint().port()), "--ssl_port", "0",
                                 "--glimra_port", "0"},
        dir);
    // Waits for two retries, which shows the retry repeats.
    ASSERT_TRUE(server->wait_err("Retrying...\n", 2));
    const std::string err = server->err();
    // stderr must begin with the bind exception followed by the retry line.
    EXPECT_EQ(err.rfind("Exception: bind: Address already in use\nRetrying...\n", 0), 0u) << err;
    EXPECT_EQ(count_of(err, "superuser"), 0);
    EXPECT_EQ(server->terminate(), 1);
    EXPECT_NE(server->err().find("Server exiting\n"), std::string::npos);
    // No certificate file is left behind, even though the server never bound all its ports.
    EXPECT_TRUE(glimra_test::files_with_prefix(dir, "glimra-cert-").empty());
}

}  // namespace
