#include "net/client.hpp"

#include <thread>

#include "evo/engine/search_session.hpp"
#include "evo/settings/settings.hpp"

namespace net {

Client::Client(std::ostream* log_target, int thread_count) : log_(log_target, ""), thread_count_(thread_count) {}

Client::~Client() {
    close_logs();
    stop();
    stop_all();
    if (is_running()) shutdown();
}

void Client::close_logs() { log_.close(); }

void Client::set_settings(std::shared_ptr<evo::Settings> settings) { settings_ = std::move(settings); }

Peer_list Client::parse_hosts(const std::string& hosts) {
    Peer_list out;
    const std::string separators = "\r\n,; \t";
    const std::string blanks = " \t\r\n\f\v";
    auto trim = [&](const std::string& s) {
        const auto first = s.find_first_not_of(blanks);
        if (first == std::string::npos) return std::string();
        return s.substr(first, s.find_last_not_of(blanks) - first + 1);
    };
    std::size_t pos = 0;
    while (pos <= hosts.size()) {
        std::size_t end = hosts.find_first_of(separators, pos);
        if (end == std::string::npos) end = hosts.size();
        std::string piece = trim(hosts.substr(pos, end - pos));
        pos = end + 1;
        if (piece.empty() || piece[0] == '#' || piece[0] == '/' || piece[0] == '%') continue;
        int port = 443;
        std::string host = piece;
        const auto colon = piece.find(':');
        if (colon != std::string::npos) {
            host = trim(piece.substr(0, colon));
            const std::string text = trim(piece.substr(colon + 1));
            try {
                std::size_t used = 0;
                const int parsed = std::stoi(text, &used, 10);
                if (used == text.size()) port = parsed;
            } catch (const std::exception&) {
            }
        }
        out.emplace_back(host, port);
    }
    return out;
}

void Client::start_search_hosts(const std::string& hosts, int island_groups, bool run_local, int fit_first,
                                int fit_end) {
    start_search(parse_hosts(hosts), island_groups, run_local, fit_first, fit_end);
}

void Client::start_search(const Peer_list& peers, int island_groups, bool run_local, int fit_first, int fit_end) {
    // Peer servers are not dealt yet: this coordinator runs the local search only.
    (void)peers;
    (void)island_groups;
    if (!settings_) return;
    running_ = true;
    paused_ = false;
    peers_.clear();
    local_search_.reset();
    if (run_local && fit_first == 0 && fit_end == 0) fit_end = 1;
    fit_first_ = fit_first;
    fit_end_ = fit_end;
    if (run_local) {
        local_search_ = std::make_shared<evo::Search_session>();
        local_search_->set_settings(settings_, thread_count_);
        local_search_->start(true, fit_first, fit_end);
    }
}

void Client::pause() {
    paused_ = true;
    if (local_search_) local_search_->pause();
}

void Client::resume() {
    paused_ = false;
    if (local_search_) local_search_->start(false, fit_first_, fit_end_);
}

void Client::stop() {
    if (local_search_) local_search_->pause();
    running_ = false;
    paused_ = false;
}

void Client::stop_all() {
    running_ = false;
    stop();
    if (local_search_) local_search_->pause();
}

void Client::shutdown() {
    running_ = false;
    stop_all();
    if (local_search_) local_search_->stop();
}

void Client::resume_until_running() {
    while (paused_ && is_running()) {
        paused_ = false;
        if (local_search_) local_search_->start(false, fit_first_, fit_end_);
        std::this_thread::yield();
    }
}

bool Client::is_running() const {
    if (running_) return true;
    return local_search_ && local_search_->is_running();
}

bool Client::is_paused() const { return paused_ && is_running(); }

evo::Search_progress Client::get_progress() {
    evo::Search_progress out;
    if (local_search_) out.merge(local_search_->progress());
    return out;
}

void Client::seed_solution(const std::string& text, std::int64_t age) {
    if (local_search_) local_search_->add_solution(text, age);
}

}  // namespace net
