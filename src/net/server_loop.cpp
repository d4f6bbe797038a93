/*
 * Runs server lifetimes one after another and ends the process once a run says why it should stop.
 * run_server_loop sorts what each run threw into an ending cause or a counted error, and otherwise
 * retries after a pause. make_server_runner builds the run the real process uses: a Server_runner
 * that creates a Server and its optional companion on the global I/O service, runs the service and
 * tears the server down afterwards. Signals reach this code as stop_requested_exception, thrown
 * from a signal_set handler that is armed again before each run and each teardown. command_exists
 * and run_shell_command let the exit sequence run a shell command only when its program is found.
 */
#include "net/server_loop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "net/io_service.hpp"

namespace net {

std::string bind_failure_advice(const std::string& program) {
    return "Listening on ports 80 and 443 requires superuser access. \n"
           "  Try running Glimra server as a superuser or specify port and ssl_port \n"
           "  numbers greater than 1024. E.g. \n"
           "    " + program + " --port 22114 --ssl_port 22113\n";
}

// halt begins as shutdown_when_idle and survives only a server_shutdown_exception; a stop request
// or a configuration error clears it. Every other exception counts as an error and the loop
// retries. A run_server that returns normally is also retried, without counting. The error count
// is never reset, so the rule at the bottom weighs every error since the start.
int run_server_loop(const Loop_hooks& hooks, const std::string& program, bool shutdown_when_idle) {
    // A null hooks.err falls back to standard error.
    std::ostream& err = hooks.err ? *hooks.err : std::cerr;
    const std::time_t start = hooks.now();
    long errors = 0;
    bool halt = shutdown_when_idle;
    for (;;) {
        try {
            hooks.run_server();
        } catch (const server_shutdown_exception&) {
            break;
        } catch (const stop_requested_exception&) {
            halt = false;
            break;
        } catch (const configuration_error& e) {
            err << e.what() << std::endl;
            halt = false;
            break;
        } catch (const boost::system::system_error& e) {
            ++errors;
            err << "Exception: " << e.what() << std::endl;
            // The advice is chosen by an exact match on the exception text, so any other wording
            // of the bind failure gets only the "Exception:" line.
            if (std::string(e.what()) == "bind: Permission denied") err << bind_failure_advice(program) << std::flush;
        } catch (const std::exception& e) {
            ++errors;
            err << "Exception: " << e.what() << "\n";
        } catch (...) {
            ++errors;
            err << "Unknown exception\n";
        }
        // Both conditions must hold. With start at 1000, the 101st error at time 2000 still
        // retries, while any run that ends at 4301 or later, with more than 100 errors counted,
        // ends the loop.
        if (errors > 100 && hooks.now() - start > 3300) {
            err << "Too many errors, terminating instance\n";
            break;
        }
        hooks.sleep_before_retry();
        err << "Retrying...\n" << std::flush;
    }
    err << "Server exiting\n" << std::flush;
    // The loop is left only by a break, so "pause" runs on every exit path and the status is 1
    // whatever the cause.
    if (halt) hooks.shell("halt -f");
    err << "\n" << std::flush;
    hooks.shell("pause");
    return 1;
}

namespace {

// A null new action makes sigaction only report the current disposition. A failing call counts as
// not ignored, so the signal is then watched.
bool ignored_at_start(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Lives for the whole process behind the shared_ptr of make_server_runner, so its signal_set and
// its armed flag carry over from one run to the next.
class Server_runner {
public:
    Server_runner(const Server_settings& settings, std::ostream* log)
        : settings_(settings), log_(log), signals_(global_io_service(), SIGINT, SIGTERM) {
        // Every way a terminal or a service manager ends a process leaves
        // through the teardown, which removes the temporary key file. A
        // hang-up or quit signal the process was started ignoring (nohup, a
        // background job) stays ignored.
        for (int signal : {SIGHUP, SIGQUIT})
            if (!ignored_at_start(signal)) signals_.add(signal);
    }

    // restart clears the stopped state left by a previous run. On failure the companion and the
    // server are released before the exception goes on. If the teardown or the pending-signal
    // check throws stop_requested_exception, that exception leaves in place of the original one.
    void operator()() {
        boost::asio::io_context& io = global_io_service();
        io.restart();
        arm_signals();
        boost::shared_ptr<Server> server;
        std::shared_ptr<Server_companion> companion;
        try {
            server = boost::make_shared<Server>(settings_.shutdown_when_idle, settings_.port, settings_.ssl_port,
                                                settings_.glimra_port, log_, settings_.schedule, settings_.limits);
            server->run();
            // The factory runs only after server->run(), so a companion never exists without a
            // listening server. If the factory throws, the catch below still tears down the server
            // that was built.
            if (settings_.companion) companion = settings_.companion(server);
            io.run();
        } catch (...) {
            close_companion(companion);
            tear_down(server);
            deliver_pending_signal();
            throw;
        }
        close_companion(companion);
        tear_down(server);
    }

private:
    // Its handlers finish while the server's teardown runs the service.
    static void close_companion(std::shared_ptr<Server_companion>& companion) {
        // Exceptions from close are logged and not passed on, so the teardown that follows still
        // happens.
        if (!companion) return;
        try {
            companion->close();
        } catch (const std::exception& e) {
            error_log() << "Exception: " << e.what() << std::endl;
        }
        companion.reset();
    }

    // The flag keeps at most one async_wait outstanding across runs and teardowns. A signal makes
    // the handler throw, and that exception comes out of whichever io.run, run_one_for or poll
    // call executes it. A cancelled wait only clears the flag.
    void arm_signals() {
        if (*signal_armed_) return;
        *signal_armed_ = true;
        // The flag is shared: a wait cancelled when the runner goes still
        // runs its handler later on the service.
        signals_.async_wait([armed = signal_armed_](const boost::system::error_code& ec, int) {
            *armed = false;
            if (!ec) throw stop_requested_exception();
        });
    }

    // Stops the server while the service runs, so that connections can
    // finish closing; a stop signal meanwhile cuts the wait short. Then the
    // handlers left in the service, which hold the server, see it closed and
    // finish, so the last reference goes and the destructor runs now.
    void tear_down(boost::shared_ptr<Server>& server) {
        if (!server) return;
        boost::asio::io_context& io = global_io_service();
        using clock = std::chrono::steady_clock;
        // The preceding run ended, by a throw or by running out of work, and left the service
        // stopped; restart lets it run handlers again.
        io.restart();
        arm_signals();
        server->close();
        const auto until = clock::now() + stop_timeout;
        for (bool done = false; !done;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
            try {
                // Clamped so that a retry after the deadline passes zero rather than a negative
                // duration.
                server->stop(std::max(left, std::chrono::milliseconds(0)));
                done = true;
            } catch (const stop_requested_exception&) {
                stop_pending_ = true;
                done = true;
            } catch (const std::exception& e) {
                error_log() << "Exception: " << e.what() << std::endl;
                // Any other exception retries stop with the smaller budget that is left, until the
                // deadline passes.
                done = clock::now() >= until;
            }
        }
        // The weak_ptr observes the destructor without keeping the server alive.
        boost::weak_ptr<Server> watch = server;
        server.reset();
        const auto release_until = clock::now() + std::chrono::seconds(5);
        // Pumps one handler at a time, waiting at most 10 ms each time and 5 s in all. If
        // references remain after that, the loop gives up and the server outlives this call.
        while (!watch.expired() && clock::now() < release_until) {
            io.restart();
            try {
                io.run_one_for(std::chrono::milliseconds(10));
            } catch (const stop_requested_exception&) {
                // The signal is only recorded and pumping goes on, so the release is not cut
                // short.
                stop_pending_ = true;
            } catch (const std::exception& e) {
                error_log() << "Exception: " << e.what() << std::endl;
            }
        }
        io.restart();
        // The flag is cleared before throwing, so the next teardown starts without a stale
        // request.
        if (stop_pending_) {
            stop_pending_ = false;
            throw stop_requested_exception();
        }
    }
    // A server that cannot even be built never runs the service, so a stop
    // signal would wait forever behind bind failures: look for one now.
    void deliver_pending_signal() {
        // poll runs only handlers that are already ready and then returns, so this never blocks. A
        // stop_requested_exception from the signal handler propagates and replaces the
        // construction error the caller was about to rethrow; other exceptions are logged.
        boost::asio::io_context& io = global_io_service();
        io.restart();
        try {
            io.poll();
        } catch (const stop_requested_exception&) {
            io.restart();
            throw;
        } catch (const std::exception& e) {
            error_log() << "Exception: " << e.what() << std::endl;
        }
        io.restart();
    }

    Server_settings settings_;
    std::ostream* log_;
    boost::asio::signal_set signals_;
    // The async_wait handler holds its own copy of this pointer, so it still has a flag to clear
    // if it runs after the runner is gone.
    std::shared_ptr<bool> signal_armed_ = std::make_shared<bool>(false);
    bool stop_pending_ = false;
};

}  // namespace

// A signal_set cannot be copied, while std::function needs a copyable target. The runner is
// therefore held by shared_ptr, and every copy of the returned function drives the same runner.
std::function<void()> make_server_runner(const Server_settings& settings, std::ostream* log) {
    auto runner = std::make_shared<Server_runner>(settings, log);
    return [runner] { (*runner)(); };
}

// A program containing a slash is tested as given, with access(X_OK) alone. A plain name is tried
// in each ':'-separated entry, where the file must be a regular file and executable:
// "/usr/bin::/bin" tries /usr/bin, then the working directory, then /bin. An empty search_path is
// a single empty entry, so only the working directory is tried.
bool command_exists(const std::string& program, const std::string& search_path) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = search_path.find(':', from);
        std::string dir = search_path.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (dir.empty()) dir = ".";  // an empty entry is the working directory
        const std::string path = dir + "/" + program;
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0)
            return true;
        if (to == std::string::npos) return false;
        from = to + 1;
    }
}

// The program is the first word after leading blanks or tabs: "  halt -f" gives "halt". When no
// blank follows the word, find_first_of returns npos and substr takes the rest of the string.
// Without PATH in the environment, /usr/bin:/bin is searched. The exit status of system is
// discarded.
void run_shell_command(const std::string& command) {
    const std::size_t start = command.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    const std::string program = command.substr(start, command.find_first_of(" \t", start) - start);
    const char* path = std::getenv("PATH");
    if (!command_exists(program, path ? path : "/usr/bin:/bin")) return;
    const int ignored = std::system(command.c_str());
    (void)ignored;
}

Loop_hooks default_loop_hooks(std::function<void()> run_server) {
    Loop_hooks hooks;
    hooks.run_server = std::move(run_server);
    hooks.sleep_before_retry = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    hooks.now = [] { return std::time(nullptr); };
    hooks.shell = run_shell_command;
    hooks.err = &std::cerr;
    return hooks;
}

}  // namespace net
