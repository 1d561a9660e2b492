// The transaction journal: the file from which a file transaction can be finished or
// undone after a crash. One per transaction, at <recovery>/transactions/<id>/journal.json,
// pretty JSON (two-space indent, no final line break), every key always written. The
// database rows mirror it and are always written after it, so after a crash the file is
// never behind the database. Nothing deletes a journal.
//
// Threads: any thread; no lock of its own. Each write replaces the whole file in one move,
// so a concurrent reader sees the previous or the next version, never a mixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.h"
#include "transactions/status.h"

namespace tarvels {

inline constexpr const char* kJournalMismatch = "Le journal ne correspond pas à la transaction.";

// The current step a restore writes, of either kind of transaction, when it stopped before
// changing anything because something on disk is no longer what the transaction left
// there. The status stays as it was (a reader that does not know the step sees the
// transaction where it stood); the step lets the user keep it whatever that status is.
inline constexpr const char* kStepRestoreConflict = "restore_conflict";
// The advice of an error that stopped a restore before it changed anything: the keep is
// what works, or the file put back as it was.
inline constexpr const char* kSuggestKeepAfterConflict =
    "Choisissez « Conserver l’état » pour garder l’état actuel, ou remettez le fichier tel "
    "qu’il était puis restaurez.";
// The most any reader takes of a journal file, of either kind. A journal holds a handful of
// operations and weighs a few kilobytes; a file past this is no journal of ours, and is
// refused before its content is held in memory.
inline constexpr std::uint64_t kJournalReadLimit = 64ull * 1024 * 1024;
// Follows the conflicts' sentences in the reply of such a restore.
inline constexpr const char* kRestoredNothingTail =
    " Rien n’a été restauré ; « Conserver l’état » termine la transaction en gardant l’état "
    "actuel.";

enum class OperationStatus { Planned, Applying, Applied, Restored };

// "planned", "applying", "applied", "restored".
std::string_view operation_status_text(OperationStatus status);

struct JournalOperation {
    std::string id;
    std::uint64_t position = 0;
    std::filesystem::path target_root;
    std::filesystem::path target_relative;
    std::string source_object_hash;
    std::optional<std::string> hash_before;
    std::optional<std::string> hash_after;
    std::optional<std::string> backup_object_hash;
    bool existed_before = false;
    OperationStatus status = OperationStatus::Planned;
    std::string updated_at;
    bool operator==(const JournalOperation&) const = default;
};

struct TransactionJournal {
    std::uint32_t schema_version = 1;
    std::string id;
    std::optional<std::string> profile_id;
    TransactionStatus status = TransactionStatus::Prepared;
    std::string started_at;
    std::string updated_at;
    std::string current_step;
    std::string recovery_snapshot_id;
    std::vector<JournalOperation> operations;
    bool operator==(const TransactionJournal&) const = default;
};

// <recovery>/transactions/<id>/journal.json. No check of the id; no disk access.
std::filesystem::path journal_file_path(const std::filesystem::path& recovery, std::string_view id);

nlohmann::ordered_json journal_json(const TransactionJournal& journal);
// The file's bytes; Serialization error for a path that is not valid UTF-8.
Result<std::string> serialize_journal(const TransactionJournal& journal);
// Strict about what the journal needs, tolerant of additions: keys in any order, unknown
// keys (journalKind included) skipped, the four nullable members may be missing, a
// duplicated key, a BOM, trailing text, a non-integer or negative number or an unknown
// status text refused. Serialization error.
Result<TransactionJournal> parse_journal(std::string_view text);

// Serialises, then replaces the file atomically and durably (missing folders created).
// Serialization: nothing written. Io: the previous journal stays whole.
Status write_journal(const std::filesystem::path& path, const TransactionJournal& journal);

// The bytes of a journal file, at most kJournalReadLimit of them: Io when it cannot be read
// (no regular file, permissions, a failing disk), Serialization when it is larger.
Result<std::string> read_journal_bytes(const std::filesystem::path& path);

// Parses journal bytes already read for `id`: parse_journal, then Recovery kJournalMismatch
// when its id differs byte for byte or its schemaVersion is not 1.
Result<TransactionJournal> journal_from_bytes(std::string_view bytes, std::string_view id);

// Reads the journal of `id` (used unchanged in the path; read_journal_bytes). Io when unreadable,
// Serialization when not a journal, Recovery kJournalMismatch when its id differs byte for
// byte or its schemaVersion is not 1. Changes nothing.
Result<TransactionJournal> read_journal(const std::filesystem::path& recovery, std::string_view id);

}  // namespace tarvels
