/*
 * Keeps one process-wide count of the bytes every Budget_share holds, against a budget that can be
 * replaced at any time. A share adds its growth with a compare-and-swap loop and subtracts what it
 * gives back, so shares growing on different threads cannot together take the count past the
 * budget.
 */
#include "net/message_budget.hpp"

#include <atomic>

namespace net {

namespace {
std::atomic<std::size_t> budget{default_message_budget};
std::atomic<std::size_t> in_use{0};
}  // namespace

void set_message_budget(std::size_t bytes) { budget = bytes; }
std::size_t message_budget() { return budget; }
std::size_t message_bytes_in_use() { return in_use; }

std::string message_budget_refusal(std::size_t wanted) {
    return "a message of " + std::to_string(wanted) + " bytes would pass the server's memory budget of " +
           std::to_string(budget.load()) + " bytes for incoming messages";
}

Budget_share& Budget_share::operator=(Budget_share&& other) noexcept {
    if (this != &other) {
        // The share being overwritten gives its bytes back first, so they are not counted twice.
        release();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool Budget_share::resize(std::size_t bytes) {
    if (bytes <= bytes_) {
        in_use -= bytes_ - bytes;
        bytes_ = bytes;
        return true;
    }
    const std::size_t more = bytes - bytes_;
    std::size_t used = in_use.load();
    do {
        const std::size_t limit = budget.load();
        // used > limit refuses growth while a lowered budget is already exceeded; comparing with
        // limit - used avoids overflowing used + more. Budget 1000, 900 used, 200 more: 200 > 100,
        // refused.
        if (used > limit || more > limit - used) return false;
    } while (!in_use.compare_exchange_weak(used, used + more));
    bytes_ = bytes;
    return true;
}

void Budget_share::release() noexcept {
    in_use -= bytes_;
    bytes_ = 0;
}

}  // namespace net
