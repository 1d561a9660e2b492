// The junction switch to a visual pack.
#include "visual_packs/junctions/junction_switch.h"

#include <utility>
#include <vector>

#include "platform/platform.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_attempt.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/managed_links.h"

namespace tarvels {
namespace {

// A link that probes as missing but still occupies its place dangles. Ours (into a pack
// whose folder was deleted) is released at the switch like a missing entry; anyone else's
// is refused before anything is written, since a junction cannot be made over it.
Status check_dangling(const std::filesystem::path& link, LazyManagedRoots& roots) {
    if (!is_dangling_link(link)) return {};
    auto known = roots.get();
    if (!known) return fail(known.error());
    if (is_dangling_managed_link(link, **known)) return {};
    return fail(AppError::junction(kJunctionUnmanagedReparse));
}

Result<std::vector<JunctionOperation>> plan_switch(const std::filesystem::path& fivem_app,
                                                   const std::filesystem::path& pack_root,
                                                   LazyManagedRoots& roots) {
    std::vector<JunctionOperation> operations;
    for (const char* name : kVisualFolderNames) {
        const std::filesystem::path target = pack_root / name;
        auto kind = platform::os().follow_kind(target);
        // The FiveM entry of a name the pack lacks is left as it is.
        if (!kind || *kind != platform::EntryKind::Directory) continue;
        auto link = junction_link_path(fivem_app, name);
        if (!link) return fail(link.error());
        auto state = probe_junction_state(*link);
        if (!state) return fail(state.error());
        if (Status s = check_link_replaceable(*state); !s) return fail(s.error());
        if (state->kind == JunctionStateKind::Missing) {
            if (Status s = check_dangling(*link, roots); !s) return fail(s.error());
            // A dangling link that is released is recorded as the link it is, not as
            // nothing: a restore puts it back (or, for one of ours into a deleted pack, the
            // native pack's folder of the same name), so `mods` and `plugins` are never
            // left missing where something stood.
            if (is_dangling_link(*link)) {
                auto text = platform::os().read_link(*link);
                if (!text) return fail(io_error(text.error()));
                *state = JunctionState::junction(std::move(*text));
            }
        }
        JunctionOperation op;
        op.link = std::move(*link);
        op.target = target;
        op.previous = std::move(*state);
        operations.push_back(std::move(op));
    }
    if (operations.empty()) return fail(AppError::validation(kPackHasNoFolders));
    return operations;
}

}  // namespace

Result<JunctionJournal> switch_junctions(const AppState& state, std::string_view profile_id,
                                         const std::filesystem::path& fivem_app,
                                         const std::filesystem::path& pack_root) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());

    auto app = require_local_folder(fivem_app);
    if (!app) return fail(app.error());
    auto pack = require_local_folder(pack_root);
    if (!pack) return fail(pack.error());
    auto ntfs = is_ntfs_volume(*app);
    if (!ntfs) return fail(ntfs.error());
    if (!*ntfs) return fail(AppError::junction(kJunctionsNeedNtfs));
    LazyManagedRoots roots(state);
    auto operations = plan_switch(*app, *pack, roots);
    if (!operations) return fail(operations.error());

    const JunctionAttemptKind kind{kJournalKindSwitch, kStepSwitching, kStepVerified,
                                   kJunctionVerifyFailed};
    return run_junction_attempt(
        state, profile_id, kind, std::move(*operations),
        [&roots](JunctionOperation& op, const SaveJunctionJournal&) -> Status {
            // Our link left dangling by a deleted pack folder goes; anything else that
            // appeared since the plan stays, and making the junction fails on it.
            if (is_dangling_link(op.link)) {
                auto cleared = clear_dangling_managed_link(op.link, roots);
                if (!cleared) return fail(cleared.error());
            } else if (Status s = release_link(op.link, op.previous); !s) {
                return s;
            }
            if (Status s = make_junction(op.target, op.link); !s) return s;
            return flush_parent(op.link);
        });
}

}  // namespace tarvels
