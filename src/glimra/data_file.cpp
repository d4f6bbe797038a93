/*
 * Reads a comma- or whitespace-separated numeric table from a file or stream into a data_set. The
 * first line, read whole, decides the column layout. A header with exactly two '|' bars gives
 * r/t/w roles, inputs and outputs. A first line starting with a number is itself data, with inputs
 * named x0, x1 and so on. Any other first line names input columns. Value_reader then yields
 * tokens, first those left over from that line and then the stream's buffer, skipping '%'
 * comments; read_table takes one token per column per row and finally checks the record with
 * data_set::is_valid.
 */
#include "glimra/data_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace glimra {

namespace {

// '%' separates header tokens, so "%a b" and "% a b" give the same names, while commas stay part
// of a name here.
bool is_header_separator(char c) { return c == '%' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Commas count as separators in data, so "1,2" and "1 2" read alike, and empty fields between
// commas vanish instead of counting as missing.
bool is_value_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string> header_tokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_header_separator(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_header_separator(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// The values of one line of data, up to a comment.
std::vector<std::string> value_tokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_value_separator(line[i])) ++i;
        // Only a '%' at the start of a token ends the line; one inside a token, as in "1%", stays
        // part of it and later fails to parse.
        if (i < line.size() && line[i] == '%') break;
        const std::size_t start = i;
        while (i < line.size() && !is_value_separator(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

std::string_view without_plus(std::string_view text) {
    // Drops one leading '+' because from_chars rejects it; "+" alone, "++1" and "+-1" keep theirs
    // and so fail.
    if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
    return text;
}

// The whole token as a single-precision number, independent of the locale.
// A value too large for a float is not one; one too small becomes zero.
bool parse_float(std::string_view text, float& value) {
    text = without_plus(text);
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (stop != end || text.empty()) return false;
    if (ec == std::errc()) return true;
    // Other errors fail; on out-of-range, strtod rereads the text as a double. A magnitude below 1
    // was an underflow and becomes a zero of the same sign, e.g. "1e-50" gives 0, while "1e50"
    // stays an error.
    if (ec != std::errc::result_out_of_range) return false;
    const double wide = std::strtod(std::string(text).c_str(), nullptr);
    if (!(std::fabs(wide) < 1.0)) return false;
    value = std::signbit(wide) ? -0.0f : 0.0f;
    return true;
}

bool parse_int(std::string_view text, int& value) {
    text = without_plus(text);
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && stop == end && !text.empty();
}

// Values of the data part: first those left over from the first line, then
// the rest of the stream, read straight from its buffer.
class Value_reader {
public:
    Value_reader(std::streambuf* buffer, std::vector<std::string> pending)
        : buffer_(buffer), pending_(std::move(pending)) {}

    // Queued tokens are moved out one by one and handed over once each; only after them is the
    // buffer read.
    bool next(std::string& token) {
        if (next_pending_ < pending_.size()) {
            token = std::move(pending_[next_pending_++]);
            return true;
        }
        token.clear();
        // With a null buffer only the queued tokens are available.
        if (!buffer_) return false;
        for (;;) {
            // Characters come straight from the streambuf, so the stream's state flags are neither
            // consulted nor set.
            int c = buffer_->sbumpc();
            while (c != eof && is_value_separator(static_cast<char>(c))) c = buffer_->sbumpc();
            if (c == eof) return false;
            // A comment runs up to the newline, after which the scan looks for the next token.
            if (c == '%') {
                while (c != eof && c != '\n') c = buffer_->sbumpc();
                if (c == eof) return false;
                continue;
            }
            while (c != eof && !is_value_separator(static_cast<char>(c))) {
                token.push_back(static_cast<char>(c));
                c = buffer_->sbumpc();
            }
            return true;
        }
    }

private:
    static constexpr int eof = std::char_traits<char>::eof();
    std::streambuf* buffer_;
    std::vector<std::string> pending_;
    std::size_t next_pending_ = 0;
};

enum class Role { input, output, row_id, time, weight, dropped };

struct Layout {
    std::vector<Role> roles;  // one per column, in data order
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> first_row;  // values of a first line that is no header
};

Layout layout_of(const std::string& first_line) {
    Layout layout;
    const std::vector<std::string> tokens = header_tokens(first_line);
    std::vector<std::size_t> bars;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i] == "|") bars.push_back(i);

    // Only exactly two bars make a header; with one or three, the line falls through to the data
    // or plain-name cases, bars included as tokens.
    if (bars.size() == 2) {
        bool seen_r = false, seen_t = false, seen_w = false;
        for (std::size_t i = 0; i < bars[0]; ++i) {
            const std::string& name = tokens[i];
            Role role = Role::dropped;
            // Only the first r, t and w before the first bar get a role; repeated or other names
            // still take a value per row, which is read and dropped.
            if (name == "r" && !seen_r) role = Role::row_id, seen_r = true;
            else if (name == "t" && !seen_t) role = Role::time, seen_t = true;
            else if (name == "w" && !seen_w) role = Role::weight, seen_w = true;
            layout.roles.push_back(role);
        }
        for (std::size_t i = bars[0] + 1; i < bars[1]; ++i) {
            layout.roles.push_back(Role::input);
            layout.inputs.push_back(tokens[i]);
        }
        for (std::size_t i = bars[1] + 1; i < tokens.size(); ++i) {
            layout.roles.push_back(Role::output);
            layout.outputs.push_back(tokens[i]);
        }
        return layout;
    }

    // Without two bars, the line is data if its first token parses as a float; all its values then
    // form the first row.
    std::vector<std::string> values = value_tokens(first_line);
    float number = 0;
    if (!values.empty() && parse_float(values.front(), number)) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            layout.roles.push_back(Role::input);
            layout.inputs.push_back("x" + std::to_string(i));
        }
        layout.first_row = std::move(values);
        return layout;
    }

    // Otherwise every header token names an input; an empty first line gives no columns, so
    // read_table reads no rows.
    layout.roles.assign(tokens.size(), Role::input);
    layout.inputs = tokens;
    return layout;
}

std::string bad_value(std::size_t row, std::size_t column, const std::string& token) {
    return "Missing or non-numeric value at row " + std::to_string(row) + ", column " + std::to_string(column) +
           ": '" + token + "'";
}

bool read_table(std::istream& in, data_set& record, std::string& message) {
    // Reset first, so a failed read leaves an empty or partly filled record, never the previous
    // one.
    record = data_set{};
    std::string first_line;
    std::getline(in, first_line);
    Layout layout = layout_of(first_line);
    // getline has already consumed the first line, so a data first line is queued ahead of the
    // rest of the stream.
    Value_reader reader(in.rdbuf(), std::move(layout.first_row));

    std::vector<float> x;
    std::vector<float> y;
    std::size_t rows = 0;
    std::string token;
    // Without columns a row would be complete before reading anything, and
    // the loop would never end.
    while (!layout.roles.empty() && reader.next(token)) {
        // Counted from 1 before the row is read, so messages name the row in progress; columns are
        // reported as k + 1.
        ++rows;
        for (std::size_t k = 0; k < layout.roles.size(); ++k) {
            // The row's first token comes from the loop condition; a stream ending inside a row
            // reports the missing column with an empty token, since next cleared it.
            if (k > 0 && !reader.next(token)) {
                message = bad_value(rows, k + 1, token);
                return false;
            }
            float value = 0;
            int id = 0;
            const Role role = layout.roles[k];
            // Row ids must be whole ints; every other column, dropped ones included, must parse as
            // a float.
            if (role == Role::row_id ? !parse_int(token, id) : !parse_float(token, value)) {
                message = bad_value(rows, k + 1, token);
                return false;
            }
            switch (role) {
            case Role::input: x.push_back(value); break;
            case Role::output: y.push_back(value); break;
            case Role::row_id: record.r_.push_back(id); break;
            case Role::time: record.t_.push_back(value); break;
            case Role::weight: record.w_.push_back(value); break;
            case Role::dropped: break;
            }
        }
    }

    x.shrink_to_fit();
    y.shrink_to_fit();
    // X_ gets zero rows when there are no input columns, and Y_ is set only when there are
    // outputs.
    record.X_ = float_matrix(layout.inputs.empty() ? 0 : rows, layout.inputs.size(), std::move(x));
    if (!layout.outputs.empty()) record.Y_ = float_matrix(rows, layout.outputs.size(), std::move(y));
    record.X_symbols_ = std::move(layout.inputs);
    record.Y_symbols_ = std::move(layout.outputs);
    if (!record.is_valid()) {
        message = "Final data set is incomplete or invalid";
        return false;
    }
    message.clear();
    return true;
}

}  // namespace

bool read_data_file(const std::string& path, data_set& record, std::string& message) {
    std::error_code ec;
    std::ifstream in;
    // A directory is never opened and gets the same message as a missing file; the error_code
    // overload keeps is_directory from throwing. Binary mode keeps '\r', which both separator sets
    // skip.
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        message = "Unable to open file '" + path + "'";
        return false;
    }
    return read_data_file(in, record, message);
}

bool read_data_file(std::istream& in, data_set& record, std::string& message) {
    // A stream already failed or at its end is refused before anything is read, leaving the record
    // unchanged.
    if (!in.good()) {
        message = "Bad file stream";
        return false;
    }
    try {
        return read_table(in, record, message);
    } catch (const std::exception&) {
        // A stream that throws on read errors, or a file too large to hold.
        message = "Bad file stream";
        return false;
    }
}

}  // namespace glimra
