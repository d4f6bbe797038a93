#pragma once
// A small HTTP/1.1 client for the web view's tests: one request per
// connection, answers read to the end, every wait bounded.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace glimra_client {

struct Http_reply {
    int status = 0;
    std::string head;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

/// Sends the request to 127.0.0.1:port and reads the whole answer; throws
/// std::runtime_error when the connection fails or the time runs out.
Http_reply http(unsigned short port, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& content_type = "application/json",
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Sends raw bytes and reads what comes back until the server closes.
std::string http_raw(unsigned short port, const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Parses "HTTP/1.1 404 Not Found\r\n...\r\n\r\nbody".
Http_reply parse_reply(const std::string& raw);

}  // namespace glimra_client
