// The bounded, non-blocking daily log writer.
#include "support/log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/os_error.h"
#include "support/path_text.h"
#include "support/unicode.h"

namespace tarvels {

namespace detail {

struct LogLine {
    std::string date;  // UTC date of the stamp: the file the line belongs to
    std::string text;  // with its line feed
};

struct LogState {
    std::filesystem::path folder;
    std::string prefix;
    LogOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<LogLine> queue;
    bool stopping = false;
    std::atomic<std::uint64_t> dropped{0};

    // Used by the writer thread only (and by start before the thread exists).
    int fd = -1;
    std::string fd_date;
    std::thread writer;

    ~LogState() {
        if (fd >= 0) ::close(fd);
    }

    std::filesystem::path file_for(const std::string& date) const {
        return folder / (prefix + "." + date);
    }

    // Switches to the file of `date`. On failure the previous file stays in use, so a
    // rotation that cannot open the new file loses no line.
    std::expected<void, std::string> open_day(const std::string& date) {
        const std::filesystem::path path = file_for(date);
        // Direct: the platform logs, so a log written through it would recurse into the seam.
        const int new_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (new_fd < 0) {
            return std::unexpected("cannot open log file " + path_text_lossy(path) + ": " +
                                   os_error_text(errno));
        }
        if (fd >= 0) ::close(fd);
        fd = new_fd;
        fd_date = date;
        return {};
    }

    bool push(LogLevel level, std::string_view message, LogFields fields) {
        const TimePoint now = options.clock();
        LogLine line{utc_date(now), format_log_line(now, level, message, fields) + "\n"};
        bool was_empty;
        {
            std::lock_guard lock(mutex);
            if (stopping || queue.size() >= options.capacity) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            was_empty = queue.empty();
            queue.push_back(std::move(line));
        }
        // The writer only sleeps on an empty queue.
        if (was_empty) wake.notify_one();
        return true;
    }

    void write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Direct, as the open: the writer thread must not touch a test's wrapped seam.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // a full disk: nowhere to report it, the lines are lost
            }
        }
    }

    void write_batch(std::vector<LogLine>& batch) {
        std::string bytes;
        for (std::size_t i = 0; i < batch.size();) {
            const std::string& date = batch[i].date;
            if (date != fd_date) (void)open_day(date);
            bytes.clear();
            for (; i < batch.size() && batch[i].date == date; ++i) bytes += batch[i].text;
            write_all(bytes);
        }
    }

    void run() {
        std::vector<LogLine> batch;
        for (;;) {
            if (options.before_drain) options.before_drain();
            batch.clear();
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return !queue.empty() || stopping; });
                if (queue.empty()) return;  // stopping, and everything is written
                batch.swap(queue);
            }
            write_batch(batch);
        }
    }
};

}  // namespace detail

namespace {

using detail::LogState;

// The default logger is installed once and never removed: the free functions read a plain
// pointer without locking, and the state it points to is kept alive to the end.
std::mutex g_install_mutex;
std::atomic<LogState*> g_default{nullptr};

// Never destroyed, so that no static destructor pulls the state away at exit.
std::shared_ptr<LogState>& default_owner() {
    static auto* owner = new std::shared_ptr<LogState>();
    return *owner;
}

void log_default(LogLevel level, std::string_view message, LogFields fields) {
    if (LogState* state = g_default.load(std::memory_order_acquire)) {
        state->push(level, message, fields);
    }
}

void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else if (in_quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
}

void append_text(std::string& out, std::string_view text, bool in_quotes) {
    if (is_valid_utf8(text)) {
        append_escaped(out, text, in_quotes);
    } else {
        append_escaped(out, to_valid_utf8_lossy(text), in_quotes);
    }
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    for (const char c : value) {
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
            c == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    return "ERROR";
}

LogField::LogField(std::string_view k, const std::filesystem::path& v)
    : key(k), value(path_text_lossy(v)) {}

std::string format_log_line(TimePoint time, LogLevel level, std::string_view message,
                            LogFields fields) {
    std::string line = format_rfc3339(time);
    line += ' ';
    line += log_level_name(level);
    line += ' ';
    append_text(line, message, false);
    for (const LogField& field : fields) {
        line += ' ';
        append_text(line, field.key, false);
        line += '=';
        if (needs_quotes(field.value)) {
            line += '"';
            append_text(line, field.value, true);
            line += '"';
        } else {
            append_text(line, field.value, false);
        }
    }
    return line;
}

bool Logger::log(LogLevel level, std::string_view message, LogFields fields) const {
    return state_ && state_->push(level, message, fields);
}

std::uint64_t Logger::dropped_count() const {
    return state_ ? state_->dropped.load(std::memory_order_relaxed) : 0;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        stop();
        logger_ = std::move(other.logger_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    stop();
}

void LogGuard::stop() {
    LogState* state = logger_.state_.get();
    if (state == nullptr || !state->writer.joinable()) return;
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
    }
    state->wake.notify_one();
    state->writer.join();
}

std::expected<LogGuard, std::string> start_daily_log(const std::filesystem::path& folder,
                                                     std::string_view prefix, LogOptions options) {
    auto state = std::make_shared<LogState>();
    state->folder = folder;
    state->prefix = std::string(prefix);
    state->options = std::move(options);
    if (auto opened = state->open_day(utc_date(state->options.clock())); !opened) {
        return std::unexpected(opened.error());
    }
    try {
        state->writer = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the log writer thread: ") + e.what());
    }
    return LogGuard(Logger(std::move(state)));
}

bool install_default_logger(const Logger& logger) {
    std::lock_guard lock(g_install_mutex);
    if (logger.state_ == nullptr || g_default.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    // Deliberately never released: a log_* call may still run on another thread while the
    // process ends.
    default_owner() = logger.state_;
    g_default.store(logger.state_.get(), std::memory_order_release);
    return true;
}

void log_trace(std::string_view message, LogFields fields) {
    log_default(LogLevel::Trace, message, fields);
}
void log_debug(std::string_view message, LogFields fields) {
    log_default(LogLevel::Debug, message, fields);
}
void log_info(std::string_view message, LogFields fields) {
    log_default(LogLevel::Info, message, fields);
}
void log_warn(std::string_view message, LogFields fields) {
    log_default(LogLevel::Warn, message, fields);
}
void log_error(std::string_view message, LogFields fields) {
    log_default(LogLevel::Error, message, fields);
}

}  // namespace tarvels
