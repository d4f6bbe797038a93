// The command line, the files and the target of glimra-search.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/program_options.hpp>

#include "evo/settings/metrics.hpp"
#include "evo/settings/settings.hpp"
#include "glimra/data_file.hpp"
#include "glimra/search_options.hpp"
#include "search_tool/peers.hpp"
#include "kel/rand48.hpp"
#include "search_tool/search_tool.hpp"
#include "math/expr/context.hpp"
#include "math/expr/parser.hpp"

namespace glimra {

namespace po = boost::program_options;

namespace {

/// Options are described once, for parsing and for the help text.
po::options_description visible_options() {
    po::options_description d("Options");
    // clang-format off
    d.add_options()
        ("help,h", "show this help")
        ("target", po::value<std::string>(),
         "relationship to search for, e.g. \"y = f(a, b)\" (default: the last column as f of all the others)")
        ("test", po::value<std::string>(), "a second data file with the same columns, to report each formula's "
         "error on")
        ("seconds", po::value<double>(), "stop after this many seconds (default 60)")
        ("generations", po::value<std::int64_t>(), "stop once the islands reach this many generations on average")
        ("cores", po::value<int>(), "islands to run, one thread each (default: one per core)")
        ("seed", po::value<std::int64_t>(), "seed of the search's random draws, 0 to 4294967295")
        ("metric", po::value<int>(), "fitness metric id: 0 mean absolute error (default), 1 mean squared "
         "error, 2 normalised squared error, 3 correlation, 4 maximum error, ... (0 to 15; 10 is not available)")
        ("blocks", po::value<std::string>(), "building blocks, comma-separated, e.g. \"a+b, a*b, exp(a), "
         "max(a, b)\" (default: 1.23, a, a+b, a-b, a*b, a/b, sin(a), cos(a)); the variable block a and "
         "the constant block 1.23 are always added")
        ("validation", po::value<double>(), "part of the rows held out of the search to judge formulas on, "
         "0 to 0.9 (default 0.25; 0 judges on the training rows; tables under 50 rows are not split)")
        ("json", "print the front as one JSON object")
        ("peers", po::value<std::string>(), "glimra-server peers to hand the search on to as well: \"host:port, "
         "...\" (their desktop ports) or @FILE holding such a list");
    // clang-format on
    return d;
}

// A fixed ASCII set; unlike std::isspace, it does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The cast to unsigned char keeps bytes above 0x7f from reaching isalpha as negative values, which
// the C library does not accept.
bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The >= 0x80 test refuses bytes beyond ASCII even where the locale's isalnum would accept them,
// so names stay plain ASCII.
bool is_identifier(const std::string& s) {
    if (s.empty() || !is_identifier_start(s[0])) return false;
    for (char c : s)
        if (!is_identifier_char(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

/// Variables as the conversion names them: the row number, then the columns.
math::Context column_context(const std::vector<std::string>& names) {
    // "<row>" takes index 0, so the file's column i becomes variable i + 1: for names {a, b}, a is
    // 1 and b is 2. check_column_names, drop_rows_without_target and settings_columns all rely on
    // this shift.
    math::Context c;
    c.variable_names.push_back("<row>");
    c.variable_names.insert(c.variable_names.end(), names.begin(), names.end());
    c.num_inputs = static_cast<std::int32_t>(c.variable_names.size());
    for (std::size_t i = 0; i < c.variable_names.size(); ++i) c.allowed_raw_vars.push_back(static_cast<std::int32_t>(i));
    return c;
}

math::Context block_context() {
    math::Context c;
    c.variable_names = building_block_variable_names();
    c.num_inputs = static_cast<std::int32_t>(c.variable_names.size());
    for (std::size_t i = 0; i < c.variable_names.size(); ++i) c.allowed_raw_vars.push_back(static_cast<std::int32_t>(i));
    return c;
}

/// The first name in `text` that is neither a column, a named number, a
/// call (a name followed by "("), nor part of a number.
std::string first_unknown_name(const std::string& text, const std::vector<std::string>& names) {
    // Names in this set are never reported as unknown.
    static const std::set<std::string> numbers = {"pi",    "Pi",    "PI",   "nan",  "inf",   "true",
                                                  "True",  "TRUE",  "false", "False", "FALSE"};
    const std::set<std::string> columns(names.begin(), names.end());
    std::size_t i = 0;
    // Example with columns a and y, in "y = f(a, 1e5) + _3": y and a are columns, f is a call, 1e5
    // is skipped whole and _3 is an index, so nothing is reported.
    while (i < text.size()) {
        if (!is_identifier_start(text[i])) {
            // Skip numbers whole, so the "e5" of 1e5 is no name.
            if (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')
                while (i < text.size() && (is_identifier_char(text[i]) || text[i] == '.')) ++i;
            else
                ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_identifier_char(text[i])) ++i;
        const std::string name = text.substr(start, i - start);
        std::size_t next = i;
        while (next < text.size() && is_blank(text[next])) ++next;
        const bool call = next < text.size() && text[next] == '(';
        // A lone "_" is not an index, and "_3x" fails the digit loop.
        bool index = name[0] == '_' && name.size() > 1;  // _3 names variable 3
        for (std::size_t k = 1; index && k < name.size(); ++k) index = std::isdigit(static_cast<unsigned char>(name[k]));
        // Names are checked left to right, so the first unknown one in the text wins; an empty
        // result means none was found.
        if (!call && !index && !columns.count(name) && !numbers.count(name)) return name;
    }
    return {};
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

constexpr const char* byte_order_mark = "\xEF\xBB\xBF";

/// The comma-separated fields of a line, trimmed and unquoted.
std::vector<std::string> csv_fields(const std::string& line) {
    // Splits at every comma, whether quoted or not, then strips one pair of enclosing quotes from
    // each trimmed field: ` "a" , b` gives {a, b}. An empty line gives one empty field rather than
    // an empty vector, which read_csv relies on when it reads head[0].
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        std::string field = trim(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
        fields.push_back(std::move(field));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

/// One line: the import's texts can end in blank lines.
std::string one_line(const std::string& text) {
    // "x\r\n\n" gives "x"; each line break inside the text becomes one space.
    std::string out;
    for (char c : trim(text)) out += c == '\n' || c == '\r' ? ' ' : c;
    return out;
}

// Declared ahead of its definition because printable_lines calls it.
std::string printable(const std::string& text);

/// A message on one line with whatever came from the file made printable.
std::string printable_lines(const std::string& text) {
    // Only control bytes and DEL are escaped, one byte at a time. Bytes above 0x7f pass through
    // unchanged, and the text is not cut.
    std::string out;
    for (char c : one_line(text)) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f)
            out += printable(std::string(1, c));
        else
            out += c;
    }
    return out;
}

/// Whether the text is a number for the first line's purpose (a first line
/// that starts with one is data, not a header).
bool is_number(const std::string& text) {
    // std::from_chars takes no leading '+', so one is dropped unless a second sign follows: "+2"
    // is a number, "+-2" is not. A value outside double's range still counts. from_chars also
    // reads inf and nan, so a first field "nan" makes the first line data.
    std::string_view v = text;
    if (v.size() > 1 && v[0] == '+' && v[1] != '+' && v[1] != '-') v.remove_prefix(1);
    double value;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    return !v.empty() && end == v.data() + v.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

/// Text from a file as it may be shown in a one-line message: control bytes
/// and bytes beyond ASCII as \xNN (a binary file must not write raw bytes to
/// the terminal), and long text cut.
std::string printable(const std::string& text) {
    // Example: the byte 0x1b becomes "\x1b", and a 50-byte text shows its first 40 bytes followed
    // by "...".
    constexpr std::size_t shown = 40;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > shown) out += "...";
    return out;
}

/// Reports a step now and then: the first after a second, then at most once
/// a second, so small files print nothing.
class Progress_clock {
public:
    // report_ is a reference, so the Tool_progress must outlive the clock. last_ starts at
    // construction, which delays the first report by a second. With an empty report, due is false
    // and report does nothing.
    explicit Progress_clock(const Tool_progress& report) : report_(report), last_(clock::now()) {}
    bool due() const { return report_ && clock::now() - last_ >= std::chrono::seconds(1); }
    void report(const std::string& line) {
        if (!report_) return;
        report_(line);
        last_ = clock::now();
        reported_ = true;
    }
    bool reported() const { return reported_; }
    double seconds() const { return std::chrono::duration<double>(clock::now() - start_).count(); }

private:
    using clock = std::chrono::steady_clock;
    const Tool_progress& report_;
    clock::time_point start_ = clock::now();
    clock::time_point last_;
    bool reported_ = false;
};

std::string at(std::size_t line, std::size_t column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

/// One field of a comma-separated line as a double; throws with the file's
/// line and the field's column.
double field_value(std::string_view field, std::size_t line, std::size_t column) {
    while (!field.empty() && is_blank(field.front())) field.remove_prefix(1);
    while (!field.empty() && is_blank(field.back())) field.remove_suffix(1);
    // Quotes are stripped after trimming, so blanks inside the quotes stay and make the field
    // non-numeric.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
    if (field.empty()) throw Tool_input_error("Missing value at " + at(line, column));
    std::string_view v = field;
    if (v.size() > 1 && v[0] == '+' && v[1] != '+' && v[1] != '-') v.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The whole field must be consumed, so "1.5x" fails here.
    if (end != v.data() + v.size() || v.empty())
        throw Tool_input_error("Non-numeric value at " + at(line, column) + ": " + quoted(printable(std::string(field))));
    // from_chars leaves value untouched when the result is out of range, so strtod classifies the
    // text: "1e-400" gives 0.0, "-1e-400" gives -0.0, and "1e400" is refused because strtod
    // returns infinity.
    if (ec == std::errc::result_out_of_range) {
        // Too small is zero, as the import reads it; too large is no value.
        const double wide = std::strtod(std::string(v).c_str(), nullptr);
        if (!(std::fabs(wide) < 1.0))
            throw Tool_input_error("Value out of range at " + at(line, column) + ": " +
                                   quoted(printable(std::string(field))));
        value = std::signbit(wide) ? -0.0 : 0.0;
    }
    return value;
}

/// A comma-separated file straight into columns of doubles. Every line but
/// blank and comment ('%') lines holds exactly one value per column.
Tool_data read_csv(std::istream& in, std::string first, const Tool_progress& report) {
    // The caller has already read the first line and passes it in; a byte order mark and a
    // trailing CR are removed from it before it is split. Its first field decides the layout. A
    // number makes the file headerless, with columns named x0, x1 and so on, and the line itself
    // becomes the first row. Otherwise the line is the header, and its names are checked.
    Progress_clock progress(report);
    Tool_data d;
    if (first.compare(0, 3, byte_order_mark) == 0) first.erase(0, 3);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    const std::vector<std::string> head = csv_fields(first);
    const bool headerless = is_number(head[0]);
    if (headerless) {
        for (std::size_t c = 0; c < head.size(); ++c) d.names.push_back("x" + std::to_string(c));
    } else {
        check_column_names(head);
        d.names = head;
    }
    const std::size_t width = d.names.size();
    // Width columns with no rows yet; each row then appends one value to every column.
    d.columns.resize(static_cast<int>(width), 0);
    const std::string width_source = headerless ? "the first line has " : "the header has ";

    std::size_t line = 1;
    // Every field is counted but only the first width are converted, so a long line reports its
    // true count. Later lines of a CRLF file keep their CR, which field_value trims as a blank.
    const auto add_row = [&](const std::string& text) {
        std::size_t column = 0, start = 0;
        for (;;) {
            const std::size_t comma = text.find(',', start);
            const std::size_t stop = comma == std::string::npos ? text.size() : comma;
            if (column < width)
                d.columns[static_cast<int>(column)].push_back(
                    field_value(std::string_view(text).substr(start, stop - start), line, column + 1));
            ++column;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (column != width)
            throw Tool_input_error("Line " + std::to_string(line) + " has " + std::to_string(column) +
                                   (column == 1 ? " value; " : " values; ") + width_source + std::to_string(width));
        // Row counts are int, so a column that reaches int's maximum stops the read.
        if (d.columns.rows() == std::numeric_limits<int>::max())
            throw Tool_input_error("The data file has more rows than a search can hold");
    };
    if (headerless) add_row(first);

    std::string text;
    while (std::getline(in, text)) {
        ++line;
        // Everything from the first '%' on is dropped: "1,2 % note" keeps "1,2 ", and a line
        // holding only a comment is skipped as blank.
        const std::size_t comment = text.find('%');
        if (comment != std::string::npos) text.erase(comment);
        std::size_t b = 0;
        while (b < text.size() && is_blank(text[b])) ++b;
        if (b == text.size()) continue;
        add_row(text);
        // The mask consults the clock only on data lines whose number is a multiple of 65536, so
        // clock reads stay rare.
        if ((line & 0xFFFF) == 0 && progress.due())
            progress.report("Reading: " + std::to_string(d.rows()) + " rows");
    }
    // getline ends the loop on end of file or on a failure; only bad() marks a read error.
    if (in.bad()) throw Tool_input_error("Reading the data file failed");
    // The summary follows only when a progress line was printed, which keeps small files silent.
    if (progress.reported())
        progress.report("Read " + std::to_string(d.rows()) + " rows of " + std::to_string(width) + " columns");
    return d;
}

/// The import's table as columns of doubles, output columns after the inputs.
Tool_data from_import(const data_set& record) {
    // Names and values keep the same order, inputs from X_ first and outputs from Y_ after, so the
    // default target fits the last output column.
    Tool_data d;
    d.names = record.X_symbols_;
    d.names.insert(d.names.end(), record.Y_symbols_.begin(), record.Y_symbols_.end());
    const std::size_t rows = record.X_.rows(), xc = record.X_.cols(), yc = record.Y_.cols();
    d.columns.resize(static_cast<int>(xc + yc), static_cast<int>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < xc; ++c) d.columns[static_cast<int>(c)][static_cast<int>(r)] = record.X_(r, c);
        for (std::size_t c = 0; c < yc; ++c)
            d.columns[static_cast<int>(xc + c)][static_cast<int>(r)] = record.Y_(r, c);
    }
    return d;
}

/// The import's message, with a value too large for its single precision
/// called what it is.
std::string import_message(const std::string& message) {
    static const std::string non_numeric = "Missing or non-numeric value at ";
    if (message.compare(0, non_numeric.size(), non_numeric) == 0) {
        const std::size_t open = message.find(": '");
        if (open != std::string::npos && message.size() >= open + 4 && message.back() == '\'') {
            const std::string token = message.substr(open + 3, message.size() - open - 4);
            if (!token.empty() && is_number(token))
                return "Value out of range at " + message.substr(non_numeric.size(), open - non_numeric.size()) +
                       ": " + quoted(printable(token)) + " (the server's format holds single-precision values)";
            return message.substr(0, open) + ": " + quoted(printable(token));
        }
    }
    return printable_lines(message);
}


template <class T>
T value_of(const po::variables_map& vm, const char* name) {
    return vm[name].as<T>();
}

}  // namespace

// --help returns at once, before a data file is required. Every other value is checked after
// parsing, and each parse failure becomes a Tool_input_error that points to --help.
Tool_options parse_tool_options(int argc, const char* const argv[]) {
    po::options_description all = visible_options();
    // The data file is added only to this description, so the help text does not list it. The
    // positional map gives it the first bare argument, and a second bare argument fails in boost's
    // parser.
    all.add_options()("data-file", po::value<std::string>());
    po::positional_options_description positional;
    positional.add("data-file", 1);

    Tool_options o;
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw Tool_input_error(std::string(e.what()) + " (see --help)");
    }
    if (vm.count("help")) {
        o.help = true;
        return o;
    }
    if (!vm.count("data-file")) throw Tool_input_error("No data file given (see --help)");
    o.data_file = value_of<std::string>(vm, "data-file");
    if (vm.count("target")) {
        o.target = value_of<std::string>(vm, "target");
        if (trim(o.target).empty()) throw Tool_input_error("The target is empty");
    }
    if (vm.count("test")) o.test_file = value_of<std::string>(vm, "test");
    if (vm.count("seconds")) {
        o.seconds = value_of<double>(vm, "seconds");
        // The negated comparison also refuses NaN, and isfinite refuses infinity.
        if (!(o.seconds > 0) || !std::isfinite(o.seconds))
            throw Tool_input_error("--seconds must be a number of seconds greater than 0");
    }
    if (vm.count("generations")) {
        o.generations = value_of<std::int64_t>(vm, "generations");
        if (*o.generations < 1) throw Tool_input_error("--generations must be at least 1");
    }
    if (vm.count("cores")) {
        o.cores = value_of<int>(vm, "cores");
        if (o.cores < 1) throw Tool_input_error("--cores must be at least 1");
    }
    if (vm.count("seed")) {
        const std::int64_t seed = value_of<std::int64_t>(vm, "seed");
        // Read as a 64-bit integer so that negative values and values beyond 32 bits are caught
        // before the narrowing cast.
        if (seed < 0 || seed > std::numeric_limits<std::uint32_t>::max())
            throw Tool_input_error("--seed must lie between 0 and 4294967295");
        o.seed = static_cast<std::uint32_t>(seed);
    }
    if (vm.count("metric")) {
        o.metric = value_of<int>(vm, "metric");
        if (o.metric < 0 || o.metric > 15) throw Tool_input_error("--metric must be a metric id from 0 to 15");
        if (o.metric == evo::metric::implicit_derivative_error)
            throw Tool_input_error("--metric 10 needs implicit derivative dependencies, which this tool does not take");
    }
    // split_blocks parses each block, so a bad block fails here, before any data is read.
    if (vm.count("blocks")) o.blocks = split_blocks(value_of<std::string>(vm, "blocks"));
    if (vm.count("validation")) {
        o.validation = value_of<double>(vm, "validation");
        // Negated so that NaN is refused too.
        if (!(o.validation >= 0 && o.validation <= 0.9))
            throw Tool_input_error("--validation must be a part of the rows from 0 to 0.9");
    }
    o.json = vm.count("json") > 0;
    if (vm.count("peers")) o.peers = read_tool_peers(value_of<std::string>(vm, "peers"));
    return o;
}

std::string tool_usage(const std::string& program) {
    std::ostringstream s;
    s << "Usage: " << program
      << " DATA_FILE [--target \"y = f(a, b)\"] [--test FILE] [--seconds N] [--generations N]\n"
         "       [--cores N] [--seed N] [--metric ID] [--blocks LIST] [--validation F] [--json]\n"
         "       [--peers HOSTS]\n\n"
         "Searches for formulas that fit a table of numbers and prints the Pareto front found,\n"
         "from the simplest formula to the most accurate. DATA_FILE is a comma-separated file\n"
         "whose first line names the columns (or a file in the server's delimited-text format).\n"
         "Every line holds one number per column; empty fields are refused. Write nan for a\n"
         "missing value: rows missing a value to fit (the target's left side) are left out,\n"
         "and a missing value in a column the formula uses is filled with that column's\n"
         "interquartile mean.\n"
         "A quarter of the rows (--validation) is held out of the search. Then each formula's\n"
         "validation error is measured by five-fold cross-validation over every row (constants\n"
         "fitted on four fifths of the rows, error on the fifth left out); the least-squares\n"
         "model of every input joins the list when no simpler formula validates better; the\n"
         "chosen formula (marked *) is judged on those errors, and the formulas' constants are\n"
         "fitted once more on every row.\n"
         "Progress goes to standard error; Ctrl-C stops the search and prints the front so far.\n\n"
      << visible_options();
    return s.str();
}

// Commas split blocks only outside parentheses: "a+b, max(a, b)" gives {"a+b", "max(a, b)"}. An
// empty list, a doubled comma or a trailing comma leaves an empty block and throws. Each block
// must then parse in full against the block variables, for which parse returns -1.
std::vector<std::string> split_blocks(const std::string& list) {
    std::vector<std::string> blocks;
    int depth = 0;
    std::size_t start = 0;
    const auto cut = [&](std::size_t end) {
        const std::string block = trim(list.substr(start, end - start));
        if (block.empty()) throw Tool_input_error("--blocks holds an empty building block");
        blocks.push_back(block);
        start = end + 1;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == '(') ++depth;
        else if (list[i] == ')') --depth;
        else if (list[i] == ',' && depth == 0) cut(i);
    }
    cut(list.size());
    const math::Context context = block_context();
    for (const std::string& block : blocks) {
        math::Expression e;
        if (math::parse(block, context, e) != -1)
            throw Tool_input_error("Cannot read the building block " + quoted(block) +
                                   " (blocks are formulas over x0 to x9, a to z and A to Z)");
    }
    return blocks;
}

// For each column in turn, checks that it has a name, that the name is an identifier and that no
// earlier column uses it. Then it checks that all the names together read back as the columns.
void check_column_names(const std::vector<std::string>& names) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || name == "\"\"")
            throw Tool_input_error("Column " + std::to_string(i + 1) + " of the header has no name");
        if (!is_identifier(name))
            throw Tool_input_error("Column name " + quoted(printable(name)) +
                                   " cannot be used in formulas: names start with a letter or '_' and hold only "
                                   "letters, digits and '_'");
        if (!seen.insert(name).second) throw Tool_input_error("Column name " + quoted(name) + " is used twice");
    }
    if (names.empty()) return;
    // One formula naming every column, a + b + c ..., read with one parser:
    // building a parser costs as much as the names it knows, so one per name
    // would make a wide file take minutes. Its leaves must be the columns,
    // in order.
    std::string sum;
    // Each name's offset in the sum: {a, b, c} gives "a + b + c" with starts {0, 4, 8}.
    std::vector<std::size_t> starts;
    for (const std::string& name : names) {
        if (!sum.empty()) sum += " + ";
        starts.push_back(sum.size());
        sum += name;
    }
    const auto not_a_variable = [&](std::size_t i) {
        return Tool_input_error("Column name " + quoted(names[i]) + " does not read back as a variable in formulas");
    };
    math::Expression e;
    const int stop = math::parse(sum, column_context(names), e);
    // stop is the offset where parsing stopped, and the last start at or before it names the
    // column: a stop at 5 in "a + b + c" blames b.
    if (stop != -1) {
        // The name where reading stopped.
        std::size_t i = 0;
        while (i + 1 < starts.size() && starts[i + 1] <= static_cast<std::size_t>(stop)) ++i;
        throw not_a_variable(i);
    }
    // Flattens nested additions depth first. Arguments are pushed in reverse, so the leftmost is
    // popped first and the leaves come out in the order of the text.
    std::vector<const math::Expression*> leaves, stack{&e};
    while (!stack.empty()) {
        const math::Expression* node = stack.back();
        stack.pop_back();
        if (node->op.id == math::op::add && !node->args.empty()) {
            for (auto a = node->args.rbegin(); a != node->args.rend(); ++a) stack.push_back(&*a);
        } else {
            leaves.push_back(node);
        }
    }
    // Each leaf must be a variable carrying the index its column gets in column_context. A name
    // that parses as anything else, or as another column, fails here.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (i >= leaves.size() || leaves[i]->op.id != math::op::variable ||
            leaves[i]->op.x_index != static_cast<std::int32_t>(i + 1))
            throw not_a_variable(i);
    // More leaves than names blames the last column.
    if (leaves.size() != names.size()) throw not_a_variable(names.size() - 1);
}

// Example: {a, b, y} gives "y = f(a, b)".
std::string default_target(const std::vector<std::string>& names) {
    if (names.size() < 2)
        throw Tool_input_error("The data file has a single column; a search needs a column to fit and at least "
                               "one to fit it with");
    std::string target = names.back() + " = f(";
    for (std::size_t i = 0; i + 1 < names.size(); ++i) target += (i ? ", " : "") + names[i];
    return target + ")";
}

// A failed parse first looks for a name that is not a column. Only when there is none does the
// message point at where the parser stopped, counted from 1. With columns a and y, "y = f(a, q)"
// reports q.
void check_target(const std::string& target, const std::vector<std::string>& names, const std::string& file_kind) {
    math::Expression e;
    const int stop = math::parse(target, column_context(names), e);
    if (stop == -1) return;
    const std::string unknown = first_unknown_name(target, names);
    if (!unknown.empty())
        throw Tool_input_error("The target " + quoted(target) + " names " + quoted(unknown) +
                               ", which is not a column of the " + file_kind);
    throw Tool_input_error("The target " + quoted(target) + " cannot be read from position " +
                           std::to_string(stop + 1) + " on: " + quoted(target.substr(std::size_t(stop))));
}

namespace {

/// A stream opened at its start: comma-separated when its first line has a
/// comma, otherwise the server's own format.
Tool_data read_tool_stream(std::istream& in, const Tool_progress& progress) {
    // The first line alone picks the reader. For the server's format, the stream is cleared,
    // because getline may have reached the end of a one-line file. It is then moved back to its
    // start, past any byte order mark, so read_data_file sees every line. Those names come from
    // the file, hence the check afterwards.
    std::string first;
    std::getline(in, first);
    if (first.find(',') != std::string::npos) return read_csv(in, first, progress);
    data_set record;
    std::string message;
    in.clear();
    in.seekg(first.compare(0, 3, byte_order_mark) == 0 ? 3 : 0);
    if (!read_data_file(in, record, message)) throw Tool_input_error(import_message(message));
    Tool_data d = from_import(record);
    check_column_names(d.names);
    return d;
}

}  // namespace

Tool_data read_tool_data(const std::string& path, const Tool_progress& progress) {
    std::error_code ec;
    std::ifstream in;
    // A directory is never opened as a stream, and this is_directory overload reports errors
    // through ec instead of throwing. Binary mode keeps CRs, which the readers trim.
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
    if (in.is_open()) return read_tool_stream(in, progress);
    // A file that cannot be opened: the import's message says why.
    data_set record;
    std::string message;
    // The import opens the path itself and reports why that failed.
    if (!read_data_file(path, record, message)) throw Tool_input_error(import_message(message));
    Tool_data d = from_import(record);
    check_column_names(d.names);
    return d;
}

Tool_data read_tool_data_text(const std::string& text, const Tool_progress& progress) {
    std::istringstream in(text, std::ios::binary);
    return read_tool_stream(in, progress);
}

// Only an equation with two sides is handled; for anything else, or when the left side names no
// column, nothing is dropped. Variable 0 is the row number and is never needed. Rows move forward
// in place and keep their order: with left side y and y = {1, nan, 3}, {1, 3} is kept and 1 is
// returned. NaN and infinity both count as missing.
std::size_t drop_rows_without_target(Tool_data& data, const std::string& target) {
    math::Expression e;
    const math::Context context = column_context(data.names);
    // The result of parse is not checked here; both callers run check_target first.
    math::parse(target, context, e);
    if (e.op.id != math::op::equation_equal || e.args.size() != 2) return 0;
    std::vector<int> needed;
    for (int v : e.args[0].variables_used(context))
        if (v >= 1 && static_cast<std::size_t>(v) <= data.names.size()) needed.push_back(v - 1);
    if (needed.empty()) return 0;
    const int rows = data.columns.rows();
    int kept = 0;
    for (int r = 0; r < rows; ++r) {
        bool known = true;
        for (int c : needed) known = known && std::isfinite(data.columns[c][r]);
        if (!known) continue;
        if (kept != r)
            for (auto& column : data.columns.cols) column[kept] = column[r];
        ++kept;
    }
    // A table whose rows all lacked a target value is an error rather than an empty result.
    if (kept == 0 && rows > 0) {
        std::string list;
        for (int c : needed) list += (list.empty() ? "'" : ", '") + data.names[static_cast<std::size_t>(c)] + "'";
        throw Tool_input_error(std::string(needed.size() == 1 ? "Column " : "Columns ") + list +
                               " of the target's left side " + (needed.size() == 1 ? "has" : "have") +
                               " no numeric value in any row");
    }
    for (auto& column : data.columns.cols) column.resize(kept);
    return static_cast<std::size_t>(rows - kept);
}

namespace {

/// The columns as the settings take them: "<row>" first, numbering the rows
/// from 1, then the file's columns, moved.
math::Text_table_data settings_columns(Tool_data&& data) {
    // The row column holds 1, 2, ..., rows. The file's columns are moved in after it, not copied.
    // A table without rows adds no series.
    math::Text_table_data t;
    t.names.reserve(data.names.size() + 1);
    t.names.push_back("<row>");
    t.names.insert(t.names.end(), data.names.begin(), data.names.end());
    math::Data_series series;
    series.x.cols.reserve(data.names.size() + 1);
    series.x.cols.emplace_back();
    const int rows = data.columns.rows();
    series.x.cols.front().resize(rows);
    for (int r = 0; r < rows; ++r) series.x.cols.front()[r] = r + 1;
    for (auto& column : data.columns.cols) series.x.cols.push_back(std::move(column));
    data.columns.cols.clear();
    if (rows > 0) t.data.series.push_back(std::move(series));
    return t;
}

/// Leaves out the rows without a target value and converts the columns;
/// `kind` names the file in messages.
Engine_settings tool_settings(Tool_data data, const std::string& target, const search_options& o,
                              const std::string& kind, const Tool_progress& progress, std::size_t* rows,
                              std::size_t* dropped) {
    // data is taken by value and moved into the conversion, so it is not held twice. The target
    // check and the drop run again here, so the test file gets the same checks; for the search's
    // own data the drop finds nothing left to remove.
    check_target(target, data.names, kind);
    *dropped = drop_rows_without_target(data, target);
    *rows = static_cast<std::size_t>(data.columns.rows());
    if (*rows == 0) throw Tool_input_error("The " + kind + " has no rows of values");
    const auto start = std::chrono::steady_clock::now();
    // Large data take a while to prepare: say so before, and how long after.
    const bool large = *rows * data.names.size() >= 1000000;
    if (large && progress)
        progress("Preparing " + std::to_string(*rows) + " rows of " + std::to_string(data.names.size()) +
                 " columns");
    Engine_settings settings = convert_to_settings(settings_columns(std::move(data)), o);
    if (large && progress) {
        char line[64];
        std::snprintf(line, sizeof line, "Prepared in %.1f s",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        progress(line);
    }
    // The search reads its working copy and subsets, the tool's reports read
    // the report's working copy alone; the rest would only hold memory
    // while the search runs.
    if (settings.search) settings.search->data = math::Data_set();
    if (settings.report) {
        settings.report->data = math::Data_set();
        settings.report->training_data = math::Data_set();
        settings.report->validation_data = math::Data_set();
    }
    return settings;
}

/// Takes ceil(rows * fraction) rows out of the data, drawn by a generator
/// from a fixed state (the same file always splits the same way), both
/// parts keeping the file's order; none for small tables or a fraction of 0.
std::optional<Tool_data> hold_out(Tool_data& data, double fraction) {
    // Example: a table of 100 rows with fraction 0.25 holds out 25 rows. Taking the minimum with
    // rows - 1 always leaves at least one row for the search.
    const std::size_t rows = data.rows();
    if (!(fraction > 0) || rows < min_validation_rows) return std::nullopt;
    const std::size_t count = std::min(rows - 1, std::size_t(std::ceil(double(rows) * fraction)));
    std::vector<std::size_t> order(rows);
    for (std::size_t i = 0; i < rows; ++i) order[i] = i;
    kel::Rand48 rng(20240917);
    // A Fisher–Yates shuffle from a fixed seed; the first count entries of the shuffled order are
    // the held rows.
    for (std::size_t i = rows - 1; i > 0; --i) std::swap(order[i], order[std::size_t(rng.uniform_int(0, int(i)))]);
    std::vector<bool> held(rows, false);
    for (std::size_t i = 0; i < count; ++i) held[order[i]] = true;
    Tool_data out;
    out.names = data.names;
    for (auto& column : data.columns.cols) {
        // Both start as full-length copies; the loop overwrites their fronts, and the resizes cut
        // them to the rows that were written.
        auto kept = column, taken = column;
        std::size_t k = 0, t = 0;
        for (std::size_t r = 0; r < rows; ++r) (held[r] ? taken[t++] : kept[k++]) = column[r];
        kept.resize(int(k));
        taken.resize(int(t));
        column = std::move(kept);
        out.columns.cols.push_back(std::move(taken));
    }
    return out;
}

/// The most arguments any unknown function of `e` takes.
std::size_t most_function_arguments(const math::Expression& e) {
    // Example: "y = f(a, b, c)" gives 3.
    std::size_t most = e.op.id == math::op::f_ ? e.args.size() : 0;
    for (const math::Expression& a : e.args) most = std::max(most, most_function_arguments(a));
    return most;
}

/// A weighted sum of n inputs and a constant takes 4n + 1 instructions: the
/// islands' default length holds one over seven inputs, and on a table of
/// more the search could not write the least-squares model of them all.
/// Programs under 100 instructions evaluate without allocating.
void lengthen_programs_for_inputs(evo::Search_settings& s) {
    // Example: three inputs need 13 instructions, while thirty would need 121 and get 99. The max
    // keeps a longer existing setting unchanged.
    constexpr std::size_t longest = 99;
    const std::size_t linear = 4 * most_function_arguments(s.target) + 1;
    s.max_expression_size = std::max(s.max_expression_size, int(std::min(linear, longest)));
}

}  // namespace

Tool_search prepare_search(const Tool_options& options, const Tool_progress& progress) {
    return prepare_search(read_tool_data(options.data_file, progress), options, progress);
}

// Rows without a target value go first, and the validation rows are then drawn from the rest, so
// every held row has a target. The dropped count of each tool_settings call goes to none, because
// those rows are already gone. The validation settings are checked before the search's own, so a
// bad validation part is reported first.
Tool_search prepare_search(Tool_data data, const Tool_options& options, const Tool_progress& progress) {
    Tool_search search;
    // Only a given target is trimmed; the default one is built from the names.
    search.target = options.target.empty() ? default_target(data.names) : trim(options.target);

    search_options o(search.target);
    if (!options.blocks.empty()) o.building_blocks_ = with_variable_and_constant_blocks(options.blocks);
    o.fitness_metric_ = options.metric;

    check_target(search.target, data.names, "data file");
    search.dropped_rows = drop_rows_without_target(data, search.target);
    std::optional<Tool_data> held = hold_out(data, options.validation);
    std::size_t none = 0;
    search.settings =
        tool_settings(std::move(data), search.target, o, "data file", progress, &search.rows, &none);
    if (held) {
        search.validation_rows = held->rows();
        search.validation =
            tool_settings(std::move(*held), search.target, o, "data file", progress, &search.validation_rows, &none);
        if (!*search.validation) throw Tool_input_error(one_line(search.validation->error));
    }
    if (!search.settings) throw Tool_input_error(one_line(search.settings.error));
    const std::string no_variables = no_variables_error(*search.settings.search);
    if (!no_variables.empty()) throw Tool_input_error(no_variables);
    if (search.settings.search->working_data.rows() < 1)
        throw Tool_input_error("No data rows are left to search on");
    // Runs only after the search settings are known to be good, because it reads their target.
    lengthen_programs_for_inputs(*search.settings.search);

    // The test file is read and converted on its own, and its dropped rows are counted separately
    // in dropped_test_rows.
    if (!options.test_file.empty()) {
        std::size_t rows = 0;
        try {
            search.test = tool_settings(read_tool_data(options.test_file, progress), search.target, o, "test file",
                                        progress, &rows, &search.dropped_test_rows);
        } catch (const Tool_input_error& e) {
            const std::string what = e.what();
            // Target messages name the test file already.
            throw Tool_input_error(what.find("test file") != std::string::npos ? what : "Test file: " + what);
        }
        if (!*search.test) throw Tool_input_error("Test file: " + one_line(search.test->error));
    }
    return search;
}

}  // namespace glimra
