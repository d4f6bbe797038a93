#pragma once
// Runs the built server binary as a child process and watches its output.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace glimra_test {

using namespace std::chrono_literals;

struct Finished {
    int status = -1;  // exit status, or -1 when killed or timed out
    std::string out, err;
};

/// Runs `binary args...` to completion (killing it after `timeout`).
Finished run_to_end(const std::string& binary, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = 10s);

/// How the child is set up before it runs the binary.
struct Child_options {
    /// Lowers the child's descriptor limit (RLIMIT_NOFILE) when non-zero.
    unsigned long max_files = 0;
    /// Standard output goes to a pipe nobody reads: its first write fails
    /// (and raises SIGPIPE unless the child ignores it).
    bool stdout_unread = false;
    /// The child starts with SIGHUP ignored, as under nohup.
    bool ignore_hangup = false;
};

/// A running server with its standard output and error captured.
class Server_process {
public:
    /// Starts the binary in `cwd` with the given arguments.
    Server_process(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                   const Child_options& options = {});
    ~Server_process();
    Server_process(const Server_process&) = delete;
    Server_process& operator=(const Server_process&) = delete;

    /// Reads output until `needle` occurs `count` times in standard output
    /// (or error, with `in_err`), or until the deadline. Returns success.
    bool wait_out(const std::string& needle, int count = 1, std::chrono::milliseconds timeout = 10s);
    bool wait_err(const std::string& needle, int count = 1, std::chrono::milliseconds timeout = 10s);

    /// Starts the server with ports 0 and reads the bound ports from its
    /// "Accepting ..." lines.
    bool read_ports(std::chrono::milliseconds timeout = 10s);
    unsigned short port = 0, ssl_port = 0, glimra_port = 0;

    /// SIGTERM, then wait for exit (SIGKILL after the deadline). Returns the
    /// exit status, -1 when it had to be killed.
    int terminate(std::chrono::milliseconds timeout = 10s);

    /// Waits for the child to exit by itself; its status, or -1 at the deadline.
    int wait_exit(std::chrono::milliseconds timeout);
    /// Sends `signal` to the child.
    void signal(int signal);
    /// The child's exit status, or -1 when a signal ended it (after wait_exit).
    bool exited() const { return exited_; }
    /// The signal that ended the child, 0 when it exited by itself.
    int end_signal() const { return end_signal_; }

    /// Everything the child has written so far. A reader thread empties the
    /// pipes all the time, so the child never blocks on a full pipe.
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }
    /// Resident memory of the child in KiB, from /proc.
    long resident_kib() const;
    /// Threads of the child, and descriptors it holds open, from /proc.
    long thread_count() const;
    long open_files() const;

private:
    bool wait_for(bool in_err, const std::string& needle, int count, std::chrono::milliseconds timeout);
    void read_pipes(int out_fd, int err_fd);
    void reap(int status);

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    int status_ = -1;
    int end_signal_ = 0;
    bool exited_ = false;
};

/// Occurrences of `needle` in `text`.
int count_of(const std::string& text, const std::string& needle);

/// A fresh empty directory under the system's temporary folder.
std::string make_temp_dir();

/// Files in `dir` whose name starts with `prefix`.
std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix);

}  // namespace glimra_test
