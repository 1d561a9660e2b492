// The junction switch to a visual pack.
#include "visual_packs/junctions/junction_switch.h"

#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/time.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

Result<std::vector<JunctionOperation>> plan_switch(const std::filesystem::path& fivem_app,
                                                   const std::filesystem::path& pack_root) {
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
    auto operations = plan_switch(*app, *pack);
    if (!operations) return fail(operations.error());

    auto lock = acquire_mutation_lock(mutation_lock_path(state.paths.recovery));
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(state.database.path());

    auto started = start_junction_journal(state, kJournalKindSwitch, profile_id, std::move(*operations));
    if (!started) return fail(started.error());
    JunctionJournal& journal = started->journal;
    const std::filesystem::path& path = started->path;

    journal.status = status_text(TransactionStatus::Applying);
    journal.current_step = kStepSwitching;
    if (Status s = save_junction_journal(state, journal, path); !s) return fail(s.error());

    for (JunctionOperation& op : journal.operations) {
        if (Status s = release_link(op.link, op.previous); !s) return fail(s.error());
        if (Status s = make_junction(op.target, op.link); !s) return fail(s.error());
        auto made = probe_junction_state(op.link);
        if (!made) return fail(made.error());
        auto expected = platform::os().canonical(op.target);
        if (!expected) return fail(AppError::io(expected.error().text(), expected.error().err));
        if (made->kind != JunctionStateKind::Junction || made->target != *expected) {
            if (Status s = restore_junctions(state, journal, path); !s) return fail(s.error());
            return fail(AppError::junction(kJunctionVerifyFailed));
        }
        op.applied = true;
        if (Status s = save_junction_journal(state, journal, path); !s) return fail(s.error());
    }

    journal.status = status_text(TransactionStatus::Applied);
    journal.current_step = kStepVerified;
    if (Status s = save_junction_journal(state, journal, path); !s) return fail(s.error());
    lock->release();
    return journal;
}

}  // namespace tarvels
