// The mutation lock: serialises every operation that changes FiveM's files or folders
// (file transactions, their recovery, junction transactions).
//
// Two layers exclude each other's work:
// - Between processes: the lock file <recovery>/mutation.lock, created exclusively,
//   holding exactly "pid=<decimal id>\n". Holding the lock means the file exists.
// - Between threads of this process: one process-wide mutex (MutationScope). The lock file
//   alone cannot exclude two threads of one process, because recovery removes a lock file
//   whatever process it names. A MutationLock holds the scope for its whole life, and the
//   operations that take, remove or give up the lock file (apply, rollback, recover, keep,
//   begin session, stale-lock clearing) hold it for their whole run.
//
// Neither layer waits: a busy lock is refused at once with the Recovery error kLockBusy.
// The scope is re-entrant on one thread (an apply that rolls itself back enters it twice);
// the lock file is not (a second acquire by the holder is refused).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "db/sqlite.h"
#include "lib/error.h"

namespace tarvels {

inline constexpr const char* kLockBusy =
    "Une opération est déjà active ou une récupération est requise.";
// Followed by the lock file's path: a lock whose permissions forbid reading it, met by an
// acquisition.
inline constexpr const char* kLockUnreadable =
    "Le fichier de verrou ne peut pas être lu ; supprimez-le ou rendez-le lisible, puis "
    "réessayez : ";
// Followed by the lock file's path: a lock that names no owner and cannot be moved aside.
inline constexpr const char* kLockUnmovable =
    "Le fichier de verrou ne peut être ni lu ni mis de côté ; supprimez-le ou rendez-le "
    "lisible, puis réessayez : ";

// Holds the process-wide mutation mutex. Must end on the thread that entered it.
class MutationScope {
  public:
    MutationScope(MutationScope&&) noexcept = default;
    MutationScope& operator=(MutationScope&&) noexcept = default;
    ~MutationScope() = default;

  private:
    friend Result<MutationScope> enter_mutation_scope();
    explicit MutationScope(std::unique_lock<std::recursive_mutex> hold) : hold_(std::move(hold)) {}
    std::unique_lock<std::recursive_mutex> hold_;
};

// Enters the scope, or refuses with Recovery kLockBusy when another thread of this process
// is inside it. Never waits.
Result<MutationScope> enter_mutation_scope();

// The guard of the lock file: holds its path (no open handle) and the process scope.
// Ending it removes the file (a failed removal is ignored) and leaves the scope. Must end
// on the thread that took it.
class MutationLock {
  public:
    MutationLock(MutationLock&& other) noexcept;
    MutationLock& operator=(MutationLock&&) = delete;
    MutationLock(const MutationLock&) = delete;
    ~MutationLock();

    // Removes the file now and leaves the scope. Idempotent.
    void release();
    // Leaves the scope but keeps the file, so that recovery must run before any further
    // change (after a rollback that could not be proven).
    void give_up();

    const std::filesystem::path& path() const { return path_; }

  private:
    friend Result<MutationLock> acquire_mutation_lock(const std::filesystem::path& lock_path);
    MutationLock(std::filesystem::path path, MutationScope scope);
    void end(bool remove_file);

    std::filesystem::path path_;
    std::optional<MutationScope> scope_;
};

// <recovery>/mutation.lock: every user of the lock builds the path this way.
std::filesystem::path mutation_lock_path(const std::filesystem::path& recovery);

// Enters the scope, creates the missing parent folders (flushed into their parents),
// writes "pid=<id>\n" into a temporary file beside the lock and flushes it, gives it the
// lock's name with one link that never replaces anything, and flushes the lock's folder.
// The lock path therefore never shows a half-written file, and a lock that was reported
// taken survives a power loss. A file already there, or another thread of this process
// inside the scope: Recovery kLockBusy, the file untouched (kLockUnreadable followed by its
// path when its permissions forbid reading it). Any other failure: Io, and no
// lock is left behind (a crash can leave a ".mutation.lock-<uuid>.tmp" file, which blocks
// nothing).
Result<MutationLock> acquire_mutation_lock(const std::filesystem::path& lock_path);

// True while a MutationLock of this process is alive (on any thread).
bool mutation_lock_held_in_process();

// Both functions below judge a lock file by one rule. The file names its owner by process
// id only. The owner may still hold it when the id is this process's and a guard of this
// process lives, or when the id is another process's that runs this program. It cannot
// when there is no readable "pid=" line, or its value is not a plain unsigned 32-bit decimal
// (an optional "+" allowed), or no process has that id, or the process with that id runs
// another program (the id was taken over after a crash, a restart or the copy of a data
// folder). No clock is part of the rule, so no step of the wall clock can change it. What no
// writer of ours produces (a folder, a FIFO, a link, more than a few KiB, bytes that are not
// UTF-8), and a file whose permissions forbid reading it, names no owner: it is moved aside
// to "mutation.lock.unreadable-<uuid>" beside it, never deleted, with a WARN in the log.
// When it cannot be moved: Recovery kLockUnmovable followed by the lock's path.

// Before a recovery takes the lock: removes a lock file that its owner can no longer hold,
// or sets aside one that names no owner. Nothing there: done. A live guard of this process,
// or a file whose owner may still hold it: Recovery kLockBusy, the file untouched. Io when
// the file cannot be read (other than for its permissions) or removed; kLockUnmovable when
// it names no owner and cannot be moved aside. Call it inside the mutation scope.
Status remove_leftover_lock(const std::filesystem::path& lock);

// Removes a lock file that no one can own any more. True when it removed or set aside one;
// false when there is no file, when another thread of this process is inside the scope,
// when any transaction is unfinished, or when its owner may still hold it. Errors: the
// listing's Database error; Io and kLockUnmovable as for remove_leftover_lock.
Result<bool> clear_stale_lock(const std::filesystem::path& recovery,
                              const std::filesystem::path& database);
// The same, reading the unfinished transactions on the caller's connection (inside its
// read transaction, the same state that the caller reports).
Result<bool> clear_stale_lock(const std::filesystem::path& recovery, Connection& connection);

}  // namespace tarvels
