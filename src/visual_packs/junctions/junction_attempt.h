// The apply half that the switch and the native migration share: under mutation.lock, a new
// journal, then each operation made by the caller, verified and saved, and a failed attempt
// undone at once, in one place.
//
// Threads: the command thread (inside an apply). The caller holds the process-wide mutation
// scope for the whole call.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/app_state.h"
#include "lib/error.h"
#include "visual_packs/junctions/junction_journal.h"

namespace tarvels {

// What tells one kind of attempt from the other.
struct JunctionAttemptKind {
    const char* journal_kind;   // kJournalKindSwitch or kJournalKindAdoption
    const char* applying_step;  // the current step while the operations are made
    const char* applied_step;   // the current step once every one is verified
    const char* verify_failed;  // the Junction error of a junction that points elsewhere
};

// Saves the journal as it stands (save_junction_journal).
using SaveJunctionJournal = std::function<Status()>;
// Makes the change of one operation, ending with a junction at `op.link` to `op.target`,
// flushed. A step that changes more than the link saves the journal through `save` once
// what it flags is durable.
using MakeJunctionOperation =
    std::function<Status(JunctionOperation& op, const SaveJunctionJournal& save)>;

// Takes the lock, records the operations' links and targets (record_junction_places), starts
// a journal of `operations` ("prepared"), saves it "applying", then
// for each operation in order: `make`, a check that the link is a junction to the canonical
// target, `applied` flagged and saved; at the end "applied" with the kind's step, the lock
// released. The first failure stops it and is undone at once (undo_failed_attempt): the
// step's error, the cause, is returned whether or not that undo succeeds (a failed undo
// leaves the journal for recovery). A junction that points elsewhere is ours all the same
// and goes first; then the undo's own error is returned when it fails, else Junction
// `verify_failed`. The lock, the record and the journal's start fail without any undo.
Result<JunctionJournal> run_junction_attempt(const AppState& state, std::string_view profile_id,
                                             const JunctionAttemptKind& kind,
                                             std::vector<JunctionOperation> operations,
                                             const MakeJunctionOperation& make);

}  // namespace tarvels
