// Session rows: one row of `sessions` per run of FiveM started by a launch, opened when
// FiveM has started and closed once, with the decision taken about the profile's state,
// when the program notices that FiveM has exited. At most one row is open at a time; the
// open row is the program's notion of a FiveM session in progress.
//
// Threads: any thread. Every query opens its own connection and closes it after that
// query; the update that closes a row is guarded by "ended_at IS NULL", so when the
// session watcher and the start-up reconciliation both close the same row, the second
// fails with kActiveSessionNotFound and changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/sqlite.h"
#include "lib/error.h"
#include "lib/restore_policy.h"
#include "support/time.h"

namespace tarvels {

inline constexpr const char* kSessionAlreadyTracked = "Une session FiveM est déjà suivie.";
inline constexpr const char* kRestoreDecisionUnknown = "Décision de restauration inconnue.";
inline constexpr const char* kActiveSessionNotFound = "Session active introuvable.";

// The decisions a closed row may carry: a restore policy's text (lib/restore_policy.h), or
// this one, which is accepted but no caller writes.
inline constexpr std::string_view kDecisionLaunchFailed = "launch_failed";

// True for exactly those texts (case-sensitive).
bool is_restore_decision(std::string_view decision);

struct SessionRecord {
    std::string id;
    std::string profile_id;
    std::optional<std::string> transaction_id;
    // Null when the column is null or holds a value outside 0..4294967295.
    std::optional<std::uint32_t> fivem_pid;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::string> restore_decision;
    // The FiveM.exe the launch started: whether the session still runs is judged by this
    // program, whatever the settings say now. Unknown for rows written before the program
    // kept it. Not sent to the page.
    std::optional<std::filesystem::path> fivem_executable;
    // When the process `fivem_pid` started (platform::ProcessInfo::started), read just after
    // the launch: with the id it tells that process from a later one that got the same id.
    // Unknown when FiveM had already ended then, and for rows written before the program
    // kept it. Not sent to the page.
    std::optional<std::uint64_t> fivem_started;
    // Every transaction the launch applied, in apply order (the first is `transaction_id`).
    // Unknown for rows written before the program kept it. Not sent to the page.
    std::optional<std::vector<std::string>> transaction_ids;
    // Written with the close: the policy the end carried out (lib/restore_policy.h), and,
    // when an automatic keep or restore stopped, the user-facing sentences that say why and
    // what is on disk. Unknown for open rows and for rows closed before the program kept
    // them. Not sent to the page as such (the bootstrap report's pendingSession carries them).
    std::optional<std::string> restore_policy;
    std::optional<std::string> restore_stopped;

    bool operator==(const SessionRecord&) const = default;
};

// {"id", "profileId", "transactionId", "fivemPid", "startedAt", "endedAt",
// "restoreDecision"} in that order, absent values as null.
nlohmann::ordered_json session_record_json(const SessionRecord& session);
inline nlohmann::ordered_json to_reply_json(const SessionRecord& session) {
    return session_record_json(session);
}

// One row of a query that selects id, profile_id, transaction_id, fivem_pid, started_at,
// ended_at, restore_decision in that order, then fivem_executable, fivem_started,
// transaction_ids, restore_policy and restore_stopped when the query selects them (in that
// order). A column of another type, or transaction_ids that is no JSON array of texts, is a
// Database error.
Result<SessionRecord> session_from_row(const Statement& row);

// The open row (ended_at NULL) started last, or nullopt when none is open. The second form
// reads on the caller's connection, inside whatever transaction it holds.
Result<std::optional<SessionRecord>> select_active_session(const DatabaseFile& database);
Result<std::optional<SessionRecord>> select_active_session(Connection& connection);
// The row with this id, or nullopt when there is none.
Result<std::optional<SessionRecord>> find_session(const DatabaseFile& database,
                                                  std::string_view id);
// The row with this id; a missing row is a Database error.
Result<SessionRecord> select_session(const DatabaseFile& database, std::string_view id);
// The row started last, open or closed, or nullopt when there is none; on the caller's
// connection.
Result<std::optional<SessionRecord>> select_latest_session(Connection& connection);

// Opens a row for a launch that has started FiveM (`fivem_executable`: the program it
// started; `fivem_started`: when the process `fivem_pid` started; `transaction_ids`: every
// transaction the launch applied, in apply order, kept in the same insert): refused with
// Process kSessionAlreadyTracked while another row is open (nothing written); otherwise a new
// id, started now, read back.
Result<SessionRecord> track_session(
    const DatabaseFile& database, std::string_view profile_id,
    const std::optional<std::string>& transaction_id, std::optional<std::uint32_t> fivem_pid,
    const std::optional<std::filesystem::path>& fivem_executable = std::nullopt,
    std::optional<std::uint64_t> fivem_started = std::nullopt,
    const std::optional<std::vector<std::string>>& transaction_ids = std::nullopt,
    const Clock& clock = system_clock_now);

// Closes the open row with this id: Validation kRestoreDecisionUnknown for a decision
// outside the four texts (nothing written), Validation kActiveSessionNotFound when no open
// row has this id (unknown, or closed already); otherwise ended now, read back.
Result<SessionRecord> end_session(const DatabaseFile& database, std::string_view session_id,
                                  std::string_view decision, const Clock& clock = system_clock_now);
// The same, writing in the same update the policy the end carried out and why an automatic
// keep or restore stopped (nothing: NULL).
Result<SessionRecord> end_session(const DatabaseFile& database, std::string_view session_id,
                                  std::string_view decision, RestorePolicy policy,
                                  const std::optional<std::string>& restore_stopped,
                                  const Clock& clock = system_clock_now);

}  // namespace tarvels
