// The fault-injecting platform: counts calls, fails the chosen ones, runs the hooks, and
// otherwise forwards to the wrapped platform.
#include "testing/doubles/fault_injection.h"

#include <utility>

namespace tarvels::platform {
namespace {

// Gives an injected failure the same type as a real one, with the operation's name, the path and
// the chosen error number, so callers handle both on one route.
SysError injected(Op op, const fs::path& p, int err) {
    return SysError{std::string(op_name(op)), p.string(), err};
}

}  // namespace

FaultInjectingPlatform::FaultInjectingPlatform(Platform& inner) : inner_(inner) {}

// The n counts from now, not from the first call: after three calls of op, fail_nth(op, 2, err)
// plans the failure for call 5. Several plans for one op can stand side by side, and a second plan
// for the same call number replaces the first. An err of 0 has no effect, because enter returns 0
// for "go ahead".
void FaultInjectingPlatform::fail_nth(Op op, int n, int err) {
    std::lock_guard lock(mu_);
    failures_[op][calls_[op] + n] = err;
}

// One hook is kept for each op, so a second call replaces the first, and an empty hook switches it
// off.
void FaultInjectingPlatform::before(Op op, Hook hook) {
    std::lock_guard lock(mu_);
    hooks_[op] = std::move(hook);
}

// The hook receives the number of the change across all changing operations, not the count of its
// own op. That single running number is what lets a crash test step through an operation with k =
// 1, 2, 3 and so on.
void FaultInjectingPlatform::before_each_change(Hook hook) {
    std::lock_guard lock(mu_);
    change_hook_ = std::move(hook);
}

// Counts and plans go together: a plan is stored under an absolute call number, so it would fire
// at the wrong call if the counts alone went back to zero.
void FaultInjectingPlatform::reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    changes_ = 0;
    failures_.clear();
    hooks_.clear();
    change_hook_ = nullptr;
}

int FaultInjectingPlatform::calls(Op op) const {
    std::lock_guard lock(mu_);
    // Looks the op up without adding an entry. The count includes calls that were made to fail,
    // since enter counts before it decides.
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

int FaultInjectingPlatform::changes() const {
    std::lock_guard lock(mu_);
    return changes_;
}

// Decides which operations advance the change count and so where a crash test can stop. A file
// written through create_file in two chunks makes four changes: the creation, each chunk and the
// final sync. A new Op that alters the disk has to be listed here, or it falls to the default and
// the change hook skips it.
bool FaultInjectingPlatform::is_change(Op op) {
    switch (op) {
        case Op::CreateDirs:
        case Op::CreateDirExclusive:
        case Op::CreateFileExclusive:
        case Op::WriteFileSynced:
        case Op::ReplaceFile:
        case Op::MoveNoReplace:
        case Op::LinkNoReplace:
        case Op::WriteChunk:
        case Op::SyncFile:
        case Op::RemoveFile:
        case Op::RemoveEmptyDir:
        case Op::SyncDir:
        case Op::MakeJunction:
        case Op::RemoveJunction:
            return true;
        default:
            return false;
    }
}

// The common gate for the counted operations. It counts the call, looks up a planned failure, runs
// the hooks and returns the error number, or 0 to go on. The caller forwards to the wrapped
// platform only on 0, so an injected failure leaves the disk as it was. The hooks run even when
// the call is about to fail.
int FaultInjectingPlatform::enter(Op op, const fs::path& p) const {
    // Copies of the hooks, filled under the lock and run after it is released, so a hook may also
    // replace or clear hooks while it runs.
    Hook op_hook;
    Hook change_hook;
    int call = 0;
    int change = 0;
    int err = 0;
    {
        std::lock_guard lock(mu_);
        // The increment comes first, so calls are numbered from 1 and fail_nth with n = 1 hits the
        // very next one.
        call = ++calls_[op];
        // Stays 0 for an operation that changes nothing, which is the sign used below to leave the
        // change hook out.
        if (is_change(op)) change = ++changes_;
        // The plan is not erased after it fires. It still fires once, because call numbers only
        // grow until reset, which clears the plans too.
        if (auto f = failures_.find(op); f != failures_.end()) {
            if (auto hit = f->second.find(call); hit != f->second.end()) err = hit->second;
        }
        if (auto h = hooks_.find(op); h != hooks_.end()) op_hook = h->second;
        if (change != 0) change_hook = change_hook_;
    }
    // Outside the lock: a hook may call back into this platform (to swap a file for a
    // link, say).
    if (op_hook) op_hook(op, p, call);
    // Runs after the op's own hook and before the wrapped call. A process killed here at change 3
    // has changes 1 and 2 behind it and the third not begun.
    if (change_hook) change_hook(op, p, change);
    // Was looked up before the hooks ran, so a fail_nth made inside a hook applies to later calls
    // and not to this one.
    return err;
}

// Answers a plain question with no error to return, so it is forwarded without being counted and
// does not shift the numbers a test relies on.
bool FaultInjectingPlatform::is_absolute(const fs::path& p) const {
    return inner_.is_absolute(p);
}

PathForm FaultInjectingPlatform::path_form(const fs::path& p) const {
    return inner_.path_form(p);
}

SysResult<fs::path> FaultInjectingPlatform::canonical(const fs::path& p) const {
    // The pattern for the counted operations below: a non-zero result becomes the error and
    // returns before the wrapped platform is touched.
    if (int err = enter(Op::Canonical, p)) return std::unexpected(injected(Op::Canonical, p, err));
    return inner_.canonical(p);
}

bool FaultInjectingPlatform::is_network_or_device(const fs::path& canonical) const {
    return inner_.is_network_or_device(canonical);
}

SysResult<EntryKind> FaultInjectingPlatform::entry_kind(const fs::path& p) const {
    if (int err = enter(Op::EntryKind, p)) return std::unexpected(injected(Op::EntryKind, p, err));
    return inner_.entry_kind(p);
}

// Has its own Op, apart from entry_kind, so a test can fail the lookup that follows links and
// leave the other working.
SysResult<EntryKind> FaultInjectingPlatform::follow_kind(const fs::path& p) const {
    if (int err = enter(Op::FollowKind, p)) {
        return std::unexpected(injected(Op::FollowKind, p, err));
    }
    return inner_.follow_kind(p);
}

SysResult<fs::path> FaultInjectingPlatform::read_link(const fs::path& p) const {
    if (int err = enter(Op::ReadLink, p)) return std::unexpected(injected(Op::ReadLink, p, err));
    return inner_.read_link(p);
}

bool FaultInjectingPlatform::is_junction(const fs::path& p) const {
    return inner_.is_junction(p);
}

// Not routed through enter: the result type can carry an error, but neither fail_nth nor a hook
// reaches this call. The same goes for volume_supports_junctions.
SysResult<fs::path> FaultInjectingPlatform::read_junction_target(const fs::path& p) const {
    return inner_.read_junction_target(p);
}

SysResult<bool> FaultInjectingPlatform::volume_supports_junctions(const fs::path& p) const {
    return inner_.volume_supports_junctions(p);
}

SysResult<std::vector<std::string>> FaultInjectingPlatform::list_dir(const fs::path& p) const {
    if (int err = enter(Op::ListDir, p)) return std::unexpected(injected(Op::ListDir, p, err));
    return inner_.list_dir(p);
}

// Counts and fails each read of a wrapped listing as Op::ReadDir on the listing's folder.
class FaultInjectingDirReader final : public DirReader {
  public:
    // Keeps a reference to the platform and uses it on each read, so the reader must not outlive
    // it. The path is held by value for the hooks and errors of later reads.
    FaultInjectingDirReader(const FaultInjectingPlatform& owner, std::unique_ptr<DirReader> inner,
                            fs::path path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

    // The ReadDir count belongs to the platform, not to one listing: two listings read in turn
    // share it. A failed read does not advance the wrapped reader, so calling next again continues
    // at the same place.
    SysResult<std::optional<DirEntry>> next() override {
        if (int err = owner_.enter(Op::ReadDir, path_)) {
            return std::unexpected(injected(Op::ReadDir, path_, err));
        }
        return inner_->next();
    }

  private:
    const FaultInjectingPlatform& owner_;
    std::unique_ptr<DirReader> inner_;
    fs::path path_;
};

// Opening and reading fail separately: a plan for OpenDir yields no reader, while one for ReadDir
// lets the listing open and breaks it part way.
SysResult<std::unique_ptr<DirReader>> FaultInjectingPlatform::open_dir(const fs::path& p) const {
    if (int err = enter(Op::OpenDir, p)) return std::unexpected(injected(Op::OpenDir, p, err));
    auto inner = inner_.open_dir(p);
    // A real failure is passed on unchanged, so its own operation, path and error number are kept.
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<FaultInjectingDirReader>(*this, std::move(*inner), p);
}

SysResult<FileTime> FaultInjectingPlatform::modified_time(const fs::path& p) const {
    if (int err = enter(Op::ModifiedTime, p)) {
        return std::unexpected(injected(Op::ModifiedTime, p, err));
    }
    return inner_.modified_time(p);
}

SysResult<std::uint64_t> FaultInjectingPlatform::file_size(const fs::path& p) const {
    if (int err = enter(Op::FileSize, p)) return std::unexpected(injected(Op::FileSize, p, err));
    return inner_.file_size(p);
}

// Counts as one call however large the file is. It shares its Op with open_regular_file, so a test
// that mixes the two must number them in one sequence.
SysResult<std::string> FaultInjectingPlatform::read_regular_file(const fs::path& p,
                                                                 std::uint64_t limit,
                                                                 bool no_follow) const {
    if (int err = enter(Op::ReadRegularFile, p)) {
        return std::unexpected(injected(Op::ReadRegularFile, p, err));
    }
    return inner_.read_regular_file(p, limit, no_follow);
}

// Counts and fails each read or read_at of a wrapped file as Op::ReadChunk on the file's
// path.
class FaultInjectingFileReader final : public FileReader {
  public:
    FaultInjectingFileReader(const FaultInjectingPlatform& owner, std::unique_ptr<FileReader> inner,
                             fs::path path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

    // Shares the ReadChunk count with read_at: after one read and one read_at, the next call of
    // either is number 3. A failed read leaves the buffer and the wrapped reader untouched.
    SysResult<std::size_t> read(std::span<char> buffer) override {
        if (int err = owner_.enter(Op::ReadChunk, path_)) {
            return std::unexpected(injected(Op::ReadChunk, path_, err));
        }
        return inner_->read(buffer);
    }

    SysResult<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
        if (int err = owner_.enter(Op::ReadChunk, path_)) {
            return std::unexpected(injected(Op::ReadChunk, path_, err));
        }
        return inner_->read_at(offset, buffer);
    }

    // Not counted, so asking for the size does not move the number of a planned read failure.
    std::uint64_t size() const override { return inner_->size(); }

  private:
    const FaultInjectingPlatform& owner_;
    std::unique_ptr<FileReader> inner_;
    fs::path path_;
};

// Only the opening is counted here. The reads that follow count as ReadChunk in the returned
// reader, so a test can let the file open and fail it in the middle.
SysResult<std::unique_ptr<FileReader>> FaultInjectingPlatform::open_regular_file(
    const fs::path& p, bool no_follow) const {
    if (int err = enter(Op::ReadRegularFile, p)) {
        return std::unexpected(injected(Op::ReadRegularFile, p, err));
    }
    auto inner = inner_.open_regular_file(p, no_follow);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<FaultInjectingFileReader>(*this, std::move(*inner), p);
}

// Counts and fails each write of a wrapped file as Op::WriteChunk, its finish as
// Op::SyncFile.
class FaultInjectingFileWriter final : public FileWriter {
  public:
    // Like the readers, refers back to the platform for its counts and has to be gone before the
    // platform is.
    FaultInjectingFileWriter(const FaultInjectingPlatform& owner, std::unique_ptr<FileWriter> inner,
                             fs::path path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

    // On an injected failure none of these bytes reach the wrapped writer, while earlier chunks
    // stay written. This is how a test gets a file that stops half way.
    SysStatus write(std::string_view bytes) override {
        if (int err = owner_.enter(Op::WriteChunk, path_)) {
            return std::unexpected(injected(Op::WriteChunk, path_, err));
        }
        return inner_->write(bytes);
    }
    // An injected failure returns before the wrapped finish, so the file is left with its chunks
    // written but not finished.
    SysStatus finish() override {
        if (int err = owner_.enter(Op::SyncFile, path_)) {
            return std::unexpected(injected(Op::SyncFile, path_, err));
        }
        return inner_->finish();
    }

  private:
    const FaultInjectingPlatform& owner_;
    std::unique_ptr<FileWriter> inner_;
    fs::path path_;
};

// Uses the same Op as write_file_synced, so both advance one count. They differ in the steps that
// follow: write_file_synced is a single change, while the writer returned here adds one for each
// write and one for finish.
SysResult<std::unique_ptr<FileWriter>> FaultInjectingPlatform::create_file(
    const fs::path& p) const {
    if (int err = enter(Op::WriteFileSynced, p)) {
        return std::unexpected(injected(Op::WriteFileSynced, p, err));
    }
    auto inner = inner_.create_file(p);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<FaultInjectingFileWriter>(*this, std::move(*inner), p);
}

SysStatus FaultInjectingPlatform::create_dirs(const fs::path& p, unsigned mode) const {
    if (int err = enter(Op::CreateDirs, p))
        return std::unexpected(injected(Op::CreateDirs, p, err));
    return inner_.create_dirs(p, mode);
}

SysStatus FaultInjectingPlatform::create_dir_exclusive(const fs::path& p) const {
    if (int err = enter(Op::CreateDirExclusive, p)) {
        return std::unexpected(injected(Op::CreateDirExclusive, p, err));
    }
    return inner_.create_dir_exclusive(p);
}

// The file and its bytes are one change, so the change hook can run before the whole but not
// between creating and filling the file.
SysStatus FaultInjectingPlatform::create_file_exclusive(const fs::path& p,
                                                        std::string_view bytes) const {
    if (int err = enter(Op::CreateFileExclusive, p)) {
        return std::unexpected(injected(Op::CreateFileExclusive, p, err));
    }
    return inner_.create_file_exclusive(p, bytes);
}

SysStatus FaultInjectingPlatform::write_file_synced(const fs::path& p,
                                                    std::string_view bytes) const {
    if (int err = enter(Op::WriteFileSynced, p)) {
        return std::unexpected(injected(Op::WriteFileSynced, p, err));
    }
    return inner_.write_file_synced(p, bytes);
}

// Hooks and injected errors get the source path. A hook that waits for a certain file must compare
// with from, since it is not told the destination.
SysStatus FaultInjectingPlatform::replace_file(const fs::path& from, const fs::path& to) const {
    if (int err = enter(Op::ReplaceFile, from)) {
        return std::unexpected(injected(Op::ReplaceFile, from, err));
    }
    return inner_.replace_file(from, to);
}

SysStatus FaultInjectingPlatform::move_no_replace(const fs::path& from, const fs::path& to) const {
    if (int err = enter(Op::MoveNoReplace, from)) {
        return std::unexpected(injected(Op::MoveNoReplace, from, err));
    }
    return inner_.move_no_replace(from, to);
}

// Reports the existing file, not the new link, to hooks and in injected errors.
SysStatus FaultInjectingPlatform::link_no_replace(const fs::path& existing,
                                                  const fs::path& link) const {
    if (int err = enter(Op::LinkNoReplace, existing)) {
        return std::unexpected(injected(Op::LinkNoReplace, existing, err));
    }
    return inner_.link_no_replace(existing, link);
}

SysStatus FaultInjectingPlatform::remove_file(const fs::path& p) const {
    if (int err = enter(Op::RemoveFile, p))
        return std::unexpected(injected(Op::RemoveFile, p, err));
    return inner_.remove_file(p);
}

SysStatus FaultInjectingPlatform::remove_empty_dir(const fs::path& p) const {
    if (int err = enter(Op::RemoveEmptyDir, p)) {
        return std::unexpected(injected(Op::RemoveEmptyDir, p, err));
    }
    return inner_.remove_empty_dir(p);
}

// Counted as a change although it adds or removes no entry, so a crash test can also stop between
// a rename and the sync of its folder.
SysStatus FaultInjectingPlatform::sync_dir(const fs::path& p) const {
    if (int err = enter(Op::SyncDir, p)) return std::unexpected(injected(Op::SyncDir, p, err));
    return inner_.sync_dir(p);
}

// Reports the target here, whereas remove_junction reports the link. A hook set for both
// operations sees two different paths for the same junction.
SysStatus FaultInjectingPlatform::make_junction(const fs::path& target,
                                                const fs::path& link) const {
    if (int err = enter(Op::MakeJunction, target)) {
        return std::unexpected(injected(Op::MakeJunction, target, err));
    }
    return inner_.make_junction(target, link);
}

SysStatus FaultInjectingPlatform::remove_junction(const fs::path& link) const {
    if (int err = enter(Op::RemoveJunction, link)) {
        return std::unexpected(injected(Op::RemoveJunction, link, err));
    }
    return inner_.remove_junction(link);
}

// The process queries here and below are forwarded uncounted, so tests see the real process list
// of the wrapped platform.
std::vector<ProcessInfo> FaultInjectingPlatform::processes() const {
    return inner_.processes();
}

bool FaultInjectingPlatform::process_exists(pid_t pid) const {
    return inner_.process_exists(pid);
}

bool FaultInjectingPlatform::process_runs_this_program(pid_t pid) const {
    return inner_.process_runs_this_program(pid);
}

pid_t FaultInjectingPlatform::current_pid() const {
    return inner_.current_pid();
}

// Counted, but not a disk change: the op's own hook runs and the change hook does not. Hooks see
// the program path without its arguments or folder, and an injected failure means that no process
// is started.
SysResult<pid_t> FaultInjectingPlatform::spawn_detached(const fs::path& exe,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<fs::path>& cwd) const {
    if (int err = enter(Op::SpawnDetached, exe)) {
        return std::unexpected(injected(Op::SpawnDetached, exe, err));
    }
    return inner_.spawn_detached(exe, args, cwd);
}

// This and the two environment lookups below are forwarded uncounted; they return an optional,
// which has no room for an injected error number.
std::optional<fs::path> FaultInjectingPlatform::roaming_app_data() const {
    return inner_.roaming_app_data();
}

std::optional<std::string> FaultInjectingPlatform::env(const std::string& name) const {
    return inner_.env(name);
}

std::optional<std::string> FaultInjectingPlatform::windows_env(const std::string& name) const {
    return inner_.windows_env(name);
}

}  // namespace tarvels::platform
