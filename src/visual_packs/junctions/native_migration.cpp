// The migration of FiveM's own `mods` and `plugins` folders into the native pack.
#include "visual_packs/junctions/native_migration.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_attempt.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_switch.h"

namespace tarvels {
namespace {

// How many candidate names may be found taken beyond those the listing showed (a name made
// meanwhile, or one the file system folds onto a listed one) before the search gives up.
constexpr std::size_t kMaxUnlistedTaken = 1000;

bool is_real_folder(const JunctionState& state) {
    return state.kind == JunctionStateKind::EmptyDirectory ||
           state.kind == JunctionStateKind::NonEmptyDirectory;
}

// Where a real folder of FiveM's moves in the native root: the folder of its own name, or,
// when the native root already holds that name (the user's folders adopted earlier, and
// FiveM made a new one since), the first free "<name> (2)", "<name> (3)", ... beside it.
// Nothing there is ever overwritten or merged, and the apply is not stopped by it: the
// root is listed once, so the count passes every name it holds and a free one is always
// reached, after at most one more candidate than the root has entries.
Result<std::filesystem::path> free_native_place(const std::filesystem::path& native_root,
                                                const std::string& name) {
    auto& os = platform::os();
    auto listed = os.list_dir(native_root);
    if (!listed) return fail(io_error(listed.error()));
    const std::unordered_set<std::string> taken(listed->begin(), listed->end());
    std::size_t unlisted_taken = 0;
    for (std::uint64_t n = 1;; ++n) {
        const std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
        if (taken.contains(candidate)) continue;
        const std::filesystem::path place = native_root / candidate;
        // Not followed: even a dangling link there takes the name.
        auto found = os.entry_kind(place);
        if (!found) return fail(io_error(found.error()));
        if (*found == platform::EntryKind::Missing) return place;
        if (++unlisted_taken > kMaxUnlistedTaken) {
            return fail(AppError::junction(kNativePackNoFreeName));
        }
    }
}

Result<std::vector<JunctionOperation>> plan_adoption(const std::filesystem::path& fivem_app,
                                                     const std::filesystem::path& native_root) {
    std::vector<JunctionOperation> operations;
    for (const char* name : kVisualFolderNames) {
        auto link = junction_link_path(fivem_app, name);
        if (!link) return fail(link.error());
        auto state = probe_junction_state(*link);
        if (!state) return fail(state.error());
        if (state->kind == JunctionStateKind::Missing) continue;
        // Already linked (an earlier migration or a switch): nothing to adopt here. The
        // other folder may still be a real one that FiveM made since; it is adopted alone.
        if (state->kind == JunctionStateKind::Junction) continue;
        if (!is_real_folder(*state)) return fail(AppError::junction(kUnmanagedVisualEntry));
        auto target = free_native_place(native_root, name);
        if (!target) return fail(target.error());
        JunctionOperation op;
        op.link = std::move(*link);
        op.target = std::move(*target);
        op.previous = std::move(*state);
        operations.push_back(std::move(op));
    }
    if (operations.empty()) return fail(AppError::validation(kNoNativeFolders));
    return operations;
}

}  // namespace

Result<bool> native_migration_needed(const std::filesystem::path& fivem_app) {
    auto app = require_local_folder(fivem_app);
    if (!app) return fail(app.error());
    for (const char* name : kVisualFolderNames) {
        auto link = junction_link_path(*app, name);
        if (!link) return fail(link.error());
        auto state = probe_junction_state(*link);
        if (!state) return fail(state.error());
        if (state->kind == JunctionStateKind::Missing ||
            state->kind == JunctionStateKind::Junction) {
            continue;
        }
        if (is_real_folder(*state)) return true;
        return fail(AppError::junction(kUnmanagedVisualEntry));
    }
    return false;
}

Result<JunctionJournal> adopt_native_folders(const AppState& state, std::string_view profile_id,
                                             const std::filesystem::path& fivem_app,
                                             const std::filesystem::path& native_root) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());

    auto app = require_local_folder(fivem_app);
    if (!app) return fail(app.error());
    auto native = require_local_folder(native_root);
    if (!native) return fail(native.error());
    for (const auto* folder : {&*app, &*native}) {
        auto ntfs = is_ntfs_volume(*folder);
        if (!ntfs) return fail(ntfs.error());
        if (!*ntfs) return fail(AppError::junction(kMigrationNeedsNtfs));
    }
    auto operations = plan_adoption(*app, *native);
    if (!operations) return fail(operations.error());

    // A failed step's undo moves the folder back after the junction made here goes.
    const JunctionAttemptKind kind{kJournalKindAdoption, kStepMovingNative, kStepNativeAdopted,
                                   kMigrationVerifyFailed};
    return run_junction_attempt(
        state, profile_id, kind, std::move(*operations),
        [](JunctionOperation& op, const SaveJunctionJournal& save) -> Status {
            // A rename never copies: a native root on another volume fails here.
            if (auto moved = platform::os().move_no_replace(op.link, op.target); !moved) {
                return fail(io_error(moved.error()));
            }
            // Both folders flushed before the journal says "moved": the user's folder must
            // be found where the journal puts it after a power loss.
            if (Status s = flush_parent(op.target); !s) return s;
            if (Status s = flush_parent(op.link); !s) return s;
            op.moved_to_target = true;
            if (Status s = save(); !s) return s;
            if (Status s = make_junction(op.target, op.link); !s) return s;
            return flush_parent(op.link);
        });
}

}  // namespace tarvels
