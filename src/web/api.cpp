/*
 * Turns a request, already free of HTTP transport, into an answer. route splits the target into
 * path segments and query, then serves a page file from the embedded table, a library file read
 * from disk under javascript_dir, or the JSON interface over Searches. A body that starts a search
 * is parsed from JSON or multipart form data into a Search_request before Searches::start is
 * called. Refusals are thrown as Request_error or built with error_response. handle_request, the
 * only function used from outside, turns Request_error and any other std::exception into a JSON
 * error answer.
 */
#include "web/api.hpp"

#include <cmath>
#include <cctype>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "web/page_files.hpp"
#include "web/searches.hpp"

namespace web {

using nlohmann::json;

// Linear search by exact name; nullptr when nothing matches, which page_file turns into a 404.
const Embedded_file* find_embedded_file(std::string_view name) {
    for (std::size_t i = 0; i < embedded_file_count; ++i)
        if (name == embedded_files[i].name) return &embedded_files[i];
    return nullptr;
}

Http_response error_response(int status, const std::string& message) {
    Http_response r;
    r.status = status;
    // dump(-1) gives compact output. The replace handler puts U+FFFD in place of invalid UTF-8
    // instead of throwing, so a message that echoes a client's path or id can still be serialized.
    r.body = json{{"error", message}, {"status", status}}.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

namespace {

/// The libraries the page loads, as Debian installs them.
constexpr const char* libraries[] = {"chart.js", "katex"};
// 16 << 20 is 16,777,216 bytes; larger files get the 404 instead of being read into memory.
constexpr std::size_t max_library_file = std::size_t(16) << 20;

Http_response json_response(const json& j) {
    Http_response r;
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

std::string content_type_of(const std::string& name) {
    // The extension is the text after the last dot: "app.min.js" gives "js", and a name without a
    // dot falls through to application/octet-stream.
    const std::size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "ttf") return "font/ttf";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "map" || ext == "json") return "application/json";
    return "application/octet-stream";
}

// Splitting starts after the leading slash, which route has already checked. "/api/searches/3"
// gives api, searches, 3; "/" gives one empty segment, which is then dropped; "/api/" gives just
// api. Empty segments inside the path, as in "//x", are kept.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

/// Only plain names: nothing that could leave the library's folder.
bool safe_segment(const std::string& s) {
    // Dot and dot-dot are refused outright. Any other segment passes only if it is letters,
    // digits, dot, dash and underscore, so "..%2f" fails on the percent sign.
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

// Relies on parts having at least two entries, which route checks. The library must be in
// libraries and at least one file segment must follow, so "/lib/katex" alone is a 404.
Http_response library_file(const std::vector<std::string>& parts, const std::string& javascript_dir) {
    // parts: "lib", library, then the file's path inside it
    bool known = false;
    for (const char* l : libraries) known = known || parts[1] == l;
    if (!known || parts.size() < 3) return error_response(404, "No such file");
    std::string path = javascript_dir + "/" + parts[1];
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (!safe_segment(parts[i])) return error_response(404, "No such file");
        path += "/" + parts[i];
    }
    // The path must name a regular file of at most max_library_file bytes. Directories, missing
    // files and oversized files all get the hint about the package.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > max_library_file)
        return error_response(404, "No such file: " + parts.back() + " (is the Debian package of " + parts[1] +
                                       " installed?)");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // in keeps its failbit when opening failed after the stat, and the bytes are then discarded.
    if (!in) return error_response(404, "Cannot read " + parts.back());
    Http_response r;
    r.content_type = content_type_of(path);
    r.body = bytes.str();
    r.fields.emplace_back("Cache-Control", "max-age=3600");
    return r;
}

Http_response page_file(const std::string& name) {
    const Embedded_file* f = find_embedded_file(name);
    if (!f) return error_response(404, "No such file: " + name);
    Http_response r;
    r.content_type = content_type_of(name);
    r.body.assign(f->data, f->size);
    r.fields.emplace_back("Cache-Control", "no-cache");
    return r;
}

Http_response method_not_allowed(const std::string& allowed) {
    Http_response r = error_response(405, "Method not allowed here; use " + allowed);
    r.fields.emplace_back("Allow", allowed);
    return r;
}

// Only 1 to 9 decimal digits are accepted, so std::stoi cannot overflow: 999999999 is below
// 2147483647. Any other text is a 404.
int search_id(const std::string& text) {
    if (text.empty() || text.size() > 9) throw Request_error(404, "No search has the id '" + text + "'");
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) throw Request_error(404, "No search has the id '" + text + "'");
    return std::stoi(text);
}

/// A query parameter's value, empty when absent.
std::string query_value(const std::string& query, const std::string& name) {
    // Walks the &-separated pairs and returns the value of the first whose key equals name
    // exactly. "entry=5&entry=6" gives "5", and a bare "entry" gives "". Nothing is
    // percent-decoded.
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

// Only "csv" is required and must be a string. target, blocks, seconds and metric may be absent or
// null, and then keep Search_request's defaults. Bad JSON or a value of the wrong type throws a
// 400.
Search_request from_json(const std::string& body) {
    json j;
    try {
        j = json::parse(body);
    } catch (const json::exception& e) {
        throw Request_error(400, std::string("The body is not JSON: ") + e.what());
    }
    if (!j.is_object()) throw Request_error(400, "The body must be a JSON object with \"csv\"");
    Search_request r;
    const auto csv = j.find("csv");
    if (csv == j.end() || !csv->is_string()) throw Request_error(400, "\"csv\" must hold the data as text");
    r.csv = csv->get<std::string>();
    if (const auto t = j.find("target"); t != j.end() && !t->is_null()) {
        if (!t->is_string()) throw Request_error(400, "\"target\" must be a text such as \"y = f(x0, x1)\"");
        r.target = t->get<std::string>();
    }
    if (const auto b = j.find("blocks"); b != j.end() && !b->is_null()) {
        // A single empty string adds no block, while empty strings inside a list are kept.
        if (b->is_string()) {
            if (!b->get<std::string>().empty()) r.blocks.push_back(b->get<std::string>());
        } else if (b->is_array()) {
            for (const json& x : *b) {
                if (!x.is_string()) throw Request_error(400, "\"blocks\" must be a list of texts");
                r.blocks.push_back(x.get<std::string>());
            }
        } else {
            throw Request_error(400, "\"blocks\" must be a list of texts");
        }
    }
    if (const auto s = j.find("seconds"); s != j.end() && !s->is_null()) {
        if (!s->is_number()) throw Request_error(400, "\"seconds\" must be a number");
        r.seconds = s->get<double>();
    }
    if (const auto m = j.find("metric"); m != j.end() && !m->is_null()) {
        if (!m->is_number_integer()) throw Request_error(400, "\"metric\" must be a metric id from 0 to 15");
        const auto v = m->get<std::int64_t>();
        // An out-of-range id becomes -1 rather than an error: 7 stays 7, while -3 or 250 become
        // -1.
        r.metric = v < -1 || v > 100 ? -1 : static_cast<int>(v);
    }
    return r;
}

/// The fields of a multipart/form-data body: name to value.
std::vector<std::pair<std::string, std::string>> multipart_fields(const std::string& content_type,
                                                                  const std::string& body) {
    // From "multipart/form-data; boundary=\"xyz\"; x=y" it takes the text after boundary=, cuts it
    // at the semicolon and strips the quotes, giving xyz and the delimiter --xyz.
    const std::size_t b = content_type.find("boundary=");
    if (b == std::string::npos) throw Request_error(400, "The multipart body has no boundary");
    std::string boundary = content_type.substr(b + 9);
    if (const std::size_t semi = boundary.find(';'); semi != std::string::npos) boundary.erase(semi);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) throw Request_error(400, "The multipart body has no boundary");
    const std::string delimiter = "--" + boundary;
    std::vector<std::pair<std::string, std::string>> fields;
    // A part's head ends at the first blank line, and its value ends just before CRLF plus the
    // next delimiter. A delimiter followed by "--" closes the body. A body that ends without one,
    // or has no delimiter at all, throws a 400.
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) return fields;
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        const std::string head = body.substr(pos, head_end - pos);
        const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) break;
        std::string name;
        const std::size_t n = head.find("name=\"");
        // The name is the text between name=" and the next quote. A part without it is kept under
        // an empty name, which from_multipart ignores.
        if (n != std::string::npos) name = head.substr(n + 6, head.find('"', n + 6) - n - 6);
        fields.emplace_back(name, body.substr(head_end + 4, next - head_end - 4));
        pos = next + 2;
    }
    throw Request_error(400, "The multipart body is cut short");
}

// A repeated csv or target keeps the last value, and each non-blank blocks field is appended.
// Unknown names are skipped. csv must appear at least once, even if empty.
Search_request from_multipart(const std::string& content_type, const std::string& body) {
    Search_request r;
    bool has_csv = false;
    for (auto& [name, value] : multipart_fields(content_type, body)) {
        if (name == "csv") {
            r.csv = std::move(value);
            has_csv = true;
        } else if (name == "target") {
            r.target = value;
        } else if (name == "blocks") {
            if (value.find_first_not_of(" \t\r\n") != std::string::npos) r.blocks.push_back(value);
        } else if (name == "seconds" || name == "metric") {
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // strtod must consume the whole value: "12" passes, while "12s" and "" are refused.
            // For metric, 3.0 gives 3, and 3.5 or -101 give -1.
            if (value.empty() || *end != '\0') throw Request_error(400, "\"" + name + "\" must be a number");
            if (name == "seconds") r.seconds = v;
            // Range first: converting a double beyond int's range is undefined.
            else r.metric = std::fabs(v) <= 100 && v == std::floor(v) ? static_cast<int>(v) : -1;
        }
    }
    if (!has_csv) throw Request_error(400, "\"csv\" must hold the data as text");
    return r;
}

/// Whether an Origin field ("http://host:port") names the host the request
/// was sent to.
bool same_origin(const std::string& origin, const std::string& host) {
    const std::size_t scheme = origin.find("://");
    return scheme != std::string::npos && !host.empty() && origin.substr(scheme + 3) == host;
}

Http_response route(const Http_request& request, Searches& searches, const Server_description& server,
                    const std::string& javascript_dir) {
    // "/api/searches/7/values?entry=2" splits at the first ? into the path
    // "/api/searches/7/values" and the query "entry=2".
    const std::size_t q = request.target.find('?');
    const std::string path = request.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
    if (path.empty() || path[0] != '/') return error_response(400, "The request target must be a path");
    const std::vector<std::string> parts = split_path(path);
    const bool get = request.method == "GET", post = request.method == "POST";
    // A page of another site must not start or stop searches through the
    // browser of someone who has this one open.
    if (post && !request.origin.empty() && !same_origin(request.origin, request.host))
        return error_response(403, "Requests from another site's pages are refused");

    if (parts.empty() || (parts.size() == 1 && parts[0] == "index.html")) {
        if (!get) return method_not_allowed("GET");
        return page_file("index.html");
    }
    if (parts[0] == "page" && parts.size() == 2) {
        if (!get) return method_not_allowed("GET");
        return page_file(parts[1]);
    }
    if (parts[0] == "lib" && parts.size() >= 2) {
        if (!get) return method_not_allowed("GET");
        return library_file(parts, javascript_dir);
    }
    if (parts[0] != "api" || parts.size() < 2) return error_response(404, "No such page: " + path);

    if (parts[1] == "server" && parts.size() == 2) {
        if (!get) return method_not_allowed("GET");
        return json_response({{"host", server.host}, {"version", server.version}, {"cores", server.cores}});
    }
    if (parts[1] != "searches") return error_response(404, "No such page: " + path);
    if (parts.size() == 2) {
        if (get) return json_response(searches.list());
        if (!post) return method_not_allowed("GET, POST");
        // rfind at 0 is a prefix test: "multipart/form-data; boundary=..." picks the form parser,
        // and any other or absent type is parsed as JSON.
        const bool multipart = request.content_type.rfind("multipart/form-data", 0) == 0;
        Http_response r = json_response(searches.start(multipart ? from_multipart(request.content_type, request.body)
                                                                  : from_json(request.body)));
        r.status = 201;
        return r;
    }
    // The id is checked before any sub-route, so "/api/searches/abc/history" is a 404 from
    // search_id.
    const int id = search_id(parts[2]);
    if (parts.size() == 3) {
        if (!get) return method_not_allowed("GET");
        return json_response(searches.details(id));
    }
    if (parts.size() == 4 && parts[3] == "history") {
        if (!get) return method_not_allowed("GET");
        return json_response(searches.history(id));
    }
    if (parts.size() == 4 && parts[3] == "values") {
        if (!get) return method_not_allowed("GET");
        const std::string entry = query_value(query, "entry");
        // This is the same 1-to-9-digit rule as search_id, so stoul cannot overflow.
        if (entry.empty() || entry.size() > 9 || entry.find_first_not_of("0123456789") != std::string::npos)
            return error_response(400, "Say which entry of the front: values?entry=INDEX");
        return json_response(searches.values(id, std::stoul(entry)));
    }
    if (parts.size() == 4 && (parts[3] == "pause" || parts[3] == "resume" || parts[3] == "stop")) {
        if (!post) return method_not_allowed("POST");
        return json_response(searches.control(id, parts[3]));
    }
    return error_response(404, "No such page: " + path);
}

}  // namespace

Http_response handle_request(const Http_request& request, Searches& searches, const Server_description& server,
                             const std::string& javascript_dir) {
    try {
        Http_response r = route(request, searches, server, javascript_dir);
        // Error answers also get this field, because application/json is Http_response's default
        // content type.
        if (r.content_type == "application/json") r.fields.emplace_back("Cache-Control", "no-store");
        return r;
    } catch (const Request_error& e) {
        return error_response(e.status, e.what());
    } catch (const std::exception& e) {
        return error_response(500, std::string("Internal error: ") + e.what());
    }
}

}  // namespace web
