#pragma once
/// glimra-search --peers: the search handed on to glimra-server peers, as a
/// server hands a desktop client's search on, beside the local islands.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "evo/engine/search_progress.hpp"

namespace evo {
class Settings;
}
namespace net {
class Client;
}

namespace glimra {

/// The value of --peers as a host list text: the value itself, or the
/// contents of the file named after a leading '@'. Throws Tool_input_error
/// when that file cannot be read.
std::string read_tool_peers(const std::string& value);

/// The peer servers of one run, driven by a search coordinator (net::Client)
/// whose connections run on the process's I/O service, on the thread that
/// calls serve(); every member runs on that thread.
class Tool_peers {
public:
    /// Connects to the peers of `hosts` (repeated entries left out) and
    /// starts the search there: the list is dealt into two groups and each
    /// group's last host takes the rest of its group, as a server deals the
    /// hosts of a desktop client's start. Peers take the linear-fitting
    /// slices 0 to servers() - 2; the local islands take local_slice().
    /// The coordinator's lines ("Trying: ...", "Connected to: ...") go to
    /// `log`.
    Tool_peers(const std::string& hosts, std::shared_ptr<evo::Settings> settings, std::ostream* log);
    ~Tool_peers();
    Tool_peers(const Tool_peers&) = delete;
    Tool_peers& operator=(const Tool_peers&) = delete;

    /// Peers named, plus this process.
    int servers() const { return servers_; }
    int local_slice() const { return servers_ - 1; }

    /// Serves the peer connections for `time` (in place of a sleep).
    void serve(std::chrono::duration<double> time);

    /// The peers' merged progress: every peer's latest report, without the
    /// cores of a peer that is not working for the search.
    evo::Search_progress progress();

    /// Stops the search on the peers and serves their connections until
    /// each has said goodbye, or `limit` has passed. What they reported
    /// stays in progress().
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    std::unique_ptr<net::Client> client_;
    int servers_ = 1;
};

}  // namespace glimra
