/*
 * Joins a TLS server and client over loopback on the process-wide I/O service, driven by polling
 * from the test thread. The constructor queues an accept and a connect whose handlers each start a
 * handshake, then runs the service until all four steps report or one fails. The destructor closes
 * both sockets and drains cancelled handlers before detaching the error log.
 */
#include "integration/loopback_pair.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "net/io_service.hpp"
#include "net/tls_certificate.hpp"

namespace glimra_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

bool run_io_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    asio::io_context& io = net::global_io_service();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // run_one_for leaves the context stopped once it runs out of work, so without restart
        // every later pass would return at once.
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    // Checked once more so a step finishing in the last slice still counts.
    return done();
}

Loopback_pair::Loopback_pair()
    : server_context_(asio::ssl::context::tls_server), client_context_(asio::ssl::context::tls_client) {
    const std::string& pem = net::generated_certificate_pem();
    // The one generated PEM holds both the certificate chain and the private key.
    server_context_.use_certificate_chain(asio::buffer(pem));
    server_context_.use_private_key(asio::buffer(pem), asio::ssl::context::pem);
    client_context_.set_verify_mode(asio::ssl::verify_none);
    net::set_error_log(&errors);

    server = boost::make_shared<Recording_connection>(server_context_, &server_log);
    client = boost::make_shared<Recording_connection>(client_context_, &server_log);
    // Port 0 lets the system pick a free loopback port, read back through local_endpoint.
    tcp::acceptor acceptor(net::global_io_service(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Shared, because a handler may still run after a timed-out wait.
    struct Progress {
        int steps = 0;
        bool failed = false;
    };
    auto progress = std::make_shared<Progress>();
    auto step = [progress](const error_code& ec) {
        progress->failed = progress->failed || ec;
        ++progress->steps;
    };
    auto s = server;
    auto c = client;
    acceptor.async_accept(s->socket(), [s, step](const error_code& ec) {
        step(ec);
        if (!ec) s->stream().async_handshake(asio::ssl::stream_base::server, step);
    });
    c->socket().async_connect(acceptor.local_endpoint(), [c, step](const error_code& ec) {
        step(ec);
        if (!ec) c->stream().async_handshake(asio::ssl::stream_base::client, step);
    });
    // Four steps are the accept, the connect and the two handshakes; any error ends the wait
    // early.
    ready_ = run_io_until([&] { return progress->steps == 4 || progress->failed; }) && !progress->failed;
}

Loopback_pair::~Loopback_pair() {
    error_code ignored;
    server->socket().close(ignored);
    client->socket().close(ignored);
    // Let cancelled operations finish while the streams they use still exist.
    run_io_until([] { return false; }, std::chrono::milliseconds(20));
    // Detached here, before the errors stream member is destroyed.
    net::set_error_log(nullptr);
}

}  // namespace glimra_test
