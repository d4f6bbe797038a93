#pragma once
/// The searches the web view shows: those its page started, and those of
/// the server's desktop and Public API connections. Everything here runs on
/// the network thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <nlohmann/json.hpp>

#include "evo/engine/search_progress.hpp"
#include "kel/logger.hpp"
#include "search_tool/search_tool.hpp"

namespace net {
class Client;
class Server;
}  // namespace net

namespace web {

/// A request the interface refuses: its HTTP status and message.
class Request_error : public std::runtime_error {
public:
    Request_error(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

/// A search to start, as the page sends it.
struct Search_request {
    /// The data: comma-separated text (or the server's data-file format).
    std::string csv;
    /// Empty: the last column as a function of the others.
    std::string target;
    /// Empty: the default building blocks.
    std::vector<std::string> blocks;
    double seconds = 60;
    int metric = 0;
};

/// Samples of a running search's history kept at most; beyond, every
/// second one is dropped, so a long search keeps its whole course coarser.
constexpr std::size_t max_history_samples = 1200;
/// Rows whose values /values sends at most (evenly spaced over the data).
constexpr std::size_t max_value_rows = 2000;

class Searches {
public:
    using clock = std::chrono::steady_clock;

    /// Searches the page starts log to `log`; `server` lists the others.
    Searches(std::ostream* log, boost::weak_ptr<net::Server> server, std::size_t running_limit,
             std::size_t kept_limit);
    ~Searches();
    Searches(const Searches&) = delete;
    Searches& operator=(const Searches&) = delete;

    /// Reads and checks the data as glimra-search does and starts a local
    /// search on them. Returns {"id", "rows", "left_out"}; throws
    /// Request_error (400 for bad input, 503 when enough run already).
    nlohmann::json start(const Search_request& request);

    nlohmann::json list();
    /// Progress and the whole front; 404 for an unknown id.
    nlohmann::json details(int id);
    nlohmann::json history(int id);
    /// The target's values and entry `entry`'s per row (and the single
    /// input's, when the target has one); 404 for an unknown id or entry.
    nlohmann::json values(int id, std::size_t entry);
    /// "pause", "resume" or "stop"; 409 when the search is not in a state
    /// for it.
    nlohmann::json control(int id, const std::string& action);

    /// Once a second: finds the connections' searches, samples every
    /// running search's history, ends the page's searches that reached
    /// their time.
    void tick();
    /// Stops the page's searches and waits for their workers.
    void close();

private:
    struct Search;
    Search& find(int id);
    void discover();
    void account(Search& s, clock::time_point now);
    /// Takes fresh progress (at most every refresh_interval) and rebuilds
    /// the front's entries when the front changed.
    void refresh(Search& s, bool force = false);
    bool ensure_settings(Search& s);
    /// Adds a point to the search's history (fresh progress first).
    void sample(Search& s);
    std::string state_of(const Search& s) const;
    nlohmann::json summary(Search& s);
    void forget_ended();

    kel::Logger log_;
    boost::weak_ptr<net::Server> server_;
    std::size_t running_limit_;
    std::size_t kept_limit_;
    int next_id_ = 1;
    std::map<int, std::unique_ptr<Search>> searches_;
    bool closed_ = false;
};

}  // namespace web
