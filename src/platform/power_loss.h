// A platform for tests that knows what a power cut would keep. It forwards every call to
// the wrapped platform and keeps, beside the real folder tree under one root, a model of
// what has been made durable: a file's content once it was flushed (fsync), a folder's
// entries (creations, renames, removals, links) once that folder was flushed. At a chosen
// cut, just before the n-th disk change, it rewrites the real tree to a state that a power
// loss could leave behind, so that a test can "reboot" over it.
//
// Two worlds are offered:
// - Dropped: every unflushed change is lost (folder entries as of each folder's last flush,
//   file contents as of each file's last flush). A rename stays one change, as journaling
//   file systems (NTFS, ext4) log it: once either of its two folders is flushed, it is
//   durable in both, never half (the entry gone from both folders, or present in both).
// - EntriesKept: every folder entry change survives, unflushed file content is lost: what a
//   journaling file system that orders metadata but not data can show after a crash.
//
// Everything present under the root when the platform is created counts as durable. Paths
// given at creation (the database and its side files, which SQLite makes durable on its
// own at each commit) are neither modelled nor touched by the rewrite. Changes outside the
// root are forwarded and not modelled.
//
// Not thread-safe beyond what one operation at a time needs: the model is guarded by one
// mutex; the cut runs on the thread that makes the change.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvels::platform {

enum class PowerLossWorld {
    Dropped,      // unflushed folder entries and file contents are lost
    EntriesKept,  // unflushed folder entries survive, unflushed file contents are lost
};

std::string_view world_name(PowerLossWorld world);

class PowerLossPlatform : public Platform {
  public:
    // `inner` must outlive this object. `root` is an existing canonical folder; `untouched`
    // are path prefixes (as text) below it that the model ignores: a path whose text begins
    // with one of them is never modelled, removed or rewritten.
    PowerLossPlatform(Platform& inner, fs::path root, std::vector<std::string> untouched);

    // Just before the n-th disk change (1-based, counted from now), rewrites the tree to
    // `world` and runs `then` (which normally ends the process). When `then` returns, that
    // change and every later one fail with EIO without reaching the inner platform.
    void cut_before_change(int n, PowerLossWorld world, std::function<void()> then);
    // Rewrites the real tree under the root to what `world` keeps, now.
    void power_loss(PowerLossWorld world);

    // Disk changes seen so far.
    int changes() const;
    // Non-empty when a change below the root could not be followed by the model (its
    // folder unknown, say): the rewrite would then be wrong, and the test must fail.
    std::string model_error() const;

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
    SysResult<std::unique_ptr<DirReader>> open_dir(const fs::path& p) const override;
    SysResult<FileTime> modified_time(const fs::path& p) const override;
    SysResult<std::uint64_t> file_size(const fs::path& p) const override;
    SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                             bool no_follow) const override;
    SysResult<std::unique_ptr<FileReader>> open_regular_file(const fs::path& p,
                                                             bool no_follow) const override;
    // The returned writer's write() and finish() are disk changes of their own.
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
    friend class PowerLossFileWriter;

    enum class Kind { File, Dir, Link };
    struct Node {
        Kind kind = Kind::File;
        std::string content;                 // file: as written so far
        std::optional<std::string> durable;  // file: as last flushed (none: never, so empty)
        std::map<std::string, int> entries;  // folder: as now
        std::map<std::string, int> durable_entries;  // folder: as last flushed
        std::string target;                          // link: its stored text
    };
    // Where a path lies in the model: its folder's node and its own name.
    struct Place {
        int dir = -1;
        std::string name;
    };

    // Counts one disk change; cuts when it is the chosen one. False: refuse the change.
    bool enter_change() const;
    bool untouched(const fs::path& p) const;
    // The place of `p`, following links in its folder part; nullopt outside the modelled
    // tree (outside the root, an ignored path, or through a link that leaves the root).
    std::optional<Place> place(const fs::path& p) const;
    // The node at `p`, following a link at the end too when `follow`; -1 when none.
    int node_at(const fs::path& p, bool follow) const;
    int add_node(Node n) const;
    void lost(const std::string& what, const fs::path& p) const;
    void scan(int dir, const fs::path& p);
    void rewrite(PowerLossWorld world) const;
    void materialise(int node, const fs::path& p, PowerLossWorld world, int depth) const;
    void clear_real(const fs::path& p) const;

    // A rename not yet flushed: the entry left `from_dir` and arrived in `to_dir`.
    struct PendingMove {
        int from_dir;
        std::string from_name;
        int to_dir;
        std::string to_name;
        int node;
    };

    // Model updates made after the inner call succeeded.
    void record_move(int from_dir, const std::string& from_name, int to_dir,
                     const std::string& to_name, int node) const;
    void record_flush(int dir) const;
    void record_new_dirs(const fs::path& p) const;
    void record_new_entry(const fs::path& p, Node n) const;
    void record_written(const fs::path& p, std::string_view bytes, bool synced) const;

    Platform& inner_;
    fs::path root_;
    std::vector<std::string> untouched_;
    mutable std::mutex mu_;
    mutable std::vector<Node> nodes_;
    mutable std::vector<PendingMove> moves_;
    mutable int changes_ = 0;
    mutable bool stopped_ = false;
    mutable std::string model_error_;
    int cut_at_ = 0;
    PowerLossWorld world_ = PowerLossWorld::Dropped;
    std::function<void()> then_;
};

}  // namespace tarvels::platform
