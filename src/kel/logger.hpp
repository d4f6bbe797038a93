#pragma once
/// Console log stream: every line starts with the time of day and the names
/// of the loggers it passed through, e.g. "3:07:09PM> 10.0.0.5> Disconnected".

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/iostreams/categories.hpp>

namespace kel {

/// Guards every logger of the process. Recursive because a logger's write
/// runs its parent's write while holding it.
std::recursive_mutex& log_mutex();

/// Local wall-clock time; replaceable so tests can pin the time and the day.
using Log_clock = std::function<boost::posix_time::ptime()>;

/// "3:07:09PM": hour on a dial where noon and midnight read 0.
std::string log_time_text(const boost::posix_time::ptime& t);

class Logger;

/// The output device behind a Logger (a Boost.Iostreams sink). Copies share
/// one state.
class Logger_sink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;
    struct State;

    explicit Logger_sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::streamsize write(const char* s, std::streamsize n);
    std::streamsize write(const char* s, std::streamsize n, bool direct);

private:
    std::shared_ptr<State> state_;
};

/// A std::ostream whose lines carry the time and a chain of names. Targets are
/// not owned and must outlive the logger, or the logger must be closed first:
/// a closed logger drops everything and never touches its targets again.
/// Safe to write from any thread: each thread's text reaches the sink line
/// by line (a line once its newline is inserted, a partial line when the
/// thread flushes), so lines of different threads never mix.
class Logger : public std::ostream {
public:
    Logger(std::ostream* target, std::string name);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void add_target(std::ostream* target);
    void set_name(const std::string& name);
    std::string name() const;
    void set_show_time(bool show);
    void set_show_date(bool show);
    void set_clock(Log_clock clock);
    void close();
    bool is_closed() const;

    /// Forwarded text from a child logger: prefixed, but never a date line.
    std::streamsize write_forwarded(const char* s, std::streamsize n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kel
