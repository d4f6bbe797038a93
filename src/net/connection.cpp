/*
 * Implements the framing of Connection: reads and writes over the TLS stream, frame checks and
 * failure handling. A value read takes 4 bytes. An object read takes a 4-byte size, then a payload
 * grown step by step under a budget, then decodes it. Writes go through a send queue one frame at
 * a time, sent in chunks, with progress lines for slow sends and an optional per-frame deadline.
 * Every completion handler captures the stream it was started on and returns at once if
 * reset_stream has replaced that stream since. Failures pass through fail, which reports the line
 * and disconnects, except after our own close.
 */
#include "net/connection.hpp"

#include <algorithm>

#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/io_service.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

void report_extraction_error(const char* what) {
    error_log() << "Error extracting recieved object: " << what << std::endl;
}

Connection::Connection(asio::ssl::context& context, std::ostream* log)
    : context_(context),
      stream_(std::make_shared<Stream>(global_io_service(), context)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      log_(log) {
    // Both time points start at construction; start_send sets them again for each frame.
    send_start_ = last_chunk_ = clock_();
}

// Members initialise in declaration order, so context_owner_ holds the context before context_
// binds to it and stream_ is built from it.
Connection::Connection(std::shared_ptr<asio::ssl::context> context, std::ostream* log)
    : context_owner_(std::move(context)),
      context_(*context_owner_),
      stream_(std::make_shared<Stream>(global_io_service(), context_)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      log_(log) {
    send_start_ = last_chunk_ = clock_();
}

void Connection::reset_stream() {
    error_code ignored;
    if (is_open()) socket().close(ignored);
    // Pending operations keep the old stream alive until they complete.
    stream_ = std::make_shared<Stream>(global_io_service(), context_);
    reading_ = false;
    writing_ = false;
    // Queued frames are dropped with their handlers, so those handlers never run; pending handlers
    // of the old stream see a different stream_ and return.
    sends_.clear();
    if (write_timer_) write_timer_->cancel();
    drop_payload();
}

Connection::~Connection() = default;

// Does not clear writing_: the aborted write completes on the same stream, and on_chunk clears the
// queue there, with fail returning quietly since the socket is closed.
void Connection::disconnect() {
    const bool was_open = is_open();
    if (was_open) {
        error_code ignored;
        socket().close(ignored);
    }
    reading_ = false;
    if (write_timer_) write_timer_->cancel();
    on_disconnect(was_open);
}

void Connection::fail(const error_code& ec, const char* what) {
    // Our own close ends the pending operation, with operation_aborted or,
    // inside TLS, with whatever the next step on the closed socket returns;
    // that is not a failure of the peer and the disconnect handling has
    // already run.
    if (!is_open()) {
        reading_ = false;
        return;
    }
    // The message text follows `what`, e.g. "Error reading command id: " followed by the error's
    // message.
    fail(ec.message(), what);
}

void Connection::fail(const std::string& message, const char* what) {
    report_failure(what + message);
    disconnect();
}

void Connection::report_failure(const std::string& line) { error_log() << line << std::endl; }

// Reads exactly 4 bytes; the handler receives them decoded big-endian by get_be32. `self` keeps
// the connection alive until completion.
void Connection::read_value(std::function<void(std::uint32_t)> handler) {
    reading_ = true;
    asio::async_read(*stream_, asio::buffer(value_buffer_),
                     [this, self = shared_from_this(), s = stream_, handler](const error_code& ec, std::size_t) {
                         if (s != stream_) return;
                         reading_ = false;
                         if (ec) return fail(ec, "Error reading command id: ");
                         handler(get_be32(value_buffer_));
                     });
}

void Connection::read_object_text(std::function<void(const std::string&)> handler) {
    reading_ = true;
    asio::async_read(*stream_, asio::buffer(size_buffer_),
                     [this, self = shared_from_this(), s = stream_, handler](const error_code& ec, std::size_t) {
                         if (s != stream_) return;
                         on_size(ec, handler);
                     });
}

// A length over max_frame_bytes fails before any payload memory is reserved; otherwise the body is
// begun with the announced length and read in steps.
void Connection::on_size(const error_code& ec, std::function<void(const std::string&)> handler) {
    if (ec) return fail(ec, "Error reading buffer size: ");
    const std::uint32_t n = get_be32(size_buffer_);
    if (n > max_frame_bytes)
        return fail("frame length " + std::to_string(n) + " exceeds the limit of " +
                        std::to_string(max_frame_bytes) + " bytes",
                    "Error reading buffer size: ");
    payload_.begin(n);
    read_payload(std::move(handler));
}

// Each pass asks the body for the next region to fill, so memory grows with the bytes that have
// arrived. A refused grow fails with the full announced length in the message. Each completion
// calls this again until the body is complete.
void Connection::read_payload(std::function<void(const std::string&)> handler) {
    if (payload_.complete()) return on_payload(std::move(handler));
    char* at = nullptr;
    std::size_t step = 0;
    if (!payload_.grow(at, step)) {
        const std::size_t total = payload_.total();
        drop_payload();
        return fail(message_budget_refusal(total), "Error reading buffer: ");
    }
    asio::async_read(*stream_, asio::buffer(at, step),
                     [this, self = shared_from_this(), s = stream_, handler](const error_code& ec, std::size_t) {
                         if (s != stream_) return;
                         if (ec) {
                             drop_payload();
                             return fail(ec, "Error reading buffer: ");
                         }
                         read_payload(handler);
                     });
}

void Connection::drop_payload() { payload_.drop(); }

// Decoding errors go to report_extraction_error and disconnect, not through fail, so no
// report_failure line is written. The payload is dropped before the handler runs, so its memory is
// freed while the handler works.
void Connection::on_payload(std::function<void(const std::string&)> handler) {
    reading_ = false;
    // The text the blob claims is held, beside the payload it comes from,
    // while it is inflated and parsed. A claim beyond the frame limit is
    // left to decode_blob, which names that limit.
    Budget_share text_share;
    const std::vector<char>& payload = payload_.bytes();
    // The first 4 bytes carry the decoded length the blob claims. That much budget is reserved for
    // the duration of decoding, and released when text_share leaves scope.
    if (payload.size() > 4) {
        const std::uint32_t claimed = get_be32(payload.data());
        if (claimed <= max_frame_bytes && !text_share.resize(claimed)) {
            drop_payload();
            return fail(message_budget_refusal(claimed), "Error reading buffer: ");
        }
    }
    std::string text;
    try {
        text = decode_blob(payload.data(), payload.size());
    } catch (const std::exception& e) {
        drop_payload();
        report_extraction_error(e.what());
        disconnect();
        return;
    }
    drop_payload();
    handler(text);
}

void Connection::write_value(std::uint32_t value, std::function<void()> handler) {
    write_bytes(encode_value_frame(value), std::move(handler));
}

// start_send runs only when push reports that it should. Otherwise the frame waits in the queue,
// and on_chunk starts it after the frames ahead of it.
void Connection::write_bytes(std::string bytes, std::function<void()> handler) {
    if (sends_.push(std::move(bytes), std::move(handler))) start_send();
}

// Resets the per-frame counters and bumps send_serial_, so a deadline armed for the previous frame
// is ignored when it fires.
void Connection::start_send() {
    writing_ = true;
    send_total_ = sends_.front_size();
    send_done_ = 0;
    send_start_ = last_chunk_ = clock_();
    send_rate_ = 0;
    ++send_serial_;
    if (write_deadline_.count() > 0) arm_write_deadline();
    write_chunk();
}

// A peer that stops reading would otherwise hold the frame, and whatever
// waits for it to be sent, for as long as it lives.
void Connection::arm_write_deadline() {
    if (!write_timer_) write_timer_ = std::make_unique<asio::steady_timer>(global_io_service());
    write_timer_->expires_after(write_deadline_);
    write_timer_->async_wait(
        [this, self = shared_from_this(), s = stream_, serial = send_serial_](const error_code& ec) {
            if (ec || s != stream_ || serial != send_serial_ || !writing_) return;
            // The write under way still points into the queued frame: the
            // close ends it, and its completion empties the queue.
            fail(asio::error::timed_out, "Error writing: ");
        });
}

void Connection::write_chunk() {
    // transfer_at_least(1) makes each completion report partial progress, which feeds the rate and
    // the progress lines.
    asio::async_write(*stream_, asio::buffer(sends_.rest(), sends_.rest_size()), asio::transfer_at_least(1),
                      [this, self = shared_from_this(), s = stream_](const error_code& ec, std::size_t n) {
                          if (s != stream_) return;
                          on_chunk(ec, n);
                      });
}

// A write error drops every queued frame and cancels the deadline before fail closes the
// connection.
void Connection::on_chunk(const error_code& ec, std::size_t n) {
    if (ec) {
        writing_ = false;
        sends_.clear();
        if (write_timer_) write_timer_->cancel();
        return fail(ec, "Error writing: ");
    }
    bool finished = false;
    std::function<void()> handler = sends_.advance(n, finished);
    const bool in_one_piece = send_done_ == 0 && finished;
    send_done_ += n;
    const Time_point now = clock_();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_chunk_).count();
    // Rate of the last chunk in bytes per second: 65536 bytes after 500 ms gives 131072. An
    // interval of 0 or 1 ms counts as 1 ms, so the division never uses zero.
    send_rate_ = double(n) * 1000.0 / double(ms <= 1 ? 1 : ms);
    last_chunk_ = now;
    // Progress lines are written only for a frame that needed more than one chunk and has been
    // under way for over a second.
    if (!in_one_piece && now - send_start_ > std::chrono::milliseconds(1000))
        log() << send_progress_text(send_done_, send_total_, send_rate_) << std::endl;
    if (!finished) return write_chunk();
    if (sends_.empty()) {
        writing_ = false;
        if (write_timer_) write_timer_->cancel();
    } else {
        start_send();
    }
    // The finished frame's handler runs last, after the next frame has been started or the writing
    // state cleared, so a handler that queues another frame finds consistent state.
    if (handler) handler();
}

}  // namespace net
