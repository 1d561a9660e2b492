// The shared apply half of the junction transactions and its one failure exit.
#include "visual_packs/junctions/junction_attempt.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_places.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

// Whether the link now holds a junction to the operation's target, as the system names it.
Result<bool> made_as_planned(const JunctionOperation& op) {
    auto made = probe_junction_state(op.link);
    if (!made) return fail(made.error());
    auto expected = platform::os().canonical(op.target);
    if (!expected) return fail(io_error(expected.error()));
    return made->kind == JunctionStateKind::Junction && made->target == *expected;
}

// Every operation made, verified and flagged, then the journal "applied". Stops at the
// first failure; `misdirected` is set when that failure is a junction just made that points
// elsewhere.
Status apply_operations(const AppState& state, JunctionJournal& journal,
                        const std::filesystem::path& path, const JunctionAttemptKind& kind,
                        const MakeJunctionOperation& make,
                        std::optional<std::size_t>& misdirected) {
    const SaveJunctionJournal save = [&] { return save_junction_journal(state, journal, path); };
    journal.status = TransactionStatus::Applying;
    journal.current_step = kind.applying_step;
    if (Status s = save(); !s) return s;

    for (std::size_t i = 0; i < journal.operations.size(); ++i) {
        JunctionOperation& op = journal.operations[i];
        if (Status s = make(op, save); !s) return s;
        auto as_planned = made_as_planned(op);
        if (!as_planned) return fail(as_planned.error());
        if (!*as_planned) {
            misdirected = i;
            return fail(AppError::junction(kind.verify_failed));
        }
        op.applied = true;
        if (Status s = save(); !s) return s;
    }

    journal.status = TransactionStatus::Applied;
    journal.current_step = kind.applied_step;
    return save();
}

}  // namespace

Result<JunctionJournal> run_junction_attempt(const AppState& state, std::string_view profile_id,
                                             const JunctionAttemptKind& kind,
                                             std::vector<JunctionOperation> operations,
                                             const MakeJunctionOperation& make) {
    auto lock = acquire_mutation_lock(mutation_lock_path(state.paths.recovery));
    if (!lock) return fail(lock.error());
    const DatabaseKeepAlive keep_alive(state.database.path());

    // Before the journal: a journal whose places are not recorded would be judged against
    // today's settings alone, and refused once a pack or FiveM's folder moves.
    if (Status s = record_junction_places(state.database.path(), operations); !s) {
        return fail(s.error());
    }
    auto started =
        start_junction_journal(state, kind.journal_kind, profile_id, std::move(operations));
    if (!started) return fail(started.error());
    JunctionJournal& journal = started->journal;

    std::optional<std::size_t> misdirected;
    if (Status applied = apply_operations(state, journal, started->path, kind, make, misdirected);
        !applied) {
        // Undone at once, so a failed attempt leaves no unfinished transaction behind. When
        // the undo fails too, the journal stays for recovery and the step's own error, the
        // cause, is reported; only after a misdirected junction is the undo's error the one
        // reported, since a verification failure is then no longer all that went wrong.
        Status undone = undo_failed_attempt(state, journal, started->path, misdirected);
        if (misdirected && !undone) return fail(undone.error());
        return fail(applied.error());
    }
    lock->release();
    return std::move(journal);
}

}  // namespace tarvels
