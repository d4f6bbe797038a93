#pragma once
/// Server side of the Public API: plain TCP, little-endian frames.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "evo/engine/search_progress.hpp"
#include "glimra/data_set.hpp"
#include "glimra/search_options.hpp"
#include "kel/logger.hpp"
#include "kel/rand48.hpp"
#include "net/client.hpp"
#include "net/io_buffers.hpp"

namespace evo {
class Search_settings;
class Report_settings;
}  // namespace evo

namespace net {

/// Most individuals one emigrate request (203) answers with. The first
/// island holds 64 solutions, so more draws only repeat them; each one is
/// summarised on the network thread, so the bound also bounds the time one
/// request holds that thread.
constexpr std::uint32_t max_emigrants = 1024;

/// One Public API client. Greets with status 0 "Connected successully", then
/// reads command frames and answers each (see glimra_commands.cpp). Every
/// pending operation holds a shared pointer to the connection; handlers run
/// on the I/O thread only.
class Glimra_connection : public boost::enable_shared_from_this<Glimra_connection> {
public:
    explicit Glimra_connection(std::ostream* server_log);
    ~Glimra_connection();
    Glimra_connection(const Glimra_connection&) = delete;
    Glimra_connection& operator=(const Glimra_connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return *socket_; }
    bool is_open() const { return socket_->is_open(); }
    bool is_searching() const { return coordinator_ && coordinator_->is_running(); }
    kel::Logger& logger() { return log_; }
    void close_logs();
    /// The coordinator (null before start()) and the settings last
    /// converted from the client's records (null until a start or an
    /// evaluation converts them; a later change of the records drops them).
    const boost::shared_ptr<Client>& coordinator() const { return coordinator_; }
    const std::shared_ptr<evo::Search_settings>& search_settings() const { return search_settings_; }
    const std::shared_ptr<evo::Report_settings>& report_settings() const { return report_settings_; }

    /// Called by the server once the socket is accepted.
    void start();

    /// Swaps in a fresh closed socket, stops the coordinator, logs
    /// "Disconnected" when the socket was open.
    void disconnect();

    /// Runs after every close, so that the owner can let go of the
    /// connection without waiting for the next accept.
    void set_on_closed(std::function<void()> handler) { on_closed_ = std::move(handler); }

    /// Framing primitives of the command loop. A read or write failure writes
    /// its text to the error log and disconnects; the handler is not called.
    /// A request body counts against the message budget while it arrives and
    /// while its handler runs; one that would pass it is refused ("Error
    /// reading buffer: ") and the connection closed.
    void read_command(std::function<void(std::uint32_t)> handler);
    void read_request(std::function<void(std::string)> handler);
    void write_status(std::int32_t code, const std::string& text, std::function<void()> handler);
    void write_data(const std::string& bytes, std::function<void()> handler);

    /// Bytes held for the request being read; they grow with what has
    /// arrived, not with the length the client announced.
    std::size_t receive_capacity() const { return receive_.capacity(); }

    /// What one command answers: a status frame or a data frame.
    struct Reply {
        bool data = false;
        std::int32_t code = 0;
        std::string text;
    };

private:
    void read_request_body(std::function<void(std::string)> handler);
    void drop_request_body();
    void read_next_command();
    void on_command(std::uint32_t id);
    template <class Handler>
    void answer(std::uint32_t id, Handler&& handler);
    void send_reply(const Reply& reply);

    // The commands, each returning its reply (glimra_commands.cpp).
    Reply set_data(const std::string& text);
    Reply load_data_file(const std::string& path);
    Reply set_options(const std::string& text);
    Reply immigrate(const std::string& text);
    Reply get_progress();
    Reply get_server_info();
    Reply emigrate(std::uint32_t count);
    Reply get_front(bool as_frontier);
    Reply start_search();
    Reply pause_search();
    Reply stop_search();
    Reply evaluate_solutions(const std::string& text);
    Reply evaluate_expression(const std::string& text);

    /// Converts the stored records into both settings and keeps them; the
    /// text to reply with when that cannot be done (`what` names the action
    /// in the messages for missing records). With `check_variables`, a
    /// target that uses no variable is refused too, and nothing is kept.
    std::string make_settings(const char* what, bool check_variables = false);
    /// A stored table or options record changed: settings derived from the
    /// old ones before any start no longer describe what the client sent.
    void records_changed();
    Reply failure(const std::string& text);
    void wait_for_close();
    void write_bytes(std::string bytes, std::function<void()> handler);
    void write_chunk();
    void fail(const boost::system::error_code& ec, const char* what);

    kel::Logger log_;
    boost::shared_ptr<Client> coordinator_;
    std::shared_ptr<evo::Search_settings> search_settings_;
    std::shared_ptr<evo::Report_settings> report_settings_;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    unsigned char length_word_[4] = {};
    Budgeted_body receive_;
    Send_queue sends_;
    evo::Search_progress last_progress_;
    kel::Rand48 rng_;  // picks the front member progress replies show
    glimra::data_set data_;
    bool has_data_ = false;
    glimra::search_options options_{"0=f(x0)"};
    bool has_options_ = false;
    bool started_ = false;
    std::function<void()> on_closed_;
};

}  // namespace net
