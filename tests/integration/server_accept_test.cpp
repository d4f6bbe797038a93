// net::Server in-process: accepting on all three ports.
#include <memory>
#include <sstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "integration/loopback_pair.hpp"
#include "integration/server_process.hpp"
#include "net/framing.hpp"
#include "net/io_service.hpp"
#include "net/server.hpp"

namespace {

using glimra_test::count_of;
using glimra_test::run_io_until;
namespace asio = boost::asio;

// A peer that connects and resets before the server gets to its accept
// handler: the kernel has the connection, but it has no peer any more.
TEST(Server_accept, PeerGoneBeforeAcceptFailsOnlyThatAccept) {
    std::ostringstream out, errors;
    net::set_error_log(&errors);
    auto server = boost::make_shared<net::Server>(false, 0, 0, 0, &out);
    server->run();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Accepting Glimra Public API") == 1; }));
    const struct { unsigned short port; const char* rearmed; } cases[] = {
        {server->port_bound(), "Accepting Glimra connections on: "},
        {server->ssl_port_bound(), "Accepting Glimra SSL connections on: "},
        {server->glimra_port_bound(), "Accepting Glimra Public API connections on: "}};
    int failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rearmed);
        {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            s.connect({asio::ip::address_v4::loopback(), c.port});
            s.set_option(asio::socket_base::linger(true, 0));
            s.close();  // an explicit close keeps the linger option: a reset, not a FIN
        }  // all while the server's I/O service is not running
        ++failures;
        // Reported as a connection error, on standard error; then the
        // acceptor is armed again.
        ASSERT_NO_THROW(ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), c.rearmed) == 2; },
                                                 std::chrono::seconds(1)))
                        << out.str());
        EXPECT_EQ(count_of(errors.str(), "Error reading remote endpoint: "), failures) << errors.str();
    }
    EXPECT_EQ(server->desktop_connection_count() + server->api_connection_count(), 0u);
    EXPECT_EQ(count_of(out.str(), "Accepted: "), 0);
    EXPECT_EQ(count_of(out.str(), "Error accepting"), 0);
    net::set_error_log(nullptr);
    server->close();
    boost::weak_ptr<net::Server> watch = server;
    server.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
}

// The teardown closes the logs before it disconnects anyone, as destruction
// does, so the clients' disconnects leave no line behind.
TEST(Server_accept, TeardownWritesNothingToTheLog) {
    std::ostringstream out;
    auto server = boost::make_shared<net::Server>(false, 0, 0, 0, &out);
    server->run();
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), server->glimra_port_bound()});
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Total connections: 1\n") == 1; })) << out.str();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Accepting Glimra Public API") == 2; }));
    const std::string before = out.str();
    server->close();
    boost::weak_ptr<net::Server> watch = server;
    server.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
    EXPECT_EQ(out.str(), before);
}

}  // namespace

namespace {

using glimra_test::count_of;
using glimra_test::run_io_until;
namespace asio = boost::asio;

// Beyond the cap a new connection is accepted and closed at once, with one
// line; when a client leaves, the next one is served again.
TEST(Server_accept, ConnectionsBeyondTheCapAreClosedWithOneLine) {
    std::ostringstream out;
    net::Server_limits limits;
    limits.connection_cap = 2;
    auto server = boost::make_shared<net::Server>(false, 0, 0, 0, &out, net::Idle_schedule{}, limits);
    server->run();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Accepting Glimra Public API") == 1; }));
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
    auto connect = [&] {
        clients.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        clients.back()->connect({asio::ip::address_v4::loopback(), server->glimra_port_bound()});
    };
    // A read of the greeting, or the end of the stream for a refused client.
    auto first_bytes = [&](asio::ip::tcp::socket& s) {
        std::string got(4, '\0');
        boost::system::error_code ec;
        asio::read(s, asio::buffer(&got[0], got.size()), ec);
        return ec ? std::string() : got;
    };
    connect();
    connect();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Total connections: 2\n") == 1; })) << out.str();
    const std::size_t before = out.str().size();
    connect();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Refused: ") == 1; })) << out.str();
    run_io_until([] { return false; }, std::chrono::milliseconds(50));
    const std::string refusal = out.str().substr(before);
    EXPECT_EQ(count_of(refusal, "\n"), 1) << refusal;
    EXPECT_NE(refusal.find("> Refused: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(refusal.find(" (2 connections open)\n"), std::string::npos);
    EXPECT_EQ(first_bytes(*clients[2]), "");
    EXPECT_EQ(first_bytes(*clients[0]), net::encode_status_frame(0, "").substr(0, 4));

    clients[0]->close();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Disconnected\n") == 1; })) << out.str();
    connect();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Accepted: ") == 3; })) << out.str();
    EXPECT_EQ(count_of(out.str(), "Refused: "), 1);

    server->close();
    boost::weak_ptr<net::Server> watch = server;
    server.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
}

}  // namespace

namespace {

// A client that leaves is let go of when its connection closes, not when
// the next client is accepted.
TEST(Server_accept, ClosedConnectionsArePrunedWhenTheyClose) {
    std::ostringstream out;
    auto server = boost::make_shared<net::Server>(false, 0, 0, 0, &out);
    server->run();
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), server->glimra_port_bound()});
        ASSERT_TRUE(run_io_until([&] { return server->api_connection_count() == 1; }));
        ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Accepted: ") == 1; }));
    }
    EXPECT_TRUE(run_io_until([&] { return server->api_connection_count() == 0; })) << out.str();
    EXPECT_EQ(count_of(out.str(), "Accepted: "), 1);
    server->close();
    boost::weak_ptr<net::Server> watch = server;
    server.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
}

}  // namespace
