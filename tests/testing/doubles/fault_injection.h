// A platform that forwards to another one and lets a test make a chosen call fail or run
// a hook just before it: the seam through which crash, rollback and race paths are tested
// without mocks inside the engines. Thread-safe; hooks run on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace tarvels::platform {

class FaultInjectingPlatform : public Platform {
  public:
    // `inner` must outlive this object.
    explicit FaultInjectingPlatform(Platform& inner);

    // The n-th call (1-based, counted from now) of `op` fails with errno `err` without
    // reaching the inner platform.
    void fail_nth(Op op, int n, int err);
    // Runs `hook` before every call of `op`, with the first path the call names and the
    // 1-based count of calls of that op.
    using Hook = std::function<void(Op op, const fs::path& path, int call)>;
    void before(Op op, Hook hook);
    // Runs `hook` before every call that changes the disk (create, write, replace, move,
    // remove, sync, link), with the 1-based count of such calls: a crash test kills the
    // process at change k.
    void before_each_change(Hook hook);
    // Forgets every rule and counter.
    void reset();

    int calls(Op op) const;
    int changes() const;

    static bool is_change(Op op);

    bool is_absolute(const fs::path& p) const override;
    PathForm path_form(const fs::path& p) const override;
    SysResult<fs::path> canonical(const fs::path& p) const override;
    bool is_network_or_device(const fs::path& canonical) const override;
    SysResult<EntryKind> entry_kind(const fs::path& p) const override;
    SysResult<EntryKind> follow_kind(const fs::path& p) const override;
    SysResult<fs::path> read_link(const fs::path& p) const override;
    bool is_junction(const fs::path& p) const override;
    SysResult<fs::path> read_junction_target(const fs::path& p) const override;
    SysResult<bool> volume_supports_junctions(const fs::path& p) const override;
    SysResult<std::vector<std::string>> list_dir(const fs::path& p) const override;
    // Each next() of the returned listing counts as one Op::ReadDir call on p.
    SysResult<std::unique_ptr<DirReader>> open_dir(const fs::path& p) const override;
    SysResult<FileTime> modified_time(const fs::path& p) const override;
    SysResult<std::uint64_t> file_size(const fs::path& p) const override;
    SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                             bool no_follow) const override;
    // Each read() or read_at() of the returned reader counts as one Op::ReadChunk on p.
    SysResult<std::unique_ptr<FileReader>> open_regular_file(const fs::path& p,
                                                             bool no_follow) const override;
    // Each write() of the returned writer counts as Op::WriteChunk on p, finish() as
    // Op::SyncFile.
    SysResult<std::unique_ptr<FileWriter>> create_file(const fs::path& p) const override;
    SysStatus create_dirs(const fs::path& p, unsigned mode = 0777) const override;
    SysStatus create_dir_exclusive(const fs::path& p) const override;
    SysStatus create_file_exclusive(const fs::path& p, std::string_view bytes) const override;
    SysStatus write_file_synced(const fs::path& p, std::string_view bytes) const override;
    SysStatus replace_file(const fs::path& from, const fs::path& to) const override;
    SysStatus move_no_replace(const fs::path& from, const fs::path& to) const override;
    SysStatus link_no_replace(const fs::path& existing, const fs::path& link) const override;
    SysStatus remove_file(const fs::path& p) const override;
    SysStatus remove_empty_dir(const fs::path& p) const override;
    SysStatus sync_dir(const fs::path& p) const override;
    SysStatus make_junction(const fs::path& target, const fs::path& link) const override;
    SysStatus remove_junction(const fs::path& link) const override;
    std::vector<ProcessInfo> processes() const override;
    bool process_exists(pid_t pid) const override;
    bool process_runs_this_program(pid_t pid) const override;
    pid_t current_pid() const override;
    SysResult<pid_t> spawn_detached(const fs::path& exe, const std::vector<std::string>& args,
                                    const std::optional<fs::path>& cwd) const override;
    std::optional<fs::path> roaming_app_data() const override;
    std::optional<std::string> env(const std::string& name) const override;
    std::optional<std::string> windows_env(const std::string& name) const override;

  private:
    friend class FaultInjectingDirReader;
    friend class FaultInjectingFileReader;
    friend class FaultInjectingFileWriter;

    // Counts the call, runs the hooks, and returns the injected errno (0: go on).
    int enter(Op op, const fs::path& p) const;

    Platform& inner_;
    mutable std::mutex mu_;
    mutable std::map<Op, int> calls_;
    mutable int changes_ = 0;
    std::map<Op, std::map<int, int>> failures_;  // op -> (absolute call number -> errno)
    std::map<Op, Hook> hooks_;
    Hook change_hook_;
};

}  // namespace tarvels::platform
