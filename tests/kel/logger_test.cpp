#include "kel/logger.hpp"

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

kel::Log_clock fixed_clock(const ptime* now) {
    return [now] { return *now; };
}

/// Counts the lines of "thread N says hello", each whole and, for odd N,
/// prefixed by the child logger "peer"; -1 at the first line that is not.
int whole_thread_lines(const std::string& text) {
    std::istringstream in(text);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const bool from_child = line.rfind("peer> ", 0) == 0;
        const std::string body = from_child ? line.substr(6) : line;
        const bool whole = body.size() == std::string("thread 0 says hello").size() &&
                           body.rfind("thread ", 0) == 0 && ((body[7] - '0') % 2 == 1) == from_child;
        if (!whole) {
            ADD_FAILURE() << "mixed line: " << line;
            return -1;
        }
    }
    return lines;
}

TEST(Logger, TimeTextUsesDialWhereNoonAndMidnightReadZero) {
    const struct { const char* at; const char* want; } cases[] = {
        {"2026-12-12 15:07:09", "3:07:09PM"}, {"2026-12-12 12:30:05", "0:30:05PM"},
        {"2026-12-12 00:30:05", "0:30:05AM"}, {"2026-12-12 11:59:59", "11:59:59AM"},
        {"2026-12-12 23:00:00", "11:00:00PM"}, {"2026-12-12 01:02:03", "1:02:03AM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(kel::log_time_text(time_from_string(c.at)), c.want);
    }
}

TEST(Logger, PrefixesEachLineAndContinuesAnOpenLine) {
    ptime now = time_from_string("2026-12-12 15:07:09");
    std::ostringstream out;
    kel::Logger log(&out, "");
    log.set_clock(fixed_clock(&now));
    log << "first\n";  // the first direct line also carries the date line
    out.str("");
    log << "a\nb";
    log << "c\n";
    EXPECT_EQ(out.str(), "3:07:09PM> a\n3:07:09PM> bc\n");
}

// The stream flushes after the newline, not later: the text must already be
// in the target when the insertion returns.
class Flush_counter : public std::stringbuf {
public:
    int syncs = 0;
    std::string at_sync;

protected:
    int sync() override {
        ++syncs;
        at_sync = str();
        return 0;
    }
};

TEST(Logger, FlushesTargetAfterEachNewline) {
    ptime now = time_from_string("2026-12-12 15:07:09");
    Flush_counter buf;
    std::ostream out(&buf);
    kel::Logger log(&out, "");
    log.set_show_date(false);
    log.set_clock(fixed_clock(&now));
    log << "a\nb";
    EXPECT_EQ(buf.at_sync, "3:07:09PM> a\n");
    // The open line waits for its newline or a flush of the logger.
    EXPECT_EQ(buf.str(), "3:07:09PM> a\n");
    log << std::flush;
    EXPECT_EQ(buf.str(), "3:07:09PM> a\n3:07:09PM> b");
    log << "c" << std::endl;
    EXPECT_EQ(buf.at_sync, "3:07:09PM> a\n3:07:09PM> bc\n");
}

TEST(Logger, ChainsNamesThroughParentLoggers) {
    ptime now = time_from_string("2026-12-12 15:07:09");
    std::ostringstream out;
    kel::Logger server(&out, "");
    server.set_clock(fixed_clock(&now));
    server << "start\n";
    out.str("");
    kel::Logger connection(&server, "0.0.0.0");
    connection.set_clock(fixed_clock(&now));
    connection.set_name("10.0.0.5");
    kel::Logger coordinator(&connection, "");
    coordinator.set_clock(fixed_clock(&now));

    connection << "Disconnected" << std::endl;
    coordinator << "Started search\n";
    EXPECT_EQ(out.str(),
              "3:07:09PM> 10.0.0.5> Disconnected\n"
              "3:07:09PM> 10.0.0.5> Started search\n");
}

TEST(Logger, WritesDateLineOnlyForDirectLinesOfANewDay) {
    ptime now = time_from_string("2026-12-12 23:59:59");
    std::ostringstream out;
    kel::Logger server(&out, "");
    server.set_clock(fixed_clock(&now));
    kel::Logger child(&server, "peer");
    child.set_clock(fixed_clock(&now));

    server << "one\n";
    EXPECT_EQ(out.str(), "11:59:59PM> 2026-Dec-12\n11:59:59PM> one\n");

    // A forwarded line on a new day moves the remembered day silently...
    now = time_from_string("2026-12-13 00:00:01");
    out.str("");
    child << "two\n";
    EXPECT_EQ(out.str(), "0:00:01AM> peer> two\n");
    out.str("");
    server << "three\n";
    EXPECT_EQ(out.str(), "0:00:01AM> three\n");

    // ...while a direct line on the next day gets its date line.
    now = time_from_string("2026-12-14 09:00:00");
    out.str("");
    server << "four\n";
    EXPECT_EQ(out.str(), "9:00:00AM> 2026-Dec-14\n9:00:00AM> four\n");
}

TEST(Logger, ClosedLoggerDropsWritesAndNeverTouchesTargets) {
    std::ostringstream out;
    auto parent = std::make_unique<kel::Logger>(&out, "");
    kel::Logger child(parent.get(), "peer");
    child.close();
    parent.reset();  // the child's target is gone; a closed child must not care
    child << "lost\n";
    EXPECT_TRUE(child.good());
    EXPECT_EQ(out.str(), "");
}

TEST(Logger, SkipsPrefixesOnFailedTargets) {
    ptime now = time_from_string("2026-12-12 15:07:09");
    std::ostringstream good, failed;
    failed.setstate(std::ios_base::failbit);
    kel::Logger log(&good, "n");
    log.add_target(&failed);
    log.set_show_date(false);
    log.set_clock(fixed_clock(&now));
    log << "x\n";
    EXPECT_EQ(good.str(), "3:07:09PM> n> x\n");
    EXPECT_EQ(failed.str(), "");
}

// One insertion is one block under the shared mutex, so lines written from
// several threads never mix inside a line.
TEST(Logger, InsertionsFromManyThreadsStayWhole) {
    std::ostringstream out;
    kel::Logger server(&out, "");
    server.set_show_time(false);
    server.set_show_date(false);
    kel::Logger child(&server, "peer");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            kel::Logger& log = t % 2 ? child : server;
            const std::string line = "thread " + std::to_string(t) + " says hello\n";
            for (int i = 0; i < 500; ++i) log << line;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(whole_thread_lines(out.str()), 2000);
}

// A line built from several insertions stays whole too: the server writes
// `log << "Accepted: " << peer << std::endl` while other threads log.
TEST(Logger, LinesOfSeveralInsertionsStayWhole) {
    std::ostringstream out;
    kel::Logger server(&out, "");
    server.set_show_time(false);
    server.set_show_date(false);
    kel::Logger child(&server, "peer");
    std::atomic<int> waiting{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            kel::Logger& log = t % 2 ? child : server;
            // Start together, so that the threads' lines overlap in time.
            --waiting;
            while (waiting > 0) std::this_thread::yield();
            for (int i = 0; i < 5000; ++i) {
                if (i % 2)
                    log << "thread " << t << " says " << "hello" << std::endl;
                else
                    log << "thread " << t << " says " << "hello" << '\n';
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(whole_thread_lines(out.str()), 20000);
}

}  // namespace
