// The power-loss platform: forwards every call, records each disk change in a trace and
// follows it in a model of what is durable; the model rewrites the real tree to what a
// power loss keeps.
#include "testing/doubles/power_loss_platform.h"

#include <errno.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <system_error>
#include <utility>

namespace tarvels::platform {
namespace {

constexpr int kMaxDepth = 64;

// The path without "." or ".." components and without a trailing separator.
fs::path normal(const fs::path& p) {
    fs::path q = p.lexically_normal();
    if (q.has_parent_path() && q.filename().empty()) q = q.parent_path();
    return q;
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- the trace's encoding: little-endian counts, length-prefixed texts ---

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_text(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

struct Reader {
    std::string_view in;
    bool ok = true;
    std::uint32_t u32() {
        if (in.size() < 4) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
        }
        in.remove_prefix(4);
        return v;
    }
    std::string text() {
        const std::uint32_t n = u32();
        if (!ok || in.size() < n) {
            ok = false;
            return {};
        }
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
};

constexpr std::string_view kTraceMagic = "tarvels power-loss trace 1\n";

}  // namespace

std::string_view world_name(PowerLossWorld world) {
    switch (world) {
        case PowerLossWorld::Dropped:
            return "everything unflushed dropped";
        case PowerLossWorld::EntriesKept:
            return "unflushed entries kept";
        case PowerLossWorld::PerFolder:
            return "each folder as of its own flush";
    }
    return "?";
}

std::string PowerLossTrace::encode() const {
    std::string out(kTraceMagic);
    put_u32(out, static_cast<std::uint32_t>(changes.size()));
    for (const DiskChange& c : changes) {
        put_u32(out, static_cast<std::uint32_t>(c.kind));
        put_u32(out, c.ok ? 1 : 0);
        put_u32(out, static_cast<std::uint32_t>(c.writer));
        put_text(out, c.a);
        put_text(out, c.b);
        put_text(out, c.bytes);
        put_u32(out, static_cast<std::uint32_t>(c.untouched));
    }
    put_u32(out, static_cast<std::uint32_t>(untouched.size()));
    for (const UntouchedFiles& files : untouched) {
        put_u32(out, static_cast<std::uint32_t>(files.size()));
        for (const auto& [path, bytes] : files) {
            put_text(out, path);
            put_text(out, bytes);
        }
    }
    put_u32(out, static_cast<std::uint32_t>(untouched_at_end));
    return out;
}

std::optional<PowerLossTrace> PowerLossTrace::decode(std::string_view bytes) {
    if (!bytes.starts_with(kTraceMagic)) return std::nullopt;
    Reader r{bytes.substr(kTraceMagic.size())};
    PowerLossTrace t;
    const std::uint32_t changes = r.u32();
    for (std::uint32_t i = 0; r.ok && i < changes; ++i) {
        DiskChange c;
        const std::uint32_t kind = r.u32();
        if (kind > static_cast<std::uint32_t>(DiskChange::Kind::RemoveJunction))
            return std::nullopt;
        c.kind = static_cast<DiskChange::Kind>(kind);
        c.ok = r.u32() == 1;
        c.writer = static_cast<int>(r.u32());
        c.a = r.text();
        c.b = r.text();
        c.bytes = r.text();
        c.untouched = static_cast<int>(r.u32());
        t.changes.push_back(std::move(c));
    }
    const std::uint32_t versions = r.u32();
    for (std::uint32_t i = 0; r.ok && i < versions; ++i) {
        UntouchedFiles files;
        const std::uint32_t n = r.u32();
        for (std::uint32_t j = 0; r.ok && j < n; ++j) {
            std::string path = r.text();
            std::string content = r.text();
            files.emplace_back(std::move(path), std::move(content));
        }
        t.untouched.push_back(std::move(files));
    }
    t.untouched_at_end = static_cast<int>(r.u32());
    if (!r.ok || !r.in.empty()) return std::nullopt;
    const auto known = [&](int v) { return v >= 0 && static_cast<std::size_t>(v) < versions; };
    for (const DiskChange& c : t.changes) {
        if (!known(c.untouched)) return std::nullopt;
    }
    if (!known(t.untouched_at_end)) return std::nullopt;
    return t;
}

UntouchedFiles read_untouched(const std::vector<std::string>& untouched) {
    UntouchedFiles out;
    std::error_code ec;
    for (const std::string& prefix : untouched) {
        const fs::path folder = fs::path(prefix).parent_path();
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string path = e.path().string();
            if (path.starts_with(prefix) && !path.ends_with("-shm")) names.push_back(path);
        }
        std::sort(names.begin(), names.end());
        for (std::string& path : names) {
            std::string bytes = read_whole(path);
            out.emplace_back(std::move(path), std::move(bytes));
        }
    }
    return out;
}

// --- the model ---

PowerLossModel::PowerLossModel(fs::path root, std::vector<std::string> untouched)
    : root_(normal(root)), untouched_(std::move(untouched)) {
    Node r;
    r.kind = Kind::Dir;
    nodes_.push_back(std::move(r));
    scan(0, root_);
}

bool PowerLossModel::is_untouched(const fs::path& p) const {
    const std::string& s = p.native();
    for (const std::string& u : untouched_) {
        if (s.compare(0, u.size(), u) == 0) return true;
    }
    return false;
}

std::optional<PowerLossModel::Place> PowerLossModel::place(const fs::path& given) const {
    fs::path p = normal(given);
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (is_untouched(p)) return std::nullopt;
        const fs::path rel = p.lexically_relative(root_);
        if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
        int cur = 0;
        std::optional<fs::path> redirect;
        std::vector<std::string> parts;
        for (const auto& c : rel) parts.push_back(c.string());
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const Node& n = nodes_[static_cast<std::size_t>(cur)];
            auto it = n.entries.find(parts[i]);
            if (it == n.entries.end()) return Place{-1, parts.back()};
            const Node& next = nodes_[static_cast<std::size_t>(it->second)];
            if (next.kind == Kind::Link) {
                // A folder part that is a link: go on from where it leads.
                fs::path target = next.target;
                if (!target.is_absolute()) return std::nullopt;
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

int PowerLossModel::node_at(const fs::path& p, bool follow) const {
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

int PowerLossModel::add_node(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
}

void PowerLossModel::lost(const std::string& what, const fs::path& p) {
    if (error_.empty()) error_ = what + " " + p.string();
}

void PowerLossModel::scan(int dir, const fs::path& p) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) {
        const fs::path child = e.path();
        if (is_untouched(child)) continue;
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
        const bool is_dir = n.kind == Kind::Dir;
        const int id = add_node(std::move(n));
        Node& d = nodes_[static_cast<std::size_t>(dir)];
        const std::string name = child.filename().string();
        d.entries[name] = id;
        d.durable_either[name] = id;
        d.durable_own[name] = id;
        if (is_dir) scan(id, child);
    }
}

int PowerLossModel::parts(const DiskChange& c) const {
    const bool synced =
        c.kind == DiskChange::Kind::WriteSynced || c.kind == DiskChange::Kind::CreateExclusive;
    return c.ok && synced ? 2 : 1;
}

void PowerLossModel::apply(const DiskChange& c) {
    const int n = parts(c);
    for (int part = 0; part < n; ++part) apply(c, part);
}

void PowerLossModel::apply(const DiskChange& c, int part) {
    using K = DiskChange::Kind;
    if (!c.ok) return;
    const auto file_of_writer = [&]() -> Node* {
        auto it = writers_.find(c.writer);
        if (it == writers_.end() || it->second < 0) return nullptr;
        return &nodes_[static_cast<std::size_t>(it->second)];
    };
    switch (c.kind) {
        case K::Open: {
            // Truncated: the content is empty now, the flushed one stays until the next flush.
            record_written(c.a, "");
            const int id = node_at(c.a, true);
            writers_[c.writer] =
                id >= 0 && nodes_[static_cast<std::size_t>(id)].kind == Kind::File ? id : -1;
            return;
        }
        case K::Write:
            if (Node* f = file_of_writer()) {
                f->content.append(c.bytes);
                f->dirty = true;
            }
            return;
        case K::Finish:
            if (Node* f = file_of_writer()) {
                f->durable = f->content;
                f->dirty = false;
            }
            return;
        case K::CreateDirs:
            record_new_dirs(c.a);
            return;
        case K::CreateDir: {
            Node n;
            n.kind = Kind::Dir;
            record_new_entry(c.a, std::move(n));
            return;
        }
        case K::CreateExclusive:
        case K::WriteSynced:
            if (part == 0) {
                // Created or truncated, and written, before the flush.
                record_written(c.a, c.bytes);
            } else if (const int id = node_at(c.a, true); id >= 0) {
                Node& f = nodes_[static_cast<std::size_t>(id)];
                f.durable = f.content;
                f.dirty = false;
            }
            return;
        case K::Replace:
            record_move(c.a, c.b, true);
            return;
        case K::Move:
            record_move(c.a, c.b, false);
            return;
        case K::Link: {
            auto dst = place(c.b);
            if (!dst) return;
            const int id = node_at(c.a, false);
            if (id < 0 || dst->dir < 0) return lost("a link the model cannot follow:", c.b);
            nodes_[static_cast<std::size_t>(dst->dir)].entries[dst->name] = id;
            return;
        }
        case K::RemoveFile:
        case K::RemoveDir:
        case K::RemoveJunction:
            record_removal(c.a);
            return;
        case K::SyncDir: {
            const int id = node_at(c.a, true);
            if (id >= 0 && nodes_[static_cast<std::size_t>(id)].kind == Kind::Dir) record_flush(id);
            return;
        }
        case K::MakeJunction: {
            Node n;
            n.kind = Kind::Link;
            n.target = c.a;
            record_new_entry(c.b, std::move(n));
            return;
        }
    }
}

void PowerLossModel::record_new_dirs(const fs::path& given) {
    const fs::path p = normal(given);
    fs::path prefix;
    for (const auto& c : p) {
        prefix /= c;
        auto pl = place(prefix);
        if (!pl) continue;
        if (pl->dir < 0) return lost("create_dirs below an unknown folder:", prefix);
        Node& d = nodes_[static_cast<std::size_t>(pl->dir)];
        if (d.entries.contains(pl->name)) continue;
        Node n;
        n.kind = Kind::Dir;
        const int id = add_node(std::move(n));
        nodes_[static_cast<std::size_t>(pl->dir)].entries[pl->name] = id;
    }
}

void PowerLossModel::record_new_entry(const fs::path& p, Node n) {
    auto pl = place(p);
    if (!pl) return;
    if (pl->dir < 0) return lost("a new entry in an unknown folder:", p);
    const int id = add_node(std::move(n));
    nodes_[static_cast<std::size_t>(pl->dir)].entries[pl->name] = id;
}

// The file at `p` (made when missing) now holds `bytes`, not yet flushed.
void PowerLossModel::record_written(const fs::path& p, std::string_view bytes) {
    const int existing = node_at(p, true);
    if (existing >= 0 && nodes_[static_cast<std::size_t>(existing)].kind == Kind::File) {
        Node& n = nodes_[static_cast<std::size_t>(existing)];
        n.content = std::string(bytes);
        n.dirty = true;
        return;
    }
    Node n;
    n.content = std::string(bytes);
    n.dirty = true;
    record_new_entry(p, std::move(n));
}

void PowerLossModel::record_move(const fs::path& from, const fs::path& to, bool replace) {
    auto src = place(from);
    auto dst = place(to);
    if (!src && !dst) return;
    if (replace && !dst) return;
    if (!src || !dst) return lost("a move across the modelled tree's edge:", from);
    if (src->dir < 0 || dst->dir < 0) return lost("a move the model cannot follow:", from);
    Node& s = nodes_[static_cast<std::size_t>(src->dir)];
    auto it = s.entries.find(src->name);
    if (it == s.entries.end()) return lost("a move of an unknown entry:", from);
    const int node = it->second;
    s.entries.erase(it);
    nodes_[static_cast<std::size_t>(dst->dir)].entries[dst->name] = node;
    const PendingMove m{src->dir, src->name, dst->dir, dst->name, node};
    moves_either_.push_back(m);
    moves_own_.push_back(m);
    // replace_file flushes the destination's folder.
    if (replace) record_flush(dst->dir);
}

void PowerLossModel::record_removal(const fs::path& p) {
    if (auto pl = place(p); pl && pl->dir >= 0) {
        nodes_[static_cast<std::size_t>(pl->dir)].entries.erase(pl->name);
    }
}

namespace {

// Makes the rename at `index` durable at both ends, except at `flushed`, whose durable
// entries are already its entries; and first the rename that brought the entry to where
// this one took it from, which a log has written before it.
template <class Moves, class Nodes, class Entries>
void settle(Moves& moves, Nodes& nodes, Entries member, std::size_t index, int flushed) {
    const auto m = moves[index];
    moves[index].node = -1;
    for (std::size_t j = 0; j < moves.size(); ++j) {
        if (moves[j].node == m.node && moves[j].to_dir == m.from_dir &&
            moves[j].to_name == m.from_name) {
            settle(moves, nodes, member, j, flushed);
        }
    }
    if (m.from_dir != flushed) {
        auto& from = nodes[static_cast<std::size_t>(m.from_dir)].*member;
        if (auto it = from.find(m.from_name); it != from.end() && it->second == m.node) {
            from.erase(it);
        }
    }
    if (m.to_dir != flushed)
        (nodes[static_cast<std::size_t>(m.to_dir)].*member)[m.to_name] = m.node;
}

template <class Moves>
void drop_settled(Moves& moves) {
    std::erase_if(moves, [](const auto& m) { return m.node < 0; });
}

}  // namespace

void PowerLossModel::record_flush(int dir) {
    Node& d = nodes_[static_cast<std::size_t>(dir)];
    const std::map<std::string, int> was_own = d.durable_own;
    d.durable_either = d.entries;
    d.durable_own = d.entries;
    // Either end: a rename through this folder becomes durable at its other end too.
    for (std::size_t i = 0; i < moves_either_.size(); ++i) {
        const auto& m = moves_either_[i];
        if (m.node >= 0 && (m.to_dir == dir || m.from_dir == dir)) {
            settle(moves_either_, nodes_, &Node::durable_either, i, dir);
        }
    }
    drop_settled(moves_either_);
    // Destination only: a rename into this folder is durable now; one out of it is not
    // yet, so its entry stays here, where it was durable, unless a newer entry took its
    // name (then it is lost until its destination is flushed).
    for (std::size_t i = 0; i < moves_own_.size(); ++i) {
        const auto& m = moves_own_[i];
        if (m.node < 0) continue;
        if (m.to_dir == dir) {
            settle(moves_own_, nodes_, &Node::durable_own, i, dir);
        } else if (m.from_dir == dir && !d.entries.contains(m.from_name)) {
            if (auto it = was_own.find(m.from_name); it != was_own.end() && it->second == m.node) {
                nodes_[static_cast<std::size_t>(dir)].durable_own[m.from_name] = m.node;
            }
        }
    }
    drop_settled(moves_own_);
}

// --- the rewrite ---

std::string PowerLossModel::bytes_in(const Node& n, PowerLossWorld world) const {
    if (!n.dirty) return n.durable.value_or(std::string());
    switch (world) {
        case PowerLossWorld::Dropped:
            return n.durable.value_or(std::string());
        case PowerLossWorld::EntriesKept:
            return std::string();
        case PowerLossWorld::PerFolder:
            return std::string(n.content.size(), '\0');
    }
    return std::string();
}

// Makes the real entry at `p` what node `id` is in `world`, touching only what differs:
// most of the tree is the same at every cut, and rewriting it all would cost more than the
// operation under test. A folder that the power loss takes goes whole, the untouched paths
// in it included: they were durable only as long as their folder was.
void PowerLossModel::materialise(int id, const fs::path& p, PowerLossWorld world, int depth) const {
    const Node& n = nodes_[static_cast<std::size_t>(id)];
    if (depth > kMaxDepth) return;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    const bool present = fs::exists(st);
    switch (n.kind) {
        case Kind::File: {
            const std::string bytes = bytes_in(n, world);
            if (fs::is_regular_file(st) && read_whole(p) == bytes) return;
            if (present) fs::remove_all(p, ec);
            write_whole(p, bytes);
            return;
        }
        case Kind::Link:
            if (fs::is_symlink(st) && fs::read_symlink(p, ec).string() == n.target) return;
            if (present) fs::remove_all(p, ec);
            fs::create_symlink(n.target, p, ec);
            return;
        case Kind::Dir: {
            if (present && (fs::is_symlink(st) || !fs::is_directory(st))) fs::remove_all(p, ec);
            if (!fs::is_directory(fs::symlink_status(p, ec))) fs::create_directory(p, ec);
            const auto& entries = entries_in(n, world);
            std::vector<fs::path> children;
            for (const auto& e : fs::directory_iterator(p, ec)) children.push_back(e.path());
            for (const fs::path& child : children) {
                if (is_untouched(child) || entries.contains(child.filename().string())) continue;
                fs::remove_all(child, ec);
            }
            for (const auto& [name, child] : entries) {
                const fs::path at = p / name;
                if (is_untouched(at)) continue;
                materialise(child, at, world, depth + 1);
            }
            return;
        }
    }
}

const std::map<std::string, int>& PowerLossModel::entries_in(const Node& dir,
                                                             PowerLossWorld world) const {
    switch (world) {
        case PowerLossWorld::Dropped:
            return dir.durable_either;
        case PowerLossWorld::EntriesKept:
            return dir.entries;
        case PowerLossWorld::PerFolder:
            return dir.durable_own;
    }
    return dir.entries;
}

void PowerLossModel::describe(int id, PowerLossWorld world, int depth, std::string& out) const {
    const Node& n = nodes_[static_cast<std::size_t>(id)];
    if (depth > kMaxDepth) return;
    switch (n.kind) {
        case Kind::File: {
            const std::string bytes = bytes_in(n, world);
            out += "f" + std::to_string(bytes.size()) + ":";
            out += bytes;
            return;
        }
        case Kind::Link:
            out += "l" + std::to_string(n.target.size()) + ":" + n.target;
            return;
        case Kind::Dir:
            out += "d{";
            for (const auto& [name, child] : entries_in(n, world)) {
                out += std::to_string(name.size()) + ":" + name;
                describe(child, world, depth + 1, out);
            }
            out += "}";
            return;
    }
}

std::string PowerLossModel::state_text(PowerLossWorld world) const {
    std::string out;
    describe(0, world, 0, out);
    return out;
}

void PowerLossModel::restore_untouched(const UntouchedFiles& files) const {
    std::error_code ec;
    for (const std::string& prefix : untouched_) {
        const fs::path folder = fs::path(prefix).parent_path();
        if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
        std::vector<fs::path> present;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            if (e.path().native().starts_with(prefix)) present.push_back(e.path());
        }
        for (const fs::path& p : present) {
            const bool kept = std::any_of(files.begin(), files.end(),
                                          [&](const auto& f) { return f.first == p.native(); });
            if (!kept) fs::remove_all(p, ec);
        }
        for (const auto& [path, bytes] : files) {
            if (!path.starts_with(prefix)) continue;
            if (fs::is_regular_file(fs::symlink_status(path, ec)) && read_whole(path) == bytes) {
                continue;
            }
            fs::remove_all(path, ec);
            write_whole(path, bytes);
        }
    }
}

void PowerLossModel::power_loss(PowerLossWorld world, const UntouchedFiles* untouched) const {
    materialise(0, root_, world, 0);
    if (untouched) restore_untouched(*untouched);
}

// --- the platform: forwarding, with each change recorded ---

PowerLossPlatform::PowerLossPlatform(Platform& inner, fs::path root,
                                     std::vector<std::string> untouched)
    : inner_(inner), model_(std::move(root), std::move(untouched)) {}

PowerLossTrace PowerLossPlatform::trace() const {
    std::lock_guard lock(mu_);
    PowerLossTrace t = trace_;
    UntouchedFiles now = read_untouched(model_.untouched());
    if (t.untouched.empty() || t.untouched.back() != now) t.untouched.push_back(std::move(now));
    t.untouched_at_end = static_cast<int>(t.untouched.size() - 1);
    return t;
}

void PowerLossPlatform::power_loss(PowerLossWorld world) {
    std::lock_guard lock(mu_);
    model_.power_loss(world);
}

std::string PowerLossPlatform::model_error() const {
    std::lock_guard lock(mu_);
    return model_.error();
}

DiskChange PowerLossPlatform::begin(DiskChange::Kind kind, const fs::path& a,
                                    const fs::path& b) const {
    DiskChange c;
    c.kind = kind;
    c.a = a.string();
    c.b = b.string();
    std::lock_guard lock(mu_);
    UntouchedFiles now = read_untouched(model_.untouched());
    if (trace_.untouched.empty() || trace_.untouched.back() != now) {
        trace_.untouched.push_back(std::move(now));
    }
    c.untouched = static_cast<int>(trace_.untouched.size() - 1);
    return c;
}

void PowerLossPlatform::end(DiskChange c, bool ok) const {
    c.ok = ok;
    std::lock_guard lock(mu_);
    model_.apply(c);
    trace_.changes.push_back(std::move(c));
}

int PowerLossPlatform::new_writer() const {
    std::lock_guard lock(mu_);
    return writers_++;
}

// --- forwarding: probes ---

bool PowerLossPlatform::is_absolute(const fs::path& p) const {
    return inner_.is_absolute(p);
}

PathForm PowerLossPlatform::path_form(const fs::path& p) const {
    return inner_.path_form(p);
}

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

// --- forwarding: changes, each recorded with its outcome ---

// A file written piece by piece: each write and the flush are changes of their own.
class PowerLossFileWriter final : public FileWriter {
  public:
    PowerLossFileWriter(const PowerLossPlatform& owner, std::unique_ptr<FileWriter> inner,
                        fs::path path, int id)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)), id_(id) {}

    SysStatus write(std::string_view bytes) override {
        DiskChange c = owner_.begin(DiskChange::Kind::Write, path_);
        c.writer = id_;
        c.bytes = std::string(bytes);
        auto done = inner_->write(bytes);
        owner_.end(std::move(c), done.has_value());
        return done;
    }
    SysStatus finish() override {
        DiskChange c = owner_.begin(DiskChange::Kind::Finish, path_);
        c.writer = id_;
        auto done = inner_->finish();
        owner_.end(std::move(c), done.has_value());
        return done;
    }

  private:
    const PowerLossPlatform& owner_;
    std::unique_ptr<FileWriter> inner_;
    fs::path path_;
    int id_;
};

SysResult<std::unique_ptr<FileWriter>> PowerLossPlatform::create_file(const fs::path& p) const {
    DiskChange c = begin(DiskChange::Kind::Open, p);
    c.writer = new_writer();
    auto inner = inner_.create_file(p);
    const int id = c.writer;
    end(std::move(c), inner.has_value());
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<PowerLossFileWriter>(*this, std::move(*inner), p, id);
}

SysStatus PowerLossPlatform::create_dirs(const fs::path& p, unsigned mode) const {
    DiskChange c = begin(DiskChange::Kind::CreateDirs, p);
    auto done = inner_.create_dirs(p, mode);
    if (!done) {
        // The folders made before the failure stay: recorded as far as they go.
        fs::path made;
        fs::path prefix;
        std::error_code ec;
        for (const auto& part : normal(p)) {
            prefix /= part;
            if (!fs::is_directory(prefix, ec)) break;
            made = prefix;
        }
        c.a = made.string();
    }
    const bool ok = done.has_value() || !c.a.empty();
    end(std::move(c), ok);
    return done;
}

SysStatus PowerLossPlatform::create_dir_exclusive(const fs::path& p) const {
    DiskChange c = begin(DiskChange::Kind::CreateDir, p);
    auto done = inner_.create_dir_exclusive(p);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::create_file_exclusive(const fs::path& p,
                                                   std::string_view bytes) const {
    DiskChange c = begin(DiskChange::Kind::CreateExclusive, p);
    c.bytes = std::string(bytes);
    auto done = inner_.create_file_exclusive(p, bytes);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::write_file_synced(const fs::path& p, std::string_view bytes) const {
    DiskChange c = begin(DiskChange::Kind::WriteSynced, p);
    c.bytes = std::string(bytes);
    auto done = inner_.write_file_synced(p, bytes);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::replace_file(const fs::path& from, const fs::path& to) const {
    DiskChange c = begin(DiskChange::Kind::Replace, from, to);
    auto done = inner_.replace_file(from, to);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::move_no_replace(const fs::path& from, const fs::path& to) const {
    DiskChange c = begin(DiskChange::Kind::Move, from, to);
    auto done = inner_.move_no_replace(from, to);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::link_no_replace(const fs::path& existing, const fs::path& link) const {
    DiskChange c = begin(DiskChange::Kind::Link, existing, link);
    auto done = inner_.link_no_replace(existing, link);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::remove_file(const fs::path& p) const {
    DiskChange c = begin(DiskChange::Kind::RemoveFile, p);
    auto done = inner_.remove_file(p);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::remove_empty_dir(const fs::path& p) const {
    DiskChange c = begin(DiskChange::Kind::RemoveDir, p);
    auto done = inner_.remove_empty_dir(p);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::sync_dir(const fs::path& p) const {
    DiskChange c = begin(DiskChange::Kind::SyncDir, p);
    auto done = inner_.sync_dir(p);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::make_junction(const fs::path& target, const fs::path& link) const {
    DiskChange c = begin(DiskChange::Kind::MakeJunction, target, link);
    auto done = inner_.make_junction(target, link);
    end(std::move(c), done.has_value());
    return done;
}

SysStatus PowerLossPlatform::remove_junction(const fs::path& link) const {
    DiskChange c = begin(DiskChange::Kind::RemoveJunction, link);
    auto done = inner_.remove_junction(link);
    end(std::move(c), done.has_value());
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
