#pragma once
/// Memory the whole process lets incoming messages hold at once.
///
/// One connection may receive a frame of up to max_frame_bytes and inflate a
/// blob to as much text, and a few hundred kilobytes of zlib stream can
/// claim that much. The budget bounds what all connections together hold:
/// frame bodies while they arrive, and a message's text while it is inflated
/// and parsed. A message that would take the process past it is refused.

#include <cstddef>
#include <string>

namespace net {

/// The budget unless a test sets another.
constexpr std::size_t default_message_budget = std::size_t(1) << 30;

/// Replaces the budget (tests lower it); shares already held stay valid.
void set_message_budget(std::size_t bytes);
std::size_t message_budget();
/// Bytes held by all shares now.
std::size_t message_bytes_in_use();

/// "Error reading buffer: " follows with this text when a share cannot grow.
std::string message_budget_refusal(std::size_t wanted);

/// One message's part of the budget, given back when the share goes.
/// Shares may be taken and given back from any thread.
class Budget_share {
public:
    Budget_share() = default;
    ~Budget_share() { release(); }
    Budget_share(Budget_share&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    Budget_share& operator=(Budget_share&& other) noexcept;
    Budget_share(const Budget_share&) = delete;
    Budget_share& operator=(const Budget_share&) = delete;

    /// Grows or shrinks the share to `bytes`. False, leaving the share as it
    /// was, when the budget cannot cover the growth.
    bool resize(std::size_t bytes);
    void release() noexcept;
    std::size_t size() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

}  // namespace net
