#pragma once
/// evo::Evolve_thread: the worker thread that runs one island's generations
/// back to back until asked to stop.

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "evo/engine/thread_priority.hpp"
#include "kel/rand48.hpp"

namespace evo {

class Settings;

/// Drives one island (any type with step(kel::Rand48&, const Settings&) and
/// a std::mutex& state_mutex() held around each step) on a thread of its
/// own, at idle priority, with a generator of its own seeded from a number
/// the session draws.
///
/// Control (start, request_stop, stop_and_join) comes from one thread, the
/// session's; is_running may be asked from any thread. The island and the
/// settings must outlive the worker: stop_and_join (or the destructor)
/// before either goes.
///
/// A step that throws (only running out of memory can) ends the worker: it
/// clears `running` and keeps the message (failure()); the process goes on.
template <class Island>
class Evolve_thread {
public:
    /// `priority` is what the worker asks for when it starts: idle for a
    /// search, normal where measurements must not depend on the machine's
    /// other load (benchmarks, timed tests).
    explicit Evolve_thread(std::uint32_t seed, Thread_priority priority = Thread_priority::idle)
        : rng_(seed), priority_(priority) {}
    ~Evolve_thread() { stop_and_join(); }
    Evolve_thread(const Evolve_thread&) = delete;
    Evolve_thread& operator=(const Evolve_thread&) = delete;

    /// Stops and joins a previous worker of this object, then launches a new
    /// one on `island`. The worker's first check of the stop flag waits for
    /// start to return.
    void start(Island& island, const Settings& settings) {
        stop_and_join();
        std::lock_guard<std::mutex> lock(lock_);
        stop_requested_ = false;
        running_ = true;
        failure_.clear();
        thread_ = std::thread([this, &island, &settings] { run(island, settings); });
    }

    /// Asks the loop to end after the current step; returns at once.
    void request_stop() {
        std::lock_guard<std::mutex> lock(lock_);
        stop_requested_ = true;
    }

    /// Asks the loop to end and waits for the worker. Returns at once when
    /// there is no worker or it has already been joined.
    void stop_and_join() {
        request_stop();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    /// True from start until the loop has ended.
    bool is_running() const {
        std::lock_guard<std::mutex> lock(lock_);
        return running_;
    }

    /// Why the last worker ended early, or empty.
    std::string failure() const {
        std::lock_guard<std::mutex> lock(lock_);
        return failure_;
    }

    /// The worker's generator; read it only while no worker runs.
    const kel::Rand48& generator() const { return rng_; }

private:
    void run(Island& island, const Settings& settings) {
        // Refused or not, the search goes on at whatever priority it has.
        set_current_thread_priority(priority_);
        std::string failure;
        try {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    if (stop_requested_) break;
                }
                {
                    std::lock_guard<std::mutex> state(island.state_mutex());
                    island.step(rng_, settings);
                }
                yield_current_thread();
            }
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "step failed";
        } catch (...) {
            failure = "step failed";
        }
        std::lock_guard<std::mutex> lock(lock_);
        failure_ = std::move(failure);
        running_ = false;
    }

    kel::Rand48 rng_;
    const Thread_priority priority_;
    mutable std::mutex lock_;
    bool stop_requested_ = false;
    bool running_ = false;
    std::string failure_;
    std::thread thread_;
};

}  // namespace evo
