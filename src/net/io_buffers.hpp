#pragma once
/// The buffers both framings share: the frames waiting to be written on a
/// connection, and a message body that grows with what has arrived while it
/// counts against the message budget.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/framing.hpp"
#include "net/message_budget.hpp"

namespace net {

/// Frames queued on one connection, written oldest first, each in as many
/// pieces as the socket takes; a frame's handler runs once it is all sent.
class Send_queue {
public:
    /// Queues a frame. True when nothing was being written, so the caller
    /// starts writing.
    bool push(std::string bytes, std::function<void()> handler) {
        frames_.push_back({std::move(bytes), std::move(handler)});
        return frames_.size() == 1;
    }
    bool empty() const { return frames_.empty(); }
    /// The unwritten rest of the oldest frame.
    const char* rest() const { return frames_.front().bytes.data() + done_; }
    std::size_t rest_size() const { return frames_.front().bytes.size() - done_; }
    std::size_t front_size() const { return frames_.front().bytes.size(); }
    /// `n` more bytes of the oldest frame went out. When that finishes the
    /// frame, it leaves the queue and its handler is returned; otherwise
    /// the returned handler is empty and `finished` false.
    std::function<void()> advance(std::size_t n, bool& finished) {
        done_ += n;
        finished = done_ >= frames_.front().bytes.size();
        if (!finished) return nullptr;
        std::function<void()> handler = std::move(frames_.front().handler);
        frames_.pop_front();
        done_ = 0;
        return handler;
    }
    /// Drops every frame (their handlers hold the connection).
    void clear() {
        frames_.clear();
        done_ = 0;
    }

private:
    struct Frame {
        std::string bytes;
        std::function<void()> handler;
    };
    std::deque<Frame> frames_;
    std::size_t done_ = 0;
};

/// A message body read in steps. The buffer grows with the bytes that have
/// arrived, never to the announced length at once: many clients announcing
/// large messages and then sending nothing would otherwise hold that much
/// memory each. What it holds is counted against the message budget.
class Budgeted_body {
public:
    /// Starts a body of `total` bytes.
    void begin(std::size_t total) {
        bytes_.clear();
        total_ = total;
    }
    bool complete() const { return bytes_.size() == total_; }
    std::size_t total() const { return total_; }
    /// Grows the buffer by the next read's size; false (leaving it as it
    /// was) when the budget cannot cover it. `at` and `size` then give where
    /// that read goes.
    bool grow(char*& at, std::size_t& size) {
        const std::size_t have = bytes_.size();
        size = total_ - have < step(have) ? total_ - have : step(have);
        if (!share_.resize(have + size)) return false;
        bytes_.resize(have + size);
        at = bytes_.data() + have;
        return true;
    }
    const std::vector<char>& bytes() const { return bytes_; }
    /// Hands the budget share over (to whatever holds the body's text).
    Budget_share take_share() { return std::move(share_); }
    /// Gives the memory back: a large body must not pin it while idle.
    void drop() {
        std::vector<char>().swap(bytes_);
        share_.release();
        total_ = 0;
    }
    std::size_t capacity() const { return bytes_.capacity(); }

private:
    // At least payload_step_bytes, then doubling with what arrived.
    static std::size_t step(std::size_t have) { return have > payload_step_bytes ? have : payload_step_bytes; }

    std::vector<char> bytes_;
    std::size_t total_ = 0;
    Budget_share share_;
};

}  // namespace net
