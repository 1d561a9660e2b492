// Recognising the program's own links whose target folder is gone.
#include "visual_packs/junctions/managed_links.h"

#include <algorithm>
#include <string>

#include "db/database.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "support/os_error.h"
#include "visual_packs/junctions/junction_places.h"

namespace tarvels {
namespace {

// Decides which links in FiveM's folder belong to the program and clears one of them when its
// target is gone. load_managed_roots gathers the configured root, the registered packs and the
// recorded places into one ManagedRoots, and LazyManagedRoots puts that reading off until a caller
// needs it. The ownership tests then compare a link's stored target with those paths as text,
// since the folder itself may no longer exist. clear_dangling_managed_link chains it all: probe
// the link, load the roots, test ownership, remove.
constexpr std::string_view kSelectPackRoots =
    "SELECT root_path, is_native FROM visual_packs ORDER BY created_at";

// Both paths are normalised first, so `..` cannot fake membership: with root D:/packs/a, the path
// D:/packs/a/../b becomes D:/packs/b and is refused. Comparing whole components also keeps
// D:/packs/ab out of D:/packs/a. The root itself counts as inside.
bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
    // An empty root has no component to compare, so without this test the loop would accept every
    // path.
    if (root.empty()) return false;
    const std::filesystem::path a = p.lexically_normal();
    const std::filesystem::path b = root.lexically_normal();
    auto pa = a.begin();
    for (auto pb = b.begin(); pb != b.end(); ++pb, ++pa) {
        // A trailing separator of the root reads as an empty last component.
        if (pb->empty() && std::next(pb) == b.end()) break;
        if (pa == a.end() || *pa != *pb) return false;
    }
    return true;
}

}  // namespace

Result<ManagedRoots> load_managed_roots(const AppState& state) {
    ManagedRoots out;
    // Settings that cannot be read vouch for no folder; the packs and the record still do.
    auto settings = load_settings(state.database);
    if (settings && settings->visual_pack_root) out.roots.push_back(*settings->visual_pack_root);
    auto c = open_connection(state.database.path());
    if (!c) return fail(c.error());
    Status read = c->for_each_row(kSelectPackRoots, [&](Statement& s) -> Status {
        auto root = s.column_text(0);
        if (!root) return fail(root.error());
        auto native = s.column_int64(1);
        if (!native) return fail(native.error());
        std::filesystem::path p(*root);
        // The first native row by created_at wins; a later one still joins `packs` and `roots`.
        if (*native != 0 && !out.native) out.native = p;
        out.packs.push_back(p);
        out.roots.push_back(std::move(p));
        return {};
    });
    if (!read) return fail(read.error());
    auto places = load_junction_places(state);
    if (!places) return fail(places.error());
    out.made = std::move(places->targets);
    out.links = std::move(places->links);
    return out;
}

// A failed load is not kept, so the next call reads again. The pointer refers to `roots_` and must
// not outlive this object.
Result<const ManagedRoots*> LazyManagedRoots::get() {
    if (!roots_) {
        auto loaded = load_managed_roots(state_);
        if (!loaded) return fail(loaded.error());
        roots_ = std::move(*loaded);
    }
    return &*roots_;
}

bool is_dangling_link(const std::filesystem::path& link) {
    auto& os = platform::os();
    auto kind = os.entry_kind(link);
    if (!kind) return false;
    if (*kind != platform::EntryKind::AbsoluteLink && *kind != platform::EntryKind::RelativeLink) {
        return false;
    }
    auto followed = os.follow_kind(link);
    // A follow that fails counts as unresolved, just like a missing target.
    return !followed || *followed == platform::EntryKind::Missing;
}

bool is_dangling_managed_link(const std::filesystem::path& link, const ManagedRoots& roots) {
    if (!is_dangling_link(link)) return false;
    auto& os = platform::os();
    auto kind = os.entry_kind(link);
    // is_dangling_link accepts relative links too, so the kind is probed again to leave those out.
    if (!kind || *kind != platform::EntryKind::AbsoluteLink) return false;
    auto target = os.read_link(link);
    if (!target || !os.is_absolute(*target)) return false;
    const std::filesystem::path normal = target->lexically_normal();
    return std::any_of(roots.roots.begin(), roots.roots.end(),
                       [&](const std::filesystem::path& root) { return inside(*target, root); }) ||
           std::any_of(roots.made.begin(), roots.made.end(),
                       [&](const std::filesystem::path& made) {
                           return made.lexically_normal() == normal;
                       });
}

// Unlike is_dangling_managed_link, this tests `packs` rather than `roots`. Recorded targets must
// match whole: a folder beneath one does not count.
bool is_our_link_target(const std::filesystem::path& target, const ManagedRoots& roots) {
    const std::filesystem::path normal = target.lexically_normal();
    return std::any_of(roots.packs.begin(), roots.packs.end(),
                       [&](const std::filesystem::path& root) { return inside(target, root); }) ||
           std::any_of(roots.made.begin(), roots.made.end(),
                       [&](const std::filesystem::path& made) {
                           return made.lexically_normal() == normal;
                       });
}

Result<bool> clear_dangling_managed_link(const std::filesystem::path& link,
                                         LazyManagedRoots& roots) {
    auto& os = platform::os();
    auto kind = os.entry_kind(link);
    if (kind && *kind == platform::EntryKind::Missing) return true;
    if (!is_dangling_link(link)) return false;
    // Loaded only once the link is known to dangle, so a missing entry or a working link gets its
    // answer without the database.
    auto known = roots.get();
    if (!known) return fail(known.error());
    if (!is_dangling_managed_link(link, **known)) return false;
    if (auto removed = os.remove_file(link); !removed) {
        return fail(AppError::junction(os_error_text(removed.error().err)));
    }
    return true;
}

}  // namespace tarvels
