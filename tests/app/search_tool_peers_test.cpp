// glimra-search --peers: the tool's own islands and two real glimra-server
// peers on loopback share one search; bad peers never stop the tool.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using glimra_test::count_of;
using glimra_test::Finished;
using glimra_test::run_to_end;
using glimra_test::Server_process;

const std::string tool = GLIMRA_SEARCH_BINARY;
const std::string server = GLIMRA_SERVER_BINARY;
const std::string example = std::string(GLIMRA_EXAMPLES) + "/quadratic.csv";

class Search_tool_peers : public testing::Test {
protected:
    Server_process& start_peer() {
        dirs.push_back(glimra_test::make_temp_dir());
        peers.push_back(std::make_unique<Server_process>(
            server, std::vector<std::string>{"--port", "0", "--ssl_port", "0", "--glimra_port", "0", "--cores", "1"},
            dirs.back()));
        EXPECT_TRUE(peers.back()->read_ports()) << peers.back()->err();
        return *peers.back();
    }
    void TearDown() override {
        peers.clear();
        for (const auto& d : dirs) std::system(("rm -rf " + d).c_str());
    }
    static std::string entry(const Server_process& s) { return "127.0.0.1:" + std::to_string(s.ssl_port); }

    std::vector<std::string> dirs;
    std::vector<std::unique_ptr<Server_process>> peers;
};

TEST_F(Search_tool_peers, TheToolAndItsPeersShareOneSearch) {
    Server_process& a = start_peer();
    Server_process& b = start_peer();
    const std::string hosts_file = dirs.front() + "/hosts";
    std::system(("printf '%s\\n%s\\n' " + entry(a) + " " + entry(b) + " > " + hosts_file).c_str());
    const Finished f = run_to_end(
        tool, {example, "--peers", "@" + hosts_file, "--seconds", "6", "--cores", "1", "--seed", "3", "--json"}, 60s);
    ASSERT_EQ(f.status, 0) << f.err;
    const nlohmann::json j = nlohmann::json::parse(f.out);
    // The tree's cores (one island each) and evaluations.
    EXPECT_EQ(j["cores"], 3) << f.out;
    EXPECT_GT(j["evaluations"].get<double>(), 0);
    ASSERT_FALSE(j["chosen"].is_null()) << f.out;
    EXPECT_EQ(j["front"][j["chosen"].get<std::size_t>()]["validation"], 0) << f.out;
    // Each peer fitted its own slice of the linear models, the tool the last.
    EXPECT_EQ(count_of(f.err, "Local search: linear fitting slice 2 of 3\n"), 1) << f.err;
    EXPECT_EQ(count_of(a.out(), "Local search: linear fitting slice 0 of 3\n"), 1) << a.out();
    EXPECT_EQ(count_of(b.out(), "Local search: linear fitting slice 1 of 3\n"), 1) << b.out();
    EXPECT_EQ(count_of(f.err, "Server response: Started search successfully\n"), 2) << f.err;
    // The status lines count the tree's cores too; the peers were told goodbye.
    EXPECT_NE(f.err.find("  cores 3\n"), std::string::npos) << f.err;
    for (auto* s : {&a, &b}) EXPECT_TRUE(s->wait_out("Disconnected\n")) << s->out();
}

TEST_F(Search_tool_peers, BadPeersLeaveTheLocalSearch) {
    const Finished missing = run_to_end(tool, {example, "--peers", "@/nonexistent/glimra-hosts"}, 10s);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "Cannot read the peers file '/nonexistent/glimra-hosts': No such file or directory\n");
    EXPECT_EQ(missing.out, "");

    // A refused port, junk and comments: the tool searches alone, the
    // coordinator's lines say why, and the run ends on time.
    const Finished alone = run_to_end(
        tool, {example, "--peers", "127.0.0.1:1, ,;%junk 127.0.0.1:1", "--seconds", "3", "--cores", "1", "--json"},
        30s);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(nlohmann::json::parse(alone.out)["cores"], 1) << alone.out;
    EXPECT_GE(count_of(alone.err, "Couldn't connect: Connection refused\n"), 1) << alone.err;
    EXPECT_EQ(count_of(alone.err, "Local search: linear fitting slice 1 of 2\n"), 1) << alone.err;
}

}  // namespace
