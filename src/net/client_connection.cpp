#include "net/client_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "evo/settings/settings.hpp"
#include "net/error_code.hpp"
#include "net/framing.hpp"
#include "net/io_service.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

Client_connection::Client_connection(std::shared_ptr<asio::ssl::context> context, std::string host, int port,
                                     Peer_list hosts, std::shared_ptr<evo::Settings> settings, std::ostream* log,
                                     int fit_first, int fit_end, Peer_timing timing)
    : Connection(std::move(context), &log_),
      log_(log, host),
      resolver_(global_io_service()),
      poll_timer_(global_io_service()),
      retry_timer_(global_io_service()),
      deadline_timer_(global_io_service()),
      host_(std::move(host)),
      port_(port),
      settings_(std::move(settings)),
      hosts_(std::move(hosts)),
      fit_first_(fit_first),
      fit_end_(fit_end),
      timing_(timing) {}

// Nothing is pending once this runs (every operation holds the connection),
// so there is no exchange left to wait for: the socket is closed here and
// now rather than by yielding until handlers that cannot run any more do it.
Client_connection::~Client_connection() {
    log_.close();
    retry_timer_.cancel();
    poll_timer_.cancel();
    deadline_timer_.cancel();
    stop_requested = true;
    disconnect_requested = true;
    busy = false;
    close_quietly();
}

boost::shared_ptr<Client_connection> Client_connection::self() {
    return boost::static_pointer_cast<Client_connection>(shared_from_this());
}

void Client_connection::close_quietly() {
    error_code ignored;
    if (is_open()) socket().close(ignored);
}

void Client_connection::start() {
    if (busy && stopping()) {
        disconnect();
        return;
    }
    pause_requested = resume_requested = stop_requested = disconnect_requested = false;
    {
        std::lock_guard<std::mutex> lock(solutions_lock_);
        outgoing_solutions_.clear();
    }
    busy = true;
    log_.set_name(host_);
    phase_ = Phase::attempting;
    const std::uint64_t id = ++attempt_id_;
    asio::post(global_io_service(), [self = self(), id, host = host_, port = port_] {
        if (id == self->attempt_id_) self->attempt(host, port);
    });
}

void Client_connection::request_stop() {
    stop_requested = true;
    if (!is_open()) {
        busy = false;
        return;
    }
    if (phase_ == Phase::attempting || phase_ == Phase::handshaking) disconnect();
}

void Client_connection::attempt(const std::string& host, int port) {
    host_ = host;
    port_ = port;
    log_.set_name(host_);
    if (stopping()) {
        disconnect();
        return;
    }
    phase_ = Phase::attempting;
    reset_stream();
    const std::uint64_t id = ++attempt_id_;
    resolver_.async_resolve(host_, std::to_string(port_), tcp::resolver::numeric_service,
                            [self = self(), id](const error_code& ec, const tcp::resolver::results_type& results) {
                                if (id == self->attempt_id_) self->on_resolve(ec, results);
                            });
}

void Client_connection::on_resolve(const error_code& ec, const tcp::resolver::results_type& results) {
    if (stopping()) {
        disconnect();
        return;
    }
    if (ec) {
        log_ << "Couldn't resolve host: " << ec.message() << std::endl;
        fail_over();
        return;
    }
    entries_.clear();
    for (const auto& r : results) entries_.push_back({r.host_name(), r.service_name(), r.endpoint()});
    entry_ = 0;
    if (entries_.empty()) {
        log_ << "Couldn't resolve host: " << asio::error::make_error_code(asio::error::host_not_found).message()
             << std::endl;
        fail_over();
        return;
    }
    try_entry();
}

void Client_connection::try_entry() {
    const Entry& e = entries_[entry_];
    log_ << "Trying: " << e.host << ":" << e.service << " (" << e.endpoint << ")" << std::endl;
    close_quietly();
    const std::uint64_t id = attempt_id_;
    arm_deadline();
    socket().async_connect(e.endpoint, [self = self(), id](const error_code& ec) {
        if (id == self->attempt_id_) self->on_connect(ec);
    });
}

void Client_connection::on_connect(const error_code& ec) {
    disarm_deadline();
    if (stopping()) {
        disconnect();
        return;
    }
    if (ec) {
        if (++entry_ < entries_.size()) return try_entry();
        log_ << "Couldn't connect: " << ec.message() << std::endl;
        close_quietly();
        fail_over();
        return;
    }
    error_code endpoint_error;
    const tcp::endpoint peer = socket().remote_endpoint(endpoint_error);
    // A peer that resets at once is lost like any other: try the next host.
    if (endpoint_error) return fail(endpoint_error, "Error reading remote endpoint: ");
    log_ << "Connected to: " << peer << std::endl;
    phase_ = Phase::handshaking;
    const std::uint64_t id = attempt_id_;
    arm_deadline();
    stream().async_handshake(asio::ssl::stream_base::client, [self = self(), id](const error_code& ec) {
        if (id == self->attempt_id_) self->on_tls_handshake(ec);
    });
}

void Client_connection::on_tls_handshake(const error_code& ec) {
    disarm_deadline();
    if (ec) return fail(ec, "Error in SSL handshake: ");
    auto me = self();
    write_value(handshake_request, [me] {
        me->arm_deadline();
        me->read_value([me](std::uint32_t value) { me->on_handshake_value(value); });
    });
}

void Client_connection::on_handshake_value(std::uint32_t value) {
    disarm_deadline();
    if (value != handshake_reply) {
        // Not a server of ours: treated as a host that cannot be reached,
        // so the rest of the list still gets its share of the search.
        log_ << "Unrecognized handshake value" << std::endl;
        finish();
        return;
    }
    log_ << "Handshake successful" << std::endl;
    transfer();
}

template <class Next>
void Client_connection::expect_reply(Next next) {
    auto me = self();
    arm_deadline();
    read_object<Error_code>([me, next](const Error_code& reply) {
        me->disarm_deadline();
        me->on_reply(reply, next);
    });
}

void Client_connection::on_reply(const Error_code& reply, const std::function<void()>& next) {
    if (reply.error) {
        log_ << "Error at server: " << reply.message << std::endl;
        // Every host would refuse the same request the same way: this part
        // of the search ends here instead of going round the list forever.
        disconnect_requested = true;
        finish();
        return;
    }
    log_ << "Server response: " << reply.message << std::endl;
    next();
}

void Client_connection::transfer() {
    if (stopping()) return finish();
    phase_ = Phase::transfer;
    log_ << "Transfering the data and settings..." << std::endl;
    write_value(desktop::settings_command, nullptr);
    auto me = self();
    write_object<evo::Settings>([me] { me->expect_reply([me] { me->send_start(); }); }, *settings_);
}

void Client_connection::send_start() {
    if (stopping()) return finish();
    write_value(desktop::start_command, nullptr);
    auto me = self();
    write_object<Peer_list, int, int>(
        [me] {
            me->expect_reply([me] {
                me->phase_ = Phase::exchange;
                me->step();
            });
        },
        hosts_, fit_first_, fit_end_);
}

void Client_connection::step() {
    if (!is_open()) return;
    if (stopping()) return finish();
    exchange_active_ = true;
    auto me = self();
    // A request flag is cleared only once the peer has confirmed it.
    const auto send_request = [me](std::uint32_t id, bool Client_connection::*flag) {
        me->write_value(id, [me, flag] {
            me->expect_reply([me, flag] {
                (*me).*flag = false;
                me->step();
            });
        });
    };
    if (pause_requested) return send_request(desktop::pause_command, &Client_connection::pause_requested);
    if (resume_requested) return send_request(desktop::unpause_command, &Client_connection::resume_requested);
    std::pair<std::string, std::int64_t> solution;
    bool have_solution = false;
    {
        std::lock_guard<std::mutex> lock(solutions_lock_);
        if (!outgoing_solutions_.empty()) {
            solution = std::move(outgoing_solutions_.front());
            outgoing_solutions_.pop_front();
            have_solution = true;
        }
    }
    if (have_solution) {
        write_value(desktop::solution_command, nullptr);
        write_object<std::string, std::int64_t>([me] { me->expect_reply([me] { me->step(); }); }, solution.first,
                                                solution.second);
        return;
    }
    write_value(desktop::progress_command, [me] {
        me->arm_deadline();
        me->read_object<evo::Search_progress>([me](evo::Search_progress progress) {
            me->disarm_deadline();
            {
                std::lock_guard<std::mutex> lock(me->lock_);
                me->last_progress_ = std::move(progress);
            }
            me->poll_timer_.cancel();
            me->poll_timer_.expires_after(me->timing_.poll);
            me->poll_timer_.async_wait([me](const error_code& ec) {
                if (!ec) me->step();
            });
        });
    });
}

void Client_connection::finish() {
    poll_timer_.cancel();
    exchange_active_ = false;
    if (!is_open()) {
        disconnect();
        return;
    }
    auto me = self();
    write_value(desktop::disconnect_command, [me] { me->disconnect(); });
}

void Client_connection::fail_over() {
    hosts_.emplace_back(host_, port_);
    host_ = hosts_.front().first;
    port_ = hosts_.front().second;
    hosts_.pop_front();
    schedule_attempt();
}

void Client_connection::schedule_attempt() {
    phase_ = Phase::attempting;
    retry_timer_.cancel();
    retry_timer_.expires_after(timing_.retry);
    const std::uint64_t id = attempt_id_;
    retry_timer_.async_wait([self = self(), id, host = host_, port = port_](const error_code& ec) {
        if (!ec && id == self->attempt_id_) self->attempt(host, port);
    });
}

void Client_connection::arm_deadline() {
    deadline_timer_.cancel();
    deadline_timer_.expires_after(timing_.reply);
    const std::uint64_t id = attempt_id_;
    deadline_timer_.async_wait([self = self(), id](const error_code& ec) {
        if (ec || id != self->attempt_id_ || !self->is_open()) return;
        self->fail(asio::error::timed_out, "Error waiting for peer: ");
    });
}

void Client_connection::disarm_deadline() { deadline_timer_.cancel(); }

void Client_connection::on_disconnect(bool was_open) {
    ++attempt_id_;
    retry_timer_.cancel();
    poll_timer_.cancel();
    deadline_timer_.cancel();
    resolver_.cancel();
    {
        std::lock_guard<std::mutex> lock(lock_);
        last_progress_.cores_in_use = 0;
    }
    exchange_active_ = false;
    phase_ = Phase::idle;
    if (was_open) {
        log_ << "Disconnected" << std::endl;
        if (busy && !stopping()) {
            log_ << (hosts_.size() == 1 ? "Retrying...\n" : "Trying next host...\n") << std::flush;
            {
                // The next host starts its own count and front; keep what
                // this one found.
                std::lock_guard<std::mutex> lock(lock_);
                earlier_progress_.merge(last_progress_);
                last_progress_ = evo::Search_progress();
            }
            fail_over();
            return;
        }
    }
    busy = false;
    disconnect_requested = true;
    stop_requested = true;
}

evo::Search_progress Client_connection::last_progress() const {
    std::lock_guard<std::mutex> lock(lock_);
    evo::Search_progress out = earlier_progress_;
    out.merge(last_progress_);
    return out;
}

void Client_connection::push_solution(const std::string& text, std::int64_t age) {
    std::lock_guard<std::mutex> lock(solutions_lock_);
    outgoing_solutions_.emplace_back(text, age);
}

std::size_t Client_connection::queued_solutions() const {
    std::lock_guard<std::mutex> lock(solutions_lock_);
    return outgoing_solutions_.size();
}

}  // namespace net
