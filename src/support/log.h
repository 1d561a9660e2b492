// The program's log: plain-text lines in one file per UTC day, written by one thread from a
// bounded queue. Logging never makes the caller wait on the file: when the queue is full,
// new lines are dropped.
//
// One line: time stamp (UTC RFC 3339), level, message, then the fields as key=value:
//     2026-12-14T08:05:03.123+00:00 INFO settings saved language=fr path="/a b/c"
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "support/time.h"

namespace tarvels {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view log_level_name(LogLevel level);

// One key=value pair of a line. Numbers and booleans are written as text, paths through the
// lossy UTF-8 conversion.
struct LogField {
    LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
    LogField(std::string_view k, const char* v) : key(k), value(v) {}
    LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
    LogField(std::string_view k, const std::filesystem::path& v);
    LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogField(std::string_view k, T v)
        : key(k), value(std::to_string(v)) {}

    std::string key;
    std::string value;
};
using LogFields = std::initializer_list<LogField>;

// The text of one line, without its line feed. Control characters in the message and the
// values are escaped so that one entry stays one line; invalid UTF-8 becomes U+FFFD. A
// value that is empty or holds a space, '"', '=' or '\' is quoted, with '"' and '\'
// escaped.
std::string format_log_line(TimePoint time, LogLevel level, std::string_view message,
                            LogFields fields);

inline constexpr std::size_t kLogQueueCapacity = 128'000;

struct LogOptions {
    // Lines waiting for the writer thread; further lines are dropped.
    std::size_t capacity = kLogQueueCapacity;
    // Stamps each line; the stamp's UTC date chooses the day's file.
    Clock clock = system_clock_now;
    // Test seam: run by the writer thread each time before it takes lines from the queue.
    std::function<void()> before_drain;
};

namespace detail {
struct LogState;
}
class LogGuard;

// A handle on a running log; cheap to copy. After its guard is gone, lines are dropped.
class Logger {
  public:
    // Queues one line; false when it was dropped (queue full or log stopped). Never waits
    // for the file.
    bool log(LogLevel level, std::string_view message, LogFields fields = {}) const;
    // Lines dropped so far.
    std::uint64_t dropped_count() const;

  private:
    friend class LogGuard;
    friend bool install_default_logger(const Logger& logger);
    friend std::expected<LogGuard, std::string> start_daily_log(const std::filesystem::path&,
                                                                std::string_view, LogOptions);
    explicit Logger(std::shared_ptr<detail::LogState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::LogState> state_;
};

// Owns the writer thread: while it lives the thread runs; destroying it writes every line
// still queued and stops the thread.
class LogGuard {
  public:
    LogGuard(LogGuard&& other) noexcept = default;
    LogGuard& operator=(LogGuard&& other) noexcept;
    ~LogGuard();

    const Logger& logger() const { return logger_; }

  private:
    friend std::expected<LogGuard, std::string> start_daily_log(const std::filesystem::path&,
                                                                std::string_view, LogOptions);
    explicit LogGuard(Logger logger) : logger_(std::move(logger)) {}
    void stop();
    Logger logger_;
};

// Opens (creating or appending to) the file `folder`/`prefix`.YYYY-MM-DD of the current UTC
// day and starts the writer thread. A line stamped on a later day goes to that day's file;
// earlier files are left as they are. The folder is not created. Fails with an English
// text when the day's file cannot be opened or the thread cannot be started.
std::expected<LogGuard, std::string> start_daily_log(const std::filesystem::path& folder,
                                                     std::string_view prefix,
                                                     LogOptions options = {});

// Makes `logger` the process-wide default for the log_* functions below. False when a
// default is already installed (it stays) — callers may ignore that.
bool install_default_logger(const Logger& logger);

// Log through the default logger; nothing happens when none is installed.
void log_trace(std::string_view message, LogFields fields = {});
void log_debug(std::string_view message, LogFields fields = {});
void log_info(std::string_view message, LogFields fields = {});
void log_warn(std::string_view message, LogFields fields = {});
void log_error(std::string_view message, LogFields fields = {});

}  // namespace tarvels
