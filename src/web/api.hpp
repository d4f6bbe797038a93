#pragma once
/// The web view's requests and answers, apart from HTTP's transport: the
/// page's files, the charting and typesetting libraries, and the JSON
/// interface over the searches.

#include <string>
#include <utility>
#include <vector>

namespace web {

class Searches;

struct Http_request {
    std::string method;
    /// The request target: path and query.
    std::string target;
    std::string content_type;
    /// The Host and Origin fields (empty when absent).
    std::string host;
    std::string origin;
    std::string body;
};

struct Http_response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    /// Further header fields (Allow with a 405).
    std::vector<std::pair<std::string, std::string>> fields;
};

/// A JSON error answer: {"error": message, "status": status}.
Http_response error_response(int status, const std::string& message);

struct Server_description {
    std::string host;
    std::string version;
    int cores = 0;
};

/// Answers one request. Never throws: every refusal is a JSON error.
/// `javascript_dir` is where Debian installs the libraries the page uses.
Http_response handle_request(const Http_request& request, Searches& searches, const Server_description& server,
                             const std::string& javascript_dir);

}  // namespace web
