// The power-loss platform: forwards every call, follows each disk change in a model of
// what is durable, and at the cut rewrites the real tree to what a power loss keeps.
#include "platform/power_loss.h"

#include <errno.h>

#include <fstream>
#include <system_error>
#include <utility>

namespace tarvels::platform {
namespace {

// Bounds both the link redirections in place(), which would otherwise spin on a link loop, and the
// recursion of materialise().
constexpr int kMaxDepth = 64;

// The error a change returns once the cut has happened: an I/O error naming the operation and the
// path, in the same form as a real failure.
SysError refused(std::string_view op, const fs::path& p) {
    return SysError{std::string(op), p.string(), EIO};
}

// The path without "." or ".." components and without a trailing separator.
fs::path normal(const fs::path& p) {
    fs::path q = p.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last component: "/r/a/" has an empty
    // filename, and its parent is "/r/a". Without this step the model would look for an entry with
    // an empty name.
    if (q.has_parent_path() && q.filename().empty()) q = q.parent_path();
    return q;
}

// A file that can't be opened reads as empty, with no error reported.
std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string_view world_name(PowerLossWorld world) {
    return world == PowerLossWorld::Dropped ? "everything unflushed dropped"
                                            : "unflushed entries kept";
}

PowerLossPlatform::PowerLossPlatform(Platform& inner, fs::path root,
                                     std::vector<std::string> untouched)
    : inner_(inner), root_(normal(root)), untouched_(std::move(untouched)) {
    // The root must be node 0: place(), node_at() and rewrite() start from that index.
    Node r;
    r.kind = Kind::Dir;
    nodes_.push_back(std::move(r));
    // What is on disk at construction is taken as fully durable, names and contents alike, so only
    // later changes can be lost.
    scan(0, root_);
}

// Counts from the present: with 5 changes so far and n = 1, cut_at_ is 6, and the next change
// brings the counter to 6 and is cut before it reaches the disk.
void PowerLossPlatform::cut_before_change(int n, PowerLossWorld world, std::function<void()> then) {
    std::lock_guard lock(mu_);
    cut_at_ = changes_ + n;
    world_ = world;
    then_ = std::move(then);
}

// Rewrites the tree at once but leaves stopped_ alone, so changes made afterwards are still
// forwarded, unlike after a scheduled cut.
void PowerLossPlatform::power_loss(PowerLossWorld world) {
    std::lock_guard lock(mu_);
    rewrite(world);
}

int PowerLossPlatform::changes() const {
    std::lock_guard lock(mu_);
    return changes_;
}

std::string PowerLossPlatform::model_error() const {
    std::lock_guard lock(mu_);
    return model_error_;
}

// The gate in front of each change, called before the inner platform is touched and without mu_
// held, since it takes the lock itself. False means the caller must return an error and leave the
// disk alone.
bool PowerLossPlatform::enter_change() const {
    std::function<void()> then;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        // The change that hits the cut is counted as well, but those refused afterwards are not,
        // because stopped_ is tested first.
        if (++changes_ != cut_at_) return true;
        rewrite(world_);
        stopped_ = true;
        // Copied so that it can run after the lock is released: the callback may then call back
        // into this platform, for example changes(), without deadlocking. Since stopped_ is set by
        // now, it runs once.
        then = then_;
    }
    if (then) then();
    return false;
}

// --- the model ---

bool PowerLossPlatform::untouched(const fs::path& p) const {
    // A plain string prefix, not a component-wise one: an entry "/r/log" covers "/r/log/x" and
    // also "/r/log.1".
    const std::string& s = p.native();
    for (const std::string& u : untouched_) {
        if (s.compare(0, u.size(), u) == 0) return true;
    }
    return false;
}

// Finds the folder node and the name under which `given` is filed. nullopt means the model doesn't
// follow the path: it is untouched, outside the root, the root itself, or behind a link that can't
// be followed. A dir of -1 means it lies inside the tree but its folder is unknown. The name
// itself need not exist, so callers use this for new entries too.
std::optional<PowerLossPlatform::Place> PowerLossPlatform::place(const fs::path& given) const {
    fs::path p = normal(given);
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (untouched(p)) return std::nullopt;
        const fs::path rel = p.lexically_relative(root_);
        // lexically_relative works on the text alone: the root gives "." and a path outside it
        // begins with "..".
        if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
        int cur = 0;
        std::optional<fs::path> redirect;
        std::vector<std::string> parts;
        for (const auto& c : rel) parts.push_back(c.string());
        // Stops before the last part, which is left unresolved. A final link is thus found as an
        // entry of its own and can be moved or removed without touching its target.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const Node& n = nodes_[static_cast<std::size_t>(cur)];
            auto it = n.entries.find(parts[i]);
            if (it == n.entries.end()) return Place{-1, parts.back()};
            const Node& next = nodes_[static_cast<std::size_t>(it->second)];
            if (next.kind == Kind::Link) {
                // A folder part that is a link: go on from where it leads.
                fs::path target = next.target;
                if (!target.is_absolute()) return std::nullopt;
                // Puts the remaining parts behind the target: with /r/a linking to /r/b,
                // "/r/a/x/y" becomes "/r/b/x/y". The walk then restarts from the top, because the
                // target may be untouched, outside the root or behind another link.
                for (std::size_t j = i + 1; j < parts.size(); ++j) target /= parts[j];
                redirect = normal(target);
                break;
            }
            if (next.kind != Kind::Dir) return Place{-1, parts.back()};
            cur = it->second;
        }
        if (!redirect) return Place{cur, parts.back()};
        p = *redirect;
    }
    return std::nullopt;
}

// The node id at `p`, or -1 both for a path outside the model and for a missing entry. With
// `follow`, a final link leads on to its target; a link with a relative target gives the link's
// own id.
int PowerLossPlatform::node_at(const fs::path& p, bool follow) const {
    // place() has no parent folder to offer for the root, so it is answered here.
    if (normal(p) == root_) return 0;
    auto pl = place(p);
    if (!pl || pl->dir < 0) return -1;
    const Node& d = nodes_[static_cast<std::size_t>(pl->dir)];
    auto it = d.entries.find(pl->name);
    if (it == d.entries.end()) return -1;
    const Node& n = nodes_[static_cast<std::size_t>(it->second)];
    if (follow && n.kind == Kind::Link && fs::path(n.target).is_absolute()) {
        return node_at(n.target, true);
    }
    return it->second;
}

// push_back may move the nodes, so a Node reference taken before this call must not be used after
// it; ids stay good. Nodes are not erased when their last name goes, since durable_entries and
// moves_ may still refer to them.
int PowerLossPlatform::add_node(Node n) const {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
}

// Keeps the first error only, as later ones may merely follow from it. The operation's own result
// is unaffected; model_error() is where the mismatch shows.
void PowerLossPlatform::lost(const std::string& what, const fs::path& p) const {
    if (model_error_.empty()) model_error_ = what + " " + p.string();
}

void PowerLossPlatform::scan(int dir, const fs::path& p) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) {
        const fs::path child = e.path();
        if (untouched(child)) continue;
        // symlink_status doesn't follow links, so a link is recorded as a link and the scan
        // doesn't wander into its target.
        const auto st = fs::symlink_status(child, ec);
        Node n;
        if (fs::is_symlink(st)) {
            n.kind = Kind::Link;
            n.target = fs::read_symlink(child, ec).string();
        } else if (fs::is_directory(st)) {
            n.kind = Kind::Dir;
        } else {
            n.kind = Kind::File;
            n.content = read_whole(child);
            n.durable = n.content;
        }
        // Read before the node is moved into the list, since `n` shouldn't be relied on
        // afterwards.
        const bool is_dir = n.kind == Kind::Dir;
        const int id = add_node(std::move(n));
        // Taken after add_node, which may have moved the nodes, and not used again once the
        // recursion below adds more.
        Node& d = nodes_[static_cast<std::size_t>(dir)];
        d.entries[child.filename().string()] = id;
        d.durable_entries[child.filename().string()] = id;
        if (is_dir) scan(id, child);
    }
}

// Walks the path from the top and adds a folder node wherever a name is missing. The new names go
// into `entries` only, so a folder is lost in the Dropped world until its parent is flushed.
void PowerLossPlatform::record_new_dirs(const fs::path& given) const {
    const fs::path p = normal(given);
    fs::path prefix;
    for (const auto& c : p) {
        prefix /= c;
        auto pl = place(prefix);
        // Skips the leading parts above the root, the root itself and untouched paths.
        if (!pl) continue;
        if (pl->dir < 0) return lost("create_dirs below an unknown folder:", prefix);
        Node& d = nodes_[static_cast<std::size_t>(pl->dir)];
        if (d.entries.contains(pl->name)) continue;
        Node n;
        n.kind = Kind::Dir;
        const int id = add_node(std::move(n));
        // Indexed afresh, because add_node may have invalidated `d`.
        nodes_[static_cast<std::size_t>(pl->dir)].entries[pl->name] = id;
    }
}

// Makes the name visible now but not durable; record_flush on the folder does that. A path outside
// the model is ignored, while an unknown folder inside it is reported through lost().
void PowerLossPlatform::record_new_entry(const fs::path& p, Node n) const {
    auto pl = place(p);
    if (!pl) return;
    if (pl->dir < 0) return lost("a new entry in an unknown folder:", p);
    const int id = add_node(std::move(n));
    nodes_[static_cast<std::size_t>(pl->dir)].entries[pl->name] = id;
}

void PowerLossPlatform::record_written(const fs::path& p, std::string_view bytes,
                                       bool synced) const {
    const int existing = node_at(p, true);
    // Writing to an existing file keeps its node, so other hard links to it see the new content
    // and its names keep their durability.
    if (existing >= 0 && nodes_[static_cast<std::size_t>(existing)].kind == Kind::File) {
        Node& n = nodes_[static_cast<std::size_t>(existing)];
        n.content = std::string(bytes);
        // Without a sync the old durable bytes stay: a file flushed as "a" and rewritten as "b"
        // comes back as "a".
        if (synced) n.durable = n.content;
        return;
    }
    Node n;
    n.content = std::string(bytes);
    if (synced) n.durable = n.content;
    // Even with synced bytes the name is not durable yet. A new file written this way vanishes in
    // the Dropped world until its folder is flushed.
    record_new_entry(p, std::move(n));
}

void PowerLossPlatform::record_move(int from_dir, const std::string& from_name, int to_dir,
                                    const std::string& to_name, int node) const {
    // Erasing before inserting keeps the entry when source and destination are the same name.
    nodes_[static_cast<std::size_t>(from_dir)].entries.erase(from_name);
    nodes_[static_cast<std::size_t>(to_dir)].entries[to_name] = node;
    // The durable names on both sides are still the old ones. The move waits here until either
    // folder is flushed, so that record_flush can settle both ends together.
    moves_.push_back({from_dir, from_name, to_dir, to_name, node});
}

// Makes the folder's present names durable, not the contents of the files they name. Take node 7
// moved from A/x to B/y: flushing B also drops x from A's durable names, or the file would come
// back twice; flushing A also adds y to B's, or it would be gone from both.
void PowerLossPlatform::record_flush(int dir) const {
    Node& d = nodes_[static_cast<std::size_t>(dir)];
    d.durable_entries = d.entries;
    // A rename through this folder becomes durable at its other end too.
    std::vector<PendingMove> still;
    for (const PendingMove& m : moves_) {
        if (m.to_dir == dir) {
            auto& from = nodes_[static_cast<std::size_t>(m.from_dir)].durable_entries;
            // The old name may have been reused and flushed since the move. It is dropped only
            // while it still leads to the moved node.
            if (auto it = from.find(m.from_name); it != from.end() && it->second == m.node) {
                from.erase(it);
            }
        } else if (m.from_dir == dir) {
            nodes_[static_cast<std::size_t>(m.to_dir)].durable_entries[m.to_name] = m.node;
        } else {
            still.push_back(m);
        }
    }
    moves_ = std::move(still);
}

// --- the rewrite ---

void PowerLossPlatform::clear_real(const fs::path& p) const {
    std::error_code ec;
    // A folder that holds an untouched path stays; its other entries go.
    bool holds_untouched = false;
    const std::string folder = p.native() + "/";
    for (const std::string& u : untouched_) {
        // The separator in `folder` makes this a test for paths strictly below `p`, so "/r/ab"
        // doesn't count as held by "/r/a".
        if (u.compare(0, folder.size(), folder) == 0) holds_untouched = true;
    }
    if (!holds_untouched || !fs::is_directory(fs::symlink_status(p, ec))) {
        // remove_all deletes a symbolic link itself and doesn't descend into its target.
        fs::remove_all(p, ec);
        return;
    }
    // The names are gathered first, because removing entries while iterating may change what the
    // iterator returns.
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(p, ec)) children.push_back(e.path());
    for (const fs::path& child : children) {
        if (!untouched(child)) clear_real(child);
    }
}

// Makes the real entry at `p` what node `id` is in `world`, touching only what differs:
// most of the tree is the same at every cut, and rewriting it all would cost more than the
// operation under test.
void PowerLossPlatform::materialise(int id, const fs::path& p, PowerLossWorld world,
                                    int depth) const {
    const Node& n = nodes_[static_cast<std::size_t>(id)];
    if (depth > kMaxDepth) return;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    const bool present = fs::exists(st);
    switch (n.kind) {
        case Kind::File: {
            // Contents come from the last flush in both worlds; the worlds differ only in names. A
            // file that was created but not flushed therefore comes back empty where its name
            // survives.
            const std::string bytes = n.durable.value_or(std::string());
            if (fs::is_regular_file(st) && read_whole(p) == bytes) return;
            // The old entry is removed instead of overwritten, so that the write below doesn't go
            // through a symbolic link into its target or into another hard link.
            if (present) clear_real(p);
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return;
        }
        case Kind::Link:
            if (fs::is_symlink(st) && fs::read_symlink(p, ec).string() == n.target) return;
            if (present) clear_real(p);
            fs::create_symlink(n.target, p, ec);
            return;
        case Kind::Dir: {
            // A link to a folder must go as well: left in place, the children would be written
            // into its target.
            if (present && (fs::is_symlink(st) || !fs::is_directory(st))) fs::remove_all(p, ec);
            if (!fs::is_directory(fs::symlink_status(p, ec))) fs::create_directory(p, ec);
            // This choice is the whole difference between the worlds. A file created without a
            // folder flush is missing from durable_entries and gets deleted; in the other world it
            // stays.
            const auto& entries = world == PowerLossWorld::Dropped ? n.durable_entries : n.entries;
            std::vector<fs::path> children;
            for (const auto& e : fs::directory_iterator(p, ec)) children.push_back(e.path());
            for (const fs::path& child : children) {
                // Names absent from the chosen world are removed first, leaving untouched paths
                // alone. The loop after it then creates or corrects the rest.
                if (untouched(child) || entries.contains(child.filename().string())) continue;
                clear_real(child);
            }
            for (const auto& [name, child] : entries) {
                const fs::path at = p / name;
                if (untouched(at)) continue;
                // A node with two hard links is visited once per name, and each name is compared
                // and written separately.
                materialise(child, at, world, depth + 1);
            }
            return;
        }
    }
}

// Must be called with mu_ held, as both callers do, since it reads the whole model and no change
// may be recorded meanwhile.
void PowerLossPlatform::rewrite(PowerLossWorld world) const {
    materialise(0, root_, world, 0);
}

// --- forwarding: probes ---

bool PowerLossPlatform::is_absolute(const fs::path& p) const {
    return inner_.is_absolute(p);
}

PathForm PowerLossPlatform::path_form(const fs::path& p) const {
    return inner_.path_form(p);
}

// Like the other probes, this reads the real tree and not the model. Probes aren't counted as
// changes and aren't refused after a cut, so the rewritten tree can be examined through this same
// object.
SysResult<fs::path> PowerLossPlatform::canonical(const fs::path& p) const {
    return inner_.canonical(p);
}

bool PowerLossPlatform::is_network_or_device(const fs::path& canonical) const {
    return inner_.is_network_or_device(canonical);
}

SysResult<EntryKind> PowerLossPlatform::entry_kind(const fs::path& p) const {
    return inner_.entry_kind(p);
}

SysResult<EntryKind> PowerLossPlatform::follow_kind(const fs::path& p) const {
    return inner_.follow_kind(p);
}

SysResult<fs::path> PowerLossPlatform::read_link(const fs::path& p) const {
    return inner_.read_link(p);
}

bool PowerLossPlatform::is_junction(const fs::path& p) const {
    return inner_.is_junction(p);
}

SysResult<fs::path> PowerLossPlatform::read_junction_target(const fs::path& p) const {
    return inner_.read_junction_target(p);
}

SysResult<bool> PowerLossPlatform::volume_supports_junctions(const fs::path& p) const {
    return inner_.volume_supports_junctions(p);
}

SysResult<std::vector<std::string>> PowerLossPlatform::list_dir(const fs::path& p) const {
    return inner_.list_dir(p);
}

// The inner reader is handed out as it is. Reading changes nothing in the model, so it needs no
// wrapper like the one create_file() returns.
SysResult<std::unique_ptr<DirReader>> PowerLossPlatform::open_dir(const fs::path& p) const {
    return inner_.open_dir(p);
}

SysResult<FileTime> PowerLossPlatform::modified_time(const fs::path& p) const {
    return inner_.modified_time(p);
}

SysResult<std::uint64_t> PowerLossPlatform::file_size(const fs::path& p) const {
    return inner_.file_size(p);
}

SysResult<std::string> PowerLossPlatform::read_regular_file(const fs::path& p, std::uint64_t limit,
                                                            bool no_follow) const {
    return inner_.read_regular_file(p, limit, no_follow);
}

SysResult<std::unique_ptr<FileReader>> PowerLossPlatform::open_regular_file(const fs::path& p,
                                                                            bool no_follow) const {
    return inner_.open_regular_file(p, no_follow);
}

// --- forwarding: changes, each followed in the model once it succeeded ---

// A file written piece by piece: its content grows in the model with each write and
// becomes durable at finish().
class PowerLossFileWriter final : public FileWriter {
  public:
    // The writer keeps a reference to its platform, which must outlive it. `node` is -1 for a file
    // outside the model; its writes still count as changes but aren't recorded.
    PowerLossFileWriter(const PowerLossPlatform& owner, std::unique_ptr<FileWriter> inner,
                        fs::path path, int node)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)), node_(node) {}

    SysStatus write(std::string_view bytes) override {
        // Each piece is a change of its own, so a cut can fall between two writes of one file.
        if (!owner_.enter_change()) return std::unexpected(refused("write", path_));
        auto done = inner_->write(bytes);
        if (done && node_ >= 0) {
            std::lock_guard lock(owner_.mu_);
            // The node is looked up by id each time, since other changes may have moved the list
            // between writes. The id also stays right when the file is renamed while being
            // written.
            owner_.nodes_[static_cast<std::size_t>(node_)].content.append(bytes);
        }
        return done;
    }
    SysStatus finish() override {
        if (!owner_.enter_change()) return std::unexpected(refused("fsync", path_));
        auto done = inner_->finish();
        if (done && node_ >= 0) {
            std::lock_guard lock(owner_.mu_);
            auto& n = owner_.nodes_[static_cast<std::size_t>(node_)];
            // Everything written so far becomes durable, but only as content. The file's name
            // still depends on a flush of its folder.
            n.durable = n.content;
        }
        return done;
    }

  private:
    const PowerLossPlatform& owner_;
    std::unique_ptr<FileWriter> inner_;
    fs::path path_;
    int node_;
};

SysResult<std::unique_ptr<FileWriter>> PowerLossPlatform::create_file(const fs::path& p) const {
    if (!enter_change()) return std::unexpected(refused("open", p));
    auto inner = inner_.create_file(p);
    if (!inner) return std::unexpected(inner.error());
    int node = -1;
    {
        std::lock_guard lock(mu_);
        // Truncated: the content is empty now, the flushed one stays until the next flush.
        record_written(p, "", false);
        // Follows a final link just as record_written does, so the writer appends to the node that
        // was truncated. A path the model doesn't follow gives -1.
        node = node_at(p, true);
    }
    return std::make_unique<PowerLossFileWriter>(*this, std::move(*inner), p, node);
}

SysStatus PowerLossPlatform::create_dirs(const fs::path& p, unsigned mode) const {
    if (!enter_change()) return std::unexpected(refused("mkdir", p));
    auto done = inner_.create_dirs(p, mode);
    std::lock_guard lock(mu_);
    // Also after a failure: the folders made before it stay.
    record_new_dirs(p);
    return done;
}

SysStatus PowerLossPlatform::create_dir_exclusive(const fs::path& p) const {
    if (!enter_change()) return std::unexpected(refused("mkdir", p));
    auto done = inner_.create_dir_exclusive(p);
    if (done) {
        std::lock_guard lock(mu_);
        Node n;
        n.kind = Kind::Dir;
        // The folder starts with no entries, durable or otherwise, and its own name waits for a
        // flush of the parent.
        record_new_entry(p, std::move(n));
    }
    return done;
}

SysStatus PowerLossPlatform::create_file_exclusive(const fs::path& p,
                                                   std::string_view bytes) const {
    if (!enter_change()) return std::unexpected(refused("open", p));
    auto done = inner_.create_file_exclusive(p, bytes);
    if (done) {
        std::lock_guard lock(mu_);
        // Recorded as synced: the bytes survive a cut, provided the new name does.
        record_written(p, bytes, true);
    }
    return done;
}

SysStatus PowerLossPlatform::write_file_synced(const fs::path& p, std::string_view bytes) const {
    if (!enter_change()) return std::unexpected(refused("open", p));
    auto done = inner_.write_file_synced(p, bytes);
    if (done) {
        std::lock_guard lock(mu_);
        record_written(p, bytes, true);
    }
    return done;
}

SysStatus PowerLossPlatform::replace_file(const fs::path& from, const fs::path& to) const {
    if (!enter_change()) return std::unexpected(refused("rename", from));
    auto done = inner_.replace_file(from, to);
    if (!done) return done;
    std::lock_guard lock(mu_);
    auto src = place(from);
    auto dst = place(to);
    if (!dst) return done;
    // The rename has already happened on disk, so the result stays a success and only the model is
    // marked as out of step.
    if (!src || src->dir < 0 || dst->dir < 0) {
        lost("a replace the model cannot follow:", from);
        return done;
    }
    Node& s = nodes_[static_cast<std::size_t>(src->dir)];
    auto it = s.entries.find(src->name);
    if (it == s.entries.end()) {
        lost("a replace of an unknown file:", from);
        return done;
    }
    // The move must be recorded before the flush below, which looks for it in moves_ to drop the
    // durable source name. Otherwise the Dropped world would show the file under both names.
    record_move(src->dir, src->name, dst->dir, dst->name, it->second);
    // replace_file flushes the destination's folder.
    record_flush(dst->dir);
    return done;
}

SysStatus PowerLossPlatform::move_no_replace(const fs::path& from, const fs::path& to) const {
    if (!enter_change()) return std::unexpected(refused("renameat2", from));
    auto done = inner_.move_no_replace(from, to);
    if (!done) return done;
    std::lock_guard lock(mu_);
    auto src = place(from);
    auto dst = place(to);
    // With both ends outside the model there is nothing to follow. With just one end inside, the
    // moved entry's nodes would have to appear or disappear, which is reported instead.
    if (!src && !dst) return done;
    if (!src || !dst) {
        lost("a move across the modelled tree's edge:", from);
        return done;
    }
    if (src->dir < 0 || dst->dir < 0) {
        lost("a move the model cannot follow:", from);
        return done;
    }
    const Node& s = nodes_[static_cast<std::size_t>(src->dir)];
    auto it = s.entries.find(src->name);
    if (it == s.entries.end()) {
        lost("a move of an unknown entry:", from);
        return done;
    }
    // No flush follows here, unlike in replace_file: in the Dropped world the entry is back under
    // its old name until sync_dir() is called on either folder.
    record_move(src->dir, src->name, dst->dir, dst->name, it->second);
    return done;
}

SysStatus PowerLossPlatform::link_no_replace(const fs::path& existing, const fs::path& link) const {
    if (!enter_change()) return std::unexpected(refused("link", existing));
    auto done = inner_.link_no_replace(existing, link);
    if (!done) return done;
    std::lock_guard lock(mu_);
    auto dst = place(link);
    if (!dst) return done;
    // Taken without following, so that linking to a symbolic link shares the link's own node and
    // not its target's.
    const int id = node_at(existing, false);
    if (id < 0 || dst->dir < 0) {
        lost("a link the model cannot follow:", link);
        return done;
    }
    // Both names now lead to one node, so content written or flushed through one is seen through
    // the other. The new name still needs a folder flush of its own.
    nodes_[static_cast<std::size_t>(dst->dir)].entries[dst->name] = id;
    return done;
}

SysStatus PowerLossPlatform::remove_file(const fs::path& p) const {
    if (!enter_change()) return std::unexpected(refused("unlink", p));
    auto done = inner_.remove_file(p);
    if (done) {
        std::lock_guard lock(mu_);
        if (auto pl = place(p); pl && pl->dir >= 0) {
            // Only the current name goes. The durable one stays until the folder is flushed, so in
            // the Dropped world a removed file comes back with its last flushed content.
            nodes_[static_cast<std::size_t>(pl->dir)].entries.erase(pl->name);
        }
    }
    return done;
}

SysStatus PowerLossPlatform::remove_empty_dir(const fs::path& p) const {
    if (!enter_change()) return std::unexpected(refused("rmdir", p));
    auto done = inner_.remove_empty_dir(p);
    if (done) {
        std::lock_guard lock(mu_);
        if (auto pl = place(p); pl && pl->dir >= 0) {
            // As with files, the durable name remains. An unflushed removal brings the folder back
            // with whatever its own durable_entries still list.
            nodes_[static_cast<std::size_t>(pl->dir)].entries.erase(pl->name);
        }
    }
    return done;
}

SysStatus PowerLossPlatform::sync_dir(const fs::path& p) const {
    if (!enter_change()) return std::unexpected(refused("fsync", p));
    auto done = inner_.sync_dir(p);
    if (done) {
        std::lock_guard lock(mu_);
        const int id = node_at(p, true);
        // Settles this folder's names and the pending moves into or out of it. Subfolders and file
        // contents keep their own state and need their own flush.
        if (id >= 0 && nodes_[static_cast<std::size_t>(id)].kind == Kind::Dir) record_flush(id);
    }
    return done;
}

SysStatus PowerLossPlatform::make_junction(const fs::path& target, const fs::path& link) const {
    if (!enter_change()) return std::unexpected(refused("symlink", link));
    auto done = inner_.make_junction(target, link);
    if (done) {
        std::lock_guard lock(mu_);
        Node n;
        n.kind = Kind::Link;
        // Kept as text. place() follows it only when it is absolute, and materialise() recreates
        // the link from it whether or not the target exists.
        n.target = target.string();
        record_new_entry(link, std::move(n));
    }
    return done;
}

SysStatus PowerLossPlatform::remove_junction(const fs::path& link) const {
    if (!enter_change()) return std::unexpected(refused("unlink", link));
    auto done = inner_.remove_junction(link);
    if (done) {
        std::lock_guard lock(mu_);
        if (auto pl = place(link); pl && pl->dir >= 0) {
            // place() leaves the last part unresolved, so this erases the link's own entry. The
            // target's nodes are unaffected.
            nodes_[static_cast<std::size_t>(pl->dir)].entries.erase(pl->name);
        }
    }
    return done;
}

// --- forwarding: processes and environment ---

std::vector<ProcessInfo> PowerLossPlatform::processes() const {
    return inner_.processes();
}

bool PowerLossPlatform::process_exists(pid_t pid) const {
    return inner_.process_exists(pid);
}

bool PowerLossPlatform::process_runs_this_program(pid_t pid) const {
    return inner_.process_runs_this_program(pid);
}

pid_t PowerLossPlatform::current_pid() const {
    return inner_.current_pid();
}

// Starting a process isn't counted as a change or refused after a cut. What the child writes
// doesn't pass through this object, so the model doesn't see it.
SysResult<pid_t> PowerLossPlatform::spawn_detached(const fs::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<fs::path>& cwd) const {
    return inner_.spawn_detached(exe, args, cwd);
}

std::optional<fs::path> PowerLossPlatform::roaming_app_data() const {
    return inner_.roaming_app_data();
}

std::optional<std::string> PowerLossPlatform::env(const std::string& name) const {
    return inner_.env(name);
}

std::optional<std::string> PowerLossPlatform::windows_env(const std::string& name) const {
    return inner_.windows_env(name);
}

}  // namespace tarvels::platform
