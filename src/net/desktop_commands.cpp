// The desktop command loop of Server_connection.
#include <exception>
#include <new>

#include <boost/pointer_cast.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "evo/engine/search_progress.hpp"
#include "evo/settings/settings.hpp"
#include "math/expr/printer.hpp"
#include "net/error_code.hpp"
#include "net/server_connection.hpp"

namespace net {

const char* const pause_without_search_text = "Cannot pause, no search is running";
const char* const start_without_settings_text = "Cannot start search, no data and settings have been received";
const char* const invalid_slice_text = "Cannot start search, invalid linear fitting slice";

namespace {

// A valid target is an equation_equal node with exactly two arguments, its two sides.
bool is_equation(const math::Expression& target) {
    return target.op.id == math::op::equation_equal && target.args.size() == 2;
}

}  // namespace

// Reads one command id; the handler holds a Server_connection pointer, keeping the connection
// alive until the id arrives.
void Server_connection::read_command() {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    read_value([self](std::uint32_t id) { self->on_command(id); });
}

// Each command answered through reply reads the next command only after the answer is written, so
// commands are handled one at a time.
void Server_connection::reply(const Error_code& code) {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    write_object([self] { self->read_command(); }, code);
}

// Polls the coordinator again after command_recheck_interval instead of blocking the I/O thread.
// It does nothing if the timer was cancelled or the connection has closed, and then nothing is
// replied.
void Server_connection::recheck(void (Server_connection::*handler)()) {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    recheck_timer_.expires_after(command_recheck_interval);
    recheck_timer_.async_wait([self, handler](const boost::system::error_code& ec) {
        if (!ec && self->is_open()) ((*self).*handler)();
    });
}

void Server_connection::on_command(std::uint32_t id) {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    switch (id) {
    // Disconnect gets no reply and no further read; searches stop only when a coordinator is set.
    case desktop::disconnect_command:
        if (coordinator_) coordinator_->stop_all();
        disconnect();
        return;
    case desktop::start_command:
        // Commands that carry data read one object frame, then hand its decoded items to the
        // matching handler.
        read_object<Peer_list, int, int>(
            [self](const Peer_list& peers, int fit_first, int fit_end) { self->on_start(peers, fit_first, fit_end); });
        return;
    case desktop::pause_command: on_pause(); return;
    case desktop::unpause_command: on_unpause(); return;
    case desktop::stop_command: on_stop(); return;
    case desktop::settings_command:
        read_object<evo::Settings>([self](evo::Settings settings) { self->on_settings(settings); });
        return;
    case desktop::solution_command:
        read_object<std::string, std::int64_t>(
            [self](const std::string& text, std::int64_t age) { self->on_solution(text, age); });
        return;
    case desktop::progress_command: on_progress(); return;
    default:
        log_ << "Unrecognized command id: " << id << std::endl;
        // Answer before closing so the client sees why.
        write_object([self] { self->disconnect(); }, Error_code::failure("Unrecognized command id"));
        return;
    }
}

void Server_connection::on_start(const Peer_list& peers, int fit_first, int fit_end) {
    if (!coordinator_->settings()) {
        log_ << start_without_settings_text << std::endl;
        return reply(Error_code::failure(start_without_settings_text));
    }
    // The slice selects models by (model + fit_first) % fit_end: a negative
    // pair would divide by zero in the fitting worker, and offsets near the
    // int limit would overflow as subtrees are added.
    if (fit_first < 0 || fit_end < 0 || fit_first > max_fit_slice || fit_end > max_fit_slice) {
        log_ << invalid_slice_text << ": " << fit_first << " " << fit_end << std::endl;
        return reply(Error_code::failure(invalid_slice_text));
    }
    try {
        coordinator_->start_search(peers, 2, true, fit_first, fit_end);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Settings that read well but cannot drive a search fail this
        // request only, not every connection of the server.
        coordinator_->stop();
        const std::string text = std::string("Cannot start search: ") + e.what();
        log_ << text << std::endl;
        return reply(Error_code::failure(text));
    }
    log_ << "Started search" << std::endl;
    reply(Error_code::success("Started search successfully"));
}

// pause() is called again on each recheck until the coordinator reports paused, or no search is
// running.
void Server_connection::on_pause() {
    coordinator_->pause();
    if (coordinator_->is_paused()) {
        log_ << "Paused search" << std::endl;
        return reply(Error_code::success("Paused search successfully"));
    }
    // Nothing runs, so nothing will ever be paused: say so instead of
    // waiting for it.
    if (!coordinator_->is_running()) {
        log_ << pause_without_search_text << std::endl;
        return reply(Error_code::failure(pause_without_search_text));
    }
    recheck(&Server_connection::on_pause);
}

void Server_connection::on_unpause() {
    coordinator_->resume();
    // Keeps calling resume() on each recheck until the coordinator no longer reports paused; only
    // then is success replied.
    if (coordinator_->is_paused()) return recheck(&Server_connection::on_unpause);
    log_ << "Unpaused search" << std::endl;
    reply(Error_code::success("Unpaused search successfully"));
}

void Server_connection::on_stop() {
    coordinator_->stop();
    // Same polling as pause: stop() repeats until is_running turns false.
    if (coordinator_->is_running()) return recheck(&Server_connection::on_stop);
    log_ << "Stopped search" << std::endl;
    reply(Error_code::success("Stopped search successfully"));
}

void Server_connection::on_settings(evo::Settings& settings) {
    // The target is checked before the running state, so an invalid target is reported even while
    // a search runs.
    if (!is_equation(settings.target)) {
        const std::string text = "\n\nThe specified settings have an invalid target expression: '" +
                                 math::print_plain(settings.target, settings.context, "%.4g") + "'" +
                                 "\n\nThe search expression must be a valid inequality such as 'y = f(x)'\n\n";
        log_ << text << std::endl;
        return reply(Error_code::failure(text));
    }
    if (coordinator_->is_running()) {
        log_ << "Ignored set settings command, search already running" << std::endl;
        return reply(Error_code::failure("Cannot apply settings while a search is in progress"));
    }
    // The received settings are moved into shared ownership and replace those the coordinator
    // held.
    coordinator_->set_settings(std::make_shared<evo::Settings>(std::move(settings)));
    log_ << "Received the data and settings" << std::endl;
    reply(Error_code::success("Received the data and settings successfully"));
}

void Server_connection::on_solution(const std::string& text, std::int64_t age) {
    // Success is replied for every seeded solution; the coordinator's handling is not checked
    // here.
    coordinator_->seed_solution(text, age);
    log_ << "Resumed solution" << std::endl;
    reply(Error_code::success("Resumed solution successfully"));
}

void Server_connection::on_progress() {
    auto self = boost::static_pointer_cast<Server_connection>(shared_from_this());
    // The reply to a progress request is the progress object itself, not an Error_code, and the
    // next command is read after it is written.
    write_object([self] { self->read_command(); }, coordinator_->get_progress());
}

}  // namespace net
