#pragma once
/// The entry point's retry loop: run a server, report what ended it, wait,
/// run a fresh one; then the exit sequence.

#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "net/server.hpp"

namespace net {

/// Thrown when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives: ends the loop
/// through the normal teardown (the temporary key file goes with the
/// server), and the machine is never halted for it.
class stop_requested_exception : public std::exception {
public:
    const char* what() const noexcept override { return "Stop requested"; }
};

/// Everything the loop does to the outside world, so that tests can replace it.
struct Loop_hooks {
    /// One server lifetime: returns or throws when the run ends.
    std::function<void()> run_server;
    /// The pause before a retry (one second).
    std::function<void()> sleep_before_retry;
    /// Wall-clock seconds, for the error-rate rule.
    std::function<std::time_t()> now;
    /// Runs a shell command ("halt -f", "pause"); failures are ignored.
    std::function<void(const std::string&)> shell;
    std::ostream* err = nullptr;
};

/// The lines printed after "bind: Permission denied", each with its newline.
std::string bind_failure_advice(const std::string& program);

/// Runs servers until one asks to shut down, a stop is requested, the
/// configuration cannot work (configuration_error: its text is written once
/// and the machine is not halted), or more than 100 errors have been counted
/// more than 55 minutes after the start. Returns the exit status (always 1).
int run_server_loop(const Loop_hooks& hooks, const std::string& program, bool shutdown_when_idle);

/// Something that runs beside each server on the same I/O service (the web
/// view): made once the server listens, closed before the server is torn
/// down (it then ends its own connections and work), released with it.
class Server_companion {
public:
    virtual ~Server_companion() = default;
    virtual void close() = 0;
};
/// Makes the companion of a fresh server; may throw as the server's
/// constructor does (a port that cannot be bound), which fails that run.
using Companion_factory = std::function<std::shared_ptr<Server_companion>(const boost::shared_ptr<Server>&)>;

/// What the real process passes as Loop_hooks::run_server: creates a Server on
/// the global I/O service, runs the service until a handler throws, then
/// tears the server down (Server::stop, at most stop_timeout) so its ports
/// and certificate file are released before the next one starts. SIGINT,
/// SIGTERM, SIGHUP and SIGQUIT become stop_requested_exception, during the
/// teardown too.
struct Server_settings {
    bool shutdown_when_idle = false;
    int port = 80;
    int ssl_port = 443;
    int glimra_port = 22112;
    Idle_schedule schedule;
    Server_limits limits;
    /// Empty: none.
    Companion_factory companion;
};
std::function<void()> make_server_runner(const Server_settings& settings, std::ostream* log);

/// The hooks of the real process: run_shell_command, a one-second sleep, time().
Loop_hooks default_loop_hooks(std::function<void()> run_server);

/// True when `program` names an executable file: a path as given, or a
/// plain name found in one of the directories of `search_path` (a PATH
/// value, directories separated by ':').
bool command_exists(const std::string& program, const std::string& search_path);

/// Runs `command` through the system shell when its first word is a
/// program on the PATH; otherwise does nothing, so that the shell's
/// complaint about a missing command ("pause" on most systems) never
/// reaches the console.
void run_shell_command(const std::string& command);

}  // namespace net
