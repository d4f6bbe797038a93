// The command line, the files and the target of glimra-search.
#include <cctype>
#include <charconv>
#include <cmath>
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
         "max(a, b)\" (default: 1.23, a, a+b, a-b, a*b, a/b, sin(a), cos(a))")
        ("json", "print the front as one JSON object");
    // clang-format on
    return d;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_identifier(const std::string& s) {
    if (s.empty() || !is_identifier_start(s[0])) return false;
    for (char c : s)
        if (!is_identifier_char(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

/// Variables as the conversion names them: the row number, then the columns.
math::Context column_context(const std::vector<std::string>& names) {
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
    static const std::set<std::string> numbers = {"pi",    "Pi",    "PI",   "nan",  "inf",   "true",
                                                  "True",  "TRUE",  "false", "False", "FALSE"};
    const std::set<std::string> columns(names.begin(), names.end());
    std::size_t i = 0;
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
        bool index = name[0] == '_' && name.size() > 1;  // _3 names variable 3
        for (std::size_t k = 1; index && k < name.size(); ++k) index = std::isdigit(static_cast<unsigned char>(name[k]));
        if (!call && !index && !columns.count(name) && !numbers.count(name)) return name;
    }
    return {};
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

constexpr const char* byte_order_mark = "\xEF\xBB\xBF";

/// The comma-separated fields of a line, trimmed and unquoted.
std::vector<std::string> csv_fields(const std::string& line) {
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

/// Whether the import reads the text as a number (a first line that starts
/// with one is data, not a header).
bool is_number(const std::string& text) {
    std::string_view v = text;
    if (v.size() > 1 && v[0] == '+' && v[1] != '+' && v[1] != '-') v.remove_prefix(1);
    float value;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    return !v.empty() && end == v.data() + v.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

/// The data file's first line as the import reads it, then the rest.
bool read_with_header(const std::string& path, data_set& record, std::string& message) {
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
    if (!in.is_open()) return read_data_file(path, record, message);  // the import's own message
    std::string first;
    std::getline(in, first);
    const std::string header = header_for_import(first);
    // Names of a comma-separated header are checked as written: the import
    // would cut a name with a blank in two.
    std::string line = first;
    if (line.compare(0, 3, byte_order_mark) == 0) line.erase(0, 3);
    bool first_is_data = false;
    if (line.find(',') != std::string::npos) {
        const std::vector<std::string> fields = csv_fields(line);
        first_is_data = is_number(fields[0]);
        if (!first_is_data) check_column_names(fields);
        for (std::size_t c = 0; first_is_data && c < fields.size(); ++c)
            if (fields[c].empty()) throw Tool_input_error("Missing value at row 1, column " + std::to_string(c + 1));
    }
    if (header == first) {
        in.clear();
        in.seekg(0);
        return read_data_file(in, record, message);
    }
    // The import counts several separators in a row as one, so an empty cell
    // of a comma-separated row would shift the values after it into the
    // wrong columns; such rows are refused instead.
    std::stringstream whole;
    whole << header << '\n';
    std::size_t row = first_is_data ? 1 : 0;
    for (std::string text; std::getline(in, text);) {
        whole << text << '\n';
        const std::string values = trim(text.substr(0, text.find('%')));
        if (values.empty()) continue;
        ++row;
        if (values.find(',') == std::string::npos) continue;
        const std::vector<std::string> fields = csv_fields(values);
        for (std::size_t c = 0; c < fields.size(); ++c)
            if (fields[c].empty())
                throw Tool_input_error("Missing value at row " + std::to_string(row) + ", column " +
                                       std::to_string(c + 1));
    }
    return read_data_file(whole, record, message);
}

/// Output columns joined to the inputs: the tool searches over all columns.
void outputs_as_inputs(data_set& d) {
    if (d.Y_.cols() == 0) return;
    const std::size_t rows = d.X_.rows(), xc = d.X_.cols(), yc = d.Y_.cols();
    float_matrix all(rows, xc + yc);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < xc; ++c) all(r, c) = d.X_(r, c);
        for (std::size_t c = 0; c < yc; ++c) all(r, xc + c) = d.Y_(r, c);
    }
    d.X_ = std::move(all);
    d.X_symbols_.insert(d.X_symbols_.end(), d.Y_symbols_.begin(), d.Y_symbols_.end());
    d.Y_ = float_matrix();
    d.Y_symbols_.clear();
}

/// One line: the import's texts can end in blank lines.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : trim(text)) out += c == '\n' || c == '\r' ? ' ' : c;
    return out;
}

template <class T>
T value_of(const po::variables_map& vm, const char* name) {
    return vm[name].as<T>();
}

}  // namespace

Tool_options parse_tool_options(int argc, const char* const argv[]) {
    po::options_description all = visible_options();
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
    if (vm.count("blocks")) o.blocks = split_blocks(value_of<std::string>(vm, "blocks"));
    o.json = vm.count("json") > 0;
    return o;
}

std::string tool_usage(const std::string& program) {
    std::ostringstream s;
    s << "Usage: " << program
      << " DATA_FILE [--target \"y = f(a, b)\"] [--test FILE] [--seconds N] [--generations N]\n"
         "       [--cores N] [--seed N] [--metric ID] [--blocks LIST] [--json]\n\n"
         "Searches for formulas that fit a table of numbers and prints the Pareto front found,\n"
         "from the simplest formula to the most accurate. DATA_FILE is a comma-separated file\n"
         "whose first line names the columns (or a file in the server's delimited-text format).\n"
         "Progress goes to standard error; Ctrl-C stops the search and prints the front so far.\n\n"
      << visible_options();
    return s.str();
}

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

std::string header_for_import(const std::string& first_line) {
    std::string line = first_line;
    const bool marked = line.compare(0, 3, byte_order_mark) == 0;
    if (marked) line.erase(0, 3);
    if (line.find(',') == std::string::npos) return line;
    std::string out;
    for (const std::string& field : csv_fields(line)) {
        if (!out.empty()) out += ' ';
        // An empty field would vanish between the blanks; keep its place.
        out += field.empty() ? "\"\"" : field;
    }
    return out;
}

void check_column_names(const std::vector<std::string>& names) {
    const math::Context context = column_context(names);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || name == "\"\"")
            throw Tool_input_error("Column " + std::to_string(i + 1) + " of the header has no name");
        if (!is_identifier(name))
            throw Tool_input_error("Column name " + quoted(name) +
                                   " cannot be used in formulas: names start with a letter or '_' and hold only "
                                   "letters, digits and '_'");
        if (!seen.insert(name).second) throw Tool_input_error("Column name " + quoted(name) + " is used twice");
        math::Expression e;
        if (math::parse(name, context, e) != -1 || e.op.id != math::op::variable ||
            e.op.x_index != static_cast<std::int32_t>(i + 1))
            throw Tool_input_error("Column name " + quoted(name) + " does not read back as a variable in formulas");
    }
}

std::string default_target(const std::vector<std::string>& names) {
    if (names.size() < 2)
        throw Tool_input_error("The data file has a single column; a search needs a column to fit and at least "
                               "one to fit it with");
    std::string target = names.back() + " = f(";
    for (std::size_t i = 0; i + 1 < names.size(); ++i) target += (i ? ", " : "") + names[i];
    return target + ")";
}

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

data_set read_tool_data(const std::string& path) {
    data_set d;
    std::string message;
    if (!read_with_header(path, d, message)) throw Tool_input_error(one_line(message));
    outputs_as_inputs(d);
    check_column_names(d.X_symbols_);
    return d;
}

Tool_search prepare_search(const Tool_options& options) {
    Tool_search search;
    const data_set data = read_tool_data(options.data_file);
    search.rows = data.X_.rows();
    search.target = options.target.empty() ? default_target(data.X_symbols_) : trim(options.target);
    check_target(search.target, data.X_symbols_, "data file");

    search_options o(search.target);
    if (!options.blocks.empty()) o.building_blocks_ = options.blocks;
    o.fitness_metric_ = options.metric;

    search.settings = convert_to_settings(data, o);
    if (!search.settings) throw Tool_input_error(one_line(search.settings.error));
    const std::string no_variables = no_variables_error(*search.settings.search);
    if (!no_variables.empty()) throw Tool_input_error(no_variables);
    if (search.settings.search->working_data.rows() < 1)
        throw Tool_input_error("No data rows are left to search on");

    if (!options.test_file.empty()) {
        data_set test;
        try {
            test = read_tool_data(options.test_file);
        } catch (const Tool_input_error& e) {
            throw Tool_input_error("Test file: " + std::string(e.what()));
        }
        check_target(search.target, test.X_symbols_, "test file");
        search.test = convert_to_settings(test, o);
        if (!*search.test) throw Tool_input_error("Test file: " + one_line(search.test->error));
    }
    return search;
}

}  // namespace glimra
