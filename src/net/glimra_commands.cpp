// The Public API command loop of Glimra_connection: every command reads its
// request, computes its reply on the network thread and sends it, then the
// next command id is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <sstream>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/read.hpp>

#include "evo/engine/search_session.hpp"
#include "evo/engine/solution_text.hpp"
#include "evo/engine/variation.hpp"
#include "evo/settings/settings.hpp"
#include "glimra/conversion.hpp"
#include "glimra/data_file.hpp"
#include "glimra/solution_summary.hpp"
#include "glimra/xml.hpp"
#include "kel/core_count.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"
#include "net/framing.hpp"
#include "net/glimra_connection.hpp"
#include "net/io_service.hpp"
#include "net/peers_option.hpp"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using Reply = Glimra_connection::Reply;

namespace {

Reply status(std::int32_t code, std::string text) { return Reply{false, code, std::move(text)}; }
Reply data(std::string bytes) { return Reply{true, 0, std::move(bytes)}; }

// The rates of a progress reply are computed since the previous progress
// request of any API connection.
struct Rate_memory {
    std::mutex mutex;
    std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
    std::int64_t evaluations = 0;
    std::int64_t generations = 0;
};

// Made at start-up, so the first request's rates count from there.
Rate_memory rate_memory_at_start;

Rate_memory& rate_memory() { return rate_memory_at_start; }

float rate(std::int64_t now, std::int64_t before, long long milliseconds) {
    const double r = static_cast<double>(now - before) * 1000.0 / static_cast<double>(milliseconds);
    return std::isfinite(r) ? static_cast<float>(r) : 0.0f;
}

// A client's path in a log line: control characters would let it forge
// lines of its own.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The contents of a regular file of at most max_frame_bytes. Opening does not
// wait (a FIFO without a writer would block the network thread for good),
// and the type and size are checked on the opened file itself, so a path
// swapped after a check cannot slip anything else in.
bool read_regular_file(const std::string& path, std::string& contents, Budget_share& share) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<unsigned long long>(st.st_size) <= max_frame_bytes &&
              share.resize(static_cast<std::size_t>(st.st_size) + 1);
    if (ok) {
        // A file that grows while we read is cut at the size it had.
        contents.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < contents.size()) {
            const ssize_t n = ::read(fd, &contents[have], contents.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        contents.resize(have);
    }
    ::close(fd);
    return ok;
}

// Every archive Boost writes ends with its closing tag, so a text that does
// not is refused before a reader sees it: the reader never has to find out
// about a missing end where it could only report it from a destructor,
// which would end the whole server.
bool ends_as_an_archive(const std::string& text) {
    static const std::string closing = "</boost_serialization>";
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return end >= closing.size() && text.compare(end - closing.size(), closing.size(), closing) == 0;
}

/// Loads a record from a client's XML; false when the text is no such archive.
template <class Load>
bool load_request(const std::string& text, Load load) {
    if (!ends_as_an_archive(text)) return false;
    try {
        load();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void Glimra_connection::read_next_command() {
    auto self = shared_from_this();
    read_command([self](std::uint32_t id) { self->on_command(id); });
}

// Every reply is computed inside a guard: a failure nobody foresaw (memory
// exhausted while summarising, say) ends this client's connection, not the
// server's run with every other client's search.
template <class Handler>
void Glimra_connection::answer(std::uint32_t id, Handler&& handler) {
    Reply reply;
    try {
        reply = handler();
    } catch (const std::exception& e) {
        error_log() << "Error handling command " << id << ": " << e.what() << std::endl;
        return disconnect();
    }
    send_reply(reply);
}

void Glimra_connection::send_reply(const Reply& reply) {
    auto self = shared_from_this();
    auto next = [self] { self->read_next_command(); };
    if (reply.data)
        write_data(reply.text, next);
    else
        write_status(reply.code, reply.text, next);
}

void Glimra_connection::on_command(std::uint32_t id) {
    auto self = shared_from_this();
    using Request_command = Reply (Glimra_connection::*)(const std::string&);
    Request_command request = nullptr;
    switch (id) {
    case 101: request = &Glimra_connection::set_data; break;
    case 102: request = &Glimra_connection::load_data_file; break;
    case 103: request = &Glimra_connection::set_options; break;
    case 104:
    case 105: request = &Glimra_connection::immigrate; break;
    case 401: request = &Glimra_connection::evaluate_solutions; break;
    case 402: request = &Glimra_connection::evaluate_expression; break;
    case 201: return answer(id, [this] { return get_progress(); });
    case 202: return answer(id, [this] { return get_server_info(); });
    case 203:
        return read_command([self, id](std::uint32_t count) {
            self->answer(id, [&] { return self->emigrate(count); });
        });
    case 204: return answer(id, [this] { return get_front(true); });
    case 205: return answer(id, [this] { return get_front(false); });
    case 301: return answer(id, [this] { return start_search(); });
    case 302: return answer(id, [this] { return pause_search(); });
    case 303: return answer(id, [this] { return stop_search(); });
    default:
        log_ << "Unknown command\n";
        return wait_for_close();
    }
    read_request([self, id, request](std::string text) {
        self->answer(id, [&] { return (self.get()->*request)(text); });
    });
}

// After an unknown command nothing more is read as a command, but the socket
// is still watched: otherwise a client that leaves would never be noticed and
// its connection would stay in the server's list for good.
void Glimra_connection::wait_for_close() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    socket_->async_read_some(asio::buffer(*scratch), [this, self = shared_from_this(), sock = socket_, scratch](
                                                         const error_code& ec, std::size_t) {
        if (sock != socket_) return;
        if (ec) {
            if (ec == asio::error::operation_aborted && !is_open()) return;
            return disconnect();
        }
        wait_for_close();
    });
}

Reply Glimra_connection::failure(const std::string& text) {
    log_ << text;
    if (text.empty() || text.back() != '\n') log_ << '\n';
    log_.flush();
    return status(1, text);
}

void Glimra_connection::records_changed() {
    if (started_) return;  // a search runs on its settings; 301 converts afresh
    search_settings_.reset();
    report_settings_.reset();
}

std::string Glimra_connection::make_settings(const char* what, bool check_variables) {
    if (!has_data_) return std::string("You must specify the data before ") + what;
    if (!has_options_) return std::string("You must specify the search options before ") + what;
    glimra::Engine_settings converted = glimra::convert_to_settings(data_, options_);
    if (!converted) return converted.error;
    // Kept only when a search can use them: a search still running from an
    // earlier start reports through the settings stored with it, and its
    // solutions need not fit a target without variables.
    if (check_variables) {
        std::string error = glimra::no_variables_error(*converted.search);
        if (!error.empty()) return error;
    }
    search_settings_ = std::move(converted.search);
    report_settings_ = std::move(converted.report);
    return {};
}

// ---- 101, 102, 103: the records ----------------------------------------------

Reply Glimra_connection::set_data(const std::string& text) {
    glimra::data_set received;
    if (!load_request(text, [&] { glimra::load_xml(text, received); }))
        return failure("Unrecognized data archive format");
    const std::string error = glimra::data_set_error(received);
    if (!error.empty()) return status(1, error);
    data_ = std::move(received);
    has_data_ = true;
    records_changed();
    return status(0, "Received data set successfully");
}

Reply Glimra_connection::load_data_file(const std::string& path) {
    log_ << "Loading data file '" << printable(path) << "'" << std::endl;
    // The stored table is replaced even when the checks below refuse it.
    std::string contents;
    Budget_share share;
    std::string message;
    if (!read_regular_file(path, contents, share)) return status(1, "Couldn't load the data set");
    std::istringstream in(std::move(contents));
    const bool read = glimra::read_data_file(in, data_, message);
    records_changed();
    if (!read) {
        data_ = glimra::data_set();
        return status(1, "Couldn't load the data set");
    }
    const std::string error = glimra::data_set_error(data_);
    if (!error.empty()) return status(1, error);
    has_data_ = true;
    return status(0, "Loaded data set successfully");
}

Reply Glimra_connection::set_options(const std::string& text) {
    if (!load_request(text, [&] { glimra::load_xml(text, options_); })) {
        records_changed();
        return failure("Unrecognized options archive format");
    }
    records_changed();
    if (!options_.is_valid()) return failure("Options are invalid");
    has_options_ = true;
    return status(0, "Received options successfully");
}

// ---- 104, 105, 401: solutions from the client ----------------------------------

Reply Glimra_connection::immigrate(const std::string& text) {
    std::vector<glimra::solution_info> received;
    if (!load_request(text, [&] { glimra::load_xml(text, received); }))
        return failure("Unrecognized individuals archive format");
    // Without a search there is nobody to hand the individuals to.
    if (!started_ || !search_settings_)
        return failure("You must start the search before sending individuals");
    for (const glimra::solution_info& info : received) {
        evo::Solution solution;
        if (!evo::read_solution_text(info.text_, *search_settings_, solution))
            return failure("Error parsing individual '" + info.text_ + "'");
        const std::string text_back = glimra::solution_text(solution, *search_settings_);
        coordinator_->seed_solution(text_back, info.age_);
        log_ << "Immigrated " << text_back << std::endl;
    }
    return status(0, "Received individuals successfully");
}

Reply Glimra_connection::evaluate_solutions(const std::string& text) {
    std::vector<glimra::solution_info> received;
    if (!load_request(text, [&] { glimra::load_xml(text, received); }))
        return failure("Unrecognized individuals archive format");
    // Before a start the stored records are converted, as 402 does.
    if (!search_settings_ || !report_settings_) {
        const std::string error = make_settings("evaluating solutions");
        if (!error.empty()) return failure(error);
    }
    const std::size_t rows = data_.X_.rows();
    for (glimra::solution_info& info : received) {
        evo::Solution solution;
        if (!evo::read_solution_text(info.text_, *search_settings_, solution)) {
            log_ << "Error parsing individual '" << info.text_ << "'" << std::endl;
            info.score_ = info.fitness_ = info.complexity_ = 0;
            info.age_ = 0;
            continue;
        }
        const unsigned age = info.age_;
        info = glimra::summarize_solution(solution, age, *search_settings_, *report_settings_, rows);
        info.age_ = age;
    }
    return data(glimra::save_xml(received));
}

// ---- 201, 202, 203, 204, 205: what the search has -------------------------------

Reply Glimra_connection::get_progress() {
    glimra::search_progress out;
    if (started_ && search_settings_ && report_settings_) {
        last_progress_ = coordinator_->get_progress();
        const std::size_t rows = data_.X_.rows();
        const auto& front = last_progress_.front.front;
        if (!front.empty()) {
            const auto& member = front[rng_() % front.size()].object;
            out.solution_ =
                glimra::summarize_solution(member.encoding, member.age, *search_settings_, *report_settings_, rows);
        } else {
            kel::Rand48 draw(rng_());
            out.solution_ = glimra::summarize_solution(evo::random_solution(draw, *search_settings_), 0,
                                                       *search_settings_, *report_settings_, rows);
        }
        out.evaluations_ = static_cast<float>(last_progress_.evaluations);
        out.generations_ = static_cast<float>(last_progress_.generations);
        out.total_population_size_ = 64 * last_progress_.cores_in_use;

        Rate_memory& memory = rate_memory();
        std::lock_guard<std::mutex> lock(memory.mutex);
        const auto now = std::chrono::steady_clock::now();
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - memory.time).count();
        out.evaluations_per_sec_ = rate(last_progress_.evaluations, memory.evaluations, ms);
        out.generations_per_sec_ = rate(last_progress_.generations, memory.generations, ms);
        memory.time = now;
        memory.evaluations = last_progress_.evaluations;
        memory.generations = last_progress_.generations;
    }
    return data(glimra::save_xml(out));
}

Reply Glimra_connection::get_server_info() {
    glimra::server_info info;
    info.hostname_ = asio::ip::host_name();
    info.cpu_cores_ = kel::core_count();
    return data(glimra::save_xml(info));
}

Reply Glimra_connection::emigrate(std::uint32_t count) {
    std::vector<glimra::solution_info> out;
    const std::shared_ptr<evo::Search_session>& session = coordinator_->local_search();
    if (started_ && count != 0 && session && search_settings_ && report_settings_) {
        const std::uint32_t n = std::min(count, max_emigrants);
        const std::size_t rows = data_.X_.rows();
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const evo::Solution_individual individual = session->random_individual();
            out.push_back(glimra::summarize_solution(individual.encoding, individual.age, *search_settings_,
                                                     *report_settings_, rows));
        }
    }
    log_ << "Emigrated " << out.size() << std::endl;
    return data(glimra::save_xml(out));
}

Reply Glimra_connection::get_front(bool as_frontier) {
    last_progress_ = coordinator_->get_progress();
    glimra::solution_frontier frontier;
    if (search_settings_ && report_settings_) {
        const std::size_t rows = data_.X_.rows();
        for (const evo::Solution_item& item : last_progress_.front.front)
            frontier.front_.push_back(glimra::summarize_solution(item.object.encoding, item.object.age,
                                                                 *search_settings_, *report_settings_, rows));
    }
    return data(as_frontier ? glimra::save_xml(frontier) : glimra::save_xml(frontier.front_));
}

// ---- 301, 302, 303: running the search ---------------------------------------------

Reply Glimra_connection::start_search() {
    if (coordinator_->is_paused()) coordinator_->resume_until_running();
    last_progress_ = evo::Search_progress();
    const std::string error = make_settings("starting the search", true);
    if (!error.empty()) return failure(error);
    coordinator_->set_settings(search_settings_);
    // Peers given to the server take the search as a desktop client's
    // start would hand it on; each server of the tree fits its own slice of
    // the linear models. Without peers this is the plain local search.
    const Peer_list& peers = api_peers();
    coordinator_->start_search(peers, 2, true, 0, 1 + static_cast<int>(peers.size()));
    started_ = true;
    return status(0, "Search started successfully");
}

Reply Glimra_connection::pause_search() {
    coordinator_->pause();
    return status(0, "Search paused successfully");
}

Reply Glimra_connection::stop_search() {
    coordinator_->stop();
    return status(0, "Search ended successfully");
}

// ---- 402: an expression on the data ---------------------------------------------------

Reply Glimra_connection::evaluate_expression(const std::string& text) {
    if (!report_settings_) {
        const std::string error = make_settings("evaluating an expression");
        if (!error.empty()) return failure(error);
    }
    std::string expression_text;
    glimra::series_and_rows pairs;
    if (!load_request(text, [&] { glimra::load_expression_request(text, expression_text, pairs); })) {
        log_ << "Unrecognized expressions archive format" << std::endl;
        return status(1, "Unrecognized evaluate expression archive format");
    }
    const evo::Report_settings& report = *report_settings_;
    // A text that cannot be read is the constant NaN: every value is NaN.
    const math::Expression expression = math::parse_expression(expression_text, report.context);
    const math::Data_set& rows = report.working_data;
    std::vector<double> outputs;
    auto value_at = [&](int series, int row) {
        return math::evaluate_tree(expression, rows, series, row, report.context);
    };
    if (pairs.empty()) {
        for (int s = 0; s < static_cast<int>(rows.series.size()); ++s)
            for (int r = 0; r < rows.series[std::size_t(s)].rows(); ++r) outputs.push_back(value_at(s, r));
    } else {
        outputs.reserve(pairs.size());
        for (const auto& [series, row] : pairs) {
            // A pair outside the data has no value.
            const bool inside = series >= 0 && series < static_cast<int>(rows.series.size()) && row >= 0 &&
                                row < rows.series[std::size_t(series)].rows();
            outputs.push_back(inside ? value_at(series, row) : std::nan(""));
        }
    }
    return data(glimra::save_outputs(outputs));
}

}  // namespace net
