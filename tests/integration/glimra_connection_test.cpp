// net::Glimra_connection framing primitives over loopback TCP.
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "integration/loopback_pair.hpp"
#include "integration/server_process.hpp"
#include "net/framing.hpp"
#include "net/glimra_connection.hpp"
#include "net/message_budget.hpp"
#include "net/io_service.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using glimra_test::run_io_until;

/// An accepted Glimra_connection and a blocking client socket joined to it.
struct Api_pair {
    // Sends net errors into `errors` and turns off time and date in the log, so the tests can
    // compare text exactly. It then accepts on an ephemeral loopback port of the global I/O
    // service. `ready` reports whether the accept succeeded in time.
    Api_pair() {
        net::set_error_log(&errors);
        connection->logger().set_show_time(false);
        connection->logger().set_show_date(false);
        tcp::acceptor acceptor(net::global_io_service(), {asio::ip::address_v4::loopback(), 0});
        bool accepted = false;
        acceptor.async_accept(connection->socket(), [&](const boost::system::error_code& ec) { accepted = !ec; });
        // This blocking connect returns once the listening socket completes the TCP handshake,
        // before the accept handler has run.
        client.connect(acceptor.local_endpoint());
        ready = run_io_until([&] { return accepted; });
    }
    // Closes the client before disconnecting. It runs the service for about 20 ms with a predicate
    // that is never true, so pending handlers finish before the streams die. Then it detaches the
    // error log, because `errors` dies with this object.
    ~Api_pair() {
        client.close();
        if (connection) connection->disconnect();
        run_io_until([] { return false; }, std::chrono::milliseconds(20));
        net::set_error_log(nullptr);
    }
    // Declared before `connection`, so both streams exist when it is built and outlive it.
    std::ostringstream log, errors;
    boost::shared_ptr<net::Glimra_connection> connection = boost::make_shared<net::Glimra_connection>(&log);
    asio::io_context client_io;
    tcp::socket client{client_io};
    bool ready = false;
};

TEST(Glimra_connection, ReadsCommandsAndRequestsLittleEndian) {
    Api_pair p;
    ASSERT_TRUE(p.ready);
    // All three frames go out in one write. The reads are chained from inside handlers, so each
    // read starts only after the one before it completes. An empty request frame yields an empty
    // string.
    asio::write(p.client, asio::buffer(net::encode_command_frame(101) + net::encode_request_frame("<xml/>") +
                                       net::encode_request_frame("")));
    std::uint32_t id = 0;
    std::vector<std::string> texts;
    p.connection->read_command([&](std::uint32_t v) {
        id = v;
        p.connection->read_request([&](std::string t) {
            texts.push_back(t);
            p.connection->read_request([&](std::string t2) { texts.push_back(t2); });
        });
    });
    ASSERT_TRUE(run_io_until([&] { return texts.size() == 2; }));
    EXPECT_EQ(id, 101u);
    EXPECT_EQ(texts, (std::vector<std::string>{"<xml/>", ""}));
}

TEST(Glimra_connection, WritesStatusAndDataFramesInOrder) {
    Api_pair p;
    ASSERT_TRUE(p.ready);
    int done = 0;
    // Both writes are queued before the service runs, so the byte comparison checks that they go
    // out in call order.
    p.connection->write_status(1, "Options are invalid", [&] { ++done; });
    p.connection->write_data("<outputs/>", [&] { ++done; });
    ASSERT_TRUE(run_io_until([&] { return done == 2; }));
    const std::string want = net::encode_status_frame(1, "Options are invalid") + net::encode_data_frame("<outputs/>");
    std::string got(want.size(), '\0');
    asio::read(p.client, asio::buffer(&got[0], got.size()));
    EXPECT_EQ(got, want);
}

TEST(Glimra_connection, OversizedRequestIsRefusedAndDisconnects) {
    Api_pair p;
    ASSERT_TRUE(p.ready);
    std::string frame;
    // A header alone, one byte over the limit, with no body: the refusal must come from the
    // length.
    net::put_le32(frame, net::max_frame_bytes + 1);
    asio::write(p.client, asio::buffer(frame));
    p.connection->read_request([](std::string) { ADD_FAILURE(); });
    ASSERT_TRUE(run_io_until([&] { return !p.connection->is_open(); }));
    EXPECT_EQ(p.errors.str(),
              "Error reading buffer size: request length 536870913 exceeds the limit of 536870912 bytes\n");
    EXPECT_EQ(p.log.str(), "0.0.0.0> Disconnected\n");
}

TEST(Glimra_connection, AnnouncedLengthIsNotReservedBeforeItsBytesArrive) {
    Api_pair p;
    ASSERT_TRUE(p.ready);
    std::string head;
    // The header announces the maximum size but only 1000 bytes follow. Capacity must grow in
    // steps of at most payload_step_bytes and not reserve the announced length up front.
    net::put_le32(head, net::max_frame_bytes);
    asio::write(p.client, asio::buffer(head + std::string(1000, 'x')));
    p.connection->read_request([](std::string) { ADD_FAILURE(); });
    ASSERT_TRUE(run_io_until([&] { return p.connection->receive_capacity() > 0; }));
    EXPECT_LE(p.connection->receive_capacity(), net::payload_step_bytes);
}

TEST(Glimra_connection, LargeRequestArrivesWhole) {
    Api_pair p;
    ASSERT_TRUE(p.ready);
    // 3 MiB of varying bytes is more than the socket buffers hold. A blocking write on this thread
    // would stall, because nothing would read until the write finished.
    std::string sent(3u << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7919 % 251);
    std::string got;
    bool done = false;
    p.connection->read_request([&](std::string t) {
        got = std::move(t);
        done = true;
    });
    // The client writes from its own thread while the I/O service reads.
    std::thread writer([&] { asio::write(p.client, asio::buffer(net::encode_request_frame(sent))); });
    const bool finished = run_io_until([&] { return done; }, std::chrono::seconds(60));
    writer.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(got == sent);
    // Once handed over, the request's buffer is released.
    EXPECT_EQ(p.connection->receive_capacity(), 0u);
}

// A reply still queued when the connection closes must not keep the
// connection alive through its handler, nor be reported as an error.
TEST(Glimra_connection, DisconnectDuringWriteLeavesNothingBehind) {
    Api_pair p;
    ASSERT_TRUE(p.ready);
    bool called = false;
    // 8 MiB keeps the write pending at disconnect. The handler holds its own shared_ptr, yet the
    // test requires the connection to expire without the handler running.
    p.connection->write_data(std::string(8u << 20, 'z'), [self = p.connection, &called] { called = true; });
    p.connection->disconnect();
    // A weak_ptr watches the connection's lifetime without extending it.
    boost::weak_ptr<net::Glimra_connection> watch = p.connection;
    p.connection.reset();
    EXPECT_TRUE(run_io_until([&] { return watch.expired(); }));
    EXPECT_FALSE(called);
    EXPECT_EQ(p.errors.str(), "");
    EXPECT_EQ(p.log.str(), "0.0.0.0> Disconnected\n");
}

TEST(Glimra_connection, ClientLeavingIsReportedOnceWithItsStep) {
    // Each case gives the bytes sent before the client closes, which read is started, and the
    // expected error prefix. Empty input fails the command read. One byte is a partial length.
    // "\x09\0\0\0abc" announces 9 bytes but delivers 3.
    const struct { std::string sent; bool request; const char* want; } cases[] = {
        {"", false, "Error reading buffer: "},
        {"\x01", true, "Error reading buffer size: "},
        {std::string("\x09\0\0\0abc", 7), true, "Error reading buffer: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Api_pair p;
        ASSERT_TRUE(p.ready);
        if (!c.sent.empty()) asio::write(p.client, asio::buffer(c.sent));
        // The client closes before the read starts, so end of stream is what the read meets.
        p.client.close();
        if (c.request)
            p.connection->read_request([](std::string) { ADD_FAILURE(); });
        else
            p.connection->read_command([](std::uint32_t) { ADD_FAILURE(); });
        ASSERT_TRUE(run_io_until([&] { return !p.connection->is_open(); }));
        EXPECT_EQ(p.errors.str().rfind(c.want, 0), 0u) << p.errors.str();
        EXPECT_EQ(glimra_test::count_of(p.log.str(), "Disconnected"), 1);
    }
}

}  // namespace

namespace {

// Request bodies count against the process-wide budget as they arrive.
TEST(Glimra_connection, RequestThatOutgrowsTheBudgetIsRefused) {
    // The 16 MiB budget is set before the pair exists. A 32 MiB request is announced and 20 MiB
    // sent, so the refusal comes while body bytes arrive, as the "Error reading buffer:" text
    // shows.
    net::set_message_budget(16u << 20);
    Api_pair p;
    ASSERT_TRUE(p.ready);
    std::string head;
    net::put_le32(head, 32u << 20);
    p.connection->read_request([](std::string) { ADD_FAILURE(); });
    std::thread writer([&] {
        boost::system::error_code ignored;  // the server closes part way
        asio::write(p.client, asio::buffer(head + std::string(20u << 20, 'x')), ignored);
    });
    const bool closed = run_io_until([&] { return !p.connection->is_open(); }, std::chrono::seconds(30));
    if (!closed) p.connection->disconnect();  // so that the writer ends either way
    writer.join();
    // The default is restored before any ASSERT, so an early return cannot leave the small budget
    // for later tests.
    net::set_message_budget(net::default_message_budget);
    ASSERT_TRUE(closed);
    EXPECT_EQ(p.errors.str(),
              "Error reading buffer: a message of 33554432 bytes would pass the server's memory budget of "
              "16777216 bytes for incoming messages\n");
    EXPECT_EQ(p.log.str(), "0.0.0.0> Disconnected\n");
    // A refused request gives back both its buffer and its share of the budget.
    EXPECT_EQ(p.connection->receive_capacity(), 0u);
    EXPECT_EQ(net::message_bytes_in_use(), 0u);
}

}  // namespace
