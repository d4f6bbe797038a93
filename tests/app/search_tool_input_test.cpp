// glimra-search on comma-separated files as users write them: the status and
// the one line on standard error for each.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using glimra_test::Finished;
using glimra_test::run_to_end;

// The path of the glimra-search binary under test, taken from the build.
const std::string tool = GLIMRA_SEARCH_BINARY;

// Each Scratch gets a fresh temporary directory and removes it, with everything in it, when it is
// destroyed.
class Scratch {
public:
    Scratch() : dir_(glimra_test::make_temp_dir()) {}
    ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
    // Binary mode writes the bytes exactly as given, NUL included, and the full path is returned
    // for the command line.
    std::string file(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    std::string dir_;
};

/// y = 2x over a few rows, then `tail`.
std::string rows_then(const std::string& tail) {
    std::string text = "x,y\n";
    for (int i = 1; i <= 12; ++i) text += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
    return text + tail;
}

TEST(Search_tool_input, EachCommaSeparatedCaseGivesItsStatusAndOneLine) {
    const Scratch s;
    // The binary case gives its length, 15, so the string keeps its embedded NUL byte, where a
    // plain character-pointer constructor would stop.
    const struct {
        const char* what;
        std::string text;
        int status;
        std::string err;  // the whole of standard error for status 2
    } cases[] = {
        {"a short row", rows_then("1,2\n3\n"), 2, "Line 15 has 1 value; the header has 2\n"},
        {"a long row", "x,y\n1,2\n3,4,5,6\n", 2, "Line 3 has 4 values; the header has 2\n"},
        {"an all-NaN target", "x,y\n1,nan\n2,nan\n", 2,
         "Column 'y' of the target's left side has no numeric value in any row\n"},
        {"1e309", rows_then("13,1e309\n"), 2, "Value out of range at line 14, column 2: '1e309'\n"},
        {"a binary file", std::string("x,y\n\x01\x02\x1b[31m,\x7f\0\n", 15), 2,
         "Non-numeric value at line 2, column 1: '\\x01\\x02\\x1b[31m'\n"},
        {"1e308", rows_then("13,1e308\n"), 0, ""},
        {"a missing target value", rows_then("13,nan\n"), 0, "Left out 1 rows of the data file without a target value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = s.file("data.csv", c.text);
        // One generation on one core keeps each accepted file's run short. The 60 s limit only
        // guards a run that hangs.
        const Finished f = run_to_end(tool, {path, "--generations", "1", "--seconds", "30", "--cores", "1"}, 60s);
        EXPECT_EQ(f.status, c.status) << f.err;
        // Rejected input must give exactly one line on standard error and no output. Accepted
        // input may print progress after any warning, so only its start is compared, and its front
        // table must be printed.
        if (c.status == 2) {
            EXPECT_EQ(f.err, c.err);
            EXPECT_EQ(f.out, "");
        } else {
            EXPECT_EQ(f.err.substr(0, c.err.size()), c.err);
            EXPECT_NE(f.out.find("formula"), std::string::npos) << f.out;
        }
    }
}

// The help text must explain both the handling of rows with missing values and the interquartile
// mean.
TEST(Search_tool_input, HelpSaysHowMissingValuesAreTreated) {
    const Finished f = run_to_end(tool, {"--help"}, 30s);
    EXPECT_EQ(f.status, 0);
    EXPECT_NE(f.out.find("rows missing a value to fit"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("interquartile mean"), std::string::npos) << f.out;
}

}  // namespace
