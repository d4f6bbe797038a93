#include "search_tool/peers.hpp"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "evo/settings/settings.hpp"
#include "net/client.hpp"
#include "net/io_service.hpp"
#include "net/peers_option.hpp"
#include "search_tool/search_tool.hpp"

namespace glimra {

std::string read_tool_peers(const std::string& value) {
    try {
        return net::read_peers_argument(value);
    } catch (const std::runtime_error& e) {
        throw Tool_input_error(e.what());
    }
}

Tool_peers::Tool_peers(const std::string& hosts, std::shared_ptr<evo::Settings> settings, std::ostream* log)
    : client_(std::make_unique<net::Client>(log)) {
    // This process listens on no port, so no entry can be itself.
    const net::Peer_list peers = net::clean_peer_list(hosts, {});
    servers_ = 1 + static_cast<int>(peers.size());
    client_->set_settings(std::move(settings));
    // The local islands run in the tool's own session (its seed, its
    // priority), so the coordinator runs none.
    client_->start_search(peers, 2, false, 0, servers_);
}

Tool_peers::~Tool_peers() {
    stop();
    client_.reset();
    // Connections still closing finish their handlers now, not never.
    serve(std::chrono::milliseconds(0));
}

void Tool_peers::serve(std::chrono::duration<double> time) {
    using clock = std::chrono::steady_clock;
    boost::asio::io_context& io = net::global_io_service();
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(time);
    for (;;) {
        if (io.stopped()) io.restart();
        try {
            if (time.count() <= 0) {
                io.poll();
                return;
            }
            io.run_until(until);
        } catch (const std::exception& e) {
            // A peer's failure ends that peer's exchange, not the search.
            std::cerr << "Peer connection error: " << e.what() << "\n";
            continue;
        }
        if (clock::now() >= until) return;
        // Nothing left to serve: the remaining time is a plain pause.
        std::this_thread::sleep_until(until);
        return;
    }
}

evo::Search_progress Tool_peers::progress() { return client_ ? client_->get_progress() : evo::Search_progress(); }

void Tool_peers::stop(std::chrono::milliseconds limit) {
    if (!client_) return;
    client_->stop();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (client_->peers_open() && std::chrono::steady_clock::now() < until) serve(std::chrono::milliseconds(20));
}

}  // namespace glimra
