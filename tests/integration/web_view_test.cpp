// The web view's JSON interface against the real server process: a search
// started by upload runs to the exact formula and is paused, resumed and
// stopped; searches of desktop and Public API clients are listed beside
// it; bad requests are answered with their status and message, and the
// server goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "evo/engine/search_fixture.hpp"
#include "glimra/search_options.hpp"
#include "glimra/xml.hpp"
#include "integration/api_client.hpp"
#include "integration/desktop_client.hpp"
#include "integration/http_client.hpp"
#include "integration/server_process.hpp"
#include "net/client_connection.hpp"

namespace {

using glimra_client::http;
using glimra_test::Server_process;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string binary = GLIMRA_SERVER_BINARY;
// 1 MiB is passed to the server as its body limit. The "body over the limit" case also builds its
// oversized body from this value.
constexpr std::size_t body_limit = 1 << 20;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quadratic_csv() { return file_text(GLIMRA_EXAMPLES "/quadratic.csv"); }

/// The forms glimra-search may print the exact formula in.
bool is_exact_quadratic(const std::string& formula) {
    return formula == "3*x1 + x0^2" || formula == "x0^2 + 3*x1" || formula == "x1*3 + x0^2" ||
           formula == "x0^2 + x1*3";
}

class Web_view : public testing::Test {
protected:
    // One server serves the whole suite from a fresh directory. All ports are 0, so the real ones
    // are read from its output. --test_http_request_ms 3000 is the request time that
    // SlowClientIsCutOff relies on.
    static void SetUpTestSuite() {
        dir = new std::string(glimra_test::make_temp_dir());
        server = new Server_process(binary,
                                    {"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--http_port", "0",
                                     "--cores", "1", "--http_body_limit", std::to_string(body_limit),
                                     "--test_http_request_ms", "3000"},
                                    *dir);
        ASSERT_TRUE(server->read_ports()) << server->out() << server->err();
        ASSERT_TRUE(server->wait_out("Accepting web connections on: ")) << server->out();
        std::smatch m;
        const std::string out = server->out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("Accepting web connections on: [^\\n]*\\(127\\.0\\.0\\.1:(\\d+)\\)")))
            << out;
        port = static_cast<unsigned short>(std::stoi(m[1]));
    }
    static void TearDownTestSuite() {
        // Deleting the Server_process terminates the child before its directory is removed.
        delete server;
        server = nullptr;
        boost::system::error_code ignored;
        boost::filesystem::remove_all(*dir, ignored);
        delete dir;
    }

    // Every GET through this helper must return 200, and its body is parsed as JSON.
    static json get(const std::string& target) {
        const auto r = http(port, "GET", target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        return r.json();
    }
    // With no body given, "{}" is sent.
    static glimra_client::Http_reply post(const std::string& target, const json& body = json::object()) {
        return http(port, "POST", target, body.dump());
    }
    /// Starts a search on the upload; its id.
    static int start(const json& request) {
        const auto r = post("/api/searches", request);
        EXPECT_EQ(r.status, 201) << r.body;
        // A created search answers 201 with its id.
        return r.json().at("id").get<int>();
    }
    /// Polls the search until `done` holds for its details (bounded).
    template <class Done>
    static json wait_for(int id, Done done, std::chrono::seconds limit = 120s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        json d;
        while (std::chrono::steady_clock::now() < until) {
            d = get("/api/searches/" + std::to_string(id));
            if (done(d)) return d;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "gave up waiting; last: " << d.dump();
        return d;
    }

    // These are pointers so that the server outlives each test and is created and destroyed once
    // per suite.
    static std::string* dir;
    static Server_process* server;
    static unsigned short port;
};

std::string* Web_view::dir = nullptr;
Server_process* Web_view::server = nullptr;
unsigned short Web_view::port = 0;

TEST_F(Web_view, UploadedSearchFindsTheExactFormulaAndObeysItsControls) {
    // The 300 second budget leaves time to reach the exact formula long before the search ends.
    const int id = start({{"csv", quadratic_csv()}, {"seconds", 300}});
    const json d = wait_for(id, [](const json& d) {
        return !d["chosen"].is_null() && is_exact_quadratic(d["front"][d["chosen"].get<std::size_t>()]["formula"]);
    });
    ASSERT_FALSE(d["chosen"].is_null());
    const std::size_t chosen = d["chosen"];
    const json& entry = d["front"][chosen];
    // Only an exact fit has error 0.0.
    EXPECT_EQ(entry["error"], 0.0);
    EXPECT_NE(entry["latex"].get<std::string>().find("x_{0}"), std::string::npos) << entry["latex"];
    EXPECT_EQ(d["source"], "web");
    EXPECT_EQ(d["target"], "y = f(x0, x1)");
    // Simplest first, each more accurate than the one before.
    for (std::size_t i = 1; i < d["front"].size(); ++i) {
        EXPECT_GT(d["front"][i]["complexity"], d["front"][i - 1]["complexity"]);
        EXPECT_LT(d["front"][i]["error"], d["front"][i - 1]["error"]);
    }

    // The exact formula's values are the target's, row by row.
    const json v = get("/api/searches/" + std::to_string(id) + "/values?entry=" + std::to_string(chosen));
    // The quadratic example has 150 rows, and every row of the exact formula equals its target.
    ASSERT_EQ(v["target"].size(), 150u);
    EXPECT_EQ(v["value"], v["target"]);
    EXPECT_EQ(v["target_name"], "y");
    EXPECT_FALSE(v.contains("input"));  // two inputs: no curve over one

    const std::string at = "/api/searches/" + std::to_string(id);
    auto r = post(at + "/pause");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["state"], "paused");
    // Pausing a paused search is refused with 409 and names the search.
    r = post(at + "/pause");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json()["error"], "Search " + std::to_string(id) + " is not running");
    // While paused, elapsed may drift by at most 0.2 s over a 1.5 s wait.
    const double paused_at = get(at)["elapsed"];
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(get(at)["elapsed"].get<double>(), paused_at + 0.2);

    r = post(at + "/resume");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["state"], "running");
    // Rising evaluations show that the search really runs again after resume.
    const json evaluations_before = get(at)["evaluations"];
    wait_for(id, [&](const json& d) { return d["evaluations"] > evaluations_before; }, 30s);

    r = post(at + "/stop");
    ASSERT_EQ(r.status, 200) << r.body;
    wait_for(id, [](const json& d) { return d["state"] == "stopped"; }, 30s);
    // A stopped search cannot be resumed; the server answers 409.
    r = post(at + "/resume");
    EXPECT_EQ(r.status, 409);

    // History samples are in time order, and the last sample has reached the exact fit.
    const json h = get(at + "/history");
    ASSERT_GE(h["samples"].size(), 1u);
    for (std::size_t i = 1; i < h["samples"].size(); ++i)
        EXPECT_GE(h["samples"][i]["seconds"], h["samples"][i - 1]["seconds"]);
    EXPECT_EQ(h["samples"].back()["best_error"], 0.0);

    bool listed = false;
    for (const json& s : get("/api/searches")) listed = listed || (s["id"] == id && s["state"] == "stopped");
    EXPECT_TRUE(listed);
}

TEST_F(Web_view, SearchOverOneInputGivesTheCurve) {
    std::string csv = "t,v\n";
    // The rows are v = 2t + 1 for t = 0..49, so an exact fit exists.
    for (int i = 0; i < 50; ++i) csv += std::to_string(i) + "," + std::to_string(2 * i + 1) + "\n";
    const int id = start({{"csv", csv}, {"seconds", 120}});
    const json d = wait_for(id, [](const json& d) {
        return !d["chosen"].is_null() && d["front"][d["chosen"].get<std::size_t>()]["error"] == 0.0;
    });
    const json v = get("/api/searches/" + std::to_string(id) + "/values?entry=" + d["chosen"].dump());
    EXPECT_EQ(v["input_name"], "t");
    // The rows searched: a quarter of the 50 is held out to judge on.
    ASSERT_EQ(v["input"].size(), 37u);
    for (std::size_t i = 0; i < v["input"].size(); ++i)
        EXPECT_EQ(v["target"][i].get<double>(), 2 * v["input"][i].get<double>() + 1) << i;
    EXPECT_EQ(v["value"], v["target"]);
    post("/api/searches/" + std::to_string(id) + "/stop");
}

TEST_F(Web_view, MultipartFormStartsASearch) {
    const std::string boundary = "----glimra-test-boundary";
    std::string body;
    // The csv part is sent as a file with filename and Content-Type; the other fields are plain
    // form fields.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"csv", quadratic_csv()}, {"target", "y = f(x0, x1)"}, {"seconds", "5"}, {"blocks", "a+b, a*b"}})
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
                (name == "csv" ? "; filename=\"quadratic.csv\"\r\nContent-Type: text/csv" : "") + "\r\n\r\n" +
                value + "\r\n";
    // The final boundary ends with "--".
    body += "--" + boundary + "--\r\n";
    const auto r = http(port, "POST", "/api/searches", body, "multipart/form-data; boundary=" + boundary);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["rows"], 150);
    const std::string at = "/api/searches/" + r.json()["id"].dump();
    EXPECT_EQ(get(at)["seconds"], 5.0);
    EXPECT_EQ(post(at + "/stop").status, 200);

    // Half the body ends before the closing boundary, so the server must report it as cut short.
    const auto cut = http(port, "POST", "/api/searches", body.substr(0, body.size() / 2),
                          "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.json()["error"], "The multipart body is cut short");

    // A metric far outside any id is refused, not converted.
    for (const char* metric : {"1e300", "-1e300", "2.5"}) {
        SCOPED_TRACE(metric);
        const std::string field = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metric\"\r\n\r\n" +
                                  metric + "\r\n";
        const auto bad = http(port, "POST", "/api/searches", field + body, "multipart/form-data; boundary=" + boundary);
        EXPECT_EQ(bad.status, 400) << bad.body;
    }
}

TEST_F(Web_view, SearchesOfDesktopAndApiClientsAreListed) {
    // The desktop client uses the SSL port and the API client the Public API port. Each starts a
    // search of its own with commands whose numbers are not explained here.
    glimra_client::Desktop_client desktop(20s);
    desktop.connect("127.0.0.1", server->ssl_port);
    ASSERT_EQ(desktop.handshake(), net::handshake_reply);
    const search_test::Problem problem{2, -1.0, 1.0, [](const std::vector<double>& x) { return x[0] * x[0] + x[1]; }};
    ASSERT_FALSE(desktop.command(300, *problem.settings(100)).error);
    ASSERT_FALSE(desktop.command(200, net::Peer_list{}, 0, 1).error);

    glimra_client::Api_client api(20s);
    api.connect("127.0.0.1", server->glimra_port);
    ASSERT_EQ(api.read_status().code, 0);
    api.send_command(102);
    api.send_request(GLIMRA_EXAMPLES "/quadratic.txt");
    ASSERT_EQ(api.read_status().code, 0);
    api.send_command(103);
    api.send_request(glimra::save_xml(glimra::search_options("y = f(x0, x1)")));
    ASSERT_EQ(api.read_status().code, 0);
    api.send_command(301);
    ASSERT_EQ(api.read_status().code, 0);

    // Listed within a tick of the view's clock, each with its own formulas.
    std::map<std::string, int> ids;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The list is rebuilt each round until a running search from both "desktop" and "api" shows
    // up, or 30 s pass.
    while (ids.size() < 2 && std::chrono::steady_clock::now() < until) {
        ids.clear();
        for (const json& s : get("/api/searches"))
            if (s["state"] == "running" && (s["source"] == "desktop" || s["source"] == "api"))
                ids[s["source"]] = s["id"];
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(ids.size(), 2u);
    for (const auto& [source, id] : ids) {
        // Each client's search must have a non-empty front and a target beginning "y = ".
        const json d = wait_for(id, [](const json& d) { return !d["front"].empty(); }, 60s);
        EXPECT_FALSE(d["front"][0]["formula"].get<std::string>().empty()) << source;
        EXPECT_EQ(d["target"].get<std::string>().find("y = "), 0u) << source << d["target"];
    }
    // Driven from the page too: stopping the API client's search stops it.
    EXPECT_EQ(post("/api/searches/" + std::to_string(ids["api"]) + "/stop").status, 200);
    wait_for(ids["api"], [](const json& d) { return d["state"] == "stopped"; }, 30s);

    // A client that leaves takes its search off the list.
    api.close();
    desktop.close();
    const auto gone_until = std::chrono::steady_clock::now() + 30s;
    json list;
    do {
        std::this_thread::sleep_for(300ms);
        list = get("/api/searches");
    } while (std::any_of(list.begin(), list.end(), [](const json& s) { return s["source"] != "web"; }) &&
             std::chrono::steady_clock::now() < gone_until);
    for (const json& s : list) EXPECT_EQ(s["source"], "web") << s.dump();
}

struct Bad_request {
    const char* what;
    std::string method, target, body, content_type;
    int status;
    // The message only needs to contain this text, not equal it.
    std::string message;  // a part of the answer's message
};

TEST_F(Web_view, BadRequestsAreAnsweredWithStatusAndMessage) {
    const auto upload = [](const std::string& csv, json extra = json::object()) {
        extra["csv"] = csv;
        return extra.dump();
    };
    const std::vector<Bad_request> cases = {
        {"not JSON", "POST", "/api/searches", "csv=1,2", "application/json", 400, "The body is not JSON"},
        {"no csv", "POST", "/api/searches", "{\"seconds\": 5}", "application/json", 400, "\"csv\" must hold the data"},
        // As glimra-search refuses them: text without commas is read as the
        // server's format.
        {"not CSV", "POST", "/api/searches", upload("hello world\nthis is not a table\n"), "application/json", 400,
         "Missing or non-numeric value at row 1, column 1: 'this'"},
        {"binary", "POST", "/api/searches", upload(std::string("\x7f" "ELF\x01\x02\x00\x00", 8) + "binary"),
         "application/json", 400, "Final data set is incomplete or invalid"},
        {"ragged rows", "POST", "/api/searches", upload("a,b,y\n1,2,3\n4,5\n6,7,8\n"), "application/json", 400,
         "Line 3 has 2 values; the header has 3"},
        {"empty field", "POST", "/api/searches", upload("a,y\n1,2\n3,\n"), "application/json", 400,
         "Missing value at line 3, column 2"},
        {"no target values", "POST", "/api/searches", upload("a,y\n1,nan\n2,nan\n"), "application/json", 400,
         "Column 'y' of the target's left side has no numeric value in any row"},
        {"unknown block", "POST", "/api/searches", upload("a,y\n1,2\n3,4\n", {{"blocks", {"a+b", "foo(a)"}}}),
         "application/json", 400, "Cannot read the building block 'foo(a)'"},
        {"unknown column", "POST", "/api/searches", upload("a,y\n1,2\n3,4\n", {{"target", "y = f(b)"}}),
         "application/json", 400, "names 'b', which is not a column"},
        {"bad seconds", "POST", "/api/searches", upload("a,y\n1,2\n3,4\n", {{"seconds", -1}}), "application/json",
         400, "\"seconds\" must be a number of seconds greater than 0"},
        {"body over the limit", "POST", "/api/searches", upload(std::string(body_limit + 10, '1')),
         "application/json", 413, "larger than the limit of " + std::to_string(body_limit) + " bytes"},
        {"unknown id", "GET", "/api/searches/99999", "", "", 404, "No search has the id 99999"},
        {"id that is no number", "GET", "/api/searches/abc", "", "", 404, "No search has the id 'abc'"},
        {"control of an unknown id", "POST", "/api/searches/99999/stop", "", "application/json", 404,
         "No search has the id 99999"},
        {"unknown page", "GET", "/etc/passwd", "", "", 404, "No such page"},
        {"library path leaving its folder", "GET", "/lib/katex/../../../etc/passwd", "", "", 404, "No such file"},
        {"wrong method on the list", "DELETE", "/api/searches", "", "", 405, "use GET, POST"},
        {"wrong method on a control", "GET", "/api/searches/1/pause", "", "", 405, "use POST"},
        {"wrong method on the page", "POST", "/", "", "application/json", 405, "use GET"},
        {"values without an entry", "GET", "/api/searches/1/values", "", "", 400, "values?entry=INDEX"},
    };
    for (const Bad_request& c : cases) {
        // Cases without a content type are sent as text/plain.
        const auto r = http(port, c.method, c.target, c.body, c.content_type.empty() ? "text/plain" : c.content_type);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        json j;
        ASSERT_NO_THROW(j = r.json()) << c.what << ": " << r.body;
        EXPECT_NE(j.value("error", std::string()).find(c.message), std::string::npos) << c.what << ": " << r.body;
        // Every 405 answer must also carry an Allow header.
        if (c.status == 405) {
            EXPECT_NE(r.head.find("Allow: "), std::string::npos) << c.what;
        }
    }
    // A page of another site cannot drive searches through a browser.
    const auto forged = glimra_client::parse_reply(glimra_client::http_raw(
        port, "POST /api/searches/1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(forged.status, 403);
    EXPECT_NE(forged.body.find("another site"), std::string::npos) << forged.body;

    // Header fields beyond their limit, and a request that is no HTTP.
    const auto huge = glimra_client::parse_reply(glimra_client::http_raw(
        port, "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n"));
    EXPECT_EQ(huge.status, 431);
    // Bytes that are not an HTTP request draw 400.
    const auto garbage = glimra_client::parse_reply(glimra_client::http_raw(port, "\x16\x03\x01 hello\r\n\r\n"));
    EXPECT_EQ(garbage.status, 400);

    // The server is unharmed: every listener still answers.
    EXPECT_EQ(http(port, "GET", "/api/server").status, 200);
    glimra_client::Api_client api(10s);
    api.connect("127.0.0.1", server->glimra_port);
    EXPECT_EQ(api.read_status().text, "Connected successully");
}

// A client sending one byte a second is answered 408 once the request time
// (3 s here) has passed, and the connection is closed.
TEST_F(Web_view, SlowClientIsCutOff) {
    const std::string request = "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A raw socket lets the test time each byte itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    bool closed = false;
    // Each byte is followed by up to one second of reading. With a 3 s limit, the server should
    // close long before all the bytes are sent.
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE.
        if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
        // Whatever arrives within the next second.
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms poll lets the loop recheck its one-second bound.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // recv returns 0 or less once the server has closed the connection.
            if (n <= 0) {
                closed = true;
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(closed);
    // The 10 s bound shows the server cut the client off instead of waiting out every byte.
    EXPECT_LT(seconds, 10.0);
    const auto r = glimra_client::parse_reply(answer);
    EXPECT_EQ(r.status, 408);
    EXPECT_NE(r.body.find("took too long"), std::string::npos) << r.body;
    // The server still answers new requests after cutting one off.
    EXPECT_EQ(http(port, "GET", "/api/server").status, 200);
}

TEST_F(Web_view, PageAndLibrariesAreServed) {
    const auto page = http(port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("text/html"), std::string::npos);
    // The page links the chart library, and each library file it needs is served with 200.
    EXPECT_NE(page.body.find("/lib/chart.js/chart.min.js"), std::string::npos);
    for (const char* path : {"/page/app.js", "/page/style.css", "/lib/chart.js/chart.min.js", "/lib/katex/katex.min.js",
                             "/lib/katex/katex.min.css", "/lib/katex/fonts/KaTeX_Main-Regular.woff2"})
        EXPECT_EQ(http(port, "GET", path).status, 200) << path;
    const json s = get("/api/server");
    // /api/server reports the version string and at least one core.
    EXPECT_EQ(s["version"], "0.99.6 Beta (build 2710)");
    EXPECT_GE(s["cores"].get<int>(), 1);
}

}  // namespace
