// net::Server in-process: accepting on all three ports.
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "integration/loopback_pair.hpp"
#include "integration/server_process.hpp"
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
