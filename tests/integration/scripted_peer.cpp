/*
 * Plays the peer side of the desktop protocol on a loopback port so tests can watch how a server
 * talks to it. Each accepted connection gets a Session and runs a fixed chain of asynchronous
 * steps: TLS handshake, a 4-byte handshake value, then a loop in next_command that reads one
 * command id, records it and answers as the Script says. All handlers run on the one I/O thread
 * started by the constructor. The command list is shared with the test thread under mutex_, and
 * paused_ and accepted_ are atomics for the same reason.
 */
#include "integration/scripted_peer.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kel/archive.hpp"
#include "net/error_code.hpp"
#include "net/framing.hpp"
#include "net/tls_certificate.hpp"

namespace glimra_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// One connection's TLS stream plus its read buffers: value takes each 4-byte frame (handshake
// value, command id, object length) and body holds an object until it is discarded.
struct Scripted_peer::Session {
    explicit Session(asio::io_context& io, asio::ssl::context& context) : stream(io, context) {}
    Stream stream;
    unsigned char value[4] = {};
    std::string body;
};

// progress_frame_ is built from script_, which works only because script_ is declared before it.
// It is encoded once and shared by every 401 reply. Port 0 lets the system pick a free port, which
// port_ then reads back. The I/O thread starts last, after all members exist.
Scripted_peer::Scripted_peer(Script script)
    : script_(std::move(script)),
      progress_frame_(std::make_shared<const std::string>(
          net::encode_object_frame(kel::save_text(script_.progress)))),
      context_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    const std::string& pem = net::generated_certificate_pem();
    context_.use_certificate_chain(asio::buffer(pem));
    // One generated PEM holds both the certificate chain and the private key.
    context_.use_private_key(asio::buffer(pem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

// Closing the acceptor and every socket makes each pending handler finish with an error and return
// without rearming. io_.run then runs out of work, so the join returns.
Scripted_peer::~Scripted_peer() {
    // Everything is closed on the I/O thread, which then runs out of work.
    asio::post(io_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        for (const auto& s : sessions_) s->stream.next_layer().close(ignored);
        sessions_.clear();
    });
    thread_.join();
}

// Returns a copy taken under the lock, because the I/O thread appends while tests read.
std::vector<std::uint32_t> Scripted_peer::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

int Scripted_peer::count(std::uint32_t id) const {
    const auto c = commands();
    return static_cast<int>(std::count(c.begin(), c.end(), id));
}

void Scripted_peer::accept() {
    auto s = std::make_shared<Session>(io_, context_);
    // Any accept error, including the close from the destructor, returns without rearming, which
    // ends the accept loop. Otherwise the acceptor is rearmed before this session's handshake
    // starts, and accepted_ counts the connection even if TLS later fails.
    acceptor_.async_accept(s->stream.next_layer(), [this, s](const error_code& ec) {
        if (ec) return;
        ++accepted_;
        sessions_.push_back(s);
        accept();
        s->stream.async_handshake(asio::ssl::stream_base::server, [this, s](const error_code& ec) {
            if (ec) return;
            // The 4-byte handshake value is read but never compared. Any value gets the reply.
            asio::async_read(s->stream, asio::buffer(s->value), [this, s](const error_code& ec, std::size_t) {
                if (ec) return;
                write(s, std::make_shared<const std::string>(net::encode_value_frame(net::handshake_reply)),
                      [this, s] {
                          if (script_.freeze_after_handshake) return freeze(s);
                          next_command(s);
                      });
            });
        });
    });
}

// A stopped process: its socket stays open and nothing is read or written
// again, so what the other side writes piles up in the socket buffers and
// then waits.
void Scripted_peer::freeze(const std::shared_ptr<Session>&) {}

void Scripted_peer::write(const std::shared_ptr<Session>& s, std::shared_ptr<const std::string> bytes,
                          std::function<void()> then) {
    // The lambda holds bytes so the buffer outlives the asynchronous write. On error then is
    // skipped, which ends that session's chain.
    asio::async_write(s->stream, asio::buffer(*bytes), [bytes, then](const error_code& ec, std::size_t) {
        if (!ec && then) then();
    });
}

void Scripted_peer::read_object(const std::shared_ptr<Session>& s, std::function<void()> then) {
    asio::async_read(s->stream, asio::buffer(s->value), [this, s, then](const error_code& ec, std::size_t) {
        if (ec) return;
        // A 4-byte big-endian length comes first. Anything over 64 MiB (67108864 bytes) ends the
        // session with no reply.
        const std::uint32_t n = net::get_be32(s->value);
        if (n > 64u * 1024u * 1024u) return;
        s->body.assign(n, '\0');
        asio::async_read(s->stream, asio::buffer(&s->body[0], n), [s, then](const error_code& ec, std::size_t) {
            if (ec) return;
            // The body is thrown away unread, and swapping with an empty string releases its
            // memory.
            std::string().swap(s->body);
            then();
        });
    });
}

void Scripted_peer::reply(const std::shared_ptr<Session>& s, bool error, const std::string& text) {
    const net::Error_code code = error ? net::Error_code::failure(text) : net::Error_code::success(text);
    write(s, std::make_shared<const std::string>(net::encode_object_frame(kel::save_text(code))),
          [this, s] { next_command(s); });
}

void Scripted_peer::next_command(const std::shared_ptr<Session>& s) {
    asio::async_read(s->stream, asio::buffer(s->value), [this, s](const error_code& ec, std::size_t) {
        if (ec) return;
        // Each command is recorded before it is handled, so even 101, which gets no answer, shows
        // up in commands().
        const std::uint32_t id = net::get_be32(s->value);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(id);
        }
        switch (id) {
        // 101 closes the TCP socket directly, with no TLS shutdown and no reply.
        case 101: {
            error_code ignored;
            s->stream.next_layer().close(ignored);
            return;
        }
        case 300:
            return read_object(s, [this, s] {
                reply(s, script_.refuse_settings, script_.refuse_settings ? "Out of memory" : "ok");
            });
        case 200:
        case 301: return read_object(s, [this, s] { reply(s, false, "ok"); });
        case 201: paused_ = true; return reply(s, false, "Paused search successfully");
        case 202: paused_ = false; return reply(s, false, "Unpaused search successfully");
        case 401:
            // For example, with freeze_after_progress 2, the first two 401s are answered
            // (progress_replies_ 0 and then 1) and the third freezes the session.
            if (script_.freeze_after_progress >= 0 && progress_replies_ >= script_.freeze_after_progress)
                return freeze(s);
            ++progress_replies_;
            return write(s, progress_frame_, [this, s] { next_command(s); });
        // Any id not listed gets a success reply and the loop goes on.
        default: return reply(s, false, "ok");
        }
    });
}

}  // namespace glimra_test
