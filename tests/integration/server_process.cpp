/*
 * Starts a server binary as a forked child with its standard output and error on pipes. A reader
 * thread drains both pipes into strings under a mutex and wakes waiters through a condition
 * variable after each poll round. Waits count occurrences of a needle in the captured text, and
 * read_ports parses the bound ports from the "Accepting" lines. Exit is found by polling waitpid
 * without blocking, and reap records the status and joins the reader, so the captured output is
 * complete afterwards. Helpers read /proc for memory, threads and descriptors, and run_to_end runs
 * a binary to its end.
 */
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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glimra_test {

namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds t) {
    return std::chrono::steady_clock::now() + t;
}

// Clamps to 0 once the deadline has passed, so wait_exit can test for exactly 0.
int ms_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Counts matches that do not overlap, because each search resumes past the end of the last match.
// For example, "aa" in "aaaa" counts 2, not 3.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::string make_temp_dir() {
    std::string name = "/tmp/glimra-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place in the string's own buffer, and the name returned is
    // the directory it created.
    if (!::mkdtemp(&name[0])) throw std::runtime_error("mkdtemp failed");
    return name;
}

// rfind(prefix, 0) == 0 is a starts-with test. A directory that cannot be opened yields an empty
// list.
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
                               const std::string& cwd, const Child_options& options) {
    int out[2], err[2];
    // Close-on-exec: a server started later must not hold the pipes of
    // this one (dup2 below clears the flag on the child's own copies).
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A server must never outlive the test that started it, even when the
        // test is killed: an orphan would keep ports and could reach its idle
        // check.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        // Nothing else of the test's (a client's socket, another server's
        // pipe) stays open in the server.
        ::close_range(3, ~0U, 0);
        // The distinct exit codes tell apart a failed chdir (126), a failed setrlimit (125) and a
        // failed execv (127). _exit skips the parent's atexit handlers in the child.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (options.max_files) {
            // Both the soft and the hard limit are set, so the server cannot raise the limit back.
            const rlimit limit{options.max_files, options.max_files};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        // The test runner may ignore SIGPIPE; the child starts with the
        // default, as from a shell.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
        // argv[0] is the binary's path, and execv needs the list to end in nullptr.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Closing the only read end makes the child's writes to standard output fail. Setting -1 tells
    // the reader there is one pipe fewer.
    if (options.stdout_unread) {
        ::close(out[0]);
        out[0] = -1;
    }
    // The descriptors are captured by value; from here on the reader thread alone closes them.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_pipes(o, e); });
}

// A child already reaped is not signalled again. The join only has work when reap has not already
// joined the reader.
Server_process::~Server_process() {
    if (!exited_) terminate(5s);
    if (reader_.joinable()) reader_.join();
}

// Ends when the child and everything it started have closed both pipes.
void Server_process::read_pipes(int out_fd, int err_fd) {
    // poll skips entries whose fd is negative, so a closed or absent pipe can stay in the array.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_pipes = (out_fd >= 0) + (err_fd >= 0);
    char buf[65536];
    while (open_pipes > 0) {
        // Timeout -1 waits without end. EINTR retries, and any other error ends the reader with
        // the pipes left open.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are taken too, so a closed pipe leads to the read that returns 0
            // and closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
        // Waiters are woken after every round, including rounds that only closed a pipe.
        changed_.notify_all();
    }
}

std::string Server_process::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Server_process::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// The predicate runs with the mutex held and counts over all output so far. For example, count 2
// succeeds once two matches exist in total, not two new ones. It returns false when the timeout
// passes first.
bool Server_process::wait_for(bool in_err, const std::string& needle, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_of(in_err ? err_ : out_, needle) >= count; });
}

bool Server_process::wait_out(const std::string& needle, int count, std::chrono::milliseconds timeout) {
    return wait_for(false, needle, count, timeout);
}

bool Server_process::wait_err(const std::string& needle, int count, std::chrono::milliseconds timeout) {
    return wait_for(true, needle, count, timeout);
}

bool Server_process::read_ports(std::chrono::milliseconds timeout) {
    // Waiting for the Public API line first means the count of ")\n" below refers to the startup
    // lines.
    if (!wait_out("Accepting Glimra Public API connections on: ", 1, timeout)) return false;
    // Four ")\n" endings mean the banner and the three accepting lines have all been written.
    if (!wait_out(")\n", 4, timeout)) return false;  // banner + three accepting lines complete
    const std::string text = out();
    const std::regex line(R"(Accepting Glimra (SSL |Public API |)connections on: \S*:(\d+) )");
    // The capture is empty for the plain port, "SSL " or "Public API " otherwise. Each match
    // assigns the matching member.
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        const auto value = static_cast<unsigned short>(std::stoi((*it)[2]));
        const std::string kind = (*it)[1];
        (kind.empty() ? port : kind == "SSL " ? ssl_port : glimra_port) = value;
    }
    // A port still 0 means its line was not found.
    return port && ssl_port && glimra_port;
}

void Server_process::signal(int signal) { ::kill(pid_, signal); }

void Server_process::reap(int status) {
    exited_ = true;
    // status_ is the exit code, or -1 when a signal ended the child; end_signal_ holds that
    // signal.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (reader_.joinable()) reader_.join();  // collects the last output
}

// Polls every 5 ms without blocking. It returns -1 at the deadline while the child still runs, and
// also when the reaped child was ended by a signal.
int Server_process::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    while (!exited_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            reap(status);
        else if (ms_left(deadline) == 0)
            return -1;
        else
            std::this_thread::sleep_for(5ms);  // polling a child's exit; bounded by the deadline
    }
    return status_;
}

int Server_process::terminate(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    ::kill(pid_, SIGTERM);
    // exited_ distinguishes a child that SIGTERM ended (wait_exit gives -1) from one still
    // running. Only the latter gets SIGKILL.
    if (wait_exit(timeout) >= 0 || exited_) return status_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reap(status);
    return status_ = -1;
}

namespace {

// Reads /proc/<pid>/status word by word. The key includes its colon, and the rest of each other
// line is skipped. It returns -1 when the field or the file is missing.
long status_field(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

}  // namespace

// VmRSS is given in kB.
long Server_process::resident_kib() const { return status_field(pid_, "VmRSS:"); }

long Server_process::thread_count() const { return status_field(pid_, "Threads:"); }

// Each entry of /proc/<pid>/fd is one open descriptor; "." and ".." are skipped. It returns -1
// when the directory cannot be opened.
long Server_process::open_files() const {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!dir) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

Finished run_to_end(const std::string& binary, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
    // An empty cwd leaves the child in the test's working directory.
    Server_process p(binary, args, "");
    Finished f;
    f.status = p.wait_exit(timeout);
    // On timeout the child is terminated, and the status stays -1.
    if (f.status < 0) p.terminate(1s);
    f.out = p.out();
    f.err = p.err();
    return f;
}

}  // namespace glimra_test
