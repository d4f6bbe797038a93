/*
 * Implements a console log stream in three layers: Logger is a std::ostream whose Logger_buffer
 * gathers bytes per thread and hands whole lines, or a flushed partial line, to a Logger_sink. The
 * sink passes them to a State shared with the Logger, which prefixes each line with time and name,
 * emits a date line when the day changes, and copies the text to target streams or, for logger
 * targets, to their write_forwarded. Every step runs under log_mutex, and after close() writes
 * vanish.
 */
#include "kel/logger.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <streambuf>
#include <thread>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kel {

std::recursive_mutex& log_mutex() {
    // A function-local static, so it is built on first use, even by a logger created during static
    // initialisation.
    static std::recursive_mutex mutex;
    return mutex;
}

std::string log_time_text(const boost::posix_time::ptime& t) {
    const auto tod = t.time_of_day();
    const int hour = static_cast<int>(tod.hours());
    char buf[30];
    // For 15:07:09 the hour becomes 3 with PM, giving "3:07:09PM"; for 12:30:00 it becomes 0 with
    // PM; the hour is not zero-padded.
    std::snprintf(buf, sizeof buf, "%i:%02i:%02i%s", hour < 12 ? hour : hour - 12,
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                  hour < 12 ? "AM" : "PM");
    return buf;
}

struct Logger_sink::State {
    struct Target {
        std::ostream* stream;
        Logger* logger;  // non-null when the target is itself a logger
    };
    std::vector<Target> targets;
    bool at_line_start = true;
    bool show_time = true;
    std::string name;
    std::string separator = "> ";
    bool show_date = true;
    long last_day = -1;  // no real day number is negative
    // Once set, write still returns the full count, so writers see success while nothing reaches a
    // target.
    bool closed = false;
    Log_clock clock = [] { return boost::posix_time::second_clock::local_time(); };

    // Logger targets get the bytes through write_forwarded, so each parent adds its own prefix to
    // them.
    void write_all(const char* s, std::streamsize n) {
        for (const Target& t : targets) {
            if (t.logger)
                t.logger->write_forwarded(s, n);
            else
                t.stream->write(s, n);
        }
    }
    // Prefixes go only to plain streams: a parent logger adds its own.
    void write_plain(const std::string& text) {
        for (const Target& t : targets)
            if (!t.logger && t.stream->good()) t.stream->write(text.data(), text.size());
    }
    void flush_all() {
        for (const Target& t : targets) t.stream->flush();
    }

    void start_line(bool direct) {
        // Read once per line, so the date check and the time prefix agree.
        const boost::posix_time::ptime now = clock();
        if (show_date) {
            const long day = static_cast<long>(now.date().day_number());
            if (day != last_day) {
                last_day = day;
                // A forwarded line still records the new day, so only a direct write prints the
                // date line.
                if (direct) {
                    std::string line;
                    if (show_time) line += log_time_text(now) + separator;
                    if (!name.empty()) line += name + separator;
                    line += boost::gregorian::to_simple_string(now.date()) + "\n";
                    write_plain(line);
                    flush_all();
                }
            }
        }
        at_line_start = false;
        // Time goes only to plain streams and the name to all targets: child "worker" under parent
        // "main" prints "3:07:09PM> main> worker> text".
        if (show_time) write_plain(log_time_text(now) + separator);
        if (!name.empty()) {
            const std::string prefix = name + separator;
            write_all(prefix.data(), static_cast<std::streamsize>(prefix.size()));
        }
    }

    std::streamsize write(const char* s, std::streamsize n, bool direct) {
        if (n <= 0) return 0;
        std::lock_guard<std::recursive_mutex> lock(log_mutex());
        if (closed) return n;
        const char* p = s;
        const char* end = s + n;
        // For "a\nb": prefix, "a\n", flush, prefix, "b"; at_line_start then stays false, so the
        // next call continues that line.
        while (p < end) {
            if (at_line_start) start_line(direct);
            const char* nl = std::find(p, end, '\n');
            if (nl == end) {
                write_all(p, end - p);
                break;
            }
            write_all(p, nl + 1 - p);
            flush_all();
            at_line_start = true;
            p = nl + 1;
        }
        return n;
    }
};

// The buffer's own writes count as direct, so they may print the date line.
std::streamsize Logger_sink::write(const char* s, std::streamsize n) { return write(s, n, true); }

std::streamsize Logger_sink::write(const char* s, std::streamsize n, bool direct) {
    return state_->write(s, n, direct);
}

namespace {

// Stream buffer in front of the sink. It keeps no put area, so every byte
// reaches it through a virtual call made under log_mutex, and it collects
// each thread's bytes apart. A thread's text goes to the sink when it
// completes a line (up to its last newline) or when that thread flushes
// (std::endl, std::flush, close). A line built from several insertions, as
// in `log << "Accepted: " << peer << std::endl`, thus reaches the sink
// whole, and lines of different threads never mix.
class Logger_buffer : public std::streambuf {
public:
    explicit Logger_buffer(Logger_sink sink) : sink_(std::move(sink)) {}

protected:
    int_type overflow(int_type c) override {
        // An EOF argument asks for nothing to be written; not_eof reports success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        append(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(s, n);
        return n;
    }
    // Flushes only the calling thread's partial line; other threads keep theirs.
    int sync() override {
        std::lock_guard<std::recursive_mutex> lock(log_mutex());
        const auto it = pending_.find(std::this_thread::get_id());
        if (it == pending_.end()) return 0;
        const std::string block = std::move(it->second);
        pending_.erase(it);
        sink_.write(block.data(), static_cast<std::streamsize>(block.size()));
        return 0;
    }

private:
    void append(const char* s, std::streamsize n) {
        if (n <= 0) return;
        std::lock_guard<std::recursive_mutex> lock(log_mutex());
        std::string& pending = pending_[std::this_thread::get_id()];
        pending.append(s, static_cast<std::size_t>(n));
        // Pending "ab" plus "c\nd" sends "abc\n" and keeps "d".
        const std::size_t last_newline = pending.rfind('\n');
        if (last_newline == std::string::npos) return;
        const std::string block = pending.substr(0, last_newline + 1);
        pending.erase(0, last_newline + 1);
        // Empty entries are removed so the map holds only threads with unsent text.
        if (pending.empty()) pending_.erase(std::this_thread::get_id());
        // Still under log_mutex, so another thread's block cannot interleave.
        sink_.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    Logger_sink sink_;
    std::map<std::thread::id, std::string> pending_;
};

}  // namespace

struct Logger::Impl {
    // Shared with the sink inside the buffer, which keeps its own copy of the pointer.
    std::shared_ptr<Logger_sink::State> state = std::make_shared<Logger_sink::State>();
    std::unique_ptr<Logger_buffer> buffer;
};

Logger::Logger(std::ostream* target, std::string name)
    : std::ostream(nullptr), impl_(std::make_unique<Impl>()) {
    impl_->state->name = std::move(name);
    if (target) add_target(target);
    impl_->buffer = std::make_unique<Logger_buffer>(Logger_sink(impl_->state));
    rdbuf(impl_->buffer.get());
}

Logger::~Logger() {
    close();
    // Detaches the buffer before impl_ destroys it.
    rdbuf(nullptr);
}

void Logger::add_target(std::ostream* target) {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    // The cast marks targets that are loggers, which then receive forwarded text instead of plain
    // writes.
    impl_->state->targets.push_back({target, dynamic_cast<Logger*>(target)});
}

void Logger::set_name(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    impl_->state->name = name;
}

std::string Logger::name() const {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    return impl_->state->name;
}

void Logger::set_show_time(bool show) {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    impl_->state->show_time = show;
}

void Logger::set_show_date(bool show) {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    impl_->state->show_date = show;
}

void Logger::set_clock(Log_clock clock) {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    impl_->state->clock = std::move(clock);
}

void Logger::close() {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    if (impl_->state->closed) return;
    // Flushing first lets the calling thread's partial line out; other threads' unsent text is
    // dropped.
    flush();
    impl_->state->closed = true;
}

bool Logger::is_closed() const {
    std::lock_guard<std::recursive_mutex> lock(log_mutex());
    return impl_->state->closed;
}

std::streamsize Logger::write_forwarded(const char* s, std::streamsize n) {
    return impl_->state->write(s, n, false);
}

}  // namespace kel
