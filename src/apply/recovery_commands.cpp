// The table of operations of each transaction kind, the finder that picks one by the
// journal's kind, and the recovery commands' bodies.
#include "apply/recovery_commands.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/platform.h"
#include "support/json.h"
#include "support/log.h"
#include "support/path_text.h"
#include "support/time.h"
#include "support/uuid.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "transactions/records.h"
#include "transactions/recovery.h"
#include "transactions/status.h"
#include "visual_packs/junctions/junction_journal.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using Kind = TransactionJudgement::Kind;

// A journal further along than its row is one whose row write failed or was cut short; so
// is one at the same status with another step (a restore's conflict recorded, its row
// write lost). A row is never moved back.
bool journal_ahead(const RecoveryItem& row, TransactionStatus journal, std::string_view step) {
    const int from = transaction_progress(row.status);
    const int to = transaction_progress(journal);
    return to > from || (to == from && row.status == journal && row.current_step != step);
}

// Whatever kept the journal from being read, or read it as no JSON document: a damaged
// journal, which the keep sets aside by a move that reads nothing. A failing disk (EIO) is no
// exception: it may last as long as the disk, and the keep is the one way on that needs no
// read of the journal.
bool damaged_read(const AppError& e) {
    return e.kind == ErrorKind::Serialization || e.kind == ErrorKind::Io;
}

TransactionManager manager_of(const AppState& state) {
    return new_transaction_manager(clone_app_paths(state.paths), state.database.path());
}

TransactionJudgement damaged(TransactionJudgement j, std::string why, AppError error) {
    j.kind = Kind::Damaged;
    j.damage = std::move(why);
    j.error = std::move(error);
    j.files.reset();
    j.junction.reset();
    // The keep sets it aside; nothing of FiveM's is restored without a journal.
    j.keep_possible = true;
    j.restore_possible = false;
    j.restore_blockers.clear();
    return j;
}

// The file engine's offers: see TransactionJudgement.
// A proof that failed where no file or link names the cause (the database): a blocker like
// a finding, so that the keep stays open.
std::vector<std::string> proof_failed(const AppError& error) {
    return {std::string(kProofFailedHead) + read_failure_cause(error) + kBlockerReadFailedEnd};
}

void judge_files(const AppState& state, TransactionJudgement& j, bool prove) {
    const TransactionJournal& journal = *j.files;
    const TransactionStatus status = journal.status;
    if (is_finished(status)) return;
    const bool keepable = is_keepable(status) || journal.current_step == kStepRestoreConflict;
    if (!describes_its_changes(journal)) {
        // The restore refuses it (kJournalDamaged); a keep of a transaction that claims no
        // applied state cannot say what it keeps either, so it sets the journal aside.
        if (!keepable) {
            j = damaged(std::move(j), "no operation", AppError::recovery(kJournalDamaged));
            return;
        }
        j.keep_possible = true;
        return;
    }
    j.keep_possible = keepable;
    if (!prove) return;
    // Every read that fails while proving (the file, its folder, its snapshot, a journal its
    // snapshot contradicts) is a blocker like a finding: the restore is refused, the keep
    // accepted.
    auto blockers = file_restore_blockers(manager_of(state), journal);
    j.proven = true;
    j.restore_blockers = blockers ? std::move(*blockers) : proof_failed(blockers.error());
    j.restore_possible = j.restore_blockers.empty();
    if (!j.restore_blockers.empty()) j.keep_possible = true;
}

// The junction engine's offers, as its keep and restore accept them.
void judge_junction(const AppState& state, TransactionJudgement& j, bool prove) {
    const JunctionJournal& journal = *j.junction;
    if (!journal.status) {
        // A restore takes a status none of ours as interrupted; a keep cannot say what it
        // keeps, and sets the journal aside.
        j.keep_sets_aside = true;
        j.damage = "status none of ours";
    } else if (is_finished(*journal.status)) {
        return;
    }
    const bool described = describes_its_changes(journal);
    const bool keepable = journal.status && (is_keepable(*journal.status) ||
                                             journal.current_step == kStepRestoreConflict);
    if (journal.status && !keepable && !described) {
        j.keep_sets_aside = true;
        j.damage = "does not describe its changes";
    }
    j.keep_possible = keepable || j.keep_sets_aside;
    if (!prove || !described) return;
    auto blockers = junction_restore_blockers(state, journal);
    j.proven = true;
    j.restore_blockers = blockers ? std::move(*blockers) : proof_failed(blockers.error());
    j.restore_possible = j.restore_blockers.empty();
    if (!j.restore_blockers.empty()) j.keep_possible = true;
}

Result<TransactionOutcome> outcome_of(const TransactionJournal& journal) {
    return TransactionOutcome{journal.id, std::string(transaction_status_text(journal.status))};
}

// What a kept or recovered junction journal answers. The engine has just written or
// accepted its status, so it is one of ours; a journal without one is refused, not
// reported with a status it does not have.
Result<TransactionOutcome> junction_outcome(const JunctionJournal& journal) {
    if (!journal.status) return fail(AppError::recovery(kJunctionJournalInvalid));
    return TransactionOutcome{journal.id, std::string(transaction_status_text(*journal.status))};
}

// The transaction's row, when it is unfinished.
Result<std::optional<RecoveryItem>> unfinished_row(const AppState& state, std::string_view id) {
    auto items = list_unfinished_transactions(state.database.path());
    if (!items) return fail(items.error());
    auto found = std::ranges::find(*items, id, &RecoveryItem::transaction_id);
    if (found == items->end()) return std::optional<RecoveryItem>();
    return std::optional<RecoveryItem>(std::move(*found));
}

// The error of a damaged journal that could not be moved aside: it names what the user
// has to make readable or move.
AppError not_set_aside(const std::filesystem::path& entry, const platform::SysError& cause) {
    log_warn("damaged transaction journal could not be set aside",
             {{"path", path_text_lossy(entry)}, {"error", debug_text(io_error(cause))}});
    return AppError::recovery(
        std::string(kJournalNotSetAside) + path_text_lossy(entry) + kJournalNotSetAsideTail,
        kSuggestJournalNotSetAside);
}

// Moves `entry` aside to `aside` in one step that never replaces anything, and makes the
// move outlive a power loss.
Status move_aside(const std::filesystem::path& entry, const std::filesystem::path& aside) {
    auto& os = platform::os();
    if (auto moved = os.move_no_replace(entry, aside); !moved) {
        return fail(not_set_aside(entry, moved.error()));
    }
    if (auto synced = os.sync_dir(aside.parent_path()); !synced) {
        return fail(io_error(synced.error()));
    }
    return {};
}

bool permission_refused(const platform::SysError& e) {
    return e.err == EACCES || e.err == EPERM;
}

// Ends an unfinished transaction whose journal is damaged, touching nothing outside the
// data folder: the journal (or whatever stands in the transaction folder's place, or the
// folder itself when it cannot be searched) is set aside under a name no reader takes for a
// journal, never deleted, then the row is closed "failed": it claims neither a keep nor a
// restore. Nothing (the old error then stands) when the transaction has no unfinished row.
Result<std::optional<TransactionOutcome>> close_damaged(const AppState& state, std::string_view id,
                                                        const std::string& damage) {
    auto row = unfinished_row(state, id);
    if (!row) return fail(row.error());
    if (!*row) return std::optional<TransactionOutcome>();

    auto& os = platform::os();
    const std::filesystem::path folder = transaction_dir(state.paths, id);
    const std::string mark = ".damaged-" + new_uuid_v7();
    const std::filesystem::path folder_aside = folder.parent_path() / (std::string(id) + mark);
    std::optional<std::filesystem::path> aside;
    auto at_folder = os.entry_kind(folder);
    if (!at_folder) {
        if (!permission_refused(at_folder.error())) return fail(io_error(at_folder.error()));
        // The transaction folder cannot be looked at because the folder holding it may not
        // be searched: that is the folder to name.
        return fail(not_set_aside(folder.parent_path(), at_folder.error()));
    }
    if (*at_folder == platform::EntryKind::Directory) {
        const std::filesystem::path journal = folder / "journal.json";
        auto at_journal = os.entry_kind(journal);
        if (!at_journal && permission_refused(at_journal.error())) {
            // A folder that may not be searched keeps its journal out of reach: the whole
            // folder goes aside instead.
            aside = folder_aside;
            if (Status s = move_aside(folder, *aside); !s) return fail(s.error());
        } else if (!at_journal) {
            return fail(io_error(at_journal.error()));
        } else if (*at_journal != platform::EntryKind::Missing) {
            aside = folder / ("journal.json" + mark);
            if (Status s = move_aside(journal, *aside); !s) return fail(s.error());
        }
    } else if (*at_folder != platform::EntryKind::Missing) {
        aside = folder_aside;
        if (Status s = move_aside(folder, *aside); !s) return fail(s.error());
    }

    if (Status s = update_transaction_status(state.database.path(), id, TransactionStatus::Failed,
                                             now_rfc3339(), kStepJournalSetAside);
        !s) {
        return fail(s.error());
    }
    log_warn("damaged transaction journal set aside; transaction closed as failed",
             {{"transaction", std::string(id)},
              {"damage", damage},
              {"set_aside_as", aside ? path_text_lossy(*aside) : std::string("nothing")}});
    return std::optional<TransactionOutcome>(TransactionOutcome{
        std::string(id), std::string(transaction_status_text(TransactionStatus::Failed))});
}

// Brings one unfinished row in line with its judged journal, of either kind. A journal
// that cannot be read or understood is a damaged file: its row stays as it is, in the
// recovery list, for the user to keep.
Status converge_row(const AppState& state, const RecoveryItem& item,
                    const TransactionJudgement& j) {
    if (j.files) {
        if (!journal_ahead(item, j.files->status, j.files->current_step)) return {};
        return update_transaction_rows(state.database.path(), *j.files);
    }
    if (j.junction && j.junction->status) {
        const TransactionStatus status = *j.junction->status;
        if (!journal_ahead(item, status, j.junction->current_step)) return {};
        return update_transaction_status(state.database.path(), j.junction->id, status,
                                         j.junction->updated_at, j.junction->current_step);
    }
    return {};
}

void apply_offers(RecoveryItem& item, const TransactionJudgement& j) {
    item.rollback_possible = j.restore_possible;
    item.keep_possible = j.keep_possible;
    item.journal_damaged = j.kind == Kind::Damaged;
    item.journal_unreadable = j.kind == Kind::Damaged && j.journal_unreadable;
    item.restore_blockers = j.restore_blockers;
}

void clear_offers(RecoveryItem& item) {
    apply_offers(item, TransactionJudgement{});
}

}  // namespace

nlohmann::ordered_json transaction_outcome_json(const TransactionOutcome& outcome) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["transactionId"] = outcome.transaction_id;
    out["status"] = outcome.status;
    return out;
}

nlohmann::ordered_json to_reply_json(const std::vector<TransactionOutcome>& outcomes) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const TransactionOutcome& outcome : outcomes) {
        out.push_back(transaction_outcome_json(outcome));
    }
    return out;
}

namespace {

// The kind named by a parsed journal document.
std::string kind_of(const nlohmann::json& document) {
    if (document.is_object()) {
        auto member = document.find("journalKind");
        if (member != document.end() && member->is_string()) return member->get<std::string>();
    }
    return std::string(kJournalKindFiles);
}

}  // namespace

Result<std::string> read_journal_kind(const AppPaths& paths, std::string_view transaction_id) {
    // A UUID holds no separator and no "..", so the id cannot lead the path elsewhere.
    if (!parse_uuid(transaction_id)) {
        return fail(AppError::transaction(kTransactionIdInvalid));
    }
    auto bytes = read_journal_bytes(journal_file_path(paths.recovery, transaction_id));
    if (!bytes) return fail(bytes.error());
    auto document = parse_strict(*bytes);
    if (!document) return fail(AppError::serialization(document.error()));
    return kind_of(*document);
}

Result<TransactionJudgement> judge_transaction(const AppState& state, std::string_view id,
                                               bool prove) {
    if (!parse_uuid(id)) return fail(AppError::transaction(kTransactionIdInvalid));
    TransactionJudgement j;
    j.id = std::string(id);
    // Another thread of this process moving transactions now: nothing can be proven until
    // it is done, and nothing is offered meanwhile.
    auto scope = enter_mutation_scope();
    if (!scope) {
        j.kind = Kind::Unreadable;
        j.error = scope.error();
        return j;
    }
    auto bytes = read_journal_bytes(journal_file_path(state.paths.recovery, id));
    if (!bytes) {
        if (!damaged_read(bytes.error())) {
            j.kind = Kind::Unreadable;
            j.error = bytes.error();
            return j;
        }
        j.journal_unreadable = true;
        return damaged(std::move(j), debug_text(bytes.error()), bytes.error());
    }
    auto document = parse_strict(*bytes);
    if (!document) {
        return damaged(std::move(j), "not JSON", AppError::serialization(document.error()));
    }
    const std::string kind = kind_of(*document);
    if (is_junction_kind(kind)) {
        auto journal = parse_junction_journal(*bytes);
        if (!journal) return damaged(std::move(j), "not a junction journal", journal.error());
        if (journal->id != id || journal->schema_version != 1 ||
            !is_junction_kind(journal->journal_kind)) {
            return damaged(std::move(j), "another transaction or format",
                           AppError::recovery(kJunctionJournalInvalid));
        }
        if (auto foreign = foreign_junction_paths(state, *journal)) {
            return damaged(std::move(j), *foreign, AppError::recovery(kJunctionJournalInvalid));
        }
        j.kind = Kind::Junction;
        j.junction = std::move(*journal);
        judge_junction(state, j, prove);
        return j;
    }
    if (kind != kJournalKindFiles) {
        return damaged(std::move(j), "unknown journal kind",
                       AppError::serialization("unknown journal kind"));
    }
    auto journal = journal_from_bytes(*bytes, id);
    if (!journal) {
        return damaged(std::move(j), "not a journal of its kind or another transaction",
                       journal.error());
    }
    j.kind = Kind::Files;
    j.files = std::move(*journal);
    judge_files(state, j, prove);
    return j;
}

Status begin_session_by_kind(const AppState& state, std::string_view transaction_id) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto j = judge_transaction(state, transaction_id, false);
    if (!j) return fail(j.error());
    switch (j->kind) {
        case Kind::Files: {
            auto journal = begin_session(manager_of(state), std::move(*j->files));
            if (!journal) return fail(journal.error());
            return {};
        }
        case Kind::Junction: {
            auto journal = begin_junction_session(state, transaction_id);
            if (!journal) return fail(journal.error());
            return {};
        }
        default:
            return fail(*j->error);
    }
}

Result<std::optional<AppError>> restore_refusal(const AppState& state,
                                                const TransactionJudgement& judgement) {
    using Refusal = std::optional<AppError>;
    if (judgement.kind == Kind::Unreadable) return Refusal(*judgement.error);
    if (judgement.kind != Kind::Damaged) return Refusal();
    // Nothing of FiveM's is ever touched without a journal that says what was changed.
    auto row = unfinished_row(state, judgement.id);
    if (!row) return fail(row.error());
    if (*row) return Refusal(AppError::recovery(kDamagedJournalNoRestore, kSuggestKeepDamaged));
    return Refusal(*judgement.error);
}

Result<TransactionOutcome> recover_judged(const AppState& state, TransactionJudgement judgement) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto refused = restore_refusal(state, judgement);
    if (!refused) return fail(refused.error());
    if (*refused) return fail(std::move(**refused));
    // A judgement with its proof hands the proof to the engine, which does not prove again:
    // a restore blocked by what could not be read is refused with those blockers named and
    // its conflict recorded, as for any other blocker.
    const RestoreProof proof{judgement.restore_blockers};
    if (judgement.kind == Kind::Files) {
        // A transaction that had already ended (kept by the session's end while the page
        // asked for a restore) is returned as it is: its own status says what happened.
        auto journal =
            judgement.proven
                ? recover_file_transaction(manager_of(state), std::move(*judgement.files), proof)
                : recover_file_transaction(manager_of(state), std::move(*judgement.files));
        if (!journal) return fail(journal.error());
        return outcome_of(*journal);
    }
    auto journal = judgement.proven
                       ? recover_junction_transaction(state, std::move(*judgement.junction), proof)
                       : recover_junction_transaction(state, std::move(*judgement.junction));
    if (!journal) return fail(journal.error());
    return junction_outcome(*journal);
}

Result<TransactionOutcome> recover_by_kind(const AppState& state, std::string_view transaction_id) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    // Judged with the proof, as the report judges it, so that the command does what the page
    // was offered.
    auto j = judge_transaction(state, transaction_id, true);
    if (!j) return fail(j.error());
    return recover_judged(state, std::move(*j));
}

Result<TransactionOutcome> keep_by_kind(const AppState& state, std::string_view transaction_id) {
    auto scope = enter_mutation_scope();
    if (!scope) return fail(scope.error());
    auto j = judge_transaction(state, transaction_id, true);
    if (!j) return fail(j.error());
    if (j->kind == Kind::Unreadable) return fail(*j->error);
    if (j->kind == Kind::Damaged || j->keep_sets_aside) {
        auto closed = close_damaged(state, transaction_id, j->damage);
        if (!closed) return fail(closed.error());
        if (*closed) return std::move(**closed);
        if (j->kind == Kind::Damaged) return fail(*j->error);
    }
    // The engines take the proof's verdict: a transaction blocked now, by a finding or by a
    // read that failed, is kept without being proven again (nor read where it cannot be).
    const RestoreProof proof{j->restore_blockers};
    if (j->kind == Kind::Files) {
        auto journal = complete_transaction(manager_of(state), std::move(*j->files), proof);
        if (!journal) return fail(journal.error());
        return outcome_of(*journal);
    }
    auto kept = complete_junction_transaction(state, std::move(*j->junction), proof);
    if (!kept) return fail(kept.error());
    return junction_outcome(*kept);
}

std::optional<std::vector<TransactionJudgement>> judge_unfinished(const AppState& state) {
    // While another thread of this process works on transactions, its own saves are the
    // ones to trust: a row read now could be overtaken by the next one, and offers judged now
    // could be stale a moment later.
    auto scope = enter_mutation_scope();
    if (!scope) return std::nullopt;
    std::vector<TransactionJudgement> judged;
    auto items = list_unfinished_transactions(state.database.path());
    if (!items) {
        log_warn("unfinished transactions could not be read to bring their rows in line",
                 {{"error", debug_text(items.error())}});
        return judged;
    }
    // One read of each journal: the judgement brings the row in line, then gives the offers.
    // A row that cannot be written stays one step behind; the others still move on, and the
    // report that follows is not refused for it.
    for (const RecoveryItem& item : *items) {
        auto j = judge_transaction(state, item.transaction_id, true);
        if (!j) continue;
        if (Status s = converge_row(state, item, *j); !s) {
            log_warn("transaction row could not be brought in line with its journal",
                     {{"transaction", item.transaction_id}, {"error", debug_text(s.error())}});
        }
        judged.push_back(std::move(*j));
    }
    return judged;
}

void apply_judgements(std::vector<RecoveryItem>& items,
                      const std::optional<std::vector<TransactionJudgement>>& judged) {
    for (RecoveryItem& item : items) {
        clear_offers(item);
        if (!judged) continue;
        auto found = std::ranges::find(*judged, item.transaction_id, &TransactionJudgement::id);
        if (found != judged->end()) apply_offers(item, *found);
    }
}

Result<std::vector<RecoveryItem>> list_recovery(const AppState& state) {
    const auto judged = judge_unfinished(state);
    // Read after the judgement: a row brought forward may have ended, or show its journal's
    // step now.
    auto items = list_unfinished_transactions(state.database.path());
    if (!items) return fail(items.error());
    apply_judgements(*items, judged);
    return items;
}

}  // namespace tarvels
