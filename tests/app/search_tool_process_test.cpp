// glimra-search as users run it: a real process on the example data file.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using glimra_test::Finished;
using glimra_test::run_to_end;

const std::string tool = GLIMRA_SEARCH_BINARY;
const std::string example = std::string(GLIMRA_EXAMPLES) + "/quadratic.csv";

// Splits on newlines. A final newline adds no empty last element, so the header is always element
// 0.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// A scratch directory, removed with its files at the end of the test.
class Scratch {
public:
    Scratch() : dir_(glimra_test::make_temp_dir()) {}
    ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
    // Binary mode keeps the text byte for byte, and the returned path is what goes on the tool's
    // command line.
    std::string file(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// y = x0^2 + 3*x1 is found exactly: the linear fitting worker alone has x0*x0
// and x1 among its terms, and the islands find it in well under a second.
TEST(Search_tool_process, FindsTheExampleFormulaExactly) {
    // Fixed seed, two cores and 15 seconds of search. The 120 s is only the limit for the whole
    // process.
    const Finished f = run_to_end(tool, {example, "--seconds", "15", "--cores", "2", "--seed", "7"}, 120s);
    ASSERT_EQ(f.status, 0) << f.err;
    const std::vector<std::string> lines = lines_of(f.out);
    ASSERT_GE(lines.size(), 2u) << f.out;
    EXPECT_EQ(lines[0], "complexity  training error  validation error  formula");

    // Starting at -1 lets the first row pass the strictly rising check below. training is declared
    // outside the loop, so after it ends it holds the last, most complex row's training error.
    double last_complexity = -1;
    double training = 0;
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        // The answer's line is marked.
        if (row.peek() == '*') {
            row.get();
            EXPECT_EQ(chosen, 0u) << f.out;
            chosen = i;
        }
        double complexity = 0, validation = 0;
        std::string formula;
        // The three numbers come first and the rest of the line, spaces included, is the formula.
        // std::ws drops only the spaces between them.
        ASSERT_TRUE(row >> complexity >> training >> validation) << lines[i];
        ASSERT_TRUE(std::getline(row >> std::ws, formula));
        EXPECT_FALSE(formula.empty());
        EXPECT_GT(complexity, last_complexity);  // simplest first
        last_complexity = complexity;
    }
    // The most complex entry must fit the data exactly, and the next check requires it to be the
    // one marked as the answer.
    EXPECT_LT(training, 1e-9) << f.out;
    // The exact formula is the answer.
    EXPECT_EQ(chosen, lines.size() - 1) << f.out;
    // Standard error was no terminal: plain progress lines, every 5 seconds.
    EXPECT_GE(glimra_test::count_of(f.err, "generations"), 3) << f.err;
    // Without a terminal each progress report is its own line, never redrawn in place with a
    // carriage return.
    EXPECT_EQ(f.err.find('\r'), std::string::npos);
}

// The JSON parses, and NumPy computes with each entry's Python text what the
// formula's error says; the most accurate one gives y itself.
TEST(Search_tool_process, JsonWithPythonTextThatNumPyEvaluates) {
    // Every row searched (no held-out part), so that the training error is
    // over the rows of the file, as the test error is.
    const Finished f = run_to_end(
        tool, {example, "--json", "--seconds", "8", "--cores", "2", "--seed", "3", "--test", example, "--validation", "0"},
        120s);
    // --validation 0 keeps every row for training and --test names the same file, so each entry's
    // test error is computed over exactly the rows of its fitness.
    ASSERT_EQ(f.status, 0) << f.err;
    const nlohmann::json j = nlohmann::json::parse(f.out);
    // The default target is taken from the file: its last column y as a function of the others, x0
    // and x1.
    EXPECT_EQ(j["target"], "y = f(x0, x1)");
    // An 8-second limit must be used nearly in full, so the search did not stop early.
    EXPECT_GT(j["seconds"].get<double>(), 7.0);
    EXPECT_GT(j["generations"].get<long long>(), 0);
    EXPECT_GT(j["evaluations"].get<long long>(), 0);
    const nlohmann::json& front = j["front"];
    ASSERT_FALSE(front.empty());
    for (const nlohmann::json& e : front) {
        for (const char* key : {"complexity", "fitness", "validation", "test", "formula", "python"})
            EXPECT_TRUE(e.contains(key)) << key;
        EXPECT_TRUE(e["python"].is_string()) << e["formula"];  // the default blocks all have NumPy forms
        EXPECT_EQ(e["test"], e["fitness"]);                      // the same rows
    }
    // The last entry, the most complex, fits the data to within 1e-9.
    EXPECT_LT(front.back()["fitness"].get<double>(), 1e-9);

    const Scratch s;
    const std::string json = s.file("front.json", f.out);
    // names=True reads the header into named columns, and each entry's Python text is evaluated
    // with those columns as its variables. The assert requires the mean absolute error over all
    // rows to equal the reported fitness, within 1e-6 relative. One number per entry is printed:
    // its largest relative error against y.
    const std::string script = s.file("check.py",
        "import json, sys\n"
        "import numpy as np\n"
        "data = np.genfromtxt(sys.argv[1], delimiter=',', names=True)\n"
        "columns = {n: data[n] for n in data.dtype.names}\n"
        "y = columns['y']\n"
        "for e in json.load(open(sys.argv[2]))['front']:\n"
        "    v = np.broadcast_to(eval(e['python'], {'np': np}, dict(columns)), y.shape)\n"
        "    mae = np.mean(np.abs(y - v))\n"
        "    assert abs(mae - e['fitness']) <= 1e-6 * max(1.0, e['fitness']), (e, mae)\n"
        "    print(np.max(np.abs(v - y) / np.abs(y)))\n");
    const std::string out = s.dir() + "/out.txt";
    const std::string command = std::string(GLIMRA_PYTHON) + " " + script + " " + example + " " + json + " > " + out;
    // A failed assert in the script also gives a nonzero status, so this line checks the fitness
    // of every entry, not only that Python ran.
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3 with NumPy is needed (scripts/install-deps.sh)";
    std::ifstream results(out);
    std::vector<double> relative;
    for (double r; results >> r;) relative.push_back(r);
    // One number per front entry, in front order.
    ASSERT_EQ(relative.size(), front.size());
    // The most accurate entry gives y itself, to within one part in a million on every row.
    EXPECT_LE(relative.back(), 1e-6);
}

TEST(Search_tool_process, CtrlCStopsTheSearchAndStillPrintsTheFront) {
    // The process helper is used so that a signal can be sent while the tool runs. The 600 s limit
    // ensures the signal, not the time, ends the search.
    glimra_test::Server_process p(tool, {example, "--seconds", "600", "--cores", "1"}, "");
    // The first progress line comes after 5 seconds; the search is well under way.
    ASSERT_TRUE(p.wait_err("generations", 1, 60s)) << p.err();
    // After SIGINT the tool must still exit with status 0 and print the front found so far, under
    // the usual header.
    p.signal(SIGINT);
    ASSERT_EQ(p.wait_exit(60s), 0) << p.err();
    EXPECT_NE(p.err().find("Interrupted: the front found so far follows."), std::string::npos);
    const std::vector<std::string> lines = lines_of(p.out());
    ASSERT_GE(lines.size(), 2u) << p.out();
    EXPECT_EQ(lines[0], "complexity  training error  validation error  formula");
}

TEST(Search_tool_process, StopsAtTheGenerationLimit) {
    // The 600-second limit is far beyond what 30 generations take, so only the generation limit
    // can end the run.
    const Finished f = run_to_end(tool, {example, "--generations", "30", "--seconds", "600", "--json"}, 120s);
    ASSERT_EQ(f.status, 0) << f.err;
    const nlohmann::json j = nlohmann::json::parse(f.out);
    // The test accepts any generation count from 30 up.
    EXPECT_GE(j["generations"].get<long long>(), 30);
    // A run under 100 s shows that the generation limit ended it, not the time limit.
    EXPECT_LT(j["seconds"].get<double>(), 100);
}

TEST(Search_tool_process, HelpGoesToStandardOutput) {
    const Finished f = run_to_end(tool, {"--help"}, 30s);
    EXPECT_EQ(f.status, 0);
    // rfind from position 0 only matches at the start, so this checks that the help begins with
    // "Usage: ".
    EXPECT_EQ(f.out.rfind("Usage: ", 0), 0u) << f.out;
    for (const char* option : {"--target", "--test", "--seconds", "--generations", "--cores", "--seed", "--metric",
                               "--blocks", "--json"})
        EXPECT_NE(f.out.find(option), std::string::npos) << option;
    // Help writes nothing to standard error.
    EXPECT_EQ(f.err, "");
}

// Bad input: status 2, one line on standard error, nothing on standard output.
TEST(Search_tool_process, BadInputGivesStatusTwoAndOneLine) {
    const Scratch s;
    // Each of these files breaks one rule: a space, an operator or a leading digit in a column
    // name, or a word in a number column.
    const std::string spaced = s.file("spaced.csv", "x0,x 1,y\n1,2,3\n");
    const std::string operators = s.file("operators.csv", "a+b,y\n1,2\n");
    const std::string digit = s.file("digit.csv", "2x,y\n1,2\n");
    const std::string words = s.file("words.csv", "x0,x1,y\n1,two,3\n");
    const std::string unreadable = s.file("unreadable.csv", "x0,y\n1,2\n");
    ::chmod(unreadable.c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads the file all the same
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"/nonexistent/data.csv"}, "Unable to open file '/nonexistent/data.csv'"},
        {{s.dir()}, "Unable to open file '" + s.dir() + "'"},
        {{words}, "Non-numeric value at line 2, column 2: 'two'"},
        {{example, "--target", "y = f(x0, x1"}, "The target 'y = f(x0, x1' cannot be read from position 3 on: "
                                               "'= f(x0, x1'"},
        {{example, "--target", "y = f(x0) + x1 )"}, "The target 'y = f(x0) + x1 )' cannot be read from position "
                                                    "16 on: ')'"},
        {{example, "--target", "z = f(x0, x1)"}, "The target 'z = f(x0, x1)' names 'z', which is not a column of "
                                                 "the data file"},
        {{example, "--target", "y = x0 + x1"}, "There is an error in the target expression, it must contain at "
                                               "lease one function."},
        {{example, "--metric", "16"}, "--metric must be a metric id from 0 to 15"},
        {{example, "--metric", "-1"}, "--metric must be a metric id from 0 to 15"},
        {{example, "--bogus"}, "unrecognised option '--bogus' (see --help)"},
        {{example, "--seconds", "0"}, "--seconds must be a number of seconds greater than 0"},
        {{example, "--seconds", "-1"}, "--seconds must be a number of seconds greater than 0"},
        {{example, "--test", "/nonexistent/test.csv"}, "Test file: Unable to open file '/nonexistent/test.csv'"},
        {{example, "--blocks", "a+b, sin("}, "Cannot read the building block 'sin(' (blocks are formulas over x0 "
                                             "to x9, a to z and A to Z)"},
        {{spaced}, "Column name 'x 1' cannot be used in formulas: names start with a letter or '_' and hold only "
                   "letters, digits and '_'"},
        {{operators}, "Column name 'a+b' cannot be used in formulas: names start with a letter or '_' and hold "
                      "only letters, digits and '_'"},
        {{digit}, "Column name '2x' cannot be used in formulas: names start with a letter or '_' and hold only "
                  "letters, digits and '_'"},
        {{}, "No data file given (see --help)"},
    };
    // The arguments joined with spaces name each case in a failure message.
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        const Finished f = run_to_end(tool, c.args, 60s);
        EXPECT_EQ(f.status, 2);
        // All of standard error must be exactly that one line.
        EXPECT_EQ(f.err, c.line + "\n");
        EXPECT_EQ(f.out, "");
    }
    // Root can read a mode-0 file, so this case runs only for other users.
    if (!root) {
        const Finished f = run_to_end(tool, {unreadable}, 60s);
        EXPECT_EQ(f.status, 2);
        EXPECT_EQ(f.err, "Unable to open file '" + unreadable + "'\n");
        EXPECT_EQ(f.out, "");
    }
}

/// y = 2x over a few rows, then `tail`.
std::string rows_then(const std::string& tail) {
    std::string text = "x,y\n";
    for (int i = 1; i <= 12; ++i) text += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
    return text + tail;
}

// Comma-separated files as users write them: the status and the one line on
// standard error for each.
TEST(Search_tool_process, EachCommaSeparatedCaseGivesItsStatusAndOneLine) {
    const Scratch s;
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
    // Each case writes its text to the same file, data.csv, replacing the previous case's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = s.file("data.csv", c.text);
        // One generation on one core keeps each accepted file's run short.
        const Finished f = run_to_end(tool, {path, "--generations", "1", "--seconds", "30", "--cores", "1"}, 60s);
        EXPECT_EQ(f.status, c.status) << f.err;
        // Rejected files must give the whole expected standard error and no output. Accepted files
        // are only checked for the start of standard error and for the front table on standard
        // output.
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
TEST(Search_tool_process, HelpSaysHowMissingValuesAreTreated) {
    const Finished f = run_to_end(tool, {"--help"}, 30s);
    EXPECT_EQ(f.status, 0);
    EXPECT_NE(f.out.find("rows missing a value to fit"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("interquartile mean"), std::string::npos) << f.out;
}

}  // namespace
