// The transaction journal's form, writing and strict reading.
#include "transactions/journal.h"

#include <array>
#include <utility>

#include "lib/atomic_write.h"
#include "platform/platform.h"
#include "support/json.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Serves both directions: parse_journal finds a status by its text, while operation_status_text
// uses the enumerator's numeric value as the row index. Rows must therefore stay in the
// enumerators' order, with no gap; a row out of place would write one status and read back
// another. A new status needs its row here and a larger array size.
constexpr std::array<std::pair<std::string_view, OperationStatus>, 4> kOperationStatuses{{
    {"planned", OperationStatus::Planned},
    {"applying", OperationStatus::Applying},
    {"applied", OperationStatus::Applied},
    {"restored", OperationStatus::Restored},
}};

// An absent value becomes an explicit null, so its key still appears in the record and absence
// stays distinct from an empty string.
Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Each key written here must also be in the key list and the lambda of parse_journal, or the
// engine could not read back its own journal.
Json operation_json(const JournalOperation& op) {
    Json j = Json::object();
    j["id"] = op.id;
    j["position"] = op.position;
    // The path's own text is stored without normalisation, and parse_journal rebuilds the path
    // from that same string.
    j["targetRoot"] = op.target_root.native();
    j["targetRelative"] = op.target_relative.native();
    j["sourceObjectHash"] = op.source_object_hash;
    j["hashBefore"] = optional_text(op.hash_before);
    j["hashAfter"] = optional_text(op.hash_after);
    j["backupObjectHash"] = optional_text(op.backup_object_hash);
    j["existedBefore"] = op.existed_before;
    j["status"] = std::string(operation_status_text(op.status));
    j["updatedAt"] = op.updated_at;
    return j;
}

}  // namespace

// The cast is not range-checked, so the status must be one of the table's four. Index 2, for
// example, gives "applied".
std::string_view operation_status_text(OperationStatus status) {
    return kOperationStatuses[static_cast<std::size_t>(status)].first;
}

// Only builds the path and creates no folder: recovery "/r" with id "t1" gives
// "/r/transactions/t1/journal.json".
std::filesystem::path journal_file_path(const std::filesystem::path& recovery,
                                        std::string_view id) {
    return recovery / "transactions" / std::string(id) / "journal.json";
}

// The ordered JSON type keeps insertion order, so the keys appear in the file in the order
// assigned here.
Json journal_json(const TransactionJournal& journal) {
    Json j = Json::object();
    j["schemaVersion"] = journal.schema_version;
    j["id"] = journal.id;
    j["profileId"] = optional_text(journal.profile_id);
    j["status"] = std::string(transaction_status_text(journal.status));
    j["startedAt"] = journal.started_at;
    j["updatedAt"] = journal.updated_at;
    j["currentStep"] = journal.current_step;
    j["recoverySnapshotId"] = journal.recovery_snapshot_id;
    Json ops = Json::array();
    // The vector's order is kept, since a rollback walks the operations from last to first.
    for (const auto& op : journal.operations) ops.push_back(operation_json(op));
    j["operations"] = std::move(ops);
    return j;
}

Result<std::string> serialize_journal(const TransactionJournal& journal) {
    auto text = dump_pretty(journal_json(journal));
    if (!text) return fail(AppError::serialization(text.error()));
    return std::move(*text);
}

// Checks the form only; whether the journal is the expected one is decided in journal_from_bytes.
Result<TransactionJournal> parse_journal(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return fail(AppError::serialization(value.error()));
    RecordReader r(*value, {"schemaVersion", "id", "profileId", "status", "startedAt", "updatedAt",
                            "currentStep", "recoverySnapshotId", "operations"});
    TransactionJournal j;
    j.schema_version = r.integer<std::uint32_t>("schemaVersion");
    j.id = r.string("id");
    j.profile_id = r.optional_string("profileId");
    j.status = r.enumeration("status", kTransactionStatuses);
    j.started_at = r.string("startedAt");
    j.updated_at = r.string("updatedAt");
    j.current_step = r.string("currentStep");
    j.recovery_snapshot_id = r.string("recoverySnapshotId");
    j.operations = r.records<JournalOperation>(
        "operations",
        {"id", "position", "targetRoot", "targetRelative", "sourceObjectHash", "hashBefore",
         "hashAfter", "backupObjectHash", "existedBefore", "status", "updatedAt"},
        [](RecordReader& o) {
            JournalOperation op;
            op.id = o.string("id");
            op.position = o.integer<std::uint64_t>("position");
            op.target_root = o.string("targetRoot");
            op.target_relative = o.string("targetRelative");
            op.source_object_hash = o.string("sourceObjectHash");
            op.hash_before = o.optional_string("hashBefore");
            op.hash_after = o.optional_string("hashAfter");
            op.backup_object_hash = o.optional_string("backupObjectHash");
            op.existed_before = o.boolean("existedBefore");
            op.status = o.enumeration("status", kOperationStatuses);
            op.updated_at = o.string("updatedAt");
            return op;
        });
    // The field reads above are not checked one by one: the reader holds the failure until here,
    // so j must not be used before this test.
    if (!r.ok()) return fail(AppError::serialization(r.error()));
    return j;
}

// Serialization comes first, so a journal that cannot be turned into text leaves the file on disk
// as it was.
Status write_journal(const std::filesystem::path& path, const TransactionJournal& journal) {
    auto bytes = serialize_journal(journal);
    if (!bytes) return fail(bytes.error());
    return write_atomic(path, *bytes);
}

Result<std::string> read_journal_bytes(const std::filesystem::path& path) {
    // A file already known to be too large is refused before any buffer is taken for it;
    // the bounded read below covers one that grows in between.
    if (auto size = platform::os().file_size(path); size && *size > kJournalReadLimit) {
        return fail(AppError::serialization("journal larger than the read limit"));
    }
    auto bytes = platform::os().read_regular_file(path, kJournalReadLimit, false);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kJournalReadLimit) {
        return fail(AppError::serialization("journal larger than the read limit"));
    }
    return std::move(*bytes);
}

// Takes bytes already read, so a caller that holds them can validate without a second disk read.
Result<TransactionJournal> journal_from_bytes(std::string_view bytes, std::string_view id) {
    auto journal = parse_journal(bytes);
    if (!journal) return fail(journal.error());
    // The id inside must match the one asked for: a journal of "t1" found in the folder of "t2" is
    // refused, as is any schema version but 1.
    if (journal->id != id || journal->schema_version != 1) {
        return fail(AppError::recovery(kJournalMismatch));
    }
    return journal;
}

// The id is used twice, to locate the file and then to check its content.
Result<TransactionJournal> read_journal(const std::filesystem::path& recovery,
                                        std::string_view id) {
    auto bytes = read_journal_bytes(journal_file_path(recovery, id));
    if (!bytes) return fail(bytes.error());
    return journal_from_bytes(*bytes, id);
}

}  // namespace tarvels
