#pragma once
// A peer server played by the test on loopback: TLS and the value handshake
// of the desktop protocol, then answers that follow a script. It runs on an
// I/O thread of its own, so it keeps answering (or keeps silent) while the
// test waits on a server process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "evo/engine/search_progress.hpp"

namespace glimra_test {

class Scripted_peer {
public:
    struct Script {
        /// Command 300 is answered with an error.
        bool refuse_settings = false;
        /// After the value handshake nothing more is read or answered.
        bool freeze_after_handshake = false;
        /// After this many progress replies nothing more is read or
        /// answered (a stopped process); negative: never.
        int freeze_after_progress = -1;
        /// What 401 answers with.
        evo::Search_progress progress;
    };

    explicit Scripted_peer(Script script);
    ~Scripted_peer();
    Scripted_peer(const Scripted_peer&) = delete;
    Scripted_peer& operator=(const Scripted_peer&) = delete;

    unsigned short port() const { return port_; }
    /// Command ids received, over all connections, in order.
    std::vector<std::uint32_t> commands() const;
    int count(std::uint32_t id) const;
    int accepted() const { return accepted_; }
    /// The state the last 201 or 202 left the peer in.
    bool paused() const { return paused_; }

private:
    struct Session;
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    void accept();
    void next_command(const std::shared_ptr<Session>& s);
    void read_object(const std::shared_ptr<Session>& s, std::function<void()> then);
    void write(const std::shared_ptr<Session>& s, std::shared_ptr<const std::string> bytes,
               std::function<void()> then);
    void reply(const std::shared_ptr<Session>& s, bool error, const std::string& text);
    void freeze(const std::shared_ptr<Session>& s);

    Script script_;
    std::shared_ptr<const std::string> progress_frame_;
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> commands_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> paused_{false};
    int progress_replies_ = 0;
    std::thread thread_;
};

}  // namespace glimra_test
