// The search coordinator and its peer connections in-process, against
// scripted peers on loopback: host lists, dealing, slices, the command
// exchange, failover and the peers that misbehave.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <gtest/gtest.h>

#include "evo/settings/settings.hpp"
#include "kel/archive.hpp"
#include "net/client.hpp"
#include "net/error_code.hpp"
#include "net/framing.hpp"
#include "net/io_service.hpp"
#include "net/tls_certificate.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using net::Peer_list;

bool run_io_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    asio::io_context& io = net::global_io_service();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(10ms);
    }
    return done();
}

void run_io_for(std::chrono::milliseconds span) {
    run_io_until([] { return false; }, span);
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

const net::Peer_timing fast{std::chrono::milliseconds(50), std::chrono::milliseconds(20),
                            std::chrono::milliseconds(300)};

/// A peer server played by the test: TLS, then the value handshake, then it
/// answers every command with success (401 with a fixed progress) and
/// records the ids. `wrong_handshake` answers the handshake with another
/// value; `silent` accepts and never says anything.
class Fake_peer {
public:
    enum class Mode { good, wrong_handshake, silent };

    explicit Fake_peer(Mode mode = Mode::good)
        : mode_(mode),
          context_(asio::ssl::context::tls_server),
          acceptor_(net::global_io_service(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        const std::string& pem = net::generated_certificate_pem();
        context_.use_certificate_chain(asio::buffer(pem));
        context_.use_private_key(asio::buffer(pem), asio::ssl::context::pem);
        port = acceptor_.local_endpoint().port();
        progress.evaluations = 1000;
        progress.cores_in_use = 1;
        accept();
    }
    ~Fake_peer() {
        error_code ignored;
        acceptor_.close(ignored);
        drop();
    }
    /// Closes the current connection, as a dying server would.
    void drop() {
        if (!stream_) return;
        error_code ignored;
        stream_->next_layer().close(ignored);
        stream_.reset();
    }

    unsigned short port = 0;
    int accepted = 0;
    std::vector<std::uint32_t> commands;
    evo::Search_progress progress;
    net::Peer_list received_hosts;
    int received_first = -1, received_end = -1;

private:
    using Stream = asio::ssl::stream<tcp::socket>;

    void accept() {
        auto s = std::make_shared<Stream>(net::global_io_service(), context_);
        acceptor_.async_accept(s->next_layer(), [this, s](const error_code& ec) {
            if (ec) return;
            ++accepted;
            drop();
            stream_ = s;
            accept();
            if (mode_ == Mode::silent) return;
            s->async_handshake(asio::ssl::stream_base::server, [this, s](const error_code& ec) {
                if (ec || s != stream_) return;
                read_value(s, [this, s](std::uint32_t) {
                    write(s, net::encode_value_frame(mode_ == Mode::good ? net::handshake_reply : 12345u),
                          [this, s] { next_command(s); });
                });
            });
        });
    }
    void read_value(const std::shared_ptr<Stream>& s, std::function<void(std::uint32_t)> then) {
        asio::async_read(*s, asio::buffer(value_), [this, s, then](const error_code& ec, std::size_t) {
            if (!ec && s == stream_) then(net::get_be32(value_));
        });
    }
    void read_object(const std::shared_ptr<Stream>& s, std::function<void(const std::string&)> then) {
        read_value(s, [this, s, then](std::uint32_t n) {
            auto body = std::make_shared<std::string>(n, '\0');
            asio::async_read(*s, asio::buffer(&(*body)[0], n), [this, s, body, then](const error_code& ec, std::size_t) {
                if (!ec && s == stream_) then(net::decode_blob(body->data(), body->size()));
            });
        });
    }
    void write(const std::shared_ptr<Stream>& s, std::string bytes, std::function<void()> then) {
        auto held = std::make_shared<std::string>(std::move(bytes));
        asio::async_write(*s, asio::buffer(*held), [this, s, held, then](const error_code& ec, std::size_t) {
            if (!ec && s == stream_ && then) then();
        });
    }
    void reply_ok(const std::shared_ptr<Stream>& s) {
        write(s, net::encode_object_frame(kel::save_text(net::Error_code::success("ok"))),
              [this, s] { next_command(s); });
    }
    void next_command(const std::shared_ptr<Stream>& s) {
        read_value(s, [this, s](std::uint32_t id) {
            commands.push_back(id);
            switch (id) {
            case 101: drop(); return;
            case 200:
                read_object(s, [this, s](const std::string& text) {
                    kel::load_text(text, received_hosts, received_first, received_end);
                    reply_ok(s);
                });
                return;
            case 300:
            case 301: read_object(s, [this, s](const std::string&) { reply_ok(s); }); return;
            case 401:
                write(s, net::encode_object_frame(kel::save_text(progress)), [this, s] { next_command(s); });
                return;
            default: reply_ok(s); return;
            }
        });
    }

    Mode mode_;
    asio::ssl::context context_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Stream> stream_;
    unsigned char value_[4] = {};
};

/// A port nothing listens on.
unsigned short closed_port() {
    tcp::acceptor a(net::global_io_service(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

class Coordinator : public testing::Test {
protected:
    void SetUp() override { net::set_error_log(&errors); }
    void TearDown() override {
        client.reset();
        run_io_for(50ms);
        net::set_error_log(nullptr);
    }
    void make_client() {
        client = std::make_unique<net::Client>(&log, 1);
        client->set_peer_timing(fast);
        client->set_settings(std::make_shared<evo::Settings>());
    }
    std::ostringstream log, errors;
    std::unique_ptr<net::Client> client;
};

TEST(Host_list, PiecesPortsAndSkippedEntries) {
    const struct {
        const char* text;
        Peer_list want;
    } cases[] = {
        {"alpha, beta:9000;;gamma:x #comment", {{"alpha", 443}, {"beta", 9000}, {"gamma", 443}}},
        {"", {}},
        {"\r\n,; \t", {}},
        {"/etc/passwd %x #y host", {{"host", 443}}},
        {"h : 80\tk:  81 ", {{"h", 443}, {"", 443}, {"80", 443}, {"k", 443}, {"81", 443}}},
        {"h:80x", {{"h", 443}}},
        {"h:-5", {{"h", -5}}},
        {"[::1]:22 h:99999999999", {{"[", 443}, {"h", 443}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(net::Client::parse_hosts(c.text), c.want);
    }
}

TEST(Host_list, DealingIntoGroups) {
    Peer_list seven;
    for (int i = 0; i < 7; ++i) seven.emplace_back("h" + std::to_string(i), i);
    const auto two = net::Client::deal(seven, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (Peer_list{{"h0", 0}, {"h2", 2}, {"h4", 4}, {"h6", 6}}));
    EXPECT_EQ(two[1], (Peer_list{{"h1", 1}, {"h3", 3}, {"h5", 5}}));
    for (int groups : {-1, 0, 1}) EXPECT_EQ(net::Client::deal(seven, groups), std::vector<Peer_list>{seven});
    EXPECT_EQ(net::Client::deal({}, 2), std::vector<Peer_list>(2));
}

TEST_F(Coordinator, EachSubtreeGetsItsSliceAndTheRestOfItsGroup) {
    make_client();
    client->start_search({{"a", 1}, {"b", 2}, {"c", 3}}, 2, false, 5, 9);
    ASSERT_EQ(client->peers().size(), 2u);
    const auto& first = *client->peers()[0];
    const auto& second = *client->peers()[1];
    EXPECT_EQ(first.host(), "c");
    EXPECT_EQ(first.host_list(), (Peer_list{{"a", 1}}));
    EXPECT_EQ(first.fit_first(), 5);
    EXPECT_EQ(second.host(), "b");
    EXPECT_TRUE(second.host_list().empty());
    EXPECT_EQ(second.fit_first(), 7);
    EXPECT_EQ(second.fit_end(), 9);
    EXPECT_TRUE(client->is_running());
    client->stop();
    EXPECT_FALSE(client->is_running());
}

TEST_F(Coordinator, NothingStartsWithoutSettingsAndNothingPausesWhenIdle) {
    client = std::make_unique<net::Client>(&log, 1);
    client->start_search({{"a", 1}}, 2, true, 0, 0);
    EXPECT_FALSE(client->is_running());
    EXPECT_TRUE(client->peers().empty());
    client->pause();
    EXPECT_FALSE(client->is_paused());
}

TEST_F(Coordinator, ExchangeWithAPeer) {
    Fake_peer peer;
    make_client();
    client->start_search({{"127.0.0.1", peer.port}}, 2, false, 0, 3);
    ASSERT_TRUE(run_io_until([&] { return std::count(peer.commands.begin(), peer.commands.end(), 401u) >= 3; }));
    EXPECT_EQ(peer.commands[0], 300u);
    EXPECT_EQ(peer.commands[1], 200u);
    EXPECT_EQ(peer.received_first, 0);
    EXPECT_EQ(peer.received_end, 3);
    const std::string text = log.str();
    for (const char* line : {"> 127.0.0.1> Trying: 127.0.0.1:", "> 127.0.0.1> Connected to: 127.0.0.1:",
                             "Handshake successful\n", "Transfering the data and settings...\n",
                             "Server response: ok\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    evo::Search_progress p = client->get_progress();
    EXPECT_EQ(p.evaluations, 1000);
    EXPECT_EQ(p.cores_in_use, 1);

    // Pause, a seeded solution and resume go out before the next progress
    // request, in that order.
    client->pause();
    client->seed_solution("f = x", 2);
    client->resume();
    const std::size_t mark = peer.commands.size();
    ASSERT_TRUE(run_io_until([&] { return peer.commands.size() >= mark + 4; }));
    std::vector<std::uint32_t> next(peer.commands.begin() + std::ptrdiff_t(mark),
                                    peer.commands.begin() + std::ptrdiff_t(mark + 4));
    if (next[0] == 401) next.erase(next.begin());  // the request already under way
    EXPECT_EQ(std::vector<std::uint32_t>(next.begin(), next.begin() + 3), (std::vector<std::uint32_t>{201, 202, 301}));

    client->stop();
    ASSERT_TRUE(run_io_until([&] { return !client->is_running() && peer.commands.back() == 101u; }));
    // A stopped peer's front and count stay; its cores do not.
    p = client->get_progress();
    EXPECT_EQ(p.evaluations, 1000);
    EXPECT_EQ(p.cores_in_use, 0);
}

TEST_F(Coordinator, LostPeerIsReplacedByTheNextHostAndKeepsItsCount) {
    Fake_peer first, second;
    make_client();
    client->start_search({{"127.0.0.1", second.port}, {"127.0.0.1", first.port}}, 1, false, 0, 1);
    ASSERT_TRUE(run_io_until([&] { return !first.commands.empty() && first.commands.back() == 401; }));
    EXPECT_EQ(first.received_hosts, (Peer_list{{"127.0.0.1", second.port}}));
    first.drop();
    ASSERT_TRUE(run_io_until([&] { return !second.commands.empty() && second.commands.back() == 401; }));
    const std::string text = log.str();
    EXPECT_NE(text.find("Disconnected\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Retrying...\n"), std::string::npos) << text;
    // The dead host goes to the back of the list the next one is handed.
    EXPECT_EQ(second.received_hosts, (Peer_list{{"127.0.0.1", first.port}}));
    // Both hosts' evaluations count; only the live one's core.
    evo::Search_progress p;
    EXPECT_TRUE(run_io_until([&] {
        p = client->get_progress();
        return p.evaluations == 2000;
    }));
    EXPECT_EQ(p.cores_in_use, 1);
}

TEST_F(Coordinator, UnreachableAndMisbehavingPeersAreLoggedAndRetried) {
    Fake_peer wrong(Fake_peer::Mode::wrong_handshake);
    Fake_peer silent(Fake_peer::Mode::silent);
    const unsigned short nobody = closed_port();
    make_client();
    client->start_search({{"127.0.0.1", silent.port},
                          {"127.0.0.1", wrong.port},
                          {"no-such-host.invalid", 443},
                          {"127.0.0.1", nobody}},
                         2, false, 0, 1);
    // Group 0: [silent, no-such-host] -> no-such-host first; group 1:
    // [wrong, nobody] -> nobody first. Each goes round its list.
    ASSERT_TRUE(run_io_until([&] {
        const std::string t = log.str();
        return count_of(t, "Couldn't resolve host: ") >= 2 && count_of(t, "Couldn't connect: ") >= 2 &&
               count_of(t, "Unrecognized handshake value\n") >= 2 && silent.accepted >= 2;
    }, 20s)) << log.str();
    EXPECT_NE(errors.str().find("Error waiting for peer: "), std::string::npos) << errors.str();
    EXPECT_TRUE(client->is_running());
    client->stop();
    ASSERT_TRUE(run_io_until([&] { return !client->is_running(); }, 2s));
    EXPECT_FALSE(client->peers_open());
}

TEST_F(Coordinator, PeersGoneQuietWithTheirCoordinator) {
    Fake_peer peer;
    make_client();
    client->start_search({{"127.0.0.1", peer.port}, {"127.0.0.1", closed_port()}}, 1, false, 0, 1);
    ASSERT_TRUE(run_io_until([&] { return !peer.commands.empty() && peer.commands.back() == 401; }));
    client.reset();
    const std::string before = log.str();
    run_io_for(300ms);
    EXPECT_EQ(log.str(), before);
}

}  // namespace
