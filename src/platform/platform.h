// Every touch of the operating system that differs between Windows and Linux goes
// through this interface. One implementation per operating system is chosen by the
// build (posix/ here); tests wrap the installed one (tests/testing/doubles/fault_injection.h)
// to make any step fail or to run a hook just before it.
//
// Contract common to all methods:
// - Paths are taken as given; nothing here canonicalises unless the method says so.
// - A failure returns SysError with the operation, the path and errno; nothing is retried.
// - Methods may be called from any thread; the object itself holds no mutable state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvels::platform {

namespace fs = std::filesystem;

struct SysError {
    std::string op;    // the failing call, e.g. "rename"
    std::string path;  // the path it was given (lossy text, for logs)
    int err = 0;       // errno

    // "op path: <os error text> (os error N)"
    std::string text() const;
};

template <class T>
using SysResult = std::expected<T, SysError>;
using SysStatus = std::expected<void, SysError>;

enum class EntryKind {
    Missing,
    Directory,
    RegularFile,
    AbsoluteLink,  // a symbolic link whose stored text is absolute
    RelativeLink,  // a symbolic link whose stored text is relative
    Other,         // FIFO, socket, device node
};

enum class PathForm { Local, Network };

// Linux: a Windows program running under Wine is reported as itself (name and Linux path
// of its .exe), not as Wine's loader.
struct ProcessInfo {
    pid_t pid = 0;
    std::string name;                    // file name of the executable
    std::optional<fs::path> executable;  // full path when readable
    // When the process started, in the system's own unit (Linux: clock ticks after boot,
    // field 22 of /proc/<pid>/stat; Windows: the creation time). With the pid it names one
    // process: a later process that gets the same id has another start. Kept through an
    // exec, so a Wine loader and the program it became share it.
    std::optional<std::uint64_t> started;
};

using FileTime = std::chrono::system_clock::time_point;

// Every operation the seam can fail or hook, one per method below.
enum class Op {
    Canonical,
    EntryKind,
    FollowKind,
    ReadLink,
    MakeJunction,
    RemoveJunction,
    RemoveEmptyDir,
    RemoveFile,
    MoveNoReplace,
    LinkNoReplace,
    CreateDirs,
    CreateDirExclusive,
    CreateFileExclusive,
    WriteFileSynced,
    ReplaceFile,
    ReadRegularFile,
    ListDir,
    ModifiedTime,
    FileSize,
    SpawnDetached,
    SyncDir,
    OpenDir,
    ReadDir,     // one entry of an open listing (DirReader::next)
    ReadChunk,   // one read of an open file (FileReader::read or read_at)
    WriteChunk,  // one write into a file being written (FileWriter::write)
    SyncFile,    // the flush and close that end a file being written (FileWriter::finish)
};
std::string_view op_name(Op op);

// One entry of an open directory listing, described by a status read relative to the
// listing that never follows a link.
struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::Missing;  // never Missing
    std::uint64_t size = 0;               // a regular file's length; 0 for anything else
};

// An open directory listing: it holds one descriptor until it is destroyed. Used by one
// thread at a time.
class DirReader {
  public:
    virtual ~DirReader() = default;
    // The next entry ("." and ".." skipped) in the order the file system gives them;
    // nullopt at the end. An entry removed between its listing and its status read is an
    // error (ENOENT).
    virtual SysResult<std::optional<DirEntry>> next() = 0;
};

// A regular file open for reading, read one piece at a time so that memory stays bounded
// whatever its size. Holds one descriptor until destroyed. Used by one thread at a time.
class FileReader {
  public:
    virtual ~FileReader() = default;
    // Reads up to `buffer.size()` bytes into it (interrupted reads repeated); 0 at the end
    // of the file.
    virtual SysResult<std::size_t> read(std::span<char> buffer) = 0;
    // Reads up to `buffer.size()` bytes found at `offset` (interrupted reads repeated); 0 at
    // or past the end of the file. For readers that need random access (a ZIP directory
    // sits at the end); where read() goes on from afterwards is unspecified.
    virtual SysResult<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) = 0;
    // The file's length when it was opened, as the open handle reported it.
    virtual std::uint64_t size() const = 0;
};

// A file open for writing, written one piece at a time. Destroying it without finish()
// closes it and leaves what was written; the caller removes such a file. Used by one
// thread at a time.
class FileWriter {
  public:
    virtual ~FileWriter() = default;
    // Writes all bytes (partial and interrupted writes repeated).
    virtual SysStatus write(std::string_view bytes) = 0;
    // fsync, then close. After success the content survives a power loss (the folder entry
    // needs sync_dir, or a replace_file that flushes it). Call once.
    virtual SysStatus finish() = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // --- pure path text rules (no disk access) ---

    // Linux: begins with '/'.
    virtual bool is_absolute(const fs::path& p) const = 0;
    // Linux: exactly two slashes at the start ("//x") is a network form.
    virtual PathForm path_form(const fs::path& p) const = 0;

    // --- probes ---

    // realpath(3): the path with every link resolved. The path must exist.
    virtual SysResult<fs::path> canonical(const fs::path& p) const = 0;
    // True when the canonical path lies on a network or remote file system, or under
    // /dev, /proc, /sys or /run.
    virtual bool is_network_or_device(const fs::path& canonical) const = 0;
    // lstat: never follows the last component. A missing entry is EntryKind::Missing,
    // not an error; other failures (ENOTDIR aside) are errors.
    virtual SysResult<EntryKind> entry_kind(const fs::path& p) const = 0;
    // stat: follows links. A missing entry or a dangling link is Missing.
    virtual SysResult<EntryKind> follow_kind(const fs::path& p) const = 0;
    // readlink: the stored text of a symbolic link.
    virtual SysResult<fs::path> read_link(const fs::path& p) const = 0;
    // True for a symbolic link whose text is absolute and which resolves.
    virtual bool is_junction(const fs::path& p) const = 0;
    // The absolute target of a junction; refused (EINVAL) when the text is relative.
    virtual SysResult<fs::path> read_junction_target(const fs::path& p) const = 0;
    // statfs on the path itself: true for local file systems that keep links.
    virtual SysResult<bool> volume_supports_junctions(const fs::path& p) const = 0;
    // Names of the entries of a folder (no "." or ".."), opened without following a
    // link at the path itself. Order is unspecified.
    virtual SysResult<std::vector<std::string>> list_dir(const fs::path& p) const = 0;
    // The same listing read one entry at a time, each with its status, so that a walker
    // can bound how many folders it holds open. Opened without following a link at p.
    virtual SysResult<std::unique_ptr<DirReader>> open_dir(const fs::path& p) const = 0;
    // Last modification time, without following a link.
    virtual SysResult<FileTime> modified_time(const fs::path& p) const = 0;
    // Size in bytes, without following a link.
    virtual SysResult<std::uint64_t> file_size(const fs::path& p) const = 0;

    // Opens with O_NONBLOCK (and O_NOFOLLOW when no_follow), requires a regular file,
    // and reads at most limit + 1 bytes: a result longer than limit means "too large".
    // Never holds more than limit + 1 bytes, whatever size the file claims; memory that
    // cannot be had is ENOMEM, never an exception. Every reader passes the bound of what a
    // writer of ours puts in that file.
    virtual SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                     bool no_follow) const = 0;

    // The streamed form of read_regular_file: the same open (O_NONBLOCK, O_NOFOLLOW when
    // no_follow, a regular file required: a folder fails with EISDIR, any other entry that
    // is no regular file with EINVAL), then any number of reads. Seen by a wrapping
    // platform as Op::ReadRegularFile at the open, then one Op::ReadChunk per read or
    // read_at.
    virtual SysResult<std::unique_ptr<FileReader>> open_regular_file(const fs::path& p,
                                                                     bool no_follow) const = 0;

    // --- changes ---

    // mkdir -p; an existing folder is not an error, a file in the way is.
    virtual SysStatus create_dirs(const fs::path& p, unsigned mode = 0777) const = 0;
    // mkdir; EEXIST when anything is there.
    virtual SysStatus create_dir_exclusive(const fs::path& p) const = 0;
    // open(O_CREAT | O_EXCL), write all bytes, fsync, close. EEXIST when anything is there.
    // After success the content survives a power loss (the folder entry needs sync_dir);
    // after a failure past the creation the file is removed again.
    virtual SysStatus create_file_exclusive(const fs::path& p, std::string_view bytes) const = 0;
    // Create or truncate, write all bytes (partial and interrupted writes repeated),
    // fsync, close. After success the content survives a power loss.
    virtual SysStatus write_file_synced(const fs::path& p, std::string_view bytes) const = 0;
    // The streamed form of write_file_synced: creates or truncates `p` for writing piece by
    // piece. Seen by a wrapping platform as Op::WriteFileSynced at the open, then one
    // Op::WriteChunk per write and Op::SyncFile at the finish.
    virtual SysResult<std::unique_ptr<FileWriter>> create_file(const fs::path& p) const = 0;
    // rename(from, to) replacing a file at `to`, then fsync of to's parent folder. After
    // success the new directory entry survives a power loss.
    virtual SysStatus replace_file(const fs::path& from, const fs::path& to) const = 0;
    // renameat2(RENAME_NOREPLACE); EXDEV is a failure, never a copy.
    virtual SysStatus move_no_replace(const fs::path& from, const fs::path& to) const = 0;
    // link(2): gives the file `existing` the further name `link`, in one step; EEXIST when
    // anything, even a dangling link, is at `link`. A file written and flushed under a
    // temporary name and published this way is never seen half-written at `link`. The new
    // folder entry needs sync_dir to survive a power loss.
    virtual SysStatus link_no_replace(const fs::path& existing, const fs::path& link) const = 0;
    // unlink: never removes a folder.
    virtual SysStatus remove_file(const fs::path& p) const = 0;
    // rmdir: fails on a link and on a non-empty folder.
    virtual SysStatus remove_empty_dir(const fs::path& p) const = 0;
    // fsync of a folder, so that entries created or removed in it survive a power loss.
    virtual SysStatus sync_dir(const fs::path& p) const = 0;
    // symlink(target, link) with an absolute target; EEXIST when anything is at link.
    virtual SysStatus make_junction(const fs::path& target, const fs::path& link) const = 0;
    // unlink(link) after is_junction said yes; never removes a folder.
    virtual SysStatus remove_junction(const fs::path& link) const = 0;

    // --- processes and environment ---

    virtual std::vector<ProcessInfo> processes() const = 0;
    virtual bool process_exists(pid_t pid) const = 0;
    // True when a process with that id runs the same program as this process. Linux: the
    // same executable (/proc/<pid>/exe, the mark of a replaced file removed); when another
    // user's process does not let its executable be read, the same command name. Asks no
    // clock, so no step of the wall clock can change the answer.
    virtual bool process_runs_this_program(pid_t pid) const = 0;
    virtual pid_t current_pid() const = 0;
    // Starts a program without waiting for it; its standard streams go to /dev/null and
    // it never becomes a zombie of this process. Linux: a Windows program (a file starting
    // with "MZ") is started through Wine, in the Wine prefix that holds it.
    virtual SysResult<pid_t> spawn_detached(const fs::path& exe,
                                            const std::vector<std::string>& args,
                                            const std::optional<fs::path>& cwd) const = 0;
    // $XDG_DATA_HOME when absolute, else $HOME/.local/share; nullopt when neither serves.
    virtual std::optional<fs::path> roaming_app_data() const = 0;
    virtual std::optional<std::string> env(const std::string& name) const = 0;
    // The value a Windows program of this user sees for one of its environment variables
    // (LOCALAPPDATA, ProgramFiles). Windows: the variable itself. Linux: the variable when
    // set, else the matching folder inside the Wine prefix when that folder exists.
    virtual std::optional<std::string> windows_env(const std::string& name) const = 0;
};

// The platform every module uses. Defaults to the operating system's implementation.
Platform& os();

// Installs another platform for the life of the object (tests only; install it before
// other threads start and let it outlive them).
class ScopedPlatform {
  public:
    explicit ScopedPlatform(Platform& p);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

  private:
    Platform* previous_;
};

// The operating system's own implementation (never wrapped).
Platform& native();

// The program that spawn_detached(exe, …) runs: `exe` itself, or on Linux, for a Windows
// program, the Wine it is handed to (nullopt when none is found). Only looks (the
// environment, PATH, the file's first bytes); for messages that must name what was started.
std::optional<fs::path> program_started_for(const fs::path& exe);

}  // namespace tarvels::platform
