// The Public API command set against the real server process.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "glimra/conversion.hpp"
#include "glimra/xml.hpp"
#include "integration/api_client.hpp"
#include "integration/server_process.hpp"
#include "net/framing.hpp"
#include "net/glimra_connection.hpp"

namespace {

using glimra_test::count_of;
using glimra_test::Server_process;
using namespace std::chrono_literals;

// Path of the server executable, taken from the GLIMRA_SERVER_BINARY macro.
const std::string binary = GLIMRA_SERVER_BINARY;

// a = r/8, b = (r mod 5)/4, c = (r mod 3)/2, x = (r mod 7)/8 + 1,
// y = a*a + 3*b: every value exact in a float.
constexpr int table_rows = 40;
// Row r holds a, b, c, x, y in that order. For r = 7: a = 0.875, b = 2/4 = 0.5, c = 1/2 = 0.5, x =
// 0/8 + 1 = 1, and y = 0.765625 + 1.5 = 2.265625.
glimra::data_set table() {
    glimra::data_set d;
    std::vector<float> values;
    for (int r = 0; r < table_rows; ++r) {
        const float a = static_cast<float>(r) / 8, b = static_cast<float>(r % 5) / 4;
        const float c = static_cast<float>(r % 3) / 2, x = static_cast<float>(r % 7) / 8 + 1;
        values.insert(values.end(), {a, b, c, x, a * a + 3 * b});
    }
    // `values` holds the rows one after another, five floats per row, matching the 5 columns given
    // here.
    d.X_ = glimra::float_matrix(table_rows, 5, values);
    d.X_symbols_ = {"a", "b", "c", "x", "y"};
    return d;
}

// Only the building blocks are set here; every other field keeps search_options' defaults for the
// given relationship.
glimra::search_options options(const std::string& relationship) {
    glimra::search_options o(relationship);
    o.building_blocks_ = {"1.5", "a", "a+b", "a-b", "a*b", "a/b", "delay(a, 2)", "sma(a, 2)"};
    return o;
}

// Every solution is sent with age 7, so replies show whether the server carries the age over or
// resets it.
std::string individuals(const std::vector<std::string>& texts) {
    std::vector<glimra::solution_info> list;
    for (const std::string& t : texts) {
        glimra::solution_info s;
        s.text_ = t;
        s.age_ = 7;
        list.push_back(s);
    }
    return glimra::save_xml(list);
}

// A raw 4-byte little-endian word sent without request framing. 203 reads it as its count, and one
// test sends it as an oversized frame length.
std::string count_word(std::uint32_t n) {
    std::string w;
    net::put_le32(w, n);
    return w;
}

/// One server for the whole suite, searching on one core.
class Api_commands : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new std::string(glimra_test::make_temp_dir());
        server = new Server_process(binary,
                                    {"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1"}, *dir);
        // read_ports must succeed before any test can use server->glimra_port. Port 0 for every
        // listener leaves the port choice to the server process.
        ASSERT_TRUE(server->read_ports()) << server->out() << server->err();
    }
    static void TearDownTestSuite() {
        // Stopped by SIGTERM (status 1), never ended or restarted by a request.
        EXPECT_EQ(server->terminate(), 1) << server->err();
        // These counts cover the server's stderr from the whole suite, so an exception logged
        // during any test fails here.
        EXPECT_EQ(count_of(server->err(), "Exception"), 0) << server->err();
        EXPECT_EQ(count_of(server->err(), "Retrying"), 0) << server->err();
        delete server;
        boost::system::error_code ignored;
        boost::filesystem::remove_all(*dir, ignored);
        delete dir;
    }

    /// A connected client past its greeting.
    static std::unique_ptr<glimra_client::Api_client> connect() {
        // 30 s per call, longer than the client's 10 s default.
        auto c = std::make_unique<glimra_client::Api_client>(30s);
        c->connect("127.0.0.1", server->glimra_port);
        const auto greeting = c->read_status();
        EXPECT_EQ(greeting.code, 0);
        EXPECT_EQ(greeting.text, "Connected successully");
        return c;
    }
    // An unset optional sends no request frame, while an empty string still sends a frame of
    // length 0; the 105 step below relies on that difference.
    static glimra_client::Api_client::Status status(glimra_client::Api_client& c, std::uint32_t command,
                                                    const std::optional<std::string>& request = std::nullopt) {
        c.send_command(command);
        if (request) c.send_request(*request);
        return c.read_status();
    }
    /// 203 with its count word.
    static std::string emigrate(glimra_client::Api_client& c, std::uint32_t count) {
        // The count goes out as a bare word, not as a request frame, and the reply is a data frame
        // rather than a status.
        c.send_command(203);
        c.send_bytes(count_word(count));
        return c.read_data();
    }
    static std::string data(glimra_client::Api_client& c, std::uint32_t command,
                            const std::optional<std::string>& request = std::nullopt) {
        c.send_command(command);
        if (request) c.send_request(*request);
        return c.read_data();
    }
    // 204 replies with a solution_frontier archive, whose front_ is returned. Any other command's
    // reply is parsed as a plain list of solution_info.
    static std::vector<glimra::solution_info> front(glimra_client::Api_client& c, std::uint32_t command = 205) {
        std::vector<glimra::solution_info> list;
        if (command == 204) {
            glimra::solution_frontier f;
            glimra::load_xml(data(c, 204), f);
            return f.front_;
        }
        glimra::load_xml(data(c, command), list);
        return list;
    }
    /// Starts a search on the table with `relationship`.
    static void start(glimra_client::Api_client& c, const std::string& relationship) {
        // ASSERT inside a void helper only returns from the helper, so callers wrap start in
        // ASSERT_NO_FATAL_FAILURE to stop the test itself.
        ASSERT_EQ(status(c, 101, glimra::save_xml(table())).code, 0);
        ASSERT_EQ(status(c, 103, glimra::save_xml(options(relationship))).code, 0);
        const auto started = status(c, 301);
        ASSERT_EQ(started.code, 0) << started.text;
    }

    // Shared by every test in the suite: one server process and its working directory, allocated
    // in SetUpTestSuite and freed in TearDownTestSuite.
    static std::string* dir;
    static Server_process* server;
};

std::string* Api_commands::dir = nullptr;
Server_process* Api_commands::server = nullptr;

// Every command in the order a careless script might send them, with the
// exact status each one answers.
TEST_F(Api_commands, EveryCommandAnswersItsTexts) {
    // The steps run in order on one connection, and each relies on the state the earlier ones
    // left. For example, the first 301 fails for lack of data, and the same 301 after a good 101
    // fails for lack of options.
    auto c = connect();
    glimra::data_set no_rows;
    glimra::data_set no_columns;
    // 3 rows and no columns.
    no_columns.X_ = glimra::float_matrix(3, 0);
    glimra::data_set misnamed = table();
    // Six symbols for five columns.
    misnamed.X_symbols_.push_back("z");
    glimra::search_options bad_metric = options("y = f(a, b)");
    bad_metric.fitness_metric_ = 20;
    const std::string expression = glimra::save_expression_request("a", {{0, 0}});

    const struct Step {
        std::uint32_t command;
        std::optional<std::string> request;
        std::int32_t code;
        std::string text;  // a trailing '*' matches any rest
    } steps[] = {
        {301, {}, 1, "You must specify the data before starting the search"},
        {402, expression, 1, "You must specify the data before evaluating an expression"},
        {401, individuals({"a"}), 1, "You must specify the data before evaluating solutions"},
        {104, individuals({"a"}), 1, "You must start the search before sending individuals"},
        {101, "<not an archive", 1, "Unrecognized data archive format"},
        {101, glimra::save_xml(no_rows), 1, "Data set too small"},
        {101, glimra::save_xml(no_columns), 1, "Too few variables"},
        {101, glimra::save_xml(misnamed), 1, "Data set is invalid"},
        {101, glimra::save_xml(table()), 0, "Received data set successfully"},
        {301, {}, 1, "You must specify the search options before starting the search"},
        {402, expression, 1, "You must specify the search options before evaluating an expression"},
        {103, "<not an archive", 1, "Unrecognized options archive format"},
        {103, glimra::save_xml(bad_metric), 1, "Options are invalid"},
        {103, glimra::save_xml(options("y = a + b")), 0, "Received options successfully"},
        {301, {}, 1, glimra::target_without_function_error},
        {103, glimra::save_xml(options("1 = f(2)")), 0, "Received options successfully"},
        {301, {}, 1, "No variables found in search expression: *"},
        {103, glimra::save_xml(options("y = f(a, b)")), 0, "Received options successfully"},
        {104, individuals({"a"}), 1, "You must start the search before sending individuals"},
        {301, {}, 0, "Search started successfully"},
        {104, individuals({"a*a + 3*b", "f = (("}), 1, "Error parsing individual 'f = (('"},
        {104, individuals({"a*a + 3*b"}), 0, "Received individuals successfully"},
        {105, individuals({"a + b", "f = a*b"}), 0, "Received individuals successfully"},
        {104, "<vector_solution_info>", 1, "Unrecognized individuals archive format"},
        {105, "", 1, "Unrecognized individuals archive format"},
        {401, "garbage", 1, "Unrecognized individuals archive format"},
        {402, "garbage", 1, "Unrecognized evaluate expression archive format"},
        {302, {}, 0, "Search paused successfully"},
        {301, {}, 0, "Search started successfully"},
        {303, {}, 0, "Search ended successfully"},
        {303, {}, 0, "Search ended successfully"},
    };
    // SCOPED_TRACE puts the command and expected text on any failure inside this iteration.
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.command) + " " + s.text);
        const auto got = status(*c, s.command, s.request);
        EXPECT_EQ(got.code, s.code);
        // A trailing '*' makes the expected text a prefix: both sides are cut to the length before
        // the star and compared.
        if (!s.text.empty() && s.text.back() == '*')
            EXPECT_EQ(got.text.substr(0, s.text.size() - 1), s.text.substr(0, s.text.size() - 1)) << got.text;
        else
            EXPECT_EQ(got.text, s.text);
    }
    // Some commands also write a log line to the server's standard output, and each listed line is
    // awaited there after all the replies.
    for (const char* line :
         {"> 0.0.0.0> You must specify the data before starting the search\n",
          "> 0.0.0.0> Unrecognized data archive format\n", "> 0.0.0.0> Options are invalid\n",
          "> 0.0.0.0> Unrecognized expressions archive format\n", "> 0.0.0.0> Error parsing individual 'f = (('\n",
          "> 0.0.0.0> Immigrated f = "})
        EXPECT_TRUE(server->wait_out(line)) << line;
}

TEST_F(Api_commands, DataRepliesBeforeAndAfterAStart) {
    auto c = connect();
    // Before a start: zeros, empty lists, an empty front.
    EXPECT_EQ(data(*c, 201), glimra::save_xml(glimra::search_progress()));
    // Before a start, an emigration of 5 yields an empty list, and the server logs the count it
    // actually sent, 0.
    EXPECT_EQ(emigrate(*c, 5), glimra::save_xml(std::vector<glimra::solution_info>()));
    EXPECT_TRUE(server->wait_out("> 0.0.0.0> Emigrated 0\n"));
    EXPECT_TRUE(front(*c, 204).empty());
    EXPECT_TRUE(front(*c, 205).empty());

    glimra::server_info info;
    glimra::load_xml(data(*c, 202), info);
    EXPECT_FALSE(info.hostname_.empty());
    EXPECT_EQ(info.operating_system_, "win32");
    EXPECT_EQ(info.glimra_version_, 99.6);
    EXPECT_EQ(info.cpu_cores_, 1);

    ASSERT_NO_FATAL_FAILURE(start(*c, "y = f(a, b)"));
    // Gives the started search time to evaluate, so evaluations_ is above zero when progress is
    // read.
    std::this_thread::sleep_for(300ms);
    glimra::search_progress p;
    glimra::load_xml(data(*c, 201), p);
    EXPECT_FALSE(p.solution_.text_.empty());
    EXPECT_EQ(p.total_population_size_, 64);
    EXPECT_GT(p.evaluations_, 0);

    std::vector<glimra::solution_info> emigrants;
    glimra::load_xml(emigrate(*c, 3), emigrants);
    EXPECT_EQ(emigrants.size(), 3u);
    EXPECT_TRUE(server->wait_out("> 0.0.0.0> Emigrated 3\n"));
    // A count of 0 gives the same empty list as before the start.
    EXPECT_EQ(emigrate(*c, 0), glimra::save_xml(std::vector<glimra::solution_info>()));
    EXPECT_EQ(status(*c, 303).code, 0);
}

TEST_F(Api_commands, UnknownCommandIsLoggedAndNotAnswered) {
    auto c = connect();
    c->send_command(999);
    EXPECT_TRUE(server->wait_out("> 0.0.0.0> Unknown command\n"));
    // 999 gets a log line but no reply frame, so nothing arrives for 200 ms.
    EXPECT_TRUE(c->stays_silent(200ms));
}

// The immigrated exact solution joins the front; the two front replies list
// the same members in the same order, none dominating another.
TEST_F(Api_commands, ImmigrantReachesTheFrontInItsOrder) {
    auto c = connect();
    ASSERT_NO_FATAL_FAILURE(start(*c, "y = f(a, b)"));
    ASSERT_EQ(status(*c, 104, individuals({"a*a + 3*b"})).code, 0);
    std::vector<glimra::solution_info> list;
    // Polls up to 100 times, 50 ms apart, which is about 5 s, until the front holds a solution
    // with fitness below 1e-6.
    for (int i = 0; i < 100; ++i) {
        list = front(*c, 205);
        if (std::any_of(list.begin(), list.end(), [](const auto& s) { return s.fitness_ < 1e-6; })) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::any_of(list.begin(), list.end(), [](const auto& s) { return s.fitness_ < 1e-6; }));
    ASSERT_EQ(status(*c, 303).code, 0);
    // Once the stopped search has nothing left to report, both replies agree.
    std::vector<glimra::solution_info> a, b;
    // Right after the stop the two replies may still differ, so they are read again up to 50 times
    // until they are equal.
    for (int i = 0; i < 50; ++i) {
        a = front(*c, 204);
        b = front(*c, 205);
        if (a == b) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(a, b);
    for (const auto& x : a)
        for (const auto& y : a) {
            // Addresses are compared so that only each element's pairing with itself is skipped.
            // Two distinct entries with equal values would still fail the check.
            if (&x != &y) {
                EXPECT_FALSE(x.fitness_ <= y.fitness_ && x.complexity_ <= y.complexity_) << x.text_;
            }
        }
    // Each member's score must equal solution_score over the 40 table rows, and its text must hold
    // no '='.
    for (const auto& x : a) {
        EXPECT_FLOAT_EQ(x.score_, glimra::solution_score(x.complexity_, x.fitness_, table_rows)) << x.text_;
        EXPECT_EQ(x.text_.find('='), std::string::npos) << x.text_;
    }
}

// 402 gives the one-row evaluator's values at the chosen rows, NaN outside
// the data; an empty list gives every row.
TEST_F(Api_commands, ExpressionOnChosenRows) {
    auto c = connect();
    ASSERT_EQ(status(*c, 101, glimra::save_xml(table())).code, 0);
    ASSERT_EQ(status(*c, 103, glimra::save_xml(options("y = f(a, b)"))).code, 0);
    const glimra::data_set t = table();
    // For row 7: 0.875² + 3·0.5 + sin(1) = 2.265625 + 0.841471 ≈ 3.107096.
    auto expected = [&](int row) {
        const double a = t.X_(std::size_t(row), 0), b = t.X_(std::size_t(row), 1), x = t.X_(std::size_t(row), 3);
        return a * a + 3 * b + std::sin(x);
    };
    std::vector<double> out;
    // Only {0, r} with r in 0..39 selects a value, and the value is for row r. The last four
    // pairs, with another first element or r = -1 or 40, must give NaN.
    glimra::load_outputs(
        data(*c, 402, glimra::save_expression_request("a*a + 3*b + sin(x)", {{0, 0}, {0, 7}, {0, 39}, {1, 0},
                                                                               {-1, 3}, {0, -1}, {0, 40}})),
        out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_DOUBLE_EQ(out[0], expected(0));
    EXPECT_DOUBLE_EQ(out[1], expected(7));
    EXPECT_DOUBLE_EQ(out[2], expected(39));
    for (std::size_t i = 3; i < 7; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;

    // An empty pair list returns one value per table row, in row order.
    glimra::load_outputs(data(*c, 402, glimra::save_expression_request("a*a + 3*b + sin(x)", {})), out);
    ASSERT_EQ(out.size(), std::size_t(table_rows));
    for (int r = 0; r < table_rows; ++r) EXPECT_DOUBLE_EQ(out[std::size_t(r)], expected(r)) << r;

    // An expression that cannot be parsed still gets a data reply: one NaN for the one pair, not
    // an error status.
    glimra::load_outputs(data(*c, 402, glimra::save_expression_request("a +* (", {{0, 1}})), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::isnan(out[0]));
}

// 401 measures solutions before any start, and shows them as the summary
// does: sums flattened, history operators that do nothing removed.
TEST_F(Api_commands, EvaluatedSolutionsShowTheirDisplayText) {
    auto c = connect();
    ASSERT_EQ(status(*c, 101, glimra::save_xml(table())).code, 0);
    // `shown` is the text the server returns for `text`, leading space included. For example,
    // sma(x, 1) comes back as plain x, and the sum a*a + 3*b comes back reordered.
    const struct {
        const char* relationship;
        const char* text;
        const char* shown;
    } cases[] = {
        {"y = f(a, b, c)", "(a + b) + c", " a + b + c"},
        {"y = f(a, b)", "a*a + 3*b", " 3*b + a*a"},
        {"y = f(x)", "delay(x, 2)", " delay(x, 2)"},
        {"y = f(x)", "sma(x, 1)", " x"},
    };
    // The options change per case while the data set from the 101 above stays in place, and each
    // reply holds both the valid solution and "f = ((".
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_EQ(status(*c, 103, glimra::save_xml(options(k.relationship))).code, 0);
        std::vector<glimra::solution_info> out;
        glimra::load_xml(data(*c, 401, individuals({k.text, "f = (("})), out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].text_, k.shown);
        // The age sent by individuals() is kept for a solution that parses.
        EXPECT_EQ(out[0].age_, 7u);
        EXPECT_GT(out[0].complexity_, 0);
        // An unparsable individual keeps its text but gets zero score, fitness, complexity and
        // age.
        EXPECT_EQ(out[1].text_, "f = ((");
        EXPECT_EQ(out[1].score_, 0);
        EXPECT_EQ(out[1].fitness_, 0);
        EXPECT_EQ(out[1].complexity_, 0);
        EXPECT_EQ(out[1].age_, 0u);
    }
    // a*a + 3*b reproduces y exactly on every row, so its fitness is 0.
    std::vector<glimra::solution_info> exact;
    ASSERT_EQ(status(*c, 103, glimra::save_xml(options("y = f(a, b)"))).code, 0);
    glimra::load_xml(data(*c, 401, individuals({"a*a + 3*b"})), exact);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].fitness_, 0);
    EXPECT_FLOAT_EQ(exact[0].score_, glimra::solution_score(exact[0].complexity_, 0, table_rows));
}

// ---- Bad input: a status reply or silence, never a crash or a hang ------------

TEST_F(Api_commands, TruncatedArchivesOfEveryRequestKindAreRefused) {
    // Data and options are set first, so the 402 kind reaches archive parsing instead of failing
    // for missing data or options.
    auto c = connect();
    ASSERT_EQ(status(*c, 101, glimra::save_xml(table())).code, 0);
    ASSERT_EQ(status(*c, 103, glimra::save_xml(options("y = f(a, b)"))).code, 0);
    // keep is capped at the size, so an offset past the end sends the whole archive.
    auto cut = [](const std::string& xml, std::size_t keep) { return xml.substr(0, std::min(keep, xml.size())); };
    const struct {
        std::uint32_t command;
        std::string whole;
        const char* text;
    } kinds[] = {
        {101, glimra::save_xml(table()), "Unrecognized data archive format"},
        {103, glimra::save_xml(options("y = f(a, b)")), "Unrecognized options archive format"},
        {104, individuals({"a"}), "Unrecognized individuals archive format"},
        {105, individuals({"a"}), "Unrecognized individuals archive format"},
        {401, individuals({"a"}), "Unrecognized individuals archive format"},
        {402, glimra::save_expression_request("a", {{0, 1}}), "Unrecognized evaluate expression archive format"},
    };
    for (const auto& k : kinds) {
        const std::string closing = "</boost_serialization>";
        const std::size_t end = k.whole.rfind(closing);
        ASSERT_NE(end, std::string::npos);
        // Without the closing tag, cut inside it, cut in the middle, only the header.
        for (std::size_t keep : {end, end + 5, k.whole.size() / 2, k.whole.find("<!DOCTYPE")}) {
            // The cuts are: just before the closing tag, five characters into it, half the
            // archive, and up to the DOCTYPE line only.
            SCOPED_TRACE(std::to_string(k.command) + " cut at " + std::to_string(keep));
            const auto got = status(*c, k.command, cut(k.whole, keep));
            EXPECT_EQ(got.code, 1);
            EXPECT_EQ(got.text, k.text);
        }
        // Cut in the middle of the record but closed as an archive.
        const auto got = status(*c, k.command, cut(k.whole, k.whole.size() / 2) + "\n" + closing + "\n");
        EXPECT_EQ(got.code, 1);
        EXPECT_EQ(got.text, k.text);
    }
    // The connection and the server carry on.
    EXPECT_EQ(status(*c, 101, glimra::save_xml(table())).text, "Received data set successfully");
}

TEST_F(Api_commands, DataFilesThatAreNoRegularFilesAreRefusedAtOnce) {
    auto c = connect();
    const std::string fifo = *dir + "/fifo";
    // A server that opened this FIFO for reading would block until a writer appeared, so any reply
    // within the client timeout shows it was refused without blocking.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = *dir + "/good.txt";
    {
        std::ofstream f(good);
        f << "a b\n1 2\n3 4\n5 6\n";
    }
    // Over the frame limit: sparse, so it costs no disk, and refused unread.
    const std::string huge = *dir + "/huge.txt";
    {
        std::ofstream f(huge);
        f << "a b\n1 2\n";
    }
    // Extends the file to one byte past the frame limit; the added range is a hole, so it takes no
    // disk blocks.
    ASSERT_EQ(::truncate(huge.c_str(), off_t(net::max_frame_bytes) + 1), 0);
    const std::string bad = *dir + "/bad.txt";
    {
        std::ofstream f(bad);
        f << "a b\n1 2\n3 x\n";
    }
    // Each path is refused with the same text: a missing file, a directory, a device, a FIFO, an
    // oversized file and a file with a non-number. Only the well-formed file loads.
    const struct {
        std::string path;
        std::int32_t code;
        const char* text;
    } cases[] = {
        {*dir + "/missing.txt", 1, "Couldn't load the data set"},
        {*dir, 1, "Couldn't load the data set"},
        {"/dev/zero", 1, "Couldn't load the data set"},
        {fifo, 1, "Couldn't load the data set"},
        {huge, 1, "Couldn't load the data set"},
        {bad, 1, "Couldn't load the data set"},
        {good, 0, "Loaded data set successfully"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        const auto got = status(*c, 102, k.path);
        EXPECT_EQ(got.code, k.code);
        EXPECT_EQ(got.text, k.text);
        // The load attempt is logged with the path for refusals and successes alike.
        EXPECT_TRUE(server->wait_out("> 0.0.0.0> Loading data file '" + k.path + "'\n"));
    }
}

TEST_F(Api_commands, HugeEmigrationIsBounded) {
    auto c = connect();
    ASSERT_NO_FATAL_FAILURE(start(*c, "y = f(a, b)"));
    // The search is paused before the emigration and stopped after it.
    ASSERT_EQ(status(*c, 302).code, 0);
    const long before = server->resident_kib();
    std::vector<glimra::solution_info> list;
    // 1u << 31 asks for 2147483648 emigrants, and the reply holds exactly net::max_emigrants of
    // them.
    glimra::load_xml(emigrate(*c, 1u << 31), list);
    EXPECT_EQ(list.size(), net::max_emigrants);
    // The server's resident memory may grow by under 256 × 1024 KiB, that is 256 MiB, while
    // serving this request.
    EXPECT_LT(server->resident_kib() - before, 256 * 1024);
    EXPECT_EQ(status(*c, 303).code, 0);
}

TEST_F(Api_commands, FrameOverTheLimitClosesOnlyThatConnection) {
    auto c = connect();
    c->send_command(101);
    // The length word is one above net::max_frame_bytes; the server must close this connection
    // without reading a body.
    c->send_bytes(count_word(net::max_frame_bytes + 1));
    EXPECT_TRUE(c->wait_closed());
    // A new connection on the same server still gets answers; 302 answers success here even though
    // no search was started on this connection.
    auto d = connect();
    EXPECT_EQ(status(*d, 302).text, "Search paused successfully");
}

TEST_F(Api_commands, TwoScriptsPollingAtOnce) {
    // Failures are counted in an atomic because both threads update the count.
    std::atomic<int> failures{0};
    auto script = [&] {
        try {
            // Each thread uses its own client and connection. Because start's ASSERTs only return
            // from start, the reply checks below also catch a failed start.
            auto c = connect();
            start(*c, "y = f(a, b)");
            for (int i = 0; i < 20; ++i) {
                glimra::search_progress p;
                glimra::load_xml(data(*c, 201), p);
                if (p.total_population_size_ != 64 || !std::isfinite(p.evaluations_per_sec_)) ++failures;
                front(*c, 204);
            }
            if (status(*c, 303).code != 0) ++failures;
        } catch (const std::exception& e) {
            // Exceptions such as a timeout are reported and counted instead of escaping the
            // thread.
            ADD_FAILURE() << e.what();
            ++failures;
        }
    };
    std::thread first(script), second(script);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- The example script client ---------------------------------------------------

// The data sent by the client (101) or read by the server (102).
TEST_F(Api_commands, ScriptClientRunsAWholeSearchToTheTarget) {
    // The client binary either sends the example file itself (101) or passes its path for the
    // server to load (102), and each mode changes one expected reply line.
    const struct {
        const char* option;
        const char* loaded;
    } modes[] = {{"--data", "Received data set successfully"}, {"--server-file", "Loaded data set successfully"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.option);
        // Runs the client to its end under a 90 s limit, longer than the 60 s search it asks for.
        const auto run = glimra_test::run_to_end(
            GLIMRA_API_CLIENT_BINARY,
            {"--port", std::to_string(server->glimra_port), m.option, GLIMRA_EXAMPLES "/quadratic.txt",
             "--relationship", "y = f(x0, x1)", "--target-error", "1e-6", "--seconds", "60", "--interval-ms", "200"},
            90s);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // rfind with start position 0 only matches at offset 0, so this checks that the output
        // begins with the greeting, load, options and start replies in that order.
        EXPECT_EQ(run.out.rfind("Connected successully\n" + std::string(m.loaded) +
                                    "\nReceived options successfully\nSearch started successfully\n",
                                0),
                  0u)
            << run.out;
        // After this header each line starts with a solution's error. stod reads that leading
        // number, and best starts at infinity, so a table with no rows fails the check.
        const std::string header = "Search ended successfully\nerror\tcomplexity\tsolution\n";
        const std::size_t table = run.out.find(header);
        ASSERT_NE(table, std::string::npos) << run.out;
        std::istringstream lines(run.out.substr(table + header.size()));
        double best = INFINITY;
        for (std::string line; std::getline(lines, line);) best = std::min(best, std::stod(line));
        EXPECT_LE(best, 1e-6) << run.out;
    }
}

TEST_F(Api_commands, ScriptClientReportsRefusals) {
    const auto run = glimra_test::run_to_end(
        GLIMRA_API_CLIENT_BINARY,
        {"--port", std::to_string(server->glimra_port), "--server-file", "/dev/zero", "--relationship", "y = f(x)"},
        30s);
    // The server's refusal of /dev/zero must become exit status 1 and exactly this stderr line.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "glimra-api-client: the server answered: Couldn't load the data set\n");
}

}  // namespace
