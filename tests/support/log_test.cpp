// The daily log writer: the queue bound, the UTC day files and the default logger.
#include "support/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "testing/temp_dir.h"

namespace tarvels {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Starts the log writer in a temporary folder with a clock set by hand, sends lines through its
// Logger and reads the day files back. The clock makes stamps and file names predictable, and a
// gate can keep the writer from emptying the queue. Destroying the guard flushes and stops the
// writer, so the files are read after that. A logger may outlive its guard, and then its lines are
// dropped.
const TimePoint kDay = sys_days(year(2026) / December / 14);

// A clock the test moves by hand.
struct ManualClock {
    // Atomic, so that the time can be set while another thread reads the clock.
    std::atomic<TimePoint::rep> ticks{kDay.time_since_epoch().count()};
    void set(TimePoint t) { ticks = t.time_since_epoch().count(); }
    // The returned function points to this object, which must outlive its use by the writer. The
    // tests declare the clock before the guard, so the guard is destroyed first.
    Clock clock() {
        return [this] { return TimePoint(TimePoint::duration(ticks.load())); };
    }
};

// Holds the writer thread before it takes any line from the queue.
class Gate {
  public:
    // Once opened the gate stays open and later calls return at once. The condition also covers an
    // open() that came first and wake-ups without a cause.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            // The flag changes under the mutex; otherwise a waiter could see it false, miss the
            // notification and then sleep for good.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::size_t line_count(const std::string& text) {
    // Counts line ends, so a last line cut off before its newline is not counted.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Log, LineLayout) {
    // The newline in the message is written as a backslash and an n, which keeps one entry on one
    // line. Empty values and those with spaces or quotes are quoted, and the invalid byte 0xff
    // becomes U+FFFD.
    EXPECT_EQ(
        format_log_line(kDay + hours(8) + milliseconds(500), LogLevel::Warn, "copy failed\nretry",
                        {{"path", std::filesystem::path("/a b/c")},
                         {"count", 3},
                         {"ok", true},
                         {"empty", ""},
                         {"name", std::string("x\"y\\z\xff")}}),
        "2026-12-14T08:00:00.500+00:00 WARN copy failed\\nretry path=\"/a b/c\" count=3 "
        "ok=true empty=\"\" name=\"x\\\"y\\\\z\uFFFD\"");
    EXPECT_EQ(format_log_line(kDay, LogLevel::Trace, "plain", {}),
              "2026-12-14T00:00:00+00:00 TRACE plain");
}

TEST(Log, FullQueueDropsNewLinesWithoutWaiting) {
    TempDir dir;
    Gate gate;
    ManualClock clock;
    auto guard = start_daily_log(dir.path(), "tarvels.log",
                                 {.clock = clock.clock(), .before_drain = [&] { gate.wait(); }});
    ASSERT_TRUE(guard.has_value()) << guard.error();
    {
        // Lets the writer go even when a check below fails, so that the guard can stop it.
        struct OpenOnExit {
            Gate& gate;
            ~OpenOnExit() { gate.open(); }
        } open_on_exit{gate};

        const Logger& log = guard->logger();
        std::size_t accepted = 0;
        // Ten more than fit. With the gate shut nothing leaves the queue, so a log() that waited
        // for room would hang here.
        for (std::size_t i = 0; i < kLogQueueCapacity + 10; ++i) {
            accepted += log.log(LogLevel::Info, "line", {{"n", i}}) ? 1 : 0;
        }
        EXPECT_EQ(accepted, kLogQueueCapacity);
        EXPECT_EQ(log.dropped_count(), 10u);
    }
    // A copy, because a reference into the guard would dangle after the next line.
    const Logger logger = guard->logger();
    guard = std::unexpected(std::string("stopped"));  // destroys the guard: flush and stop
    EXPECT_FALSE(logger.log(LogLevel::Info, "after the guard"));

    const std::string text = read_file(dir / "tarvels.log.2026-12-14");
    EXPECT_EQ(line_count(text), kLogQueueCapacity);
    EXPECT_TRUE(text.starts_with("2026-12-14T00:00:00+00:00 INFO line n=0\n"));
    // Numbers start at 0, so this is the last accepted line for a capacity of 128000; the text
    // must change with kLogQueueCapacity.
    EXPECT_TRUE(text.ends_with(" INFO line n=127999\n"));
}

TEST(Log, WritesPerUtcDayAndAppendsToTheDayFile) {
    TempDir dir;
    // Text already in the file shows that a start appends and does not truncate.
    write_file(dir / "tarvels.log.2026-12-14", "earlier start\n");
    ManualClock clock;
    clock.set(kDay + hours(23) + minutes(59) + seconds(59) + milliseconds(999));
    {
        auto guard = start_daily_log(dir.path(), "tarvels.log", {.clock = clock.clock()});
        ASSERT_TRUE(guard.has_value()) << guard.error();
        guard->logger().log(LogLevel::Info, "before midnight");
        // Nothing waits for the writer here, so a line must carry the time of its log() call.
        // Otherwise the first line could land in the next day's file.
        clock.set(kDay + days(1) + milliseconds(1));
        guard->logger().log(LogLevel::Error, "after midnight", {{"k", "v"}});
    }
    EXPECT_EQ(read_file(dir / "tarvels.log.2026-12-14"),
              "earlier start\n2026-12-14T23:59:59.999+00:00 INFO before midnight\n");
    EXPECT_EQ(read_file(dir / "tarvels.log.2026-12-15"),
              "2026-12-15T00:00:00.001+00:00 ERROR after midnight k=v\n");

    // A second start on the new day appends to its file.
    {
        auto guard = start_daily_log(dir.path(), "tarvels.log", {.clock = clock.clock()});
        ASSERT_TRUE(guard.has_value()) << guard.error();
        guard->logger().log(LogLevel::Debug, "second start");
    }
    EXPECT_EQ(read_file(dir / "tarvels.log.2026-12-15"),
              "2026-12-15T00:00:00.001+00:00 ERROR after midnight k=v\n"
              "2026-12-15T00:00:00.001+00:00 DEBUG second start\n");
}

TEST(Log, StartFailsWhenTheDayFileCannotBeOpened) {
    TempDir dir;
    ManualClock clock;
    // The day file is opened during the start, so a missing folder is reported here and not at the
    // first line.
    auto missing = start_daily_log(dir / "no-such-folder", "tarvels.log", {.clock = clock.clock()});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("no-such-folder/tarvels.log.2026-12-14"), std::string::npos)
        << missing.error();

    // A folder with the exact name of the day file keeps it from being opened.
    std::filesystem::create_directory(dir / "tarvels.log.2026-12-14");
    auto blocked = start_daily_log(dir.path(), "tarvels.log", {.clock = clock.clock()});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

// The default logger belongs to the whole process and can be installed once, so another test that
// installed one earlier in the same run would make this one fail.
TEST(Log, DefaultLoggerIsInstalledOnce) {
    log_info("nobody listens yet");  // no default logger: nothing happens

    TempDir dir;
    ManualClock clock;
    auto first = start_daily_log(dir.path(), "first", {.clock = clock.clock()});
    auto second = start_daily_log(dir.path(), "second", {.clock = clock.clock()});
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(install_default_logger(first->logger()));
    EXPECT_FALSE(install_default_logger(second->logger()));

    log_info("saved", {{"id", "a"}});
    log_warn("slow");
    log_error("failed");
    log_debug("detail");
    log_trace("step");
    first = std::unexpected(std::string("stopped"));
    second = std::unexpected(std::string("stopped"));
    log_info("after stop");  // dropped, not a crash

    EXPECT_EQ(read_file(dir / "first.2026-12-14"),
              "2026-12-14T00:00:00+00:00 INFO saved id=a\n"
              "2026-12-14T00:00:00+00:00 WARN slow\n"
              "2026-12-14T00:00:00+00:00 ERROR failed\n"
              "2026-12-14T00:00:00+00:00 DEBUG detail\n"
              "2026-12-14T00:00:00+00:00 TRACE step\n");
    // The refused logger received none of the lines.
    EXPECT_EQ(read_file(dir / "second.2026-12-14"), "");
}

}  // namespace
}  // namespace tarvels
