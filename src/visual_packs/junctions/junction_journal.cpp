// The junction journal's form, its strict reader, the save step and its database rows.
#include "visual_packs/junctions/junction_journal.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "db/database.h"
#include "lib/atomic_write.h"
#include "platform/platform.h"
#include "support/json.h"
#include "support/path_text.h"
#include "support/time.h"
#include "support/uuid.h"
#include "transactions/journal.h"
#include "transactions/records.h"

namespace tarvels {
namespace {

using Json = nlohmann::ordered_json;

// Row order must match the declared order of JunctionStateKind, because junction_state_kind_text
// uses the enum value as an index: EmptyDirectory is 2 and finds row 2, "empty_directory".
// read_state looks texts up in the same table, so a row out of place would make the written text
// and the read kind disagree.
constexpr std::array<std::pair<std::string_view, JunctionStateKind>, 8> kStateKinds{{
    {"missing", JunctionStateKind::Missing},
    {"junction", JunctionStateKind::Junction},
    {"empty_directory", JunctionStateKind::EmptyDirectory},
    {"non_empty_directory", JunctionStateKind::NonEmptyDirectory},
    {"symbolic_link", JunctionStateKind::SymbolicLink},
    {"unknown_reparse_point", JunctionStateKind::UnknownReparsePoint},
    {"file", JunctionStateKind::File},
    {"unsupported", JunctionStateKind::Unsupported},
}};

// The parameters are bound by position in record_junction_transaction: ?5 is the current step and
// ?6 the journal's path. The completion time and both error columns start as NULL.
constexpr std::string_view kInsertTransaction =
    "INSERT INTO transactions (id, profile_id, status, started_at, updated_at, completed_at,\n"
    "                          current_step, error_code, error_message_redacted, journal_path)\n"
    "VALUES (?1, ?2, 'prepared', ?3, ?4, NULL, ?5, NULL, NULL, ?6)";

// The text 'replace_junction' is also what the query in junction_places.cpp filters on to find
// junction journals, so the two must change together. Parameter ?4 fills `target_redacted`, while
// `source_redacted` is the same fixed text for every row.
constexpr std::string_view kInsertOperation =
    "INSERT INTO transaction_operations (id, transaction_id, position, operation_kind,\n"
    "                                    source_redacted, target_redacted, hash_before,\n"
    "                                    hash_after, backup_object_hash, status, updated_at)\n"
    "VALUES (?1, ?2, ?3, 'replace_junction', 'visual_pack', ?4, NULL, NULL, NULL, 'planned', ?5)";

// A path as journal text; a path without a Unicode form cannot be journaled.
Result<Json> path_json(const std::filesystem::path& p) {
    // The strict form is tried first so that a path is never stored altered. The lossy form serves
    // only the error message, where an approximate name is enough.
    auto text = path_text_strict(p);
    if (!text)
        return fail(AppError::serialization("path is not valid UTF-8: " + path_text_lossy(p)));
    return Json(*text);
}

// "target" is written for a junction alone, which matches read_state: that reader refuses a target
// on any other kind. A target left in a state of another kind is therefore dropped here, not
// saved.
Result<Json> state_json(const JunctionState& state) {
    Json j = Json::object();
    j["kind"] = std::string(junction_state_kind_text(state.kind));
    if (state.kind == JunctionStateKind::Junction) {
        auto target = path_json(state.target);
        if (!target) return fail(target.error());
        j["target"] = std::move(*target);
    }
    return j;
}

// The three conversions that can fail run before the object is built. Json is an ordered type, so
// the order of the assignments below is the order of the keys in the file.
Result<Json> operation_json(const JunctionOperation& op) {
    auto link = path_json(op.link);
    if (!link) return fail(link.error());
    auto target = path_json(op.target);
    if (!target) return fail(target.error());
    auto previous = state_json(op.previous);
    if (!previous) return fail(previous.error());
    Json j = Json::object();
    j["link"] = std::move(*link);
    j["target"] = std::move(*target);
    j["previous"] = std::move(*previous);
    j["applied"] = op.applied;
    j["restored"] = op.restored;
    j["movedToTarget"] = op.moved_to_target;
    return j;
}

JunctionState read_state(RecordReader& r) {
    JunctionState state;
    state.kind = r.enumeration("kind", kStateKinds);
    // A kind that was refused leaves nothing to judge the target by, so reading stops here.
    // Otherwise the target rule would be applied to a kind the file never named.
    if (!r.ok()) return state;
    if (state.kind == JunctionStateKind::Junction) {
        state.target = r.string("target");
    } else if (r.optional_string("target")) {
        // A null or absent target passes. Text beside, say, "missing" is a contradiction in the
        // record, and it fails the whole journal through the `r.ok()` check in
        // parse_junction_journal.
        r.refuse("target", "only a junction has a target");
    }
    return state;
}

// Nothing is checked between the fields. A refusal stays in the reader, and parse_junction_journal
// throws the operations away when it finds one.
JunctionOperation read_operation(RecordReader& r) {
    JunctionOperation op;
    op.link = r.string("link");
    op.target = r.string("target");
    op.previous = r.record<JunctionState>("previous", {"kind", "target"}, read_state);
    op.applied = r.boolean("applied");
    op.restored = r.boolean("restored");
    // A journal without this key reads as false, meaning that no folder was moved. A null also
    // becomes false at this point, which is why parse_junction_journal looks at the raw JSON again
    // afterwards.
    op.moved_to_target = r.optional_boolean("movedToTarget").value_or(false);
    return op;
}

}  // namespace

std::string_view junction_state_kind_text(JunctionStateKind kind) {
    // The value is used as an index without a range check, so `kind` must be one of the eight
    // declared values.
    return kStateKinds[static_cast<std::size_t>(kind)].first;
}

bool is_junction_kind(std::string_view kind) {
    return kind == kJournalKindSwitch || kind == kJournalKindAdoption;
}

std::filesystem::path junction_journal_path(const std::filesystem::path& recovery,
                                            std::string_view id) {
    return journal_file_path(recovery, id);
}

Result<std::string> serialize_junction_journal(const JunctionJournal& journal) {
    // A journal read with an unknown status text has no status. Refusing it here stops
    // write_junction_journal before it touches the file, so the unknown text on disk is not
    // replaced.
    if (!journal.status) return fail(AppError::serialization("junction journal: no status"));
    Json operations = Json::array();
    // One operation that cannot be expressed fails the whole journal. A shorter list would hide a
    // link that recovery needs to know about.
    for (const JunctionOperation& op : journal.operations) {
        auto j = operation_json(op);
        if (!j) return fail(j.error());
        operations.push_back(std::move(*j));
    }
    Json j = Json::object();
    j["schemaVersion"] = journal.schema_version;
    j["journalKind"] = journal.journal_kind;
    j["id"] = journal.id;
    j["profileId"] = journal.profile_id;
    j["status"] = std::string(transaction_status_text(*journal.status));
    j["startedAt"] = journal.started_at;
    j["updatedAt"] = journal.updated_at;
    j["currentStep"] = journal.current_step;
    j["operations"] = std::move(operations);
    auto bytes = dump_pretty(j);
    if (!bytes) return fail(AppError::serialization(bytes.error()));
    return *bytes;
}

Result<JunctionJournal> parse_junction_journal(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return fail(AppError::serialization(value.error()));
    RecordReader r(*value, {"schemaVersion", "journalKind", "id", "profileId", "status",
                            "startedAt", "updatedAt", "currentStep", "operations"});
    // All fields are read in one run and the reader is asked once, after the operations. Until
    // that check `j` may hold default values and must not be used.
    JunctionJournal j;
    j.schema_version = r.integer<std::uint32_t>("schemaVersion");
    j.journal_kind = r.string("journalKind");
    j.id = r.string("id");
    j.profile_id = r.string("profileId");
    // An unknown status is not a parse error: the field becomes nullopt and the rest of the
    // journal is still returned. Callers must test it before dereferencing.
    j.status = known_status(r.string("status"));
    j.started_at = r.string("startedAt");
    j.updated_at = r.string("updatedAt");
    j.current_step = r.string("currentStep");
    j.operations = r.records<JunctionOperation>(
        "operations", {"link", "target", "previous", "applied", "restored", "movedToTarget"},
        read_operation);
    // This must come before the loop below, which relies on "operations" having been accepted as a
    // list of well-formed records.
    if (!r.ok()) return fail(AppError::serialization("junction journal: " + r.error()));
    // The reader takes a null flag for an absent one; `movedToTarget` may only be absent.
    for (const Json& op : r.array("operations")) {
        // It stays null when the operation has no such flag, and that case is accepted. For
        // example, `"movedToTarget": null` is refused, while leaving the key out gives false.
        const Json* flag = nullptr;
        if (op.is_object() && op.contains("movedToTarget")) flag = &op.at("movedToTarget");
        // A record may also be given as an array of values in key order. `movedToTarget` is the
        // sixth key, so it is at index 5; an array of five elements has no flag to check.
        if (op.is_array() && op.size() == 6) flag = &op[5];
        if (flag != nullptr && flag->is_null()) {
            return fail(AppError::serialization("junction journal: null `movedToTarget`"));
        }
    }
    return j;
}

Status write_junction_journal(const std::filesystem::path& path, const JunctionJournal& journal) {
    auto bytes = serialize_junction_journal(journal);
    if (!bytes) return fail(bytes.error());
    return write_atomic(path, *bytes);
}

Status save_junction_journal(const AppState& state, JunctionJournal& journal,
                             const std::filesystem::path& path) {
    // Stamped before the write so that the file and the row carry the same time. The caller's
    // journal is changed directly, which is why it is taken by non-const reference.
    journal.updated_at = now_rfc3339();
    // When the write fails, the function returns before the row is touched. Updating the row first
    // could leave the database claiming a step that the journal does not show.
    if (Status s = write_junction_journal(path, journal); !s) return s;
    // Written, so it has a status.
    return update_transaction_status(state.database.path(), journal.id, *journal.status,
                                     journal.updated_at, journal.current_step);
}

Result<StartedJunctionJournal> start_junction_journal(const AppState& state, std::string_view kind,
                                                      std::string_view profile_id,
                                                      std::vector<JunctionOperation> operations) {
    StartedJunctionJournal started;
    // A reference into the result, so everything set below is already in the value returned at the
    // end.
    JunctionJournal& journal = started.journal;
    journal.schema_version = 1;
    journal.journal_kind = std::string(kind);
    journal.id = new_uuid_v7();
    journal.profile_id = std::string(profile_id);
    journal.status = TransactionStatus::Prepared;
    journal.started_at = now_rfc3339();
    // Copied rather than read from the clock again, so a new journal has identical start and
    // update times.
    journal.updated_at = journal.started_at;
    journal.current_step = kStepPrepared;
    journal.operations = std::move(operations);
    started.path = junction_journal_path(state.paths.recovery, journal.id);
    // If this fails, no row is inserted. If the insert after it fails, the "prepared" file remains
    // on disk, though no link has been changed by this function.
    if (Status s = write_junction_journal(started.path, journal); !s) return fail(s.error());
    if (Status s = record_junction_transaction(state.database.path(), journal, started.path); !s) {
        return fail(s.error());
    }
    return started;
}

Status record_junction_transaction(const std::filesystem::path& database,
                                   const JunctionJournal& journal,
                                   const std::filesystem::path& path) {
    auto connection = open_connection(database);
    if (!connection) return fail(connection.error());
    // The transaction row and its operation rows share this scope. Each early return below leaves
    // without reaching commit, so no partial set of rows is kept.
    auto scope = DeferredTransaction::begin(*connection);
    if (!scope) return fail(scope.error());
    auto inserted =
        connection->execute(kInsertTransaction, journal.id, journal.profile_id, journal.started_at,
                            journal.updated_at, journal.current_step, path_text_lossy(path));
    if (!inserted) return fail(inserted.error());
    // Positions follow the order of the vector, starting at 0: two operations get 0 and 1. This is
    // also their order in the journal's "operations" list.
    std::int64_t position = 0;
    for (const JunctionOperation& op : journal.operations) {
        // Each row gets an id of its own, which the journal does not hold; the transaction id and
        // the position are what tie a row to its operation.
        auto row = connection->execute(kInsertOperation, new_uuid_v7(), journal.id, position++,
                                       redacted_junction_target(op.link), journal.updated_at);
        if (!row) return fail(row.error());
    }
    return scope->commit();
}

Result<JunctionJournal> read_junction_journal(const std::filesystem::path& path) {
    // Bounded like the file engine's journals: a huge file is refused before it is held.
    auto bytes = read_journal_bytes(path);
    if (!bytes) return fail(bytes.error());
    return parse_junction_journal(*bytes);
}

std::string redacted_junction_target(const std::filesystem::path& link) {
    const std::filesystem::path name = link.filename();
    // A path that ends in a separator has an empty last component, so "app/mods/" gives "junction"
    // while "app/mods" gives "mods".
    if (name.empty()) return "junction";
    auto text = path_text_strict(name);
    return text ? *text : "junction";
}

}  // namespace tarvels
