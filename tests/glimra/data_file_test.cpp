/*
 * Tests glimra::read_data_file, which parses a text table from a stream or a path into a data_set
 * and returns false with a message on failure. A header line names the columns, and exactly two
 * bars in it split special columns (r, t, w and others), inputs and outputs. A first line of
 * numbers is taken as data, with generated names. Values flow across line breaks, and each bad
 * token is reported with its row, column and text. The read helper wraps the stream form so each
 * case is a single call.
 */
#include "glimra/data_file.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// GLIMRA_TEST_DATA is a macro giving the directory of the sample files read by path.
const std::string data_dir = GLIMRA_TEST_DATA;

// Holds read_data_file's result, its message and the filled record together, so a case can inspect
// all three.
struct Read {
    bool ok;
    std::string message;
    glimra::data_set data;
};

Read read(const std::string& text) {
    std::istringstream in(text);
    Read r;
    r.ok = glimra::read_data_file(in, r.data, r.message);
    return r;
}

// Copies row i of a matrix so a whole row compares in one EXPECT_EQ.
std::vector<float> row(const glimra::float_matrix& m, std::size_t i) {
    std::vector<float> out;
    for (std::size_t j = 0; j < m.cols(); ++j) out.push_back(m(i, j));
    return out;
}

// With two bars, r fills r_ as ints, t and w fill t_ and w_, and the names in the middle and last
// sections become the input and output columns.
TEST(Read_data_file, BarsSeparateSpecialInputAndOutputColumns) {
    const Read r = read("r t w | a b | y\n1 0.5 1 2 3 4\n");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.data.r_, std::vector<int>{1});
    EXPECT_EQ(r.data.t_, std::vector<float>{0.5f});
    EXPECT_EQ(r.data.w_, std::vector<float>{1.0f});
    ASSERT_EQ(r.data.X_.rows(), 1u);
    EXPECT_EQ(row(r.data.X_, 0), (std::vector<float>{2, 3}));
    ASSERT_EQ(r.data.Y_.rows(), 1u);
    EXPECT_EQ(row(r.data.Y_, 0), std::vector<float>{4});
    EXPECT_EQ(r.data.X_symbols_, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.data.Y_symbols_, std::vector<std::string>{"y"});
}

// A special column with another name, here id, must still hold numbers but is not kept. An empty
// output section leaves Y_ without rows or names, and a leading blank on a row is skipped.
TEST(Read_data_file, OtherSpecialColumnsAreCheckedAndDropped) {
    const Read r = read("w id | a | \n 2 7 1\n3 8 4\n");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.data.r_.empty());
    EXPECT_TRUE(r.data.t_.empty());
    EXPECT_EQ(r.data.w_, (std::vector<float>{2, 3}));
    EXPECT_EQ(r.data.X_, glimra::float_matrix(2, 1, {1, 4}));
    EXPECT_EQ(r.data.Y_.rows(), 0u);
    EXPECT_TRUE(r.data.Y_symbols_.empty());
    EXPECT_TRUE(r.data.is_valid());

    const Read bad = read("id | a |\nx 1\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Missing or non-numeric value at row 1, column 1: 'x'");
}

// Rows are rebuilt from the flow of values by column count, so line breaks, blank lines, doubled
// commas and CRLF endings do not matter: "1 2 3 4" under two names makes two rows. In data, a
// token starting with % discards the rest of its line.
TEST(Read_data_file, LineEndsCarryNoMeaningAndCommasEqualBlanks) {
    const struct {
        const char* text;
        std::vector<float> values;
    } cases[] = {
        {"a b c\n1,2,3\n4 5 6\n", {1, 2, 3, 4, 5, 6}},
        {"a b\n1 2 3 4\n", {1, 2, 3, 4}},
        {"a b\n1\n2\n\n3,,4\r\n", {1, 2, 3, 4}},
        {"a%b\tc\r\n1 2 3", {1, 2, 3}},
        {"a b\n% a whole comment line\n1 2 %rest 9 9\n3 4", {1, 2, 3, 4}},
        {"a b\n1 2 %9\n", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Read r = read(c.text);
        ASSERT_TRUE(r.ok) << r.message;
        const std::size_t cols = r.data.X_symbols_.size();
        EXPECT_EQ(r.data.X_, glimra::float_matrix(c.values.size() / cols, cols, c.values));
    }
    // In the header, % and tab also separate names, so "a%b\tc" gives three columns.
    EXPECT_EQ(read("a%b\tc\n1 2 3").data.X_symbols_, (std::vector<std::string>{"a", "b", "c"}));
}

// Rows and columns count from 1 among data rows and columns. An r value must be a whole number
// within int range, and a value past float's range fails. A semicolon is not a separator, and a %
// inside a token makes the token unreadable instead of starting a comment.
TEST(Read_data_file, ValuesThatAreNotNumbersNameTheirRowAndColumn) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"a b\n1 x\n", "Missing or non-numeric value at row 1, column 2: 'x'"},
        // The stream ends inside row 2.
        {"a b\n1 2 3", "Missing or non-numeric value at row 2, column 2: ''"},
        {"r | a |\n1.5 2\n", "Missing or non-numeric value at row 1, column 1: '1.5'"},
        {"r | a |\n99999999999 2\n", "Missing or non-numeric value at row 1, column 1: '99999999999'"},
        {"a\n1e39\n", "Missing or non-numeric value at row 1, column 1: '1e39'"},
        {"a\n1;2\n", "Missing or non-numeric value at row 1, column 1: '1;2'"},
        {"a b\n1 2\n3 4%5\n", "Missing or non-numeric value at row 2, column 2: '4%5'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Read r = read(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
}

// Signs, exponents, a leading dot, nan and -inf are all read, and the largest float reads exactly.
TEST(Read_data_file, NumbersInEveryNotation) {
    const Read r = read("a b c d e f g\n+1 -2.5e-1 .5 1e-50 nan -inf 3.4028235e38\n");
    ASSERT_TRUE(r.ok) << r.message;
    const std::vector<float> v = r.data.X_.values();
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], -0.25f);
    EXPECT_EQ(v[2], 0.5f);
    EXPECT_EQ(v[3], 0.0f);  // too small for a float: zero, not an error
    EXPECT_TRUE(std::isnan(v[4]));
    EXPECT_EQ(v[5], -INFINITY);
    EXPECT_EQ(v[6], 3.4028235e38f);
    // r accepts a leading plus sign too.
    EXPECT_EQ(read("r | a |\n+7 1\n").data.r_, std::vector<int>{7});
}

// Only exactly two bars split the header; with one or three, the bars are ordinary column names,
// so "a | b" has three input columns.
TEST(Read_data_file, OneBarOrThreeBarsMakeAnOrdinaryHeader) {
    const Read one = read("a | b\n1 2 3\n");
    ASSERT_TRUE(one.ok) << one.message;
    EXPECT_EQ(one.data.X_symbols_, (std::vector<std::string>{"a", "|", "b"}));
    EXPECT_EQ(one.data.X_.cols(), 3u);
    const Read three = read("| a | b |\n1 2 3 4 5\n");
    ASSERT_TRUE(three.ok) << three.message;
    EXPECT_EQ(three.data.X_symbols_.size(), 5u);
}

// A first line of numbers is itself a data row, even with commas and a trailing comment. Its
// columns are named x0, x1 and so on, with no outputs, and a name among those numbers fails as an
// unreadable value.
TEST(Read_data_file, AFirstLineOfNumbersIsTheFirstRowAndNamesAreGenerated) {
    const Read r = read("1.5, 2 3 % comment\n4 5 6\n");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.data.X_symbols_, (std::vector<std::string>{"x0", "x1", "x2"}));
    EXPECT_EQ(r.data.X_, glimra::float_matrix(2, 3, {1.5f, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.data.Y_.rows(), 0u);
    EXPECT_TRUE(r.data.Y_symbols_.empty());

    const Read csv = read("1,2\n3,4\n");
    ASSERT_TRUE(csv.ok) << csv.message;
    EXPECT_EQ(csv.data.X_, glimra::float_matrix(2, 2, {1, 2, 3, 4}));

    const Read bad = read("1 b\n");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "Missing or non-numeric value at row 1, column 2: 'b'");
}

// None of these texts gives a complete table: no data rows, empty or blank text, an empty first
// line, or no input columns between the bars. All report the same message.
TEST(Read_data_file, TablesWithoutRowsOrColumnsAreIncomplete) {
    for (const char* text : {"a b\n", "a b\n% only a comment\n", "", "\n1 2\n", "   \n", "r t | |\n1 2\n",
                             "r | | y\n1 2\n"}) {
        SCOPED_TRACE(text);
        const Read r = read(text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Final data set is incomplete or invalid");
    }
}

// A successful read clears the message and every field of the record first, so nothing from an
// earlier record survives.
TEST(Read_data_file, ClearsTheRecordFirst) {
    glimra::data_set d;
    d.r_ = {1, 2, 3};
    d.Y_symbols_ = {"old"};
    std::istringstream in("a\n1\n");
    std::string message = "stale";
    ASSERT_TRUE(glimra::read_data_file(in, d, message));
    EXPECT_EQ(message, "");
    EXPECT_TRUE(d.r_.empty());
    EXPECT_TRUE(d.Y_symbols_.empty());
}

// A stream already in a failed state is refused before anything is cleared, so the record keeps
// its old names.
TEST(Read_data_file, AStreamThatCannotBeReadIsRefused) {
    std::istringstream in("a\n1\n");
    in.setstate(std::ios::failbit);
    glimra::data_set d;
    d.X_symbols_ = {"kept"};
    std::string message;
    EXPECT_FALSE(glimra::read_data_file(in, d, message));
    EXPECT_EQ(message, "Bad file stream");
    EXPECT_EQ(d.X_symbols_, std::vector<std::string>{"kept"});
}

// The same record is reused for the second file, which works because a successful read clears it
// first.
TEST(Read_data_file, ReadsFilesByPath) {
    glimra::data_set d;
    std::string message;
    ASSERT_TRUE(glimra::read_data_file(data_dir + "/table_with_bars.txt", d, message)) << message;
    EXPECT_EQ(d.r_, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.t_, (std::vector<float>{0.5f, 1.5f}));
    EXPECT_EQ(d.w_, (std::vector<float>{1, 0.25f}));
    EXPECT_EQ(d.X_, glimra::float_matrix(2, 2, {2, 3, 5, 6}));
    EXPECT_EQ(d.Y_, glimra::float_matrix(2, 1, {4, 7}));

    ASSERT_TRUE(glimra::read_data_file(data_dir + "/table_without_header.txt", d, message)) << message;
    EXPECT_EQ(d.X_symbols_, (std::vector<std::string>{"x0", "x1", "x2"}));
    EXPECT_EQ(d.X_, glimra::float_matrix(2, 3, {1.5f, 2, 3, 4, 5, 6}));
}

// A missing file, a directory and an empty path all fail to open; the message quotes the path, and
// the record is left as it was.
TEST(Read_data_file, PathsThatCannotBeOpenedLeaveTheRecordAlone) {
    for (const std::string& path : {data_dir + "/no_such_file.txt", data_dir, std::string()}) {
        SCOPED_TRACE(path);
        glimra::data_set d;
        d.X_symbols_ = {"kept"};
        std::string message;
        EXPECT_FALSE(glimra::read_data_file(path, d, message));
        EXPECT_EQ(message, "Unable to open file '" + path + "'");
        EXPECT_EQ(d.X_symbols_, std::vector<std::string>{"kept"});
    }
}

// Reading 100000 rows checks that the matrix grows to hold them all and that its value storage
// ends with no spare capacity.
TEST(Read_data_file, ManyRowsGrowWithTheText) {
    std::string text = "a b\n";
    for (int i = 0; i < 100000; ++i) text += std::to_string(i) + " " + std::to_string(-i) + "\n";
    const Read r = read(text);
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.data.X_.rows(), 100000u);
    EXPECT_EQ(r.data.X_(99999, 1), -99999.0f);
    EXPECT_EQ(r.data.X_.values().capacity(), r.data.X_.values().size());
}

}  // namespace
