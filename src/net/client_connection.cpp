#include "net/client_connection.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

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
      timing_(timing) {
    set_write_deadline(timing_.reply);
}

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
    stop_requested = disconnect_requested = false;
    stop_deadline_ = false;
    clear_solutions();
    busy = true;
    log_.set_name(host_);
    phase_ = Phase::attempting;
    const std::uint64_t id = ++attempt_id_;
    asio::post(global_io_service(), [self = self(), id, host = host_, port = port_] {
        if (id == self->attempt_id_) self->attempt(host, port);
    });
}

void Client_connection::request_stop(bool disconnect_too) {
    stop_requested = true;
    if (disconnect_too) disconnect_requested = true;
    // A stopped connection sends no more solutions; a client that has gone
    // must not leave their texts behind.
    clear_solutions();
    if (!is_open()) {
        busy = false;
        return;
    }
    // Nothing to end politely yet, or a frame the peer may never take: the
    // stop must not wait on a peer that has stopped reading.
    if (phase_ == Phase::attempting || phase_ == Phase::handshaking || is_writing()) return disconnect();
    if (is_reading() && !stop_deadline_) {
        stop_deadline_ = true;
        arm_deadline(std::min(timing_.stop_grace, timing_.reply));
    }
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
    stop_deadline_ = false;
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
        log_failure("Couldn't resolve host: " + ec.message());
        fail_over();
        return;
    }
    entries_.clear();
    bool itself = false;
    for (const auto& r : results) {
        // A name that resolves to this server's own listening endpoint
        // would make it search twice for one client.
        if (is_this_server(r.endpoint())) {
            itself = true;
            continue;
        }
        entries_.push_back({r.host_name(), r.service_name(), r.endpoint()});
    }
    entry_ = 0;
    if (entries_.empty() && itself) {
        log_ << "Ignored peer: this server itself" << std::endl;
        fail_over(true);
        return;
    }
    if (entries_.empty()) {
        log_failure("Couldn't resolve host: " +
                    asio::error::make_error_code(asio::error::host_not_found).message());
        fail_over();
        return;
    }
    try_entry();
}

void Client_connection::try_entry() {
    const Entry& e = entries_[entry_];
    std::ostringstream line;
    line << "Trying: " << e.host << ":" << e.service << " (" << e.endpoint << ")";
    log_failure(line.str());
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
        log_failure("Couldn't connect: " + ec.message());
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
        log_failure("Unrecognized handshake value");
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
        // A refusal every host would give (settings without an equation)
        // never gets here: the top server refuses it before any peer sees
        // it. This host refuses for a reason of its own (busy, out of
        // memory), so the next host of the list takes its place, as for a
        // host that cannot be reached.
        log_failure("Error at server: " + reply.message);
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
    // One desired state: whatever was asked for last is what the peer is
    // brought to, however pause and resume followed each other.
    if (desired_paused_ != peer_paused_) {
        const bool paused = desired_paused_;
        write_value(paused ? desktop::pause_command : desktop::unpause_command, [me, paused] {
            me->expect_reply([me, paused] {
                me->peer_paused_ = paused;
                me->step();
            });
        });
        return;
    }
    std::pair<std::string, std::int64_t> solution;
    bool have_solution = false;
    {
        std::lock_guard<std::mutex> lock(solutions_lock_);
        if (!outgoing_solutions_.empty()) {
            solution = std::move(outgoing_solutions_.front());
            outgoing_solutions_.pop_front();
            outgoing_bytes_ -= solution.first.size();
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
            const Peer_progress_check check = check_peer_progress(progress);
            if (check.dropped_entries > 0 || check.trimmed_entries > 0 || check.counts_clamped) {
                std::ostringstream line;
                line << "Corrected progress from peer: " << check.dropped_entries
                     << " front entries with invalid metrics dropped, " << check.trimmed_entries
                     << " entries beyond " << max_peer_front_entries << " trimmed"
                     << (check.counts_clamped ? ", negative counts read as 0" : "");
                me->log_failure(line.str());
            }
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

void Client_connection::fail_over(bool forget) {
    // Solutions queued for a host that is gone would wait for ever.
    clear_solutions();
    if (hosts_.empty()) {
        if (forget) {
            busy = false;
            stop_requested = disconnect_requested = true;
            phase_ = Phase::idle;
            return;
        }
        schedule_attempt();
        return;
    }
    // The next host takes the lost one's place at the top of this subtree,
    // with its slice; the lost one takes the next host's place in the list
    // handed on, so every other host keeps its place and its slice. Going
    // through the positions in turn still tries every host once per round.
    rotation_ %= hosts_.size();
    std::pair<std::string, int> lost(host_, port_);
    host_ = hosts_[rotation_].first;
    port_ = hosts_[rotation_].second;
    if (forget) {
        hosts_.erase(hosts_.begin() + static_cast<std::ptrdiff_t>(rotation_));
    } else {
        hosts_[rotation_] = std::move(lost);
        ++rotation_;
    }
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

void Client_connection::arm_deadline(std::chrono::milliseconds limit) {
    deadline_timer_.cancel();
    deadline_timer_.expires_after(stop_deadline_ ? std::min(limit, timing_.stop_grace) : limit);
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
    peer_paused_ = false;  // a new connection starts its peer running
    phase_ = Phase::idle;
    if (was_open) {
        if (busy && !stopping()) {
            log_failure("Disconnected");
            log_failure(hosts_.size() == 1 ? "Retrying..." : "Trying next host...");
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
        log_ << "Disconnected" << std::endl;
    }
    busy = false;
    disconnect_requested = true;
    stop_requested = true;
    clear_solutions();
}

evo::Search_progress Client_connection::last_progress() const {
    std::lock_guard<std::mutex> lock(lock_);
    evo::Search_progress out = earlier_progress_;
    out.merge(last_progress_);
    return out;
}

void Client_connection::push_solution(const std::string& text, std::int64_t age) {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(solutions_lock_);
        if (text.size() > max_queued_solution_bytes) {
            dropped = 1;
        } else {
            while (!outgoing_solutions_.empty() && (outgoing_solutions_.size() >= max_queued_solutions ||
                                                    outgoing_bytes_ + text.size() > max_queued_solution_bytes)) {
                outgoing_bytes_ -= outgoing_solutions_.front().first.size();
                outgoing_solutions_.pop_front();
                ++dropped;
            }
            outgoing_solutions_.emplace_back(text, age);
            outgoing_bytes_ += text.size();
        }
    }
    if (dropped > 0) log_failure("Solutions waiting for this peer beyond its queue's limit are dropped");
}

void Client_connection::clear_solutions() {
    std::lock_guard<std::mutex> lock(solutions_lock_);
    // Swapped out rather than cleared: a deque keeps its blocks.
    std::deque<std::pair<std::string, std::int64_t>>().swap(outgoing_solutions_);
    outgoing_bytes_ = 0;
}

std::size_t Client_connection::queued_solutions() const {
    std::lock_guard<std::mutex> lock(solutions_lock_);
    return outgoing_solutions_.size();
}

std::size_t Client_connection::queued_solution_bytes() const {
    std::lock_guard<std::mutex> lock(solutions_lock_);
    return outgoing_bytes_;
}

bool Client_connection::due(const std::string& kind, const std::string& line, std::size_t& left_out) {
    const auto now = std::chrono::steady_clock::now();
    // Keyed by what the line is about, not by its details (counts, a
    // peer's own message), so that the map stays as small as hosts times
    // kinds of line.
    Repeat& r = repeats_[kind + host_for_log(host_) + ":" + std::to_string(port_) + "\n" +
                         line.substr(0, line.find(": "))];
    if (r.written != std::chrono::steady_clock::time_point() && now - r.written < timing_.log_repeat) {
        ++r.left_out;
        return false;
    }
    left_out = r.left_out;
    r = Repeat{now, 0};
    return true;
}

void Client_connection::log_failure(const std::string& line) {
    std::size_t left_out = 0;
    if (!due("log\t", line, left_out)) return;
    log_ << line;
    if (left_out > 0) log_ << " (" << left_out << " more since the last such line)";
    log_ << std::endl;
}

void Client_connection::report_failure(const std::string& line) {
    std::size_t left_out = 0;
    if (due("error\t", line, left_out)) Connection::report_failure(line);
}

namespace {

bool valid_metric(double x) { return std::isfinite(x) && x >= 0.0; }

}  // namespace

Peer_progress_check check_peer_progress(evo::Search_progress& progress, std::size_t max_entries) {
    Peer_progress_check check;
    if (progress.evaluations < 0 || progress.generations < 0 || progress.cores_in_use < 0) {
        check.counts_clamped = true;
        progress.evaluations = std::max<std::int64_t>(progress.evaluations, 0);
        progress.generations = std::max<std::int64_t>(progress.generations, 0);
        progress.cores_in_use = std::max(progress.cores_in_use, 0);
    }
    auto& front = progress.front.front;
    const std::size_t before = front.size();
    front.erase(std::remove_if(front.begin(), front.end(),
                               [](const evo::Solution_item& x) {
                                   return !valid_metric(x.metrics[0]) || !valid_metric(x.metrics[1]);
                               }),
                front.end());
    check.dropped_entries = before - front.size();
    if (front.size() > max_entries) {
        // Evenly spread along the front by error, both ends included: the
        // best fit and the simplest formula both stay.
        std::sort(front.begin(), front.end(), [](const evo::Solution_item& a, const evo::Solution_item& b) {
            return a.metrics[0] < b.metrics[0] || (a.metrics[0] == b.metrics[0] && a.metrics[1] < b.metrics[1]);
        });
        std::vector<evo::Solution_item> kept;
        kept.reserve(max_entries);
        const std::size_t n = front.size();
        for (std::size_t i = 0; i < max_entries; ++i) {
            const std::size_t at = max_entries == 1 ? 0 : i * (n - 1) / (max_entries - 1);
            kept.push_back(std::move(front[at]));
        }
        check.trimmed_entries = n - kept.size();
        front = std::move(kept);
    }
    return check;
}

}  // namespace net
