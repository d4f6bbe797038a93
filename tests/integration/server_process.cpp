#include "integration/server_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glimra_test {

namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds t) {
    return std::chrono::steady_clock::now() + t;
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string make_temp_dir() {
    std::string name = "/tmp/glimra-test-XXXXXX";
    if (!::mkdtemp(&name[0])) throw std::runtime_error("mkdtemp failed");
    return name;
}

std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

Server_process::Server_process(const std::string& binary, const std::vector<std::string>& args,
                               const std::string& cwd) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Server_process::~Server_process() {
    if (!exited_) terminate(5s);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void Server_process::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
}

bool Server_process::wait_for(bool in_err, const std::string& needle, int count, std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    for (;;) {
        if (count_of(in_err ? err_ : out_, needle) >= count) return true;
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pump(left < 50 ? left : 50);
    }
}

bool Server_process::wait_out(const std::string& needle, int count, std::chrono::milliseconds timeout) {
    return wait_for(false, needle, count, timeout);
}

bool Server_process::wait_err(const std::string& needle, int count, std::chrono::milliseconds timeout) {
    return wait_for(true, needle, count, timeout);
}

bool Server_process::read_ports(std::chrono::milliseconds timeout) {
    if (!wait_out("Accepting Glimra Public API connections on: ", 1, timeout)) return false;
    if (!wait_out(")\n", 4, timeout)) return false;  // banner + three accepting lines complete
    const std::regex line(R"(Accepting Glimra (SSL |Public API |)connections on: \S*:(\d+) )");
    for (std::sregex_iterator it(out_.begin(), out_.end(), line), end; it != end; ++it) {
        const auto value = static_cast<unsigned short>(std::stoi((*it)[2]));
        const std::string kind = (*it)[1];
        (kind.empty() ? port : kind == "SSL " ? ssl_port : glimra_port) = value;
    }
    return port && ssl_port && glimra_port;
}

int Server_process::terminate(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = deadline_after(timeout);
    int status = 0;
    for (;;) {
        pump(10);
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (ms_left(deadline) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            return status_ = -1;
        }
    }
    // Drain what is left in the pipes.
    for (int i = 0; i < 20; ++i) pump(5);
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

long Server_process::resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

int Server_process::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    while (!exited_) {
        pump(10);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            for (int i = 0; i < 20; ++i) pump(5);
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (ms_left(deadline) == 0) {
            return -1;
        }
    }
    return status_;
}

Finished run_to_end(const std::string& binary, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
    Server_process p(binary, args, "");
    Finished f;
    f.status = p.wait_exit(timeout);
    if (f.status < 0) p.terminate(1s);
    f.out = p.out();
    f.err = p.err();
    return f;
}

}  // namespace glimra_test
