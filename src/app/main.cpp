// Entry point of the Glimra Dedicated Server.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "kel/core_count.hpp"
#include "net/io_service.hpp"
#include "net/peers_option.hpp"
#include "net/server_loop.hpp"
#include "web/web_view.hpp"

namespace po = boost::program_options;

namespace {

// The name and build number that --help and --version print, both to standard error.
constexpr const char* banner = "Glimra Dedicated Server 0.99.6 Beta";
constexpr const char* build = "2710";

// Built before parsing, so the default shown is the value the settings hold at construction; group
// "SSL" with 8080 gives "SSL port (default 8080)".
std::string port_help(const char* group, int initial) {
    return std::string(group) + " port (default " + std::to_string(initial) + ")";
}

// Asio would silently truncate a port to 16 bits and listen somewhere else.
void check_port(const char* name, int value) {
    // A TCP port is 16 bits: 0 to 65535 pass, and 65536 or -1 is refused here instead of reaching
    // Asio.
    if (value < 0 || value > 65535)
        throw po::validation_error(po::validation_error::invalid_option_value, name, std::to_string(value));
}

// Entries that would hand a search back to this server, or to one peer
// twice, are left out here, once, rather than at every search.
void set_api_peers(const std::string& text, const net::Server_settings& settings) {
    // Both of this server's ports go to clean_peer_list, so an entry naming either one can be
    // dropped; each dropped entry comes back with its reason and is only warned about, and the
    // rest become the Public API peer list.
    std::vector<net::Dropped_peer> dropped;
    net::set_api_peers(net::clean_peer_list(text, {settings.port, settings.ssl_port}, &dropped));
    for (const auto& d : dropped) std::cerr << "Ignoring peer " << d.entry << ": " << d.reason << "\n";
}

}  // namespace

int main(int argc, char* argv[]) {
    // Stays 0 unless --cores is given; only then does set_core_count run.
    int cores = 0;
    std::string peers;
    net::Server_settings settings;
    web::Http_settings http;
    // Only this group is printed by --help; the test group below is parsed but never shown.
    po::options_description options("Allowed options");
    options.add_options()
        ("help,h", "show the help message")
        ("version,v", "show the version information")
        ("cores", po::value<int>(&cores), "The number of CPU cores to use (default is all)")
        ("port", po::value<int>(&settings.port), port_help("Default", settings.port).c_str())
        ("ssl_port", po::value<int>(&settings.ssl_port), port_help("SSL", settings.ssl_port).c_str())
        ("glimra_port", po::value<int>(&settings.glimra_port),
         port_help("Glimra Public API", settings.glimra_port).c_str())
        ("shutdown", po::value<bool>(&settings.shutdown_when_idle),
         "automatically halt the server when idle (default false)")
        ("peers", po::value<std::string>(&peers),
         "peer servers (\"host:port, ...\" or @FILE) that searches started through the Public API hand on to")
        ("http_port", po::value<int>(&http.port), "web view port (default off)")
        ("http_address", po::value<std::string>(&http.address), "web view address (default 127.0.0.1)")
        ("http_body_limit", po::value<std::size_t>(&http.limits.body_bytes),
         "largest web request body in bytes (default 64 MiB)");

    // For the integration tests only, and left out of the help: shorter
    // limits than a real server would want.
    int handshake_ms = 0;
    // Zero means the option was not given, and the server's own limits stay in force.
    int http_request_ms = 0;
    po::options_description test_options;
    test_options.add_options()
        ("test_handshake_ms", po::value<int>(&handshake_ms))
        ("test_http_request_ms", po::value<int>(&http_request_ms));
    // Both groups are parsed together, so the hidden options are accepted on the command line.
    po::options_description all_options;
    all_options.add(options).add(test_options);

    // argv[0] can be missing when argc is 0, so a fixed name stands in for the usage line.
    const std::string program = argc > 0 ? argv[0] : "glimra-server";
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, all_options), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cerr << "\n" << banner << " (build " << build << ")\n"
                      << "\nUSAGE: " << program << " [options]\n\n"
                      << options << "\n";
            return 0;
        }
        if (vm.count("version")) {
            std::cerr << banner << " (build " << build << ")\n";
            return 0;
        }
        // po::value writes straight into settings during notify, so the ports are checked only
        // after it.
        check_port("port", settings.port);
        check_port("ssl_port", settings.ssl_port);
        check_port("glimra_port", settings.glimra_port);
        if (vm.count("cores")) kel::set_core_count(cores);
        if (handshake_ms > 0) settings.limits.handshake_deadline = std::chrono::milliseconds(handshake_ms);
        // The list, or the @FILE it names, is read and cleaned once here, against the ports
        // already parsed.
        if (vm.count("peers")) set_api_peers(net::read_peers_argument(peers), settings);
        // The web view stays off unless --http_port is given; its port check and request limit
        // apply only then.
        if (vm.count("http_port")) {
            check_port("http_port", http.port);
            if (http_request_ms > 0) http.limits.request_time = std::chrono::milliseconds(http_request_ms);
            settings.companion = web::web_view_factory(http, &std::cout);
        }
    } catch (const std::exception& e) {
        // Any parse, validation or peer-list error ends with status 1 before a socket is opened.
        std::cerr << e.what() << "\n" << "Use --help for more options.\n";
        return 1;
    }

    // A console or peer that goes away must end a write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    net::global_io_service();
    // The loop's last argument lets an idle server halt itself when --shutdown is true.
    const net::Loop_hooks hooks = net::default_loop_hooks(net::make_server_runner(settings, &std::cout));
    return net::run_server_loop(hooks, program, settings.shutdown_when_idle);
}
