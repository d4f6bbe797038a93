// The built server binary under hostile or unlucky conditions: descriptors
// running out, clients that never finish their handshake, stop signals, a
// certificate the TLS library refuses, a console that goes away.
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "integration/api_client.hpp"
#include "integration/desktop_client.hpp"
#include "integration/server_process.hpp"
#include "net/framing.hpp"
#include "net/tls_certificate.hpp"

namespace {

using glimra_test::count_of;
using glimra_test::Server_process;
using namespace std::chrono_literals;

const std::string binary = GLIMRA_SERVER_BINARY;

class Hostile_conditions : public testing::Test {
protected:
    void start(std::vector<std::string> extra = {}, const glimra_test::Child_options& options = {}) {
        std::vector<std::string> args = {"--port", "0", "--ssl_port", "0", "--glimra_port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<Server_process>(binary, args, dir, options);
        if (!options.stdout_unread) {
            ASSERT_TRUE(server->read_ports()) << server->out() << server->err();
        }
    }
    void TearDown() override {
        if (server) server->terminate();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }
    std::string dir = glimra_test::make_temp_dir();
    std::unique_ptr<Server_process> server;
};

int lines_of(const std::string& text) { return count_of(text, "\n"); }

// With 24 descriptors the server holds about a dozen clients; the rest wait
// in the listen queue while every accept fails. That failure is logged once,
// the server does not spin, and it takes clients again once some leave.
TEST_F(Hostile_conditions, DescriptorsRunningOutAreLoggedOnceAndAcceptingResumes) {
    glimra_test::Child_options options;
    options.max_files = 24;
    ASSERT_NO_FATAL_FAILURE(start({}, options));
    const std::string failure = "Error accepting Glimra connection: Too many open files\n";
    std::vector<std::unique_ptr<glimra_client::Api_client>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<glimra_client::Api_client>());
        clients.back()->connect("127.0.0.1", server->glimra_port);
    }
    ASSERT_TRUE(server->wait_out(failure)) << server->out();
    // Several retries fall in this time (10 ms doubling to 1 s), none logged.
    std::this_thread::sleep_for(1500ms);
    std::string out = server->out();
    EXPECT_EQ(count_of(out, failure), 1);
    EXPECT_LT(lines_of(out), 100) << out;
    const int greeted_before = count_of(out, "Accepted: ");
    EXPECT_GT(greeted_before, 0);
    EXPECT_LT(greeted_before, 30);

    clients.clear();
    // The server sees its clients leave, the queued ones get through, and a
    // new client is served again.
    ASSERT_TRUE(server->wait_out("Accepted: ", 30, 20s)) << server->out();
    glimra_client::Api_client late;
    late.connect("127.0.0.1", server->glimra_port);
    EXPECT_EQ(late.read_status().text, "Connected successully");
    out = server->out();
    EXPECT_LE(count_of(out, failure), 4) << out;
    EXPECT_LT(lines_of(out), 300);
    EXPECT_EQ(count_of(server->err(), "Retrying..."), 0);
}

// A client that connects and then says nothing is closed once the handshake
// deadline passes, whichever handshake it stopped in; one that completed
// both keeps its connection however long it stays silent.
TEST_F(Hostile_conditions, HandshakesMustFinishInTimeButEstablishedConnectionsStay) {
    ASSERT_NO_FATAL_FAILURE(start({"--test_handshake_ms", "300"}));
    glimra_client::Api_client no_tls;  // plain TCP, not even a TLS hello
    no_tls.connect("127.0.0.1", server->port);
    glimra_client::Desktop_client no_value;
    no_value.connect("127.0.0.1", server->ssl_port);
    glimra_client::Desktop_client established;
    established.connect("127.0.0.1", server->port);
    ASSERT_EQ(established.handshake(), net::handshake_reply);

    EXPECT_TRUE(no_tls.wait_closed());
    EXPECT_TRUE(no_value.wait_closed());
    EXPECT_TRUE(server->wait_err("Error in SSL handshake: Connection timed out\n"));
    EXPECT_TRUE(server->wait_err("Error reading command id: Connection timed out\n"));
    std::this_thread::sleep_for(600ms);
    // Still served: the disconnect command is read and obeyed.
    established.send_value(101);
    EXPECT_TRUE(established.wait_closed());
    EXPECT_TRUE(server->wait_out("> 127.0.0.1> Disconnected\n"));
    EXPECT_EQ(count_of(server->err(), "timed out"), 2) << server->err();
}

// Every way a terminal or a service manager ends a process goes through the
// teardown: the temporary key file never outlives the process, and the exit
// says nothing about a missing "pause". (The real binary never runs with
// idle shutdown requested; that a stop never halts is checked in-process.)
TEST_F(Hostile_conditions, StopSignalsTearDownAndRemoveTheKeyFile) {
    for (int signal : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(glimra_test::files_with_prefix(dir, "glimra-cert-").size(), 1u);
        server->signal(signal);
        EXPECT_EQ(server->wait_exit(10s), 1);
        EXPECT_EQ(server->end_signal(), 0);
        EXPECT_TRUE(glimra_test::files_with_prefix(dir, "glimra-cert-").empty());
        EXPECT_EQ(server->err(), "Server exiting\n\n");
        server.reset();
    }
}

// Started as under nohup, the server keeps ignoring hang-ups.
TEST_F(Hostile_conditions, HangUpIgnoredAtStartStaysIgnored) {
    glimra_test::Child_options options;
    options.ignore_hangup = true;
    ASSERT_NO_FATAL_FAILURE(start({}, options));
    server->signal(SIGHUP);
    server->wait_exit(500ms);
    EXPECT_FALSE(server->exited());
    EXPECT_EQ(server->terminate(), 1);
    EXPECT_TRUE(glimra_test::files_with_prefix(dir, "glimra-cert-").empty());
}

// OpenSSL 3 refuses a 1024-bit key at its default security level: that is a
// configuration to fix, not a failure to retry.
TEST_F(Hostile_conditions, RefusedCertificateEndsTheProcessWithOneLine) {
    std::ofstream(dir + "/mycert.pem") << net::make_certificate_pem(1024);
    server = std::make_unique<Server_process>(
        binary, std::vector<std::string>{"--port", "0", "--ssl_port", "0", "--glimra_port", "0"}, dir);
    EXPECT_EQ(server->wait_exit(10s), 1);
    EXPECT_EQ(server->err(), "Cannot use the certificate in \"mycert.pem\": ee key too small\nServer exiting\n\n");
    EXPECT_EQ(server->out(), "");
    EXPECT_TRUE(glimra_test::files_with_prefix(dir, "glimra-cert-").empty());
}

// A console that goes away fails the log's writes; the server goes on and
// still stops cleanly.
TEST_F(Hostile_conditions, ConsoleThatGoesAwayDoesNotEndTheServer) {
    glimra_test::Child_options options;
    options.stdout_unread = true;
    ASSERT_NO_FATAL_FAILURE(start({}, options));
    std::this_thread::sleep_for(500ms);  // the banner and accepting lines are written meanwhile
    server->wait_exit(0ms);
    ASSERT_FALSE(server->exited()) << "ended by signal " << server->end_signal();
    EXPECT_EQ(server->terminate(), 1);
    EXPECT_EQ(server->end_signal(), 0);
    EXPECT_NE(server->err().find("Server exiting\n"), std::string::npos);
}

}  // namespace
