#include "net/server_loop.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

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

int run_server_loop(const Loop_hooks& hooks, const std::string& program, bool shutdown_when_idle) {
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
        } catch (const boost::system::system_error& e) {
            ++errors;
            err << "Exception: " << e.what() << std::endl;
            if (std::string(e.what()) == "bind: Permission denied") err << bind_failure_advice(program) << std::flush;
        } catch (const std::exception& e) {
            ++errors;
            err << "Exception: " << e.what() << "\n";
        } catch (...) {
            ++errors;
            err << "Unknown exception\n";
        }
        if (errors > 100 && hooks.now() - start > 3300) {
            err << "Too many errors, terminating instance\n";
            break;
        }
        hooks.sleep_before_retry();
        err << "Retrying...\n" << std::flush;
    }
    err << "Server exiting\n" << std::flush;
    if (halt) hooks.shell("halt -f");
    err << "\n" << std::flush;
    hooks.shell("pause");
    return 1;
}

namespace {

class Server_runner {
public:
    Server_runner(const Server_settings& settings, std::ostream* log)
        : settings_(settings), log_(log), signals_(global_io_service(), SIGINT, SIGTERM) {}

    void operator()() {
        boost::asio::io_context& io = global_io_service();
        io.restart();
        if (!*signal_armed_) {
            *signal_armed_ = true;
            // The flag is shared: a wait cancelled when the runner goes still
            // runs its handler later on the service.
            signals_.async_wait([armed = signal_armed_](const boost::system::error_code& ec, int) {
                *armed = false;
                if (!ec) throw stop_requested_exception();
            });
        }
        boost::shared_ptr<Server> server;
        try {
            server = boost::make_shared<Server>(settings_.shutdown_when_idle, settings_.port, settings_.ssl_port,
                                                settings_.glimra_port, log_, settings_.schedule);
            server->run();
            io.run();
        } catch (...) {
            tear_down(server);
            deliver_pending_signal();
            throw;
        }
        tear_down(server);
    }

private:
    // Handlers left in the service hold the server; let them see it closed
    // and finish, so the last reference goes and the destructor runs now.
    void tear_down(boost::shared_ptr<Server>& server) {
        if (!server) return;
        boost::asio::io_context& io = global_io_service();
        server->close();
        boost::weak_ptr<Server> watch = server;
        server.reset();
        for (int round = 0; round < 10000 && !watch.expired(); ++round) {
            io.restart();
            try {
                if (io.poll() == 0) std::this_thread::yield();
            } catch (const stop_requested_exception&) {
                stop_pending_ = true;
            } catch (const std::exception& e) {
                error_log() << "Exception: " << e.what() << std::endl;
            }
        }
        io.restart();
        if (stop_pending_) {
            stop_pending_ = false;
            throw stop_requested_exception();
        }
    }

    // A server that cannot even be built never runs the service, so a stop
    // signal would wait forever behind bind failures: look for one now.
    void deliver_pending_signal() {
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
    std::shared_ptr<bool> signal_armed_ = std::make_shared<bool>(false);
    bool stop_pending_ = false;
};

}  // namespace

std::function<void()> make_server_runner(const Server_settings& settings, std::ostream* log) {
    auto runner = std::make_shared<Server_runner>(settings, log);
    return [runner] { (*runner)(); };
}

Loop_hooks default_loop_hooks(std::function<void()> run_server) {
    Loop_hooks hooks;
    hooks.run_server = std::move(run_server);
    hooks.sleep_before_retry = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    hooks.now = [] { return std::time(nullptr); };
    hooks.shell = [](const std::string& command) {
        const int ignored = std::system(command.c_str());
        (void)ignored;
    };
    hooks.err = &std::cerr;
    return hooks;
}

}  // namespace net
