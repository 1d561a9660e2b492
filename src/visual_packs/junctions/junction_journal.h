// The junction journal: the persistent record of one junction transaction (a switch of
// FiveM's `mods` and `plugins` entries to a visual pack, or the migration of FiveM's own
// folders into the native pack). One file per transaction at
// <recovery>/transactions/<id>/journal.json, beside the file-transaction journals, written
// before anything on disk changes and rewritten after every step; mirrored by one
// `transactions` row and one `transaction_operations` row per operation. The file is always
// written before the rows, so it is never older than them, and it is never deleted.
//
// Threads: any thread; no lock of its own. Callers that create, apply or restore hold the
// mutation lock (transactions/mutation_lock.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app_state.h"
#include "lib/error.h"
#include "transactions/journal.h"

namespace tarvels {

// The two journal kinds. No other kind belongs to this engine: a journal of any other kind
// text is no junction journal.
inline constexpr const char* kJournalKindSwitch = "junction";
inline constexpr const char* kJournalKindAdoption = "junction_adoption";

// Whether `kind` is one of the two kinds above (exact bytes).
bool is_junction_kind(std::string_view kind);

// The current steps written beside the statuses.
inline constexpr const char* kStepPrepared = "prepared";
inline constexpr const char* kStepSwitching = "switching_junctions";
inline constexpr const char* kStepMovingNative = "moving_native_folders";
inline constexpr const char* kStepVerified = "verified";
inline constexpr const char* kStepNativeAdopted = "native_adopted";
inline constexpr const char* kStepSessionActive = "session_active";
inline constexpr const char* kStepCompleted = "completed";
inline constexpr const char* kStepRestoring = "restoring_junctions";
inline constexpr const char* kStepRolledBack = "rolled_back";

// What a link path held. Declared order is the order of the kinds.
enum class JunctionStateKind {
    Missing,
    Junction,
    EmptyDirectory,
    NonEmptyDirectory,
    SymbolicLink,
    UnknownReparsePoint,
    File,
    Unsupported,
};

// "missing", "junction", "empty_directory", "non_empty_directory", "symbolic_link",
// "unknown_reparse_point", "file", "unsupported".
std::string_view junction_state_kind_text(JunctionStateKind kind);

struct JunctionState {
    JunctionStateKind kind = JunctionStateKind::Missing;
    // The canonical target; only for Junction, empty otherwise.
    std::filesystem::path target;

    static JunctionState missing() { return {}; }
    static JunctionState junction(std::filesystem::path target) {
        return {JunctionStateKind::Junction, std::move(target)};
    }
    static JunctionState of(JunctionStateKind kind) { return {kind, {}}; }
    bool operator==(const JunctionState&) const = default;
};

struct JunctionOperation {
    std::filesystem::path link;    // FiveM's application folder joined with "mods" or "plugins"
    std::filesystem::path target;  // where the junction points (or where the folder moves)
    JunctionState previous;        // what occupied `link` when the transaction was planned
    bool applied = false;          // the change is made and verified
    bool restored = false;         // the change is undone
    bool moved_to_target = false;  // a migration moved the real folder to `target`
    bool operator==(const JunctionOperation&) const = default;
};

struct JunctionJournal {
    std::uint32_t schema_version = 1;
    std::string journal_kind;  // kJournalKindSwitch or kJournalKindAdoption
    std::string id;
    std::string profile_id;
    // Kept as its text in the file (transactions/journal.h); nullopt for a text none of
    // ours, read from a damaged file, which is never written back.
    std::optional<TransactionStatus> status = TransactionStatus::Prepared;
    std::string started_at;
    std::string updated_at;
    std::string current_step;
    std::vector<JunctionOperation> operations;
    bool operator==(const JunctionJournal&) const = default;
};

// <recovery>/transactions/<id>/journal.json. No check of the id; no disk access.
std::filesystem::path junction_journal_path(const std::filesystem::path& recovery,
                                            std::string_view id);

// The file's bytes: pretty JSON, two-space indent, no final line break, every key in its
// fixed order. A path that is not valid UTF-8, or no status: Serialization.
Result<std::string> serialize_junction_journal(const JunctionJournal& journal);

// Strict reading (BOM, repeated key, wrong type, missing key, trailing text refused; unknown
// keys skipped; `movedToTarget` false when absent; a state's "target" required for a
// junction and null or absent otherwise; a status text none of ours is read as no status).
// Serialization error.
Result<JunctionJournal> parse_junction_journal(std::string_view text);

// Serialises and replaces the file with write_atomic (missing folders created).
// Serialization: nothing written. Io: the previous file stays whole.
Status write_junction_journal(const std::filesystem::path& path, const JunctionJournal& journal);
// Stamps `updatedAt` with the present time, writes the journal, then mirrors status,
// updatedAt and currentStep in the `transactions` row. A failed write leaves the row as it
// was; a failed row update leaves the file one step ahead. The caller keeps the stamped
// journal in either case.
Status save_junction_journal(const AppState& state, JunctionJournal& journal,
                             const std::filesystem::path& path);
// Inserts the `transactions` row (status "prepared" whatever the journal says) and one
// "planned" `transaction_operations` row per operation, all or none. Database error.
Status record_junction_transaction(const std::filesystem::path& database,
                                   const JunctionJournal& journal,
                                   const std::filesystem::path& path);
// Starts a junction transaction: a new "prepared" journal of `kind` holding `operations`,
// written to its file, then its rows inserted. The journal and its file path are returned;
// on failure nothing of the transaction exists beyond what the failed step left.
struct StartedJunctionJournal {
    JunctionJournal journal;
    std::filesystem::path path;
};
Result<StartedJunctionJournal> start_junction_journal(const AppState& state, std::string_view kind,
                                                      std::string_view profile_id,
                                                      std::vector<JunctionOperation> operations);
// Reads the whole file (Io on failure) and parses it (Serialization).
Result<JunctionJournal> read_junction_journal(const std::filesystem::path& path);

// The `target_redacted` of an operation row: the link's last component ("mods",
// "plugins"), or "junction" when it has none or it is not valid UTF-8.
std::string redacted_junction_target(const std::filesystem::path& link);

}  // namespace tarvels
