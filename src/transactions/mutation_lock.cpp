// The mutation lock file, its guard, the process-wide scope and the stale-lock clearing.
#include "transactions/mutation_lock.h"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "support/unicode.h"
#include "transactions/records.h"

namespace tarvels {
namespace {

std::recursive_mutex& mutation_mutex() {
    static std::recursive_mutex mu;
    return mu;
}

std::atomic<int> live_guards{0};

AppError io_error(const platform::SysError& e) {
    return AppError::io(e.text(), e.err);
}

// The value of the first line that begins with "pid=", when it is a plain decimal of the
// unsigned 32-bit range (an optional "+"). No such line, or any other value: nullopt, and
// the lock counts as stale.
std::optional<std::uint32_t> owner_pid(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
        // A CR belongs to the line feed after it; a final CR with no LF stays in the line.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("pid=")) {
            std::string_view digits = line.substr(4);
            if (digits.starts_with('+')) digits.remove_prefix(1);
            if (digits.empty()) return std::nullopt;
            std::uint64_t value = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            }
            return static_cast<std::uint32_t>(value);
        }
        if (last) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Whether the recorded owner can still hold the lock.
bool owner_may_hold(std::uint32_t pid, const std::filesystem::path& lock) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    auto& os = platform::os();
    const auto id = static_cast<pid_t>(pid);
    if (!os.process_exists(id)) return false;
    // A process that started after the file was last written cannot have written it: the
    // id was reused. Without the file's time, be careful and keep the lock.
    auto written = os.modified_time(lock);
    if (!written) return true;
    return !os.process_started_after(id, *written);
}

}  // namespace

Result<MutationScope> enter_mutation_scope() {
    std::unique_lock hold(mutation_mutex(), std::try_to_lock);
    if (!hold.owns_lock()) return fail(AppError::recovery(kLockBusy));
    return MutationScope(std::move(hold));
}

MutationLock::MutationLock(std::filesystem::path path, MutationScope scope)
    : path_(std::move(path)), scope_(std::move(scope)) {
    live_guards.fetch_add(1);
}

MutationLock::MutationLock(MutationLock&& other) noexcept
    : path_(std::move(other.path_)), scope_(std::move(other.scope_)) {
    other.scope_.reset();
}

MutationLock::~MutationLock() {
    end(true);
}

void MutationLock::release() {
    end(true);
}

void MutationLock::give_up() {
    end(false);
}

void MutationLock::end(bool remove_file) {
    if (!scope_) return;
    if (remove_file) (void)platform::os().remove_file(path_);
    live_guards.fetch_sub(1);
    scope_.reset();
}

std::filesystem::path mutation_lock_path(const std::filesystem::path& recovery) {
    return recovery / "mutation.lock";
}

bool mutation_lock_held_in_process() {
    return live_guards.load() > 0;
}

Result<MutationLock> acquire_mutation_lock(const std::filesystem::path& lock_path) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto& os = platform::os();
    if (const auto parent = lock_path.parent_path(); !parent.empty()) {
        if (auto made = os.create_dirs(parent); !made) return fail(io_error(made.error()));
    }
    const std::string line = "pid=" + std::to_string(os.current_pid()) + "\n";
    if (auto made = os.create_file_exclusive(lock_path, line); !made) {
        if (made.error().err == EEXIST) return fail(AppError::recovery(kLockBusy));
        return fail(io_error(made.error()));
    }
    return MutationLock(lock_path, std::move(*scope));
}

Status remove_leftover_lock(const std::filesystem::path& lock) {
    if (mutation_lock_held_in_process()) return fail(AppError::recovery(kLockBusy));
    auto& os = platform::os();
    auto kind = os.entry_kind(lock);
    if (kind && *kind == platform::EntryKind::Missing) return {};
    // A file that cannot be read names no owner, and counts as stale.
    auto text = os.read_regular_file(lock, std::numeric_limits<std::uint64_t>::max(), false);
    if (text) {
        const auto pid = owner_pid(*text);
        if (pid && static_cast<pid_t>(*pid) != os.current_pid() && owner_may_hold(*pid, lock)) {
            return fail(AppError::recovery(kLockBusy));
        }
    }
    if (auto removed = os.remove_file(lock); !removed && removed.error().err != ENOENT) {
        return fail(io_error(removed.error()));
    }
    return {};
}

namespace {

// `list_unfinished` runs only when there is a lock file to judge.
template <class ListUnfinished>
Result<bool> clear_stale_lock_with(const std::filesystem::path& recovery,
                                   ListUnfinished&& list_unfinished) {
    // Another thread of this process inside the scope may own the file: not stale.
    auto scope = enter_mutation_scope();
    if (!scope) return false;
    auto& os = platform::os();
    const auto lock = mutation_lock_path(recovery);
    auto kind = os.follow_kind(lock);
    if (!kind || *kind == platform::EntryKind::Missing) return false;

    auto unfinished = list_unfinished();
    if (!unfinished) return fail(unfinished.error());
    if (!unfinished->empty()) return false;

    auto text = os.read_regular_file(lock, std::numeric_limits<std::uint64_t>::max(), false);
    if (!text) return fail(io_error(text.error()));
    if (!is_valid_utf8(*text)) return fail(AppError::io("mutation.lock is not UTF-8", EILSEQ));

    if (auto pid = owner_pid(*text); pid && owner_may_hold(*pid, lock)) return false;
    if (auto removed = os.remove_file(lock); !removed) return fail(io_error(removed.error()));
    return true;
}

}  // namespace

Result<bool> clear_stale_lock(const std::filesystem::path& recovery,
                              const std::filesystem::path& database) {
    return clear_stale_lock_with(recovery, [&] { return list_unfinished_transactions(database); });
}

Result<bool> clear_stale_lock(const std::filesystem::path& recovery, Connection& connection) {
    return clear_stale_lock_with(recovery,
                                 [&] { return list_unfinished_transactions(connection); });
}

}  // namespace tarvels
