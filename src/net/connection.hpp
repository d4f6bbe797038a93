#pragma once
/// Desktop and peer framing over TLS: value frames, compressed text-archive
/// object frames, chunked sends with progress lines.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "kel/archive.hpp"
#include "net/framing.hpp"
#include "net/io_buffers.hpp"

namespace net {

/// Base of both ends of the desktop protocol (server side and peer client).
/// Every pending operation holds a shared pointer to the connection; all
/// handlers run on the I/O thread, so the flags and counters need no lock.
/// At most one read and one write are outstanding: the command loops read a
/// frame, answer it, then read the next.
class Connection : public boost::enable_shared_from_this<Connection> {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using Time_point = std::chrono::steady_clock::time_point;
    using Clock = std::function<Time_point()>;

    /// `context` must outlive the connection (the server's own context).
    Connection(boost::asio::ssl::context& context, std::ostream* log);
    /// The connection keeps `context` alive: a peer connection may outlive
    /// the coordinator that made the context.
    Connection(std::shared_ptr<boost::asio::ssl::context> context, std::ostream* log);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Runs once per close, after the socket was closed; `was_open` tells
    /// whether this close is the one that closed it.
    virtual void on_disconnect(bool was_open) = 0;

    Stream& stream() { return *stream_; }
    boost::asio::ip::tcp::socket& socket() { return stream_->next_layer(); }
    bool is_open() const { return stream_->next_layer().is_open(); }

    /// Closes the socket (without on_disconnect) and puts a fresh, closed
    /// stream in its place, for a new TCP connection and TLS session. What
    /// is queued or half read is dropped; completions still pending on the
    /// old stream are ignored when they arrive.
    void reset_stream();

    /// Identifies the current stream; completions that carry an older one
    /// belong to a stream that has been replaced.
    const std::shared_ptr<Stream>& current_stream() const { return stream_; }
    bool is_reading() const { return reading_; }
    bool is_writing() const { return writing_; }

    /// Closes the socket if open, clears reading, then on_disconnect.
    void disconnect();

    /// Each frame written from now on must be sent within `limit`, or the
    /// connection fails with "Error writing: " (0: no limit, the default).
    void set_write_deadline(std::chrono::milliseconds limit) { write_deadline_ = limit; }

    /// Replaces the clock behind the send-progress lines.
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    /// The handler receives the value, host order.
    void read_value(std::function<void(std::uint32_t)> handler);

    /// Reads one object frame and extracts `T...` in order from its archive.
    /// On an undecodable frame the handler is not called and the connection
    /// is closed.
    template <class... T, class Handler>
    void read_object(Handler handler);

    void write_value(std::uint32_t value, std::function<void()> handler);

    /// Saves the items into one archive and sends it as one object frame.
    /// When they cannot be encoded, "Error writing: " and the reason go to
    /// the error log and the connection closes; the handler is not called.
    template <class... T>
    void write_object(std::function<void()> handler, const T&... items);

    /// Bytes held for the object frame being read; they grow with what has
    /// arrived, not with the length the peer announced.
    std::size_t payload_capacity() const { return payload_.capacity(); }

    /// Sends raw, already framed bytes; handler runs once all are written.
    void write_bytes(std::string bytes, std::function<void()> handler);

protected:
    /// The decoded text of one object frame.
    void read_object_text(std::function<void(const std::string&)> handler);

    /// Writes `what` + the error's message to the error log, then closes.
    void fail(const boost::system::error_code& ec, const char* what);
    void fail(const std::string& message, const char* what);

    std::ostream& log() { return *log_; }
    /// Where a connection-level failure line goes: the error log, unless a
    /// derived class keeps repeated lines down.
    virtual void report_failure(const std::string& line);

private:
    void start_send();
    void arm_write_deadline();
    void write_chunk();
    void on_chunk(const boost::system::error_code& ec, std::size_t n);
    void on_size(const boost::system::error_code& ec, std::function<void(const std::string&)> handler);
    void read_payload(std::function<void(const std::string&)> handler);
    void on_payload(std::function<void(const std::string&)> handler);
    void drop_payload();

    std::shared_ptr<boost::asio::ssl::context> context_owner_;
    boost::asio::ssl::context& context_;
    std::shared_ptr<Stream> stream_;
    unsigned char value_buffer_[4] = {};
    unsigned char size_buffer_[4] = {};
    Budgeted_body payload_;
    Send_queue sends_;
    bool reading_ = false;
    bool writing_ = false;
    std::uint64_t send_total_ = 0;
    std::uint64_t send_done_ = 0;
    Time_point send_start_;
    Time_point last_chunk_;
    double send_rate_ = 0;
    Clock clock_;
    std::ostream* log_;
    std::chrono::milliseconds write_deadline_{0};
    std::unique_ptr<boost::asio::steady_timer> write_timer_;
    /// Counts the frames sent; a deadline that fires for an earlier one
    /// is ignored.
    std::uint64_t send_serial_ = 0;
};

/// Writes "Error extracting recieved object: " + what to the error log.
void report_extraction_error(const char* what);

template <class... T, class Handler>
void Connection::read_object(Handler handler) {
    auto self = shared_from_this();
    read_object_text([this, self, handler](const std::string& text) mutable {
        std::tuple<T...> items;
        try {
            std::apply([&text](T&... item) { kel::load_text(text, item...); }, items);
        } catch (const std::exception& e) {
            report_extraction_error(e.what());
            disconnect();
            return;
        }
        std::apply(handler, std::move(items));
    });
}

template <class... T>
void Connection::write_object(std::function<void()> handler, const T&... items) {
    std::string frame;
    try {
        frame = encode_object_frame(kel::save_text(items...));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // A record that cannot be sent (over the frame limit, or refused by
        // its archive) fails this connection only, never the whole server.
        return fail(e.what(), "Error writing: ");
    }
    write_bytes(std::move(frame), std::move(handler));
}

}  // namespace net
