// A platform for tests that knows what a power cut would keep. It forwards every call to
// the wrapped platform and records each disk change in a trace, beside what the paths left
// to SQLite held just before it. A model of what has been made durable follows the same
// changes: a file's content once it was flushed (fsync), a folder's entries (creations,
// renames, removals, links) once that folder was flushed. The model rewrites the real tree
// under one root to a state that a power loss could leave behind, so that a test can
// "reboot" over it. A sweep records one run of an operation, then replays its trace into a
// fresh model and rewrites the tree at every cut point in turn: the operation runs once,
// not once per cut.
//
// Three worlds are offered; no real file system promises more than any of them keeps:
// - Dropped: every unflushed change is lost (folder entries as of each folder's last
//   flush, file contents as of each file's last flush). A rename stays one change, as
//   journaling file systems (NTFS, ext4) log it: once either of its two folders is
//   flushed, it is durable in both, never half.
// - EntriesKept: every folder entry change survives, unflushed file content does not: a
//   file opened with truncation and not flushed since comes back empty, as ext4 and NTFS
//   can leave it (metadata logged, data not yet written).
// - PerFolder: each folder keeps what its own flush made durable, and no more. A rename
//   is durable (at both ends) only once its destination folder is flushed: flushing its
//   old folder alone keeps the entry there, or loses it when a newer entry took its name. A
//   removal is durable once its folder is flushed. Unflushed file content comes back as
//   zeros at its new length (size logged, data not).
//
// A synced write (open, with truncation when the file exists, write, fsync) can be cut
// between its write and its flush: the replay counts it as two cut points, the second
// showing the content unflushed (an in-place rewrite torn: old, empty or zero-filled by
// world).
//
// Everything present under the root when a model is made counts as durable. Paths given
// at creation (the database and its side files, which SQLite makes durable on its own at
// each commit) are not modelled: their content at a cut is what the trace recorded, but
// they vanish with a folder that the power loss takes. Changes outside the root are
// forwarded and not modelled.
//
// Not thread-safe beyond what one operation at a time needs: the platform's trace and
// model are guarded by one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tarvels::platform {

enum class PowerLossWorld {
    Dropped,      // unflushed folder entries and file contents are lost
    EntriesKept,  // unflushed folder entries survive, unflushed file contents are lost
    PerFolder,    // each folder as of its own flush; renames durable at their destination
};

inline constexpr PowerLossWorld kPowerLossWorlds[] = {
    PowerLossWorld::Dropped, PowerLossWorld::EntriesKept, PowerLossWorld::PerFolder};

std::string_view world_name(PowerLossWorld world);

// One disk change as the platform saw it, with its outcome.
struct DiskChange {
    enum class Kind : std::uint8_t {
        Open,             // create_file: created or truncated, `a`; `writer` names it
        Write,            // a write through writer `writer`
        Finish,           // its flush and close
        CreateDirs,       // `a` and its missing parents (as far as the call got)
        CreateDir,        // create_dir_exclusive
        CreateExclusive,  // create_file_exclusive: `bytes` written and flushed
        WriteSynced,      // write_file_synced: `bytes` written and flushed
        Replace,          // replace_file `a` over `b`, then `b`'s folder flushed
        Move,             // move_no_replace `a` to `b`
        Link,             // link_no_replace: `b` a second name of `a`
        RemoveFile,
        RemoveDir,
        SyncDir,
        MakeJunction,  // `b` a link to `a`
        RemoveJunction,
    };
    Kind kind = Kind::Open;
    bool ok = false;  // a failed change changed nothing (a partial CreateDirs is recorded
                      // as far as it got, as a success)
    int writer = -1;
    std::string a;
    std::string b;
    std::string bytes;
    int untouched = 0;  // index of what the untouched paths held just before it
};

// The untouched paths' files (path, bytes) at one moment; "-shm" files are left out:
// SQLite rebuilds them.
using UntouchedFiles = std::vector<std::pair<std::string, std::string>>;

struct PowerLossTrace {
    std::vector<DiskChange> changes;
    std::vector<UntouchedFiles> untouched;  // distinct versions, referenced by index
    int untouched_at_end = 0;

    std::string encode() const;
    static std::optional<PowerLossTrace> decode(std::string_view bytes);
};

// What a power loss keeps of a folder tree, followed change by change.
class PowerLossModel {
  public:
    // `root` is an existing canonical folder; `untouched` are path prefixes (as text) below
    // it that the model ignores: a path whose text begins with one of them is never
    // modelled, and rewritten only from a trace's record of it.
    PowerLossModel(fs::path root, std::vector<std::string> untouched);

    // How many cut points `change` brings, the state before it being the first: 2 for a
    // synced write (the second: written, not yet flushed), else 1.
    int parts(const DiskChange& change) const;
    // Follows part `part` (from 0) of `change`; parts must come in order.
    void apply(const DiskChange& change, int part);
    // Follows every part of `change`.
    void apply(const DiskChange& change);

    // Rewrites the real tree under the root to what `world` keeps, touching only what
    // differs; with `untouched`, the untouched paths are set to it too (in a folder that
    // the power loss kept).
    void power_loss(PowerLossWorld world, const UntouchedFiles* untouched = nullptr) const;

    // What `world` keeps under the root, as one text (names, kinds, link targets, file
    // bytes; the untouched paths left out): equal texts, equal trees after power_loss().
    std::string state_text(PowerLossWorld world) const;

    // Non-empty when a change below the root could not be followed (its folder unknown,
    // say): a rewrite would then be wrong, and the test must fail.
    std::string error() const { return error_; }

    const fs::path& root() const { return root_; }
    const std::vector<std::string>& untouched() const { return untouched_; }
    bool is_untouched(const fs::path& p) const;

  private:
    enum class Kind { File, Dir, Link };
    struct Node {
        Kind kind = Kind::File;
        std::string content;                 // file: as written so far
        std::optional<std::string> durable;  // file: as last flushed (none: never, so empty)
        bool dirty = false;                  // file: changed since its last flush
        std::map<std::string, int> entries;  // folder: as now
        // folder: as last flushed, with renames durable once either folder is flushed
        std::map<std::string, int> durable_either;
        // folder: as last flushed, with renames durable once their destination is
        std::map<std::string, int> durable_own;
        std::string target;  // link: its stored text
    };
    // Where a path lies in the model: its folder's node and its own name.
    struct Place {
        int dir = -1;
        std::string name;
    };
    // A rename not yet durable in one world: the entry left `from_dir` for `to_dir`.
    struct PendingMove {
        int from_dir;
        std::string from_name;
        int to_dir;
        std::string to_name;
        int node;
    };

    std::optional<Place> place(const fs::path& p) const;
    int node_at(const fs::path& p, bool follow) const;
    int add_node(Node n);
    void lost(const std::string& what, const fs::path& p);
    void scan(int dir, const fs::path& p);

    void record_new_dirs(const fs::path& p);
    void record_new_entry(const fs::path& p, Node n);
    void record_written(const fs::path& p, std::string_view bytes);
    void record_move(const fs::path& from, const fs::path& to, bool replace);
    void record_removal(const fs::path& p);
    void record_flush(int dir);
    void settle_either(std::size_t index);
    void settle_own(std::size_t index);

    void materialise(int node, const fs::path& p, PowerLossWorld world, int depth) const;
    void describe(int node, PowerLossWorld world, int depth, std::string& out) const;
    const std::map<std::string, int>& entries_in(const Node& dir, PowerLossWorld world) const;
    std::string bytes_in(const Node& n, PowerLossWorld world) const;
    void restore_untouched(const UntouchedFiles& files) const;

    fs::path root_;
    std::vector<std::string> untouched_;
    std::vector<Node> nodes_;
    std::vector<PendingMove> moves_either_;
    std::vector<PendingMove> moves_own_;
    std::map<int, int> writers_;  // writer id -> file node (-1: outside the model)
    std::string error_;
};

// The untouched paths' files now.
UntouchedFiles read_untouched(const std::vector<std::string>& untouched);

class PowerLossPlatform : public Platform {
  public:
    // `inner` must outlive this object. `root` and `untouched` as for PowerLossModel.
    PowerLossPlatform(Platform& inner, fs::path root, std::vector<std::string> untouched);

    // Every change so far, with what the untouched paths held before each and now.
    PowerLossTrace trace() const;
    // Rewrites the real tree under the root to what `world` keeps of the changes so far;
    // the untouched paths stay as they are.
    void power_loss(PowerLossWorld world);
    // As PowerLossModel::error, for the changes so far.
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

    // Notes what the untouched paths hold, just before a change.
    DiskChange begin(DiskChange::Kind kind, const fs::path& a, const fs::path& b = {}) const;
    // Records the change with its outcome and follows it in the model.
    void end(DiskChange change, bool ok) const;
    int new_writer() const;

    Platform& inner_;
    mutable std::mutex mu_;
    mutable PowerLossModel model_;
    mutable PowerLossTrace trace_;
    mutable int writers_ = 0;
};

}  // namespace tarvels::platform
