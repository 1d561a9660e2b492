// The mutation lock file, its guard, the process-wide scope and the stale-lock clearing.
#include "transactions/mutation_lock.h"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "lib/atomic_write.h"
#include "platform/platform.h"
#include "support/log.h"
#include "support/path_text.h"
#include "support/unicode.h"
#include "support/uuid.h"
#include "transactions/records.h"

namespace tarvels {
namespace {

std::recursive_mutex& mutation_mutex() {
    static std::recursive_mutex mu;
    return mu;
}

std::atomic<int> live_guards{0};

// Our lock files hold one short line; anything longer was not written by us, and is not
// read into memory whole.
constexpr std::uint64_t kMaxLockBytes = 4096;

// Moves a lock file that no writer of ours can have produced (a folder, a FIFO, a link,
// bytes that are not UTF-8) out of the way, under a name that says so. It is never
// deleted: what cannot be read may still matter to someone.
// When it cannot be moved either, nothing the program can do frees the lock: the user is
// told which file it is and what to do with it.
Status set_aside(const std::filesystem::path& lock, std::string_view reason) {
    const auto aside = lock.parent_path() / ("mutation.lock.unreadable-" + new_uuid_v7());
    if (auto moved = platform::os().move_no_replace(lock, aside); !moved) {
        log_warn("unreadable mutation lock could not be set aside",
                 {{"reason", reason}, {"error", debug_text(io_error(moved.error()))}});
        return fail(AppError::recovery(kLockUnmovable + path_text_lossy(lock)));
    }
    log_warn("unreadable mutation lock set aside", {{"reason", reason}, {"moved_to", aside}});
    return {};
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

// Whether the process a lock file names can still hold it. This process holds its lock
// only through a live guard: a file naming it without one was given up after an unproven
// rollback, or left by an earlier process that had the same id. Any other process can hold
// it only while it runs this program; a process of another program (init, a game, anything
// that took the id over after a crash, a restart, or the copy of a data folder) cannot. No
// clock is asked: the file records no more than the id, and comparing its wall-clock time
// with a process's start would move with every step of the clock.
bool owner_may_hold(std::optional<std::uint32_t> pid) {
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    auto& os = platform::os();
    const auto id = static_cast<pid_t>(*pid);
    if (id == os.current_pid()) return mutation_lock_held_in_process();
    return os.process_runs_this_program(id);
}

// What is at the lock path, judged once for every caller.
enum class LockVerdict {
    Free,        // nothing there
    Held,        // its owner may still hold it
    Leftover,    // no one can hold it any more: it may be removed
    Unreadable,  // nothing a writer of ours produces: it is set aside, never deleted
};
struct LockJudgement {
    LockVerdict verdict = LockVerdict::Free;
    std::string_view reason;  // why it is unreadable
};

Result<LockJudgement> judge_lock(const std::filesystem::path& lock) {
    auto& os = platform::os();
    // Not followed: a link at the lock path, even a dangling one, blocks every acquisition.
    auto kind = os.entry_kind(lock);
    if (!kind) return fail(io_error(kind.error()));
    if (*kind == platform::EntryKind::Missing) return LockJudgement{LockVerdict::Free, {}};
    // Our writers publish a complete regular file of one short UTF-8 line; anything else
    // names no owner, and must not lock the user out for good.
    if (*kind != platform::EntryKind::RegularFile) {
        return LockJudgement{LockVerdict::Unreadable, "not a regular file"};
    }
    auto text = os.read_regular_file(lock, kMaxLockBytes, /*no_follow=*/true);
    if (!text) {
        // Permissions that forbid reading it: no owner can be read from it either.
        if (text.error().err == EACCES || text.error().err == EPERM) {
            return LockJudgement{LockVerdict::Unreadable, "not readable"};
        }
        return fail(io_error(text.error()));
    }
    if (text->size() > kMaxLockBytes) return LockJudgement{LockVerdict::Unreadable, "too large"};
    if (!is_valid_utf8(*text)) return LockJudgement{LockVerdict::Unreadable, "not UTF-8"};
    return LockJudgement{
        owner_may_hold(owner_pid(*text)) ? LockVerdict::Held : LockVerdict::Leftover, {}};
}

// Removes a lock file judged a leftover, or sets an unreadable one aside.
Status clear_judged(const std::filesystem::path& lock, const LockJudgement& judged) {
    if (judged.verdict == LockVerdict::Unreadable) return set_aside(lock, judged.reason);
    if (auto removed = platform::os().remove_file(lock);
        !removed && removed.error().err != ENOENT) {
        return fail(io_error(removed.error()));
    }
    return {};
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
    auto folder = lock_path.parent_path();
    if (!folder.empty()) {
        if (Status made = create_dirs_durably(folder); !made) return fail(made.error());
    } else {
        folder = ".";
    }
    // The line is written and flushed under a name of its own, then published with one
    // link: whoever looks at the lock path sees either nothing or the whole line, never a
    // file still being written, which the stale-lock clearing would take for garbage.
    const auto temp = folder / (".mutation.lock-" + new_uuid_v7() + ".tmp");
    const std::string line = "pid=" + std::to_string(os.current_pid()) + "\n";
    if (auto written = os.create_file_exclusive(temp, line); !written) {
        return fail(io_error(written.error()));
    }
    auto linked = os.link_no_replace(temp, lock_path);
    (void)os.remove_file(temp);  // a leftover temporary name blocks nothing
    if (!linked) {
        if (linked.error().err == EEXIST) {
            // A lock whose permissions forbid reading it would block every change with no
            // word of why: the user is told which file it is.
            if (auto held = os.read_regular_file(lock_path, kMaxLockBytes, /*no_follow=*/true);
                !held && (held.error().err == EACCES || held.error().err == EPERM)) {
                return fail(AppError::recovery(kLockUnreadable + path_text_lossy(lock_path)));
            }
            return fail(AppError::recovery(kLockBusy));
        }
        return fail(io_error(linked.error()));
    }
    // The lock must survive a power loss as long as what it guards does.
    if (auto synced = os.sync_dir(folder); !synced) {
        (void)os.remove_file(lock_path);
        return fail(io_error(synced.error()));
    }
    return MutationLock(lock_path, std::move(*scope));
}

Status remove_leftover_lock(const std::filesystem::path& lock) {
    if (mutation_lock_held_in_process()) return fail(AppError::recovery(kLockBusy));
    auto judged = judge_lock(lock);
    if (!judged) return fail(judged.error());
    switch (judged->verdict) {
        case LockVerdict::Free:
            return {};
        case LockVerdict::Held:
            return fail(AppError::recovery(kLockBusy));
        case LockVerdict::Leftover:
        case LockVerdict::Unreadable:
            break;
    }
    return clear_judged(lock, *judged);
}

namespace {

// `list_unfinished` runs only when there is a lock file to judge.
template <class ListUnfinished>
Result<bool> clear_stale_lock_with(const std::filesystem::path& recovery,
                                   ListUnfinished&& list_unfinished) {
    // Another thread of this process inside the scope may own the file: not stale.
    auto scope = enter_mutation_scope();
    if (!scope) return false;
    const auto lock = mutation_lock_path(recovery);
    auto kind = platform::os().entry_kind(lock);
    if (!kind || *kind == platform::EntryKind::Missing) return false;

    auto unfinished = list_unfinished();
    if (!unfinished) return fail(unfinished.error());
    if (!unfinished->empty()) return false;

    auto judged = judge_lock(lock);
    if (!judged) return fail(judged.error());
    if (judged->verdict == LockVerdict::Free || judged->verdict == LockVerdict::Held) {
        return false;
    }
    if (Status s = clear_judged(lock, *judged); !s) return fail(s.error());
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
