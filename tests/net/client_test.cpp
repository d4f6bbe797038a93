// The search coordinator and its peer connections in-process, against
// scripted peers on loopback: host lists, dealing, slices, the command
// exchange, failover and the peers that misbehave.
#include <algorithm>
#include <cmath>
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

// Drives the shared io_context one handler at a time, at most 10 ms per step, until done holds or
// the timeout passes. restart is needed because run_one_for leaves the context stopped when it
// runs out of work. The final done() is returned so callers can assert on it.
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
    // Counts non-overlapping occurrences, resuming each search after the previous match.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Repeated failure lines are all written, so that retries can be counted.
const net::Peer_timing fast{std::chrono::milliseconds(50), std::chrono::milliseconds(20),
                            std::chrono::milliseconds(300), std::chrono::milliseconds(100),
                            std::chrono::milliseconds(0)};

/// A peer server played by the test: TLS, then the value handshake, then it
/// answers every command with success (401 with a fixed progress) and
/// records the ids. `wrong_handshake` answers the handshake with another
/// value; `silent` accepts and never says anything; `refusing` answers 300
/// with an error; `mute_progress` never answers 401; `frozen` reads nothing
/// after the value handshake.
class Fake_peer {
public:
    enum class Mode { good, wrong_handshake, silent, refusing, mute_progress, frozen };

    // Port 0 lets the system pick a free loopback port, which is then read back into port. The
    // generated PEM supplies both the certificate and the key. Accepting starts at once, and the
    // progress preset of 1000 evaluations on 1 core is what the coordinator tests expect to see.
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
        // The acceptor is closed first, so no connection arrives while the current one is being
        // dropped.
        acceptor_.close(ignored);
        drop();
    }
    /// Closes the current connection, as a dying server would.
    void drop() {
        if (!stream_) return;
        error_code ignored;
        // Closes the TCP socket under TLS without a TLS shutdown, which looks to the client like a
        // lost server.
        stream_->next_layer().close(ignored);
        stream_.reset();
    }

    unsigned short port = 0;
    int accepted = 0;
    // Every command id in arrival order, including 101 and 401.
    std::vector<std::uint32_t> commands;
    evo::Search_progress progress;
    net::Peer_list received_hosts;
    // Stay at -1 until a 200 command delivers the host list and slice.
    int received_first = -1, received_end = -1;
    bool paused = false;  // as the last 201 or 202 left it

private:
    using Stream = asio::ssl::stream<tcp::socket>;

    void accept() {
        auto s = std::make_shared<Stream>(net::global_io_service(), context_);
        // Each new connection replaces the previous one, and accept is re-armed at once, so a
        // client that reconnects reaches the same fake. In silent mode the connection is counted
        // but not even the TLS handshake is answered.
        acceptor_.async_accept(s->next_layer(), [this, s](const error_code& ec) {
            if (ec) return;
            ++accepted;
            drop();
            stream_ = s;
            accept();
            if (mode_ == Mode::silent) return;
            s->async_handshake(asio::ssl::stream_base::server, [this, s](const error_code& ec) {
                // The s != stream_ checks here and below make handlers of a replaced or dropped
                // connection do nothing.
                if (ec || s != stream_) return;
                // Value handshake: reads one 4-byte value, replies handshake_reply or 12345 in
                // wrong_handshake mode, and in frozen mode then reads nothing more.
                read_value(s, [this, s](std::uint32_t) {
                    write(s,
                          net::encode_value_frame(mode_ == Mode::wrong_handshake ? 12345u : net::handshake_reply),
                          [this, s] {
                              if (mode_ != Mode::frozen) next_command(s);
                          });
                });
            });
        });
    }
    void read_value(const std::shared_ptr<Stream>& s, std::function<void(std::uint32_t)> then) {
        // Reads exactly four big-endian bytes into value_, which all reads share, so only one read
        // may be pending at a time.
        asio::async_read(*s, asio::buffer(value_), [this, s, then](const error_code& ec, std::size_t) {
            if (!ec && s == stream_) then(net::get_be32(value_));
        });
    }
    void read_object(const std::shared_ptr<Stream>& s, std::function<void(const std::string&)> then) {
        // An object is a 4-byte length followed by that many bytes, decoded with decode_blob.
        read_value(s, [this, s, then](std::uint32_t n) {
            auto body = std::make_shared<std::string>(n, '\0');
            asio::async_read(*s, asio::buffer(&(*body)[0], n), [this, s, body, then](const error_code& ec, std::size_t) {
                if (!ec && s == stream_) then(net::decode_blob(body->data(), body->size()));
            });
        });
    }
    void write(const std::shared_ptr<Stream>& s, std::string bytes, std::function<void()> then) {
        // held keeps the bytes alive until async_write completes.
        auto held = std::make_shared<std::string>(std::move(bytes));
        asio::async_write(*s, asio::buffer(*held), [this, s, held, then](const error_code& ec, std::size_t) {
            if (!ec && s == stream_ && then) then();
        });
    }
    void reply_ok(const std::shared_ptr<Stream>& s, bool error = false) {
        // Replies with a text-archived Error_code, success "ok" or failure "Out of memory", then
        // waits for the next command.
        write(s,
              net::encode_object_frame(kel::save_text(error ? net::Error_code::failure("Out of memory")
                                                            : net::Error_code::success("ok"))),
              [this, s] { next_command(s); });
    }
    void next_command(const std::shared_ptr<Stream>& s) {
        read_value(s, [this, s](std::uint32_t id) {
            commands.push_back(id);
            // 101 drops the connection. 200 loads hosts and slice. 300 and 301 read an object, and
            // 300 fails in refusing mode. 201 and 202 set paused. 401 answers with progress, and
            // any other id gets "ok".
            switch (id) {
            case 101: drop(); return;
            case 200:
                read_object(s, [this, s](const std::string& text) {
                    kel::load_text(text, received_hosts, received_first, received_end);
                    reply_ok(s);
                });
                return;
            case 300:
                read_object(s, [this, s](const std::string&) { reply_ok(s, mode_ == Mode::refusing); });
                return;
            case 301: read_object(s, [this, s](const std::string&) { reply_ok(s); }); return;
            case 201: paused = true; reply_ok(s); return;
            case 202: paused = false; reply_ok(s); return;
            case 401:
                // Leaves the client's progress request unanswered for good.
                if (mode_ == Mode::mute_progress) return;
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
    // The acceptor closes when it leaves scope, so nothing listens on the returned port
    // afterwards.
    tcp::acceptor a(net::global_io_service(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

class Coordinator : public testing::Test {
protected:
    void SetUp() override { net::set_error_log(&errors); }
    void TearDown() override {
        // Destroying the client first and then running IO lets handlers of closed connections
        // finish before the error log is detached.
        client.reset();
        run_io_for(50ms);
        net::set_error_log(nullptr);
    }
    void make_client(const net::Peer_timing& timing = fast) {
        client = std::make_unique<net::Client>(&log, 1);
        client->set_peer_timing(timing);
        // Default settings are needed; without them start_search starts nothing, as a later test
        // shows.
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
    // Dealing is round-robin: host i goes to group i % groups. A group count of 1 or less gives
    // one group holding every host, and an empty list gives that many empty groups.
    const auto two = net::Client::deal(seven, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (Peer_list{{"h0", 0}, {"h2", 2}, {"h4", 4}, {"h6", 6}}));
    EXPECT_EQ(two[1], (Peer_list{{"h1", 1}, {"h3", 3}, {"h5", 5}}));
    for (int groups : {-1, 0, 1}) EXPECT_EQ(net::Client::deal(seven, groups), std::vector<Peer_list>{seven});
    EXPECT_EQ(net::Client::deal({}, 2), std::vector<Peer_list>(2));
}

TEST_F(Coordinator, EachSubtreeGetsItsSliceAndTheRestOfItsGroup) {
    make_client();
    // Three hosts in two groups: {a, c} and {b}. Each peer connects to the last host of its group
    // and hands the rest on. The slice 5..9 splits into 5..7 and 7..9.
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
    // Without settings nothing starts, and pausing an idle client leaves it unpaused.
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
    // Three progress polls show that the exchange is past its setup.
    ASSERT_TRUE(run_io_until([&] { return std::count(peer.commands.begin(), peer.commands.end(), 401u) >= 3; }));
    // The first command is 300, which carries the data and settings, and only then 200 with hosts
    // and slice.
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

    // A pause and a seeded solution go out before the next progress
    // request, in that order; so does the resume after them.
    const auto next_commands = [&](std::size_t n) {
        // Waits for n + 1 new commands, so a 401 already under way at the mark can be dropped and
        // exactly n remain.
        const std::size_t mark = peer.commands.size();
        EXPECT_TRUE(run_io_until([&] { return peer.commands.size() >= mark + n + 1; }));
        std::vector<std::uint32_t> next(peer.commands.begin() + std::ptrdiff_t(mark), peer.commands.end());
        if (!next.empty() && next[0] == 401) next.erase(next.begin());  // the request already under way
        next.resize(n);
        return next;
    };
    client->pause();
    client->seed_solution("f = x", 2);
    EXPECT_EQ(next_commands(3), (std::vector<std::uint32_t>{201, 301, 401}));
    client->resume();
    EXPECT_EQ(next_commands(2), (std::vector<std::uint32_t>{202, 401}));

    client->stop();
    // stop sends 101, and the fake drops the connection in reply.
    ASSERT_TRUE(run_io_until([&] { return !client->is_running() && peer.commands.back() == 101u; }));
    // A stopped peer's front and count stay; its cores do not.
    p = client->get_progress();
    EXPECT_EQ(p.evaluations, 1000);
    EXPECT_EQ(p.cores_in_use, 0);
}

TEST_F(Coordinator, LostPeerIsReplacedByTheNextHostAndKeepsItsCount) {
    Fake_peer first, second;
    make_client();
    // With one group, the last host (first) is connected and given the rest, {second}.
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
    // Each fake reports 1000 evaluations, so 2000 means the lost host's count was kept alongside
    // the live one's.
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
    // The silent host produces this error, as the client gives up waiting on it.
    EXPECT_NE(errors.str().find("Error waiting for peer: "), std::string::npos) << errors.str();
    EXPECT_TRUE(client->is_running());
    client->stop();
    ASSERT_TRUE(run_io_until([&] { return !client->is_running(); }, 2s));
    // After stop no peer connection stays open.
    EXPECT_FALSE(client->peers_open());
}

TEST_F(Coordinator, PeersGoneQuietWithTheirCoordinator) {
    Fake_peer peer;
    make_client();
    client->start_search({{"127.0.0.1", peer.port}, {"127.0.0.1", closed_port()}}, 1, false, 0, 1);
    ASSERT_TRUE(run_io_until([&] { return !peer.commands.empty() && peer.commands.back() == 401; }));
    // Destroying the client mid-exchange must leave the log untouched afterwards; the 300 ms run
    // checks that no late handler writes to it.
    client.reset();
    const std::string before = log.str();
    run_io_for(300ms);
    EXPECT_EQ(log.str(), before);
}

// Whatever order pause and resume were asked in, the peer ends in the state
// asked for last, also when the calls meet requests already under way.
TEST_F(Coordinator, LastPauseOrResumeWins) {
    const struct {
        const char* calls;  // p: pause, r: resume
        bool interleaved;   // the exchange runs a little between the calls
        bool paused;
    } cases[] = {
        {"prp", false, true}, {"prp", true, true}, {"pr", false, false}, {"pr", true, false},
        {"ppr", false, false}, {"rpp", true, true}, {"prprp", true, true}, {"prpr", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.calls) + (c.interleaved ? " interleaved" : ""));
        Fake_peer peer;
        make_client();
        client->start_search({{"127.0.0.1", peer.port}}, 1, false, 0, 1);
        // Two polls make sure the exchange is running before pause or resume are called.
        ASSERT_TRUE(run_io_until([&] { return std::count(peer.commands.begin(), peer.commands.end(), 401u) >= 2; }));
        for (const char* call = c.calls; *call; ++call) {
            if (*call == 'p') client->pause();
            else client->resume();
            // 3 ms of IO between calls lets a call meet a pause, resume or poll already on the
            // wire.
            if (c.interleaved) run_io_for(3ms);
        }
        const auto polls = std::count(peer.commands.begin(), peer.commands.end(), 401u);
        // Three further polls ensure every pause and resume has reached the fake.
        ASSERT_TRUE(run_io_until(
            [&] { return std::count(peer.commands.begin(), peer.commands.end(), 401u) >= polls + 3; }));
        EXPECT_EQ(peer.paused, c.paused);
        EXPECT_EQ(client->peers()[0]->peer_paused(), c.paused);
        // Each case ends by destroying the client and letting IO settle before the next fake is
        // created.
        client.reset();
        run_io_for(20ms);
    }
}

// A host that refuses is passed over like one that cannot be reached.
TEST_F(Coordinator, RefusingHostIsReplacedByTheNextHost) {
    Fake_peer healthy, refusing(Fake_peer::Mode::refusing);
    make_client();
    // refusing, last in the list, is tried first and fails at 300; the client sends 101 and moves
    // on to healthy, handing it the refusing host.
    client->start_search({{"127.0.0.1", healthy.port}, {"127.0.0.1", refusing.port}}, 1, false, 0, 2);
    ASSERT_TRUE(run_io_until([&] { return !healthy.commands.empty() && healthy.commands.back() == 401u; }))
        << log.str();
    const std::string text = log.str();
    EXPECT_NE(text.find("Error at server: Out of memory\n"), std::string::npos) << text;
    // The refused host gets no 200, only the closing 101.
    EXPECT_EQ(refusing.commands, (std::vector<std::uint32_t>{300, 101}));
    EXPECT_EQ(healthy.received_hosts, (Peer_list{{"127.0.0.1", refusing.port}}));
    EXPECT_TRUE(run_io_until([&] { return client->get_progress().cores_in_use == 1; }));
}

// The host that replaces a lost one takes its place in the subtree, slice
// included; the lost host takes the replacement's place in the list handed
// on, so no other host's place (and slice) changes.
TEST_F(Coordinator, ReplacementTakesTheLostHostsPlaceAndSlice) {
    Fake_peer first, second;
    const unsigned short lost = closed_port();
    make_client();
    client->start_search({{"127.0.0.1", first.port}, {"127.0.0.1", second.port}, {"127.0.0.1", lost}}, 1, false, 5,
                         9);
    ASSERT_TRUE(run_io_until([&] { return !first.commands.empty() && first.commands.back() == 401u; }));
    // Connection order here is lost (last, unreachable), then first (the list's first place). lost
    // takes first's place in the list handed on. With one group the slice stays 5..9.
    EXPECT_EQ(first.received_hosts, (Peer_list{{"127.0.0.1", lost}, {"127.0.0.1", second.port}}));
    EXPECT_EQ(first.received_first, 5);
    EXPECT_EQ(first.received_end, 9);
    // Lost in turn: the next place of the list takes over, and every host
    // is still tried once per round.
    first.drop();
    ASSERT_TRUE(run_io_until([&] { return !second.commands.empty() && second.commands.back() == 401u; }));
    // After first drops, second, at the next place, takes over, and first takes second's place in
    // the list.
    EXPECT_EQ(second.received_hosts, (Peer_list{{"127.0.0.1", lost}, {"127.0.0.1", first.port}}));
    EXPECT_EQ(second.received_first, 5);
}

TEST_F(Coordinator, SeededSolutionsForAPeerAreBounded) {
    make_client();
    // The port is closed, so nothing drains the queue until failover empties it.
    client->start_search({{"127.0.0.1", closed_port()}}, 1, false, 0, 1);
    const auto& peer = *client->peers()[0];
    for (int i = 0; i < 1000; ++i) client->seed_solution("f = x" + std::to_string(i), i);
    // The count stops at max_queued_solutions.
    EXPECT_EQ(peer.queued_solutions(), net::max_queued_solutions);
    const std::string big(3 << 20, 'x');
    // Five 3 MB solutions keep the byte total within its cap while at least two remain queued.
    for (int i = 0; i < 5; ++i) client->seed_solution(big, i);
    EXPECT_LE(peer.queued_solution_bytes(), net::max_queued_solution_bytes);
    EXPECT_GE(peer.queued_solutions(), 2u);
    // Longer than the whole queue may hold: never queued.
    client->seed_solution(std::string(net::max_queued_solution_bytes + 1, 'y'), 0);
    EXPECT_LE(peer.queued_solution_bytes(), net::max_queued_solution_bytes);
    // The host cannot be reached: failing over drops what waited for it.
    ASSERT_TRUE(run_io_until([&] { return peer.queued_solutions() == 0; }));
    client->seed_solution(big, 1);
    // stop_all also empties the queue.
    client->stop_all();
    EXPECT_EQ(peer.queued_solutions(), 0u);
}

// Stop waits for a reply under way only for the stop's grace, not for the
// reply deadline; a peer that stops reading fails a write at the deadline.
TEST_F(Coordinator, FrozenPeersEndInBoundedTime) {
    net::Peer_timing timing = fast;
    // The 10 s reply deadline is far longer than the 2 s allowed below, so the stop can only
    // finish in time by giving up after the 100 ms grace.
    timing.reply = std::chrono::milliseconds(10000);
    timing.stop_grace = std::chrono::milliseconds(100);
    {
        Fake_peer mute(Fake_peer::Mode::mute_progress);
        make_client(timing);
        client->start_search({{"127.0.0.1", mute.port}}, 1, false, 0, 1);
        ASSERT_TRUE(run_io_until([&] { return !mute.commands.empty() && mute.commands.back() == 401u; }));
        const auto start = std::chrono::steady_clock::now();
        client->stop();
        ASSERT_TRUE(run_io_until([&] { return !client->is_running(); }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        client.reset();
        run_io_for(20ms);
    }
    {
        Fake_peer frozen(Fake_peer::Mode::frozen);
        timing.reply = std::chrono::milliseconds(500);
        make_client(timing);
        // Settings far larger than the socket buffers hold.
        auto settings = std::make_shared<evo::Settings>();
        settings->data.series.resize(1);
        // A million doubles are more than the socket buffers take. The frozen peer never reads, so
        // the write stalls until the 500 ms reply deadline fails it and the client fails over.
        settings->data.series[0].x.resize(1, 1000000);
        for (int r = 0; r < 1000000; ++r) settings->data.series[0].x[0][r] = 1.0 / (r + 3);
        client->set_settings(settings);
        client->start_search({{"127.0.0.1", frozen.port}}, 1, false, 0, 1);
        ASSERT_TRUE(run_io_until([&] { return errors.str().find("Error writing: ") != std::string::npos; }, 30s))
            << log.str();
        EXPECT_NE(log.str().find("Trying next host..."), std::string::npos) << log.str();
        // Stopping mid-write closes at once.
        ASSERT_TRUE(run_io_until([&] { return client->peers()[0]->is_writing(); }, 30s));
        const auto start = std::chrono::steady_clock::now();
        client->stop();
        ASSERT_TRUE(run_io_until([&] { return !client->is_running(); }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    }
}

TEST(Peer_progress, RepliesAreHeldToWhatASearchReports) {
    const auto entry = [](double error, double complexity) {
        evo::Solution_item x;
        x.metrics = {error, complexity};
        return x;
    };
    const double nan = std::nan(""), inf = INFINITY;
    const struct {
        std::vector<evo::Solution_item> front;
        std::int64_t evaluations;
        int cores;
        std::size_t limit;
        std::size_t want_size, want_dropped, want_trimmed;
        bool want_clamped;
    } cases[] = {
        {{entry(0.5, 3), entry(0.1, 9)}, 10, 1, 10, 2, 0, 0, false},
        {{entry(-1, 3), entry(0.1, -9), entry(nan, 1), entry(0.2, inf), entry(0.3, 2)}, 10, 1, 10, 1, 4, 0, false},
        {{entry(0.5, 3)}, -5, -1, 10, 1, 0, 0, true},
        {{entry(1, 9), entry(2, 8), entry(3, 7), entry(4, 6), entry(5, 5)}, 0, 0, 3, 3, 0, 2, false},
    };
    for (const auto& c : cases) {
        evo::Search_progress p;
        p.front.front = c.front;
        p.evaluations = c.evaluations;
        p.cores_in_use = c.cores;
        const net::Peer_progress_check check = net::check_peer_progress(p, c.limit);
        EXPECT_EQ(p.front.size(), c.want_size);
        EXPECT_EQ(check.dropped_entries, c.want_dropped);
        EXPECT_EQ(check.trimmed_entries, c.want_trimmed);
        EXPECT_EQ(check.counts_clamped, c.want_clamped);
        EXPECT_GE(p.evaluations, 0);
        EXPECT_GE(p.cores_in_use, 0);
    }
    // Trimming keeps both ends of the front.
    evo::Search_progress p;
    for (int i = 0; i < 100; ++i) p.front.front.push_back(entry(i, 100 - i));
    net::check_peer_progress(p, 5);
    ASSERT_EQ(p.front.size(), 5u);
    // Trimming keeps the front's two ends: errors 0 and 99 out of 0 to 99.
    EXPECT_EQ(p.front.front.front().metrics[0], 0);
    EXPECT_EQ(p.front.front.back().metrics[0], 99);
}

}  // namespace
