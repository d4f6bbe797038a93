#include "search_tool/search_tool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "evo/engine/solution_text.hpp"
#include "evo/settings/settings.hpp"
#include "glimra/conversion.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/printer.hpp"
#include "math/expr/python_printer.hpp"
#include "math/expr/rewrite.hpp"

namespace {

/// A scratch directory, removed with its files at the end of the test.
class Scratch {
public:
    Scratch() {
        dir_ = "/tmp/glimra-tool-XXXXXX";
        if (!::mkdtemp(&dir_[0])) throw std::runtime_error("mkdtemp failed");
    }
    ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
    std::string file(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    std::string dir_;
};

/// The message of the Tool_input_error `f` throws, or "no error".
template <class F>
std::string input_error(F f) {
    try {
        f();
    } catch (const glimra::Tool_input_error& e) {
        return e.what();
    }
    return "no error";
}

glimra::Tool_options parse(std::vector<const char*> args) {
    args.insert(args.begin(), "glimra-search");
    return glimra::parse_tool_options(static_cast<int>(args.size()), args.data());
}

// y = 2*a + b over 30 rows of eighths.
std::string small_csv() {
    std::string text = "a,b,y\n";
    for (int r = 0; r < 30; ++r) {
        const double a = (r % 7) / 8.0, b = (r % 5) / 4.0;
        text += std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(2 * a + b) + "\n";
    }
    return text;
}

TEST(Search_tool, ColumnNamesMustReadBackAsVariables) {
    EXPECT_EQ(input_error([] { glimra::check_column_names({"x0", "Height_2", "_t", "sin", "pi", "f"}); }),
              "no error");
    const struct {
        std::vector<std::string> names;
        const char* message;
    } cases[] = {
        {{"a", "my col"}, "Column name 'my col' cannot be used in formulas: names start with a letter or '_' "
                          "and hold only letters, digits and '_'"},
        {{"a+b"}, "Column name 'a+b' cannot be used in formulas: names start with a letter or '_' and hold "
                  "only letters, digits and '_'"},
        {{"2x"}, "Column name '2x' cannot be used in formulas: names start with a letter or '_' and hold only "
                 "letters, digits and '_'"},
        {{"a", "b", "a"}, "Column name 'a' is used twice"},
        {{"a", "\"\"", "b"}, "Column 2 of the header has no name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(input_error([&] { glimra::check_column_names(c.names); }), c.message);
    }
}

TEST(Search_tool, DefaultTargetIsTheLastColumnOfTheOthers) {
    EXPECT_EQ(glimra::default_target({"x0", "x1", "y"}), "y = f(x0, x1)");
    EXPECT_EQ(glimra::default_target({"a", "b"}), "b = f(a)");
    EXPECT_NE(input_error([] { glimra::default_target({"y"}); }), "no error");
}

TEST(Search_tool, TargetsMustReadInFull) {
    const std::vector<std::string> names = {"x0", "x1", "y"};
    for (const char* good : {"y = f(x0, x1)", "y = f(x0) + 1e5*x1", "log(y) = f(x0, pi)", "y = f(x0)*_2"})
        EXPECT_EQ(input_error([&] { glimra::check_target(good, names, "data file"); }), "no error") << good;
    const struct {
        const char* target;
        const char* message;
    } cases[] = {
        {"z = f(x0)", "The target 'z = f(x0)' names 'z', which is not a column of the data file"},
        {"y = f(x0, x2)", "The target 'y = f(x0, x2)' names 'x2', which is not a column of the data file"},
        {"y = f(x0) )", "The target 'y = f(x0) )' cannot be read from position 11 on: ')'"},
        {"y = f(x0", "The target 'y = f(x0' cannot be read from position 3 on: '= f(x0'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(input_error([&] { glimra::check_target(c.target, names, "data file"); }), c.message);
}

TEST(Search_tool, BlocksAreCutAtOuterCommas) {
    EXPECT_EQ(glimra::split_blocks("a+b, max(a, b),sin(a) , 1.5"),
              (std::vector<std::string>{"a+b", "max(a, b)", "sin(a)", "1.5"}));
    EXPECT_EQ(input_error([] { glimra::split_blocks("a+b,,a*b"); }), "--blocks holds an empty building block");
    EXPECT_EQ(input_error([] { glimra::split_blocks("a+b, a+"); }),
              "Cannot read the building block 'a+' (blocks are formulas over x0 to x9, a to z and A to Z)");
}

TEST(Search_tool, OptionsAndTheirDefaults) {
    const glimra::Tool_options d = parse({"data.csv"});
    EXPECT_EQ(d.data_file, "data.csv");
    EXPECT_EQ(d.target, "");
    EXPECT_EQ(d.seconds, 60);
    EXPECT_FALSE(d.generations);
    EXPECT_EQ(d.cores, 0);
    EXPECT_FALSE(d.seed);
    EXPECT_EQ(d.metric, 0);
    EXPECT_TRUE(d.blocks.empty());
    EXPECT_EQ(d.validation, 0.25);
    EXPECT_FALSE(d.json);

    const glimra::Tool_options o =
        parse({"--target", "y = f(a)", "d.csv", "--test", "t.csv", "--seconds", "2.5", "--generations", "40",
               "--cores", "2", "--seed", "4294967295", "--metric", "1", "--blocks", "a*b, exp(a)", "--validation", "0", "--json"});
    EXPECT_EQ(o.data_file, "d.csv");
    EXPECT_EQ(o.target, "y = f(a)");
    EXPECT_EQ(o.test_file, "t.csv");
    EXPECT_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.generations, 40);
    EXPECT_EQ(o.cores, 2);
    EXPECT_EQ(o.seed, 4294967295u);
    EXPECT_EQ(o.metric, 1);
    EXPECT_EQ(o.blocks, (std::vector<std::string>{"a*b", "exp(a)"}));
    EXPECT_EQ(o.validation, 0);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_TRUE(parse({"--help"}).help);
}

TEST(Search_tool, BadOptionsAreRefusedWithOneLine) {
    const struct {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{}, "No data file given (see --help)"},
        {{"a.csv", "b.csv"}, "too many positional options have been specified on the command line (see --help)"},
        {{"a.csv", "--bogus"}, "unrecognised option '--bogus' (see --help)"},
        {{"a.csv", "--seconds", "0"}, "--seconds must be a number of seconds greater than 0"},
        {{"a.csv", "--seconds", "-2"}, "--seconds must be a number of seconds greater than 0"},
        {{"a.csv", "--seconds", "nan"}, "--seconds must be a number of seconds greater than 0"},
        {{"a.csv", "--seconds", "soon"}, "the argument ('soon') for option '--seconds' is invalid (see --help)"},
        {{"a.csv", "--metric", "16"}, "--metric must be a metric id from 0 to 15"},
        {{"a.csv", "--metric", "-1"}, "--metric must be a metric id from 0 to 15"},
        {{"a.csv", "--metric", "10"},
         "--metric 10 needs implicit derivative dependencies, which this tool does not take"},
        {{"a.csv", "--generations", "0"}, "--generations must be at least 1"},
        {{"a.csv", "--cores", "0"}, "--cores must be at least 1"},
        {{"a.csv", "--seed", "4294967296"}, "--seed must lie between 0 and 4294967295"},
        {{"a.csv", "--target", " "}, "The target is empty"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const char* a : c.args) what += std::string(a) + " ";
        SCOPED_TRACE(what);
        const std::string message = input_error([&] { parse(c.args); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

/// Column c of the data, as a list.
std::vector<double> column(const glimra::Tool_data& d, int c) {
    std::vector<double> out;
    for (int r = 0; r < d.columns.rows(); ++r) out.push_back(d.columns[c][r]);
    return out;
}

TEST(Search_tool, ReadsCommaSeparatedAndImportFiles) {
    const Scratch s;
    const glimra::Tool_data csv = glimra::read_tool_data(s.file("a.csv", "\"a\",\"b\"\r\n1,2\r\n3,4.5\r\n"));
    EXPECT_EQ(csv.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(column(csv, 0), (std::vector<double>{1, 3}));
    EXPECT_EQ(column(csv, 1), (std::vector<double>{2, 4.5}));
    const glimra::Tool_data marked = glimra::read_tool_data(s.file("m.csv", "\xEF\xBB\xBF" "a b\n1 2\n"));
    EXPECT_EQ(marked.names, (std::vector<std::string>{"a", "b"}));
    const glimra::Tool_data marked_csv = glimra::read_tool_data(s.file("n.csv", "\xEF\xBB\xBF" "a, b\n1, 2\n"));
    EXPECT_EQ(marked_csv.names, (std::vector<std::string>{"a", "b"}));

    // Outputs after the second bar become columns after the others; r, t and
    // w are no columns of the search.
    const glimra::Tool_data bars =
        glimra::read_tool_data(s.file("b.txt", "r t | a b | y\n1 0.5 2 3 4\n2 1.5 5 6 7\n"));
    EXPECT_EQ(bars.names, (std::vector<std::string>{"a", "b", "y"}));
    EXPECT_EQ(column(bars, 0), (std::vector<double>{2, 5}));
    EXPECT_EQ(column(bars, 2), (std::vector<double>{4, 7}));

    // Without a header the columns are x0, x1, ... and the first line is data.
    const glimra::Tool_data bare = glimra::read_tool_data(s.file("c.csv", "1,2,3\n4,5,6\n"));
    EXPECT_EQ(bare.names, (std::vector<std::string>{"x0", "x1", "x2"}));
    EXPECT_EQ(bare.rows(), 2u);

    // Values are doubles: digits beyond single precision, and numbers beyond
    // its range, stay as written; comments and blank lines are skipped.
    const glimra::Tool_data wide =
        glimra::read_tool_data(s.file("w.csv", "a,b\n0.1234567890123,1e308\n% note\n\n-1e-320, nan % end\n"));
    EXPECT_EQ(column(wide, 0)[0], 0.1234567890123);
    EXPECT_EQ(column(wide, 1)[0], 1e308);
    EXPECT_EQ(column(wide, 0)[1], -1e-320);
    EXPECT_TRUE(std::isnan(column(wide, 1)[1]));
}

// A comma-separated file with its status and one-line message: every line
// holds one value per column, counted in the file's own lines.
TEST(Search_tool, CommaSeparatedFilesAreRefusedByLineAndColumn) {
    const Scratch s;
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {s.file("short.csv", "a,b\n1,2\n3\n4,5\n"), "Line 3 has 1 value; the header has 2"},
        {s.file("long.csv", "a,b\n1,2\n3,4,5,6\n"), "Line 3 has 4 values; the header has 2"},
        {s.file("comment.csv", "a,b\n% note\n\n1,2,3\n"), "Line 4 has 3 values; the header has 2"},
        {s.file("bare.csv", "1,2\n3,4,5\n"), "Line 2 has 3 values; the first line has 2"},
        {s.file("d.csv", "a,b\n1,x\n"), "Non-numeric value at line 2, column 2: 'x'"},
        {s.file("big.csv", "a,b\n1,1e309\n"), "Value out of range at line 2, column 2: '1e309'"},
        {s.file("f.csv", "a,b\n"), "The data file has no rows of values"},
        {s.file("g.csv", "a,b c\n1,2\n"), "Column name 'b c' cannot be used in formulas: names start with a "
                                          "letter or '_' and hold only letters, digits and '_'"},
        {s.file("h.csv", "a,,b\n1,2,3\n"), "Column 2 of the header has no name"},
        // Empty cells would shift the values after them: refused.
        {s.file("i.csv", "a,b\n1,2\n%comment\n\n3,\n"), "Missing value at line 5, column 2"},
        {s.file("j.csv", "1,,2\n3,4,5\n"), "Missing value at line 1, column 2"},
        {s.file("k.csv", "a,b,c\n1,2,3\n4,,6\n"), "Missing value at line 3, column 2"},
        {s.file("nan.csv", "a,y\n1,nan\n2,nan\n"), "Column 'y' of the target's left side has no numeric value in "
                                                   "any row"},
        {s.file("bin.csv", std::string("a,b\n1,\x01\x1b[2J\xff\0,\n", 14)),
         "Non-numeric value at line 2, column 2: '\\x01\\x1b[2J\\xff\\x00'"},
        {s.file("bin.txt", std::string("\x1f\x8b\x08\x00 x\n1 2\n", 11)),
         "Column name '\\x1f\\x8b\\x08\\x00' cannot be used in formulas: names start with a letter or '_' and "
         "hold only letters, digits and '_'"},
        // The server's format is single precision.
        {s.file("import.txt", "a b\n1 1e39\n"), "Value out of range at row 1, column 2: '1e39' (the server's "
                                                 "format holds single-precision values)"},
        {"/nonexistent/file.csv", "Unable to open file '/nonexistent/file.csv'"},
        {"/tmp", "Unable to open file '/tmp'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        glimra::Tool_options o;
        o.data_file = c.path;
        EXPECT_EQ(input_error([&] { glimra::prepare_search(o); }), c.message);
        // The same bytes uploaded (the web view) are refused alike.
        std::ifstream in(c.path, std::ios::binary);
        if (!in || c.path == "/tmp") continue;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(input_error([&] { glimra::prepare_search(glimra::read_tool_data_text(text), o); }), c.message);
    }
}

TEST(Search_tool, RowsWithoutATargetValueAreLeftOut) {
    const Scratch s;
    glimra::Tool_data d = glimra::read_tool_data(s.file("d.csv", "a,b,y\n1,2,3\n4,nan,inf\n5,6,nan\n7,nan,8\n"));
    EXPECT_EQ(glimra::drop_rows_without_target(d, "y = f(a, b)"), 2u);
    EXPECT_EQ(column(d, 0), (std::vector<double>{1, 7}));
    EXPECT_EQ(column(d, 2), (std::vector<double>{3, 8}));
    // Every variable of the left side counts; the right side's gaps stay.
    d = glimra::read_tool_data(s.file("d.csv", "a,b,y\n1,2,3\n4,nan,inf\n5,6,nan\n7,nan,8\n"));
    EXPECT_EQ(glimra::drop_rows_without_target(d, "y/b = f(a)"), 3u);
    EXPECT_EQ(column(d, 0), (std::vector<double>{1}));
    d = glimra::read_tool_data(s.file("d.csv", "a,b,y\n1,2,3\n4,nan,inf\n"));
    EXPECT_EQ(glimra::drop_rows_without_target(d, "f(a) = 0"), 0u);
    EXPECT_EQ(input_error([&] { glimra::drop_rows_without_target(d, "b + y = f(a)"); }), "no error");
    d = glimra::read_tool_data(s.file("d.csv", "a,b,y\n1,nan,nan\n4,nan,inf\n"));
    EXPECT_EQ(input_error([&] { glimra::drop_rows_without_target(d, "b*y = f(a)"); }),
              "Columns 'b', 'y' of the target's left side have no numeric value in any row");

    // The search keeps the others and says how many went.
    glimra::Tool_options o;
    o.data_file = s.file("e.csv", small_csv() + "0.5,0.5,nan\n");
    const glimra::Tool_search search = glimra::prepare_search(o);
    EXPECT_EQ(search.rows, 30u);
    EXPECT_EQ(search.dropped_rows, 1u);
}

TEST(Search_tool, AWideFileIsCheckedWithOneParser) {
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) names.push_back("c" + std::to_string(i));
    EXPECT_EQ(input_error([&] { glimra::check_column_names(names); }), "no error");
    // Names of operators and numbers read back as the columns so named.
    names[5000] = "_3";
    names[5001] = "sin";
    names[5002] = "e";
    EXPECT_EQ(input_error([&] { glimra::check_column_names(names); }), "no error");
    names[9999] = "c4000";
    EXPECT_EQ(input_error([&] { glimra::check_column_names(names); }), "Column name 'c4000' is used twice");
}

TEST(Search_tool, PreparesSettingsAsThePublicApiDoes) {
    const Scratch s;
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", small_csv());
    o.blocks = {"a+b", "a*b"};
    o.metric = 1;
    const glimra::Tool_search search = glimra::prepare_search(o);
    EXPECT_EQ(search.target, "y = f(a, b)");
    EXPECT_EQ(search.rows, 30u);
    ASSERT_TRUE(search.settings);
    EXPECT_EQ(search.settings.search->fitness_metric, 1);
    const auto& ops = search.settings.search->function_options.at(0).ops;
    EXPECT_TRUE(ops[math::op::add].enabled);
    EXPECT_TRUE(ops[math::op::multiply].enabled);
    EXPECT_FALSE(ops[math::op::sin].enabled);
    // Blocks without a variable could never read an input: "a" is added.
    EXPECT_TRUE(ops[math::op::variable].enabled);
    EXPECT_FALSE(search.test);
    // 30 rows are too few to hold any out.
    EXPECT_EQ(search.validation_rows, 0u);
    EXPECT_FALSE(search.validation);

    // The test file's columns may come in another order.
    o.test_file = s.file("t.csv", "y,b,a\n1,0.5,0.25\n");
    o.target = "y = f(a, b)";
    const glimra::Tool_search tested = glimra::prepare_search(o);
    ASSERT_TRUE(tested.test);
    EXPECT_EQ(tested.test->search->training_data.rows(), 1);

    o.test_file = s.file("u.csv", "y,b\n1,0.5\n");
    EXPECT_EQ(input_error([&] { glimra::prepare_search(o); }),
              "The target 'y = f(a, b)' names 'a', which is not a column of the test file");
    o.test_file = s.file("v.csv", "y,b,a\n1,q,2\n");
    EXPECT_EQ(input_error([&] { glimra::prepare_search(o); }), "Test file: Non-numeric value at line 2, column 2: 'q'");
    o.test_file.clear();
    o.target = "y = a + b";
    EXPECT_EQ(input_error([&] { glimra::prepare_search(o); }),
              "There is an error in the target expression, it must contain at lease one function.");
    o.target = "2 = f(3)";
    EXPECT_EQ(input_error([&] { glimra::prepare_search(o); }), "No variables found in search expression: 2 = f(3)");
}

TEST(Search_tool, AQuarterOfALargerTableIsHeldOut) {
    const Scratch s;
    std::string text = "a,y\n";
    for (int r = 0; r < 203; ++r) text += std::to_string(r) + "," + std::to_string(3 * r) + "\n";
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", text);
    const glimra::Tool_search held = glimra::prepare_search(o);
    EXPECT_EQ(held.validation_rows, 51u);
    ASSERT_TRUE(held.validation);
    const evo::Search_settings& searched = *held.settings.search;
    const evo::Search_settings& judged = *held.validation->search;
    EXPECT_EQ(searched.training_data.rows(), 152);
    EXPECT_EQ(searched.validation_data.rows(), 152);
    EXPECT_EQ(judged.training_data.rows(), 51);
    // No row both trains and validates: the values of the two parts make
    // up the table once.
    std::vector<double> rows;
    for (const math::Data_set* part : {&searched.training_data, &judged.training_data})
        for (const auto& series : part->series)
            for (int r = 0; r < series.rows(); ++r) rows.push_back(series.x[1][r]);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
    EXPECT_EQ(rows.size(), 203u);

    o.validation = 0;
    const glimra::Tool_search all = glimra::prepare_search(o);
    EXPECT_EQ(all.validation_rows, 0u);
    EXPECT_FALSE(all.validation);
    EXPECT_EQ(all.settings.search->training_data.rows(), 203);
}

/// Row r of y = 2.5 a + 1 plus a small fixed wobble, a = r / 10.
double wobbly_line(int r, double& a) {
    a = r / 10.0;
    return 2.5 * a + 1 + ((r * 37) % 11 - 5) / 50.0;
}

std::string wobbly_line_csv(int rows) {
    std::string text = "a,y\n";
    for (int r = 0; r < rows; ++r) {
        double a = 0;
        const double y = wobbly_line(r, a);
        char line[80];
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", a, y);
        text += line;
    }
    return text;
}

/// A front of the one formula `text`, read over the search's settings.
evo::Solution_front front_of(const char* text, const glimra::Tool_search& search) {
    evo::Solution_front front;
    evo::Solution_item item;
    EXPECT_TRUE(evo::read_solution_text(text, *search.settings.search, item.object.encoding)) << text;
    item.metrics = {0.5, 5};
    front.insert(item);
    return front;
}

// Cross-validation over every row judges the formula's shape, not the
// constants the search fitted; then every row fits its free constants, as
// least squares over the whole file would.
TEST(Search_tool, OnceChosenTheFrontIsFittedOnEveryRow) {
    const Scratch s;
    double sa = 0, sy = 0, saa = 0, say = 0;
    const int n = 200;
    for (int r = 0; r < n; ++r) {
        double a = 0;
        const double y = wobbly_line(r, a);
        sa += a, sy += y, saa += a * a, say += a * y;
    }
    const double slope = (n * say - sa * sy) / (n * saa - sa * sa), intercept = (sy - slope * sa) / n;
    double least_squares_error = 0;
    for (int r = 0; r < n; ++r) {
        double a = 0;
        const double y = wobbly_line(r, a);
        least_squares_error += std::pow(y - intercept - slope * a, 2) / n;
    }
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", wobbly_line_csv(n));
    o.metric = 1;
    const auto numbers = [](const std::string& formula) {
        std::vector<double> out;
        const std::regex number(R"([0-9]+\.[0-9]+)");
        for (auto i = std::sregex_iterator(formula.begin(), formula.end(), number); i != std::sregex_iterator(); ++i)
            out.push_back(std::stod(i->str()));
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const double fraction : {0.25, 0.0}) {
        SCOPED_TRACE(fraction);
        o.validation = fraction;
        const glimra::Tool_search search = glimra::prepare_search(o);
        const evo::Solution_front front = front_of("f = 2.43*a + 1.07", search);
        const std::vector<glimra::Front_entry> as_found = glimra::front_entries(front, search);
        const std::vector<glimra::Front_entry> fitted =
            glimra::front_entries(front, search, glimra::Choice_rule::score, glimra::Final_fit::all_rows);
        ASSERT_EQ(fitted.size(), 1u);
        EXPECT_EQ(numbers(as_found[0].formula), (std::vector<double>{1.07, 2.43}));
        if (fraction == 0) {
            // Nothing was held out: the search's rows are every row already.
            EXPECT_EQ(fitted[0].formula, as_found[0].formula);
            continue;
        }
        // Held out, the search's constants miss by far more than the noise;
        // fitted without each fifth of the rows, the line misses that fifth
        // by about the noise, a little more than least squares on all rows.
        EXPECT_GT(as_found[0].validation, 10 * least_squares_error);
        EXPECT_GT(fitted[0].validation, least_squares_error);
        EXPECT_LT(fitted[0].validation, 1.1 * least_squares_error);
        EXPECT_LT(fitted[0].fitness, as_found[0].fitness);
        const std::vector<double> c = numbers(fitted[0].formula);
        ASSERT_EQ(c.size(), 2u) << fitted[0].formula;
        EXPECT_NEAR(c[0], intercept, 1e-7);
        EXPECT_NEAR(c[1], slope, 1e-7);
    }
}

// A front that lost the linear model of every input to formulas fitted to
// the rows searched still offers it: it joins the list when no simpler
// entry validates better, and is the answer when nothing does.
TEST(Search_tool, TheLeastSquaresModelOfEveryInputJoinsTheChoice) {
    const Scratch s;
    std::string text = "a,b,y\n";
    for (int r = 0; r < 200; ++r) {
        const double a = (r % 13) / 4.0, b = (r % 7) / 2.0, y = 1 + 2 * a + 3 * b + ((r * 37) % 11 - 5) / 20.0;
        char line[96];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", a, b, y);
        text += line;
    }
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", text);
    o.metric = 1;
    const struct {
        const char* front;
        bool joins;
    } cases[] = {
        {"f = 2.13*a + 0.71", true},
        // The linear model's own shape: no better than what the front holds.
        {"f = 1.13 + 2.17*a + 2.91*b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front);
        const glimra::Tool_search search = glimra::prepare_search(o);
        const evo::Solution_front front = front_of(c.front, search);
        EXPECT_EQ(glimra::front_entries(front, search).size(), 1u);
        const std::vector<glimra::Front_entry> entries =
            glimra::front_entries(front, search, glimra::Choice_rule::score, glimra::Final_fit::all_rows);
        ASSERT_EQ(entries.size(), c.joins ? 2u : 1u);
        if (!c.joins) continue;
        const glimra::Front_entry& linear = entries[1];
        EXPECT_TRUE(linear.chosen);
        EXPECT_GT(linear.complexity, entries[0].complexity);
        EXPECT_LT(linear.validation, entries[0].validation / 10);
        EXPECT_NE(linear.formula.find("*a"), std::string::npos) << linear.formula;
        EXPECT_NE(linear.formula.find("*b"), std::string::npos) << linear.formula;
    }
}

// Rows cannot be cut into parts when the target reads the rows before (a
// history operator), and least squares fits nothing when f is not the
// whole right side: there the held-out rows' error judges, as it does
// while a search runs.
TEST(Search_tool, TargetsCrossValidationCannotCutKeepTheHeldOutError) {
    const Scratch s;
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", wobbly_line_csv(200));
    o.metric = 1;
    for (const char* target : {"y = a*f(a)", "y = f(a, delay(a, 1))"}) {
        SCOPED_TRACE(target);
        o.target = target;
        const glimra::Tool_search search = glimra::prepare_search(o);
        const evo::Solution_front front = front_of("f = 1.43*a + 1.07", search);
        const std::vector<glimra::Front_entry> as_found = glimra::front_entries(front, search);
        const std::vector<glimra::Front_entry> fitted =
            glimra::front_entries(front, search, glimra::Choice_rule::score, glimra::Final_fit::all_rows);
        ASSERT_EQ(fitted.size(), 1u);
        EXPECT_EQ(fitted[0].validation, as_found[0].validation);
    }
}

// A division whose divisor changes sign between the rows searched marks the
// entry; one that keeps its sign does not.
TEST(Search_tool, DivisorsThatChangeSignBetweenRowsMarkAPole) {
    const Scratch s;
    std::string text = "a,b,y\n";
    for (int r = 0; r < 60; ++r) {
        const double a = -2 + r / 15.0 + 1 / 30.0, b = 1 + r % 7;
        char line[80];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", a, b, a / b);
        text += line;
    }
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", text);
    const glimra::Tool_search search = glimra::prepare_search(o);
    const struct {
        const char* text;
        bool pole;
    } cases[] = {
        {"f = 1.5/a + 2*b", true},
        {"f = 1.5/(a*a + 1) + b", false},
        {"f = a/b", false},
        {"f = b/(a - 5)", false},
        {"f = b/(a*a - 0.25)", true},
        {"f = exp(b/(a + 0.5))", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        evo::Solution_front front;
        evo::Solution_item item;
        ASSERT_TRUE(evo::read_solution_text(c.text, *search.settings.search, item.object.encoding));
        item.metrics = {0.5, 5};
        front.insert(item);
        const std::vector<glimra::Front_entry> entries = glimra::front_entries(front, search);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].pole, c.pole) << entries[0].formula;
    }
}

// A weighted sum of every input must fit in a program: on wide tables the
// programs grow with the inputs, up to 99 instructions.
TEST(Search_tool, ProgramsHoldALinearModelOfEveryInput) {
    const Scratch s;
    const std::vector<std::pair<int, int>> lengths = {{1, 32}, {7, 32}, {8, 33}, {10, 41}, {30, 99}};
    for (const auto& [inputs, length] : lengths) {
        SCOPED_TRACE(inputs);
        std::string text;
        for (int i = 0; i < inputs; ++i) text += "x" + std::to_string(i) + ",";
        text += "y\n";
        for (int r = 0; r < 20; ++r) {
            for (int i = 0; i < inputs; ++i) text += std::to_string((r * (i + 3)) % 17) + ",";
            text += std::to_string(r) + "\n";
        }
        glimra::Tool_options o;
        o.data_file = s.file("wide.csv", text);
        EXPECT_EQ(glimra::prepare_search(o).settings.search->max_expression_size, length);
    }
}

TEST(Search_tool, TheToolsAlwaysGiveTheSearchAVariableAndAConstantBlock) {
    using v = std::vector<std::string>;
    EXPECT_EQ(glimra::with_variable_and_constant_blocks({"a+b", "a*b"}), (v{"1.23", "a", "a+b", "a*b"}));
    EXPECT_EQ(glimra::with_variable_and_constant_blocks({"x", "2", "exp(a)"}), (v{"x", "2", "exp(a)"}));
    EXPECT_EQ(glimra::with_variable_and_constant_blocks({"b", "a^b"}), (v{"1.23", "b", "a^b"}));
}

TEST(Search_tool, TableAndJsonListTheFront) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<glimra::Front_entry> entries = {
        {1, 2.5, 2.5, nan, "3.5", std::string("3.5")},
        {5, 0, 1e-20, 0.125, "delay(x, 2) + 1", std::nullopt},
    };
    EXPECT_EQ(glimra::front_table(entries, false),
              "complexity  training error  validation error  formula\n"
              "         1             2.5               2.5  3.5\n"
              "         5               0             1e-20  delay(x, 2) + 1\n");
    EXPECT_EQ(glimra::front_table(entries, true),
              "complexity  training error  validation error      test error  formula\n"
              "         1             2.5               2.5             nan  3.5\n"
              "         5               0             1e-20           0.125  delay(x, 2) + 1\n");

    glimra::Run_result run;
    run.seconds = 1.23456;
    run.generations = 12;
    run.evaluations = 3400;
    const nlohmann::json j = nlohmann::json::parse(glimra::front_json(run, "y = f(x)", entries, true));
    EXPECT_EQ(j["target"], "y = f(x)");
    EXPECT_EQ(j["seconds"], 1.235);
    EXPECT_EQ(j["generations"], 12);
    EXPECT_EQ(j["evaluations"], 3400);
    ASSERT_EQ(j["front"].size(), 2u);
    EXPECT_EQ(j["front"][0]["complexity"], 1.0);
    EXPECT_EQ(j["front"][0]["fitness"], 2.5);
    EXPECT_TRUE(j["front"][0]["test"].is_null());  // NaN has no JSON form
    EXPECT_EQ(j["front"][0]["python"], "3.5");
    EXPECT_EQ(j["front"][1]["validation"], 1e-20);
    EXPECT_EQ(j["front"][1]["test"], 0.125);
    EXPECT_EQ(j["front"][1]["formula"], "delay(x, 2) + 1");
    EXPECT_TRUE(j["front"][1]["python"].is_null());

    EXPECT_TRUE(j["chosen"].is_null());

    const nlohmann::json plain = nlohmann::json::parse(glimra::front_json(run, "y = f(x)", entries, false));
    EXPECT_FALSE(plain["front"][0].contains("test"));

    // The chosen entry: marked in the table, its index in the JSON.
    std::vector<glimra::Front_entry> marked = entries;
    marked[1].chosen = true;
    EXPECT_EQ(glimra::front_table(marked, false),
              "complexity  training error  validation error  formula\n"
              "         1             2.5               2.5  3.5\n"
              "*        5               0             1e-20  delay(x, 2) + 1\n");
    EXPECT_EQ(nlohmann::json::parse(glimra::front_json(run, "y = f(x)", marked, false))["chosen"], 1);
}

glimra::Front_entry entry(double complexity, double validation) {
    glimra::Front_entry e;
    e.complexity = complexity;
    e.validation = validation;
    return e;
}

glimra::Front_entry large(glimra::Front_entry e) {
    e.largest_constant = 1e8;
    return e;
}

glimra::Front_entry pole(glimra::Front_entry e) {
    e.pole = true;
    return e;
}

TEST(Search_tool, TheChosenEntryDropsTheErrorMostPerUnitOfComplexity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        std::vector<glimra::Front_entry> entries;
        std::optional<std::size_t> score, accuracy;
    } cases[] = {
        // Exact at 9; what follows only shaves rounding off.
        {"exact", {entry(1, 1.0), entry(5, 1e-3), entry(9, 1e-17), entry(15, 5e-18), entry(25, 4e-18)}, 2, 4},
        // No exact formula: 7 gains most per unit and is within a hundredth of the best.
        {"approximate", {entry(1, 1.0), entry(7, 0.01005), entry(30, 0.01)}, 1, 2},
        // Held-out errors of noisy data: a simpler entry a tenth worse is worse.
        {"noisy", {entry(1, 60), entry(3, 50), entry(15, 45.2), entry(21, 45)}, 2, 3},
        // A big late drop wins over a small early one.
        {"late drop", {entry(1, 1.0), entry(3, 0.5), entry(9, 1e-6)}, 2, 2},
        // Constants that cancel at large magnitude lose to a simpler entry
        // within three times their error, not to one further off.
        {"cancelling", {entry(1, 1.0), entry(20, 1e-4), large(entry(168, 5e-5))}, 1, 2},
        {"cancelling but far better", {entry(1, 1.0), entry(20, 1e-3), large(entry(168, 1e-5))}, 2, 2},
        // A pole between the rows loses to a simpler entry without one
        // within three times its error, as cancelling constants do; one far
        // better than anything without a pole (the data's own) stays.
        {"pole", {entry(1, 1.0), entry(7, 0.01), pole(entry(11, 0.004))}, 1, 2},
        {"pole far better", {entry(1, 1.0), entry(7, 0.01), pole(entry(11, 1e-3))}, 2, 2},
        {"exact pole", {entry(1, 1.0), pole(entry(11, 1e-17))}, 1, 1},
        {"poles everywhere", {pole(entry(3, 1.0)), pole(entry(7, 0.01))}, 1, 1},
        {"errors not positive", {entry(1, 0.5), entry(4, -1.0)}, 1, 1},
        {"nothing measured", {entry(1, nan)}, std::nullopt, std::nullopt},
        {"empty", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(glimra::choose_entry(c.entries, glimra::Choice_rule::score), c.score);
        EXPECT_EQ(glimra::choose_entry(c.entries, glimra::Choice_rule::accuracy), c.accuracy);
    }
}

// Without held-out rows the errors are those of the rows fitted on, which
// every added term lowers: a simpler entry within twice the best is chosen
// where held-out errors would choose the more accurate one.
TEST(Search_tool, WithoutHeldOutRowsTheChoiceAllowsTwiceTheBestError) {
    const std::vector<glimra::Front_entry> noisy = {entry(1, 60), entry(3, 50), entry(15, 45.2), entry(21, 45)};
    EXPECT_EQ(glimra::choose_entry(noisy, glimra::Choice_rule::score, true), 2u);
    EXPECT_EQ(glimra::choose_entry(noisy, glimra::Choice_rule::score, false), 1u);
    // Exact entries are chosen either way.
    const std::vector<glimra::Front_entry> exact = {entry(1, 1.0), entry(5, 0.4), entry(9, 1e-17), entry(15, 5e-18)};
    EXPECT_EQ(glimra::choose_entry(exact, glimra::Choice_rule::score, false), 2u);
}

TEST(Search_tool, FormulasDropUnitFactorsAndZeroTermsAndShowPowers) {
    math::Context context;
    context.variable_names = {"x0", "x1"};
    context.num_inputs = 2;
    const struct {
        const char* text;
        const char* plain;
        const char* python;
    } cases[] = {
        {"1.0*x0*x0*x0 + 0 + x1*1.0", "x0^3 + x1", "x0**3 + x1"},
        {"x0*x1*x0 - 0", "x0^2*x1", "x0**2*x1"},
        {"sin(x0)*sin(x0)/1", "sin(x0)^2", "np.sin(x0)**2"},
        {"0 - 2.5*x0", "-(2.5*x0)", "-(2.5*x0)"},
        // A factor a rounding away from 1 goes; a fitted one further off stays.
        {"0.9999999999999999*x0*x0 + 1.0000000000000002*x1", "x0^2 + x1", "x0**2 + x1"},
        {"x0/0.9999999999999996 + 0.9999999*x1", "x0 + 0.9999999*x1", "x0 + 0.9999999*x1"},
        {"0.999999999999998*x0", "1*x0", "0.999999999999998*x0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        math::Expression e = math::parse_expression(c.text, context);
        math::flatten(e);
        const math::Expression tidy = glimra::tidy_for_reading(e);
        EXPECT_EQ(math::print_plain(tidy, context, "%.10g"), c.plain);
        EXPECT_EQ(math::print_python(tidy, context).value_or("none"), c.python);
    }
}

TEST(Search_tool, RunStopsAtTheGenerationLimitOrWhenInterrupted) {
    const Scratch s;
    glimra::Tool_options o;
    o.data_file = s.file("d.csv", small_csv());
    o.cores = 1;
    o.seed = 5;
    o.generations = 20;
    const glimra::Tool_search search = glimra::prepare_search(o);

    std::vector<std::string> reports;
    glimra::Run_hooks hooks;
    hooks.report = [&](const std::string& line) { reports.push_back(line); };
    hooks.poll_interval = std::chrono::milliseconds(10);
    const glimra::Run_result run = glimra::run_search(search, o, hooks);
    EXPECT_GE(run.generations, 20);
    EXPECT_FALSE(run.interrupted);
    ASSERT_FALSE(reports.empty());  // at least the closing report
    EXPECT_NE(reports.back().find("generations"), std::string::npos);

    // Entries from simplest to most accurate, each measured and printed.
    const std::vector<glimra::Front_entry> entries = glimra::front_entries(run.front, search);
    ASSERT_EQ(entries.size(), run.front.front.size());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_LT(entries[i - 1].complexity, entries[i].complexity);
        EXPECT_GT(entries[i - 1].validation, entries[i].validation);
    }
    for (const glimra::Front_entry& e : entries) {
        EXPECT_FALSE(e.formula.empty());
        EXPECT_NE(e.formula[0], ' ');
        EXPECT_TRUE(std::isnan(e.test));
    }

    // Whatever the islands and the linear fitting worker queued before the
    // stop reached the front.
    EXPECT_EQ(run.left_queued, 0u);

    o.generations.reset();
    o.seconds = 600;
    hooks.interrupted = [] { return true; };
    const glimra::Run_result stopped = glimra::run_search(search, o, hooks);
    EXPECT_TRUE(stopped.interrupted);
    EXPECT_LT(stopped.seconds, 60);
}

// A list without a variable block once gave a constant after the whole
// budget; with the blocks the tool adds, the formula is found.
TEST(Search_tool, BlocksWithoutAVariableStillFindTheFormula) {
    const Scratch s;
    std::string text = "x0,x1,y\n";
    for (int r = 0; r < 80; ++r) {
        const double a = (r % 9 - 4) / 2.0, b = (r % 7 - 3) / 4.0;
        text += std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(a * a + 3 * b) + "\n";
    }
    glimra::Tool_options o = parse({"q.csv", "--blocks", "a+b, a*b", "--cores", "1", "--seed", "3"});
    o.data_file = s.file("q.csv", text);
    o.generations = 300;
    const glimra::Tool_search search = glimra::prepare_search(o);
    glimra::Run_hooks hooks;
    hooks.poll_interval = std::chrono::milliseconds(10);
    const std::vector<glimra::Front_entry> entries =
        glimra::front_entries(glimra::run_search(search, o, hooks).front, search);
    const auto chosen = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.chosen; });
    ASSERT_NE(chosen, entries.end());
    EXPECT_LT(chosen->validation, 1e-9) << chosen->formula;
}

TEST(Search_tool, ProgressLineShowsTheRun) {
    EXPECT_EQ(glimra::progress_line(12.34, 60, 1500, 2.5e6, 0.001234, 7),
              "12.3/60 s  generations 1500  evaluations/s 2.5e+06  best error 0.001234  front 7");
}

}  // namespace
