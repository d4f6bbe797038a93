/*
 * A blocking HTTP/1.1 client that talks to the loopback interface. http builds a request with
 * Connection: close. http_raw connects, sends it with send_all and gathers the reply with
 * read_to_end, both against one shared deadline. parse_reply then splits out the status, head and
 * body. Every wait polls with the time still left, so a silent server raises std::runtime_error
 * instead of hanging.
 */
#include "integration/http_client.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace glimra_client {

namespace {

class Socket {
public:
    Socket(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
    // The socket closes when the object leaves scope, for example at the end of http_raw.
    ~Socket() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

using clock = std::chrono::steady_clock;

// Clamped at zero because poll waits forever on a negative timeout. With 1500 ms left it returns
// 1500; once the deadline has passed it returns 0, and poll returns at once.
int left_ms(clock::time_point until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

void send_all(int fd, const std::string& bytes, clock::time_point until) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, left_ms(until)) <= 0) throw std::runtime_error("timed out sending");
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
        // which would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // The server may answer and close before the whole body is sent (413).
        if (n < 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_to_end(int fd, clock::time_point until) {
    std::string out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left_ms(until)) <= 0) throw std::runtime_error("timed out reading");
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection, and a negative value means an error. Both
        // end the reply with what was gathered so far.
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Http_reply parse_reply(const std::string& raw) {
    Http_reply r;
    const std::size_t end = raw.find("\r\n\r\n");
    // Requires both the status line prefix and the blank line that ends the headers.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        throw std::runtime_error("not an HTTP answer: " + raw.substr(0, 200));
    // The three characters after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, end);
    // The body is everything after the blank line, taken as is with no chunked decoding or
    // Content-Length check.
    r.body = raw.substr(end + 4);
    return r;
}

std::string http_raw(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout) {
    const auto until = clock::now() + timeout;
    Socket s(port);
    send_all(s.fd(), bytes, until);
    return read_to_end(s.fd(), until);
}

Http_reply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
                const std::string& content_type, std::chrono::milliseconds timeout) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Content headers are sent for any body and for every POST, so an empty POST still carries
    // Content-Length: 0.
    if (!body.empty() || method == "POST")
        request += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    return parse_reply(http_raw(port, request, timeout));
}

}  // namespace glimra_client
