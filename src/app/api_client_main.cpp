// glimra-api-client: runs one whole search on a running server through its
// Public API, and serves as an example of a script client.
//
// The Public API is plain TCP (port 22112 unless the server was told
// otherwise). Every integer on the wire is 32 bits, little-endian:
//
//   client -> server   command   u32 id
//                      request   u32 length, then that many bytes of text
//   server -> client   status    i32 code (0 success, 1 failure), u32 length, text
//                      data      u32 length, then an XML archive
//
// A session:
//   1. connect and read the greeting (a status frame, 0 "Connected successully");
//   2. 101 + request: the data table as XML ("data_set"), or 102 + request:
//      the path of a data file on the server's own disk; status reply;
//   3. 103 + request: the search options as XML ("search_options"); status;
//   4. 301: start the search; status;
//   5. 201 now and then: a data frame with "search_progress";
//      204: a data frame with the Pareto front ("solution_frontier");
//   6. 303: stop the search; status. Closing the socket ends the session
//      (and stops a search still running).
//
// The XML records come from glimra/xml.hpp, so this program never writes XML
// by hand; a script in another language writes the same elements.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/program_options.hpp>

#include "glimra/conversion.hpp"
#include "glimra/data_file.hpp"
#include "glimra/xml.hpp"
#include "net/framing.hpp"

namespace {

namespace asio = boost::asio;
namespace po = boost::program_options;
using asio::ip::tcp;

/// The server refused a request (status 1), or sent something unexpected.
struct Server_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A blocking Public API connection. Every read and write gives up after
/// `timeout` (the socket's own time-outs), so a server that stops answering
/// ends the program instead of hanging it.
class Api_connection {
public:
    Api_connection(const std::string& host, const std::string& port, std::chrono::seconds timeout) : socket_(io_) {
        tcp::resolver resolver(io_);
        asio::connect(socket_, resolver.resolve(host, port));
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count());
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    /// Sends a command id, and the request text when there is one.
    void send(std::uint32_t command, const std::optional<std::string>& request = std::nullopt) {
        std::string bytes = net::encode_command_frame(command);
        if (request) bytes += net::encode_request_frame(*request);
        asio::write(socket_, asio::buffer(bytes));
    }

    /// Reads a status frame; throws Server_error with the server's text when
    /// its code is not 0.
    std::string expect_success() {
        const std::int32_t code = static_cast<std::int32_t>(read_word());
        const std::string text = read_text();
        if (code != 0) throw Server_error(text);
        return text;
    }

    /// Reads a data frame: the XML of one record.
    std::string read_data() { return read_text(); }

private:
    std::uint32_t read_word() {
        unsigned char word[4];
        asio::read(socket_, asio::buffer(word));
        return net::get_le32(word);
    }
    std::string read_text() {
        const std::uint32_t n = read_word();
        if (n > net::max_frame_bytes) throw Server_error("the server announced a frame of " + std::to_string(n) + " bytes");
        std::string text(n, '\0');
        if (n > 0) asio::read(socket_, asio::buffer(&text[0], n));
        return text;
    }

    asio::io_context io_;
    tcp::socket socket_;
};

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "22112";
    std::string data_file;    // read here, sent with 101
    std::string server_file;  // read by the server, 102
    std::string relationship;
    std::vector<std::string> building_blocks;
    int metric = 0;
    double seconds = 60;
    std::optional<double> target_error;
    int interval_ms = 1000;
};

std::optional<Options> parse_options(int argc, char* argv[], std::ostream& help_out) {
    Options o;
    std::string blocks;
    double target = std::numeric_limits<double>::quiet_NaN();
    po::options_description desc(
        "Usage: glimra-api-client (--data FILE | --server-file PATH) --relationship TEXT [options]\n"
        "Runs a search on a Glimra server through its Public API and prints the Pareto front");
    desc.add_options()
        ("help,h", "this text")
        ("host", po::value(&o.host)->default_value(o.host), "server address")
        ("port", po::value(&o.port)->default_value(o.port), "the server's Public API port")
        ("data", po::value(&o.data_file), "data file read here and sent to the server")
        ("server-file", po::value(&o.server_file), "data file the server reads from its own disk")
        ("relationship", po::value(&o.relationship), "target relationship, e.g. \"y = f(x0, x1)\"")
        ("blocks", po::value(&blocks), "building blocks separated by ';', e.g. \"1.23;a+b;a*b;sin(a)\"; the "
         "variable block a and the constant block 1.23 are always added")
        ("metric", po::value(&o.metric)->default_value(o.metric), "fitness metric id")
        ("seconds", po::value(&o.seconds)->default_value(o.seconds), "time limit of the search")
        ("target-error", po::value(&target), "stop once a solution's error is at most this")
        ("interval-ms", po::value(&o.interval_ms)->default_value(o.interval_ms), "time between progress requests");
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
    if (vm.count("help")) {
        help_out << desc << "\n";
        return std::nullopt;
    }
    if (o.data_file.empty() == o.server_file.empty())
        throw po::error("give exactly one of --data and --server-file");
    if (o.relationship.empty()) throw po::error("--relationship is required");
    if (o.interval_ms < 1) throw po::error("--interval-ms must be positive");
    std::istringstream in(blocks);
    for (std::string block; std::getline(in, block, ';');)
        if (!block.empty()) o.building_blocks.push_back(block);
    if (!std::isnan(target)) o.target_error = target;
    return o;
}

double best_error(const std::vector<glimra::solution_info>& front) {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& s : front)
        if (s.fitness_ < best) best = s.fitness_;
    return best;
}

int run(const Options& o) {
    Api_connection api(o.host, o.port, std::chrono::seconds(60));
    std::cout << api.expect_success() << std::endl;  // "Connected successully"

    // The data: either the table itself (101) or a path on the server (102).
    if (!o.data_file.empty()) {
        glimra::data_set table;
        std::string message;
        if (!glimra::read_data_file(o.data_file, table, message)) throw std::runtime_error(message);
        api.send(101, glimra::save_xml(table));
    } else {
        api.send(102, o.server_file);
    }
    std::cout << api.expect_success() << std::endl;

    // The options: a fresh record holds the defaults; set what we were given.
    glimra::search_options options(o.relationship);
    // Without a variable block no formula could read an input.
    if (!o.building_blocks.empty())
        options.building_blocks_ = glimra::with_variable_and_constant_blocks(o.building_blocks);
    options.fitness_metric_ = o.metric;
    api.send(103, glimra::save_xml(options));
    std::cout << api.expect_success() << std::endl;

    api.send(301);
    std::cout << api.expect_success() << std::endl;

    // Poll until the time is up or the target error is reached.
    const auto start = std::chrono::steady_clock::now();
    glimra::solution_frontier frontier;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
        api.send(201);
        glimra::search_progress progress;
        glimra::load_xml(api.read_data(), progress);
        api.send(204);
        glimra::load_xml(api.read_data(), frontier);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double best = best_error(frontier.front_);
        std::cout << std::fixed << std::setprecision(1) << elapsed << " s  generations " << std::setprecision(0)
                  << progress.generations_ << "  evaluations/s " << progress.evaluations_per_sec_
                  << "  front " << frontier.front_.size() << "  best error " << std::defaultfloat
                  << std::setprecision(6) << best << "  e.g." << progress.solution_.text_ << std::endl;
        if (o.target_error && best <= *o.target_error) break;
        if (elapsed >= o.seconds) break;
    }

    api.send(303);
    std::cout << api.expect_success() << std::endl;

    // The front as the server keeps it, one solution a line.
    std::cout << "error\tcomplexity\tsolution" << std::endl;
    for (const auto& s : frontier.front_)
        std::cout << s.fitness_ << '\t' << s.complexity_ << '\t' << s.text_ << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::optional<Options> options;
    try {
        options = parse_options(argc, argv, std::cout);
        if (!options) return 0;
    } catch (const std::exception& e) {
        std::cerr << "glimra-api-client: " << e.what() << " (see --help)\n";
        return 2;
    }
    try {
        return run(*options);
    } catch (const Server_error& e) {
        std::cerr << "glimra-api-client: the server answered: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "glimra-api-client: " << e.what() << "\n";
        return 3;
    }
}
