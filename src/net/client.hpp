#pragma once
/// net::Client: the search coordinator every client connection owns. It holds
/// the settings the client sent, runs the search on this server and on peer
/// servers, and answers for all of them together: one running state, one
/// pause state, one merged progress record.

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "evo/engine/search_progress.hpp"
#include "kel/logger.hpp"
#include "net/client_connection.hpp"
#include "net/host_list.hpp"

namespace evo {
class Settings;
class Search_session;
}  // namespace evo

namespace boost {
namespace asio {
namespace ssl {
class context;
}
}  // namespace asio
}  // namespace boost

namespace net {

/// Every operation runs on the thread that calls it: the network thread.
class Client {
public:
    /// `log_target` is the owning connection's logger; it must outlive this
    /// object or close_logs() must have been called. `thread_count` islands
    /// run locally; 0 means kel::core_count().
    explicit Client(std::ostream* log_target, int thread_count = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    kel::Logger& logger() { return log_; }
    void close_logs();

    /// A running local search keeps the settings it was started with.
    void set_settings(std::shared_ptr<evo::Settings> settings);
    const std::shared_ptr<evo::Settings>& settings() const { return settings_; }

    /// Deals `peers` into `island_groups` groups, connects to the last host
    /// of each and hands it the rest of its group; runs a local search when
    /// `run_local`. Without settings nothing starts.
    void start_search(const Peer_list& peers, int island_groups, bool run_local, int fit_first, int fit_end);
    /// Either way the list is first held to the limits of bound_peer_list
    /// (net/host_list.hpp); what it leaves out is logged in one line.
    /// The same with a host list text ("host[:port]" pieces separated by
    /// "\r\n,; \t"; see parse_host_list).
    void start_search_hosts(const std::string& hosts, int island_groups, bool run_local, int fit_first,
                            int fit_end);
    /// net::parse_hosts: the pieces of the text, before any limit.
    static Peer_list parse_hosts(const std::string& hosts);

    void pause();
    void resume();
    void stop();
    void stop_all();
    /// Stops everything and waits for the local workers to end.
    void shutdown();
    void resume_until_running();

    bool is_running() const;
    bool is_paused() const;

    /// Every peer's last progress (a closed or idle peer counts no cores)
    /// merged with the local search's.
    evo::Search_progress get_progress();
    /// Forwards a solution text and its age to every peer and the local search.
    void seed_solution(const std::string& text, std::int64_t age);

    /// The local search of the current start, or null.
    const std::shared_ptr<evo::Search_session>& local_search() const { return local_search_; }

    /// The direct peer connections of the current search.
    const std::vector<boost::shared_ptr<Client_connection>>& peers() const { return peers_; }
    /// Whether a peer connection made by this coordinator, current or
    /// dropped by a later start, still has its socket open.
    bool peers_open() const;
    /// Pacing of the peer connections made from now on.
    void set_peer_timing(const Peer_timing& timing) { peer_timing_ = timing; }

    /// The groups `peers` is dealt into: entry i goes to group i mod the
    /// group count (at least 1), in list order.
    static std::vector<Peer_list> deal(const Peer_list& peers, int island_groups);

private:
    /// Every peer connection made, current ones included, so that their
    /// logs are closed before this coordinator's goes.
    void forget_expired_peers();
    /// start_search on a list already held to the limits.
    void start_bounded(const Peer_list& usable, int island_groups, bool run_local, int fit_first, int fit_end);

    kel::Logger log_;
    std::shared_ptr<boost::asio::ssl::context> peer_tls_context_;
    std::shared_ptr<evo::Settings> settings_;
    std::shared_ptr<evo::Search_session> local_search_;
    std::vector<boost::shared_ptr<Client_connection>> peers_;
    std::vector<boost::weak_ptr<Client_connection>> all_peers_;
    Peer_timing peer_timing_;
    bool running_ = false;
    bool paused_ = false;
    int fit_first_ = 0;
    int fit_end_ = 1;
    const int thread_count_;
};

}  // namespace net
