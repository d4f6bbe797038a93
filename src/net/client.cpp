/*
 * Coordinates one client's search across this server and peer servers. A start deals the bounded
 * host list into groups round-robin, opens one Client_connection to the last host of each group
 * (handing it the rest of the group and where its slice begins), and, when asked, runs a local
 * Search_session on the slice left over. Pause, resume, stop and shutdown fan out to the current
 * peers and the local search, whose running state and progress are answered together. all_peers_
 * keeps weak references to every connection made, so their logs can be closed before this
 * coordinator's.
 */
#include "net/client.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <boost/make_shared.hpp>

#include "evo/engine/search_session.hpp"
#include "evo/settings/settings.hpp"

namespace net {

Client::Client(std::ostream* log_target, int thread_count)
    : log_(log_target, ""),
      peer_tls_context_(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23)),
      thread_count_(thread_count) {
    // Peers are servers of our own with self-made certificates: nothing to
    // verify them against.
    peer_tls_context_->set_verify_mode(boost::asio::ssl::verify_none);
}

Client::~Client() {
    // Logs are closed first, so nothing the stopping steps below write reaches a log_target that
    // may already be gone.
    close_logs();
    stop();
    stop_all();
    // stop_all leaves busy peers or a running local search counted by is_running; shutdown then
    // stops the local search outright.
    if (is_running()) shutdown();
    if (peers_open()) shutdown();
    // Peers still closing keep themselves alive; their logs are closed, so
    // they never reach this coordinator's logger.
}

void Client::close_logs() {
    log_.close();
    // Connections dropped by a later start may still be alive while they close, so their logs are
    // closed too.
    for (const auto& weak : all_peers_)
        if (const auto p = weak.lock()) p->logger().close();
}

void Client::set_settings(std::shared_ptr<evo::Settings> settings) { settings_ = std::move(settings); }

Peer_list Client::parse_hosts(const std::string& hosts) { return net::parse_hosts(hosts); }

void Client::start_search_hosts(const std::string& hosts, int island_groups, bool run_local, int fit_first,
                                int fit_end) {
    if (!settings_) return;
    Host_list_report report;
    const Peer_list peers = parse_host_list(hosts, &report);
    if (report.total() > 0) log_ << report.text() << std::endl;
    start_bounded(peers, island_groups, run_local, fit_first, fit_end);
}

std::vector<Peer_list> Client::deal(const Peer_list& peers, int island_groups) {
    // Example: five peers and island_groups 2 give groups {0,2,4} and {1,3}; island_groups 0 or 1
    // puts every peer in one group, and an empty list gives empty groups that start_bounded skips.
    const std::size_t groups = island_groups >= 2 ? static_cast<std::size_t>(island_groups) : 1;
    std::vector<Peer_list> out(groups);
    for (std::size_t i = 0; i < peers.size(); ++i) out[i % groups].push_back(peers[i]);
    return out;
}

void Client::forget_expired_peers() {
    // Drops references to connections already destroyed, so repeated starts do not grow the list
    // without bound.
    all_peers_.erase(std::remove_if(all_peers_.begin(), all_peers_.end(),
                                    [](const boost::weak_ptr<Client_connection>& p) { return p.expired(); }),
                     all_peers_.end());
}

void Client::start_search(const Peer_list& peers, int island_groups, bool run_local, int fit_first, int fit_end) {
    // Without settings there is nothing to search or to hand on.
    if (!settings_) return;
    Host_list_report report;
    const Peer_list usable = bound_peer_list(peers, &report);
    if (report.total() > 0) log_ << report.text() << std::endl;
    start_bounded(usable, island_groups, run_local, fit_first, fit_end);
}

void Client::start_bounded(const Peer_list& usable, int island_groups, bool run_local, int fit_first,
                           int fit_end) {
    running_ = true;
    paused_ = false;
    // Connections of an earlier search would otherwise keep driving their
    // peers for a search nobody asks about any more.
    for (const auto& p : peers_) p->request_stop(true);
    peers_.clear();
    local_search_.reset();
    forget_expired_peers();
    // A local search given the range 0..0 is widened to 0..1 so it has a slice to fit.
    if (run_local && fit_first == 0 && fit_end == 0) fit_end = 1;
    fit_first_ = fit_first;
    fit_end_ = fit_end;
    for (Peer_list& group : deal(usable, island_groups)) {
        if (group.empty()) continue;
        const std::size_t servers = group.size();
        // The last host becomes the direct peer; the rest of the group is handed to it to spread
        // further.
        const auto target = group.back();
        group.pop_back();
        auto peer = boost::make_shared<Client_connection>(peer_tls_context_, target.first, target.second,
                                                          std::move(group), settings_, &log_, fit_first, fit_end,
                                                          peer_timing_);
        peers_.push_back(peer);
        all_peers_.push_back(peer);
        peer->start();
        // Each group's slices begin where the previous group's end: with fit_first 0 and groups of
        // 3 and 2, the peers start at 0 and 3, and a local search at 5.
        fit_first += static_cast<int>(servers);
    }
    if (run_local) {
        // Every server of a tree says which linear models it fits, so that
        // the slices can be seen to share the work out.
        log_ << "Local search: linear fitting slice " << fit_first << " of " << fit_end << std::endl;
        local_search_ = std::make_shared<evo::Search_session>();
        local_search_->set_settings(settings_, thread_count_);
        local_search_->start(true, fit_first, fit_end);
    }
}

void Client::pause() {
    paused_ = true;
    for (const auto& p : peers_) p->set_paused(true);
    if (local_search_) local_search_->pause();
}

void Client::resume() {
    paused_ = false;
    for (const auto& p : peers_) p->set_paused(false);
    if (local_search_) local_search_->start(false, fit_first_, fit_end_);
}

void Client::stop() {
    for (const auto& p : peers_) p->request_stop();
    // The local search is only paused here, so it can be started again; shutdown() stops it.
    if (local_search_) local_search_->pause();
    running_ = false;
    paused_ = false;
}

void Client::stop_all() {
    running_ = false;
    stop();
    for (const auto& p : peers_) {
        p->request_stop(true);
        if (!p->is_open()) p->disconnect();
    }
    if (local_search_) local_search_->pause();
}

void Client::shutdown() {
    running_ = false;
    stop_all();
    if (local_search_) local_search_->stop();
    for (const auto& p : peers_)
        if (p->is_open()) p->disconnect();
}

void Client::resume_until_running() {
    while (paused_ && is_running()) {
        paused_ = false;
        for (const auto& p : peers_) p->set_paused(false);
        if (local_search_) local_search_->start(false, fit_first_, fit_end_);
        std::this_thread::yield();
    }
}

bool Client::is_running() const {
    if (running_) return true;
    for (const auto& p : peers_)
        if (p->busy) return true;
    return local_search_ && local_search_->is_running();
}

// A pause counts only while something still runs.
bool Client::is_paused() const { return paused_ && is_running(); }

bool Client::peers_open() const {
    for (const auto& weak : all_peers_) {
        const auto p = weak.lock();
        if (p && p->is_open()) return true;
    }
    return false;
}

evo::Search_progress Client::get_progress() {
    evo::Search_progress out;
    for (const auto& p : peers_) {
        // A peer's last progress includes what hosts it failed over from had found, so counts
        // survive a fail-over.
        evo::Search_progress copy = p->last_progress();
        if (!p->is_open() || !p->busy) copy.cores_in_use = 0;
        out.merge(copy);
    }
    if (local_search_) out.merge(local_search_->progress());
    return out;
}

void Client::seed_solution(const std::string& text, std::int64_t age) {
    // Each peer queues the text under its own count and byte limits, dropping its oldest entries
    // to make room.
    for (const auto& p : peers_) p->push_solution(text, age);
    if (local_search_) local_search_->add_solution(text, age);
}

}  // namespace net
