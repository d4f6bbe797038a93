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
    std::ostringstream out;
    auto server = boost::make_shared<net::Server>(false, 0, 0, 0, &out);
    server->run();
    ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), "Accepting Glimra Public API") == 1; }));
    const struct { unsigned short port; const char* error; } cases[] = {
        {server->port_bound(), "> Error accepting connection: "},
        {server->ssl_port_bound(), "> Error accepting ssl connection: "},
        {server->glimra_port_bound(), "> Error accepting Glimra connection: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            s.connect({asio::ip::address_v4::loopback(), c.port});
            s.set_option(asio::socket_base::linger(true, 0));
            s.close();  // an explicit close keeps the linger option: a reset, not a FIN
        }  // all while the server's I/O service is not running
        ASSERT_NO_THROW(ASSERT_TRUE(run_io_until([&] { return count_of(out.str(), c.error) == 1; }, std::chrono::seconds(1))) << out.str());
    }
    EXPECT_EQ(server->desktop_connection_count() + server->api_connection_count(), 0u);
    // Each acceptor is armed again after its failure.
    EXPECT_EQ(count_of(out.str(), "Accepting Glimra connections on: "), 2);
    EXPECT_EQ(count_of(out.str(), "Accepting Glimra SSL connections on: "), 2);
    EXPECT_EQ(count_of(out.str(), "Accepting Glimra Public API connections on: "), 2);
    server->close();
    boost::weak_ptr<net::Server> watch = server;
    server.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
}

}  // namespace
