// What each transaction status means, in one place: its text, how far along a transaction's
// life it stands, and the sets every reader tests (the engines, the recovery commands, the
// session's end, the profile list) and every SQL filter on `transactions.status` is built
// from.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvels {

// Declared order matters (it is the order of the status table).
enum class TransactionStatus {
    Prepared,
    Applying,
    Applied,
    Launching,
    SessionActive,
    Restoring,
    Completed,
    Failed,
    RollbackRequired,
    RolledBack,
};

// The same text in the journal, the `transactions.status` column and the recovery list.
inline constexpr std::array<std::pair<std::string_view, TransactionStatus>, 10>
    kTransactionStatuses{{
        {"prepared", TransactionStatus::Prepared},
        {"applying", TransactionStatus::Applying},
        {"applied", TransactionStatus::Applied},
        {"launching", TransactionStatus::Launching},
        {"session_active", TransactionStatus::SessionActive},
        {"restoring", TransactionStatus::Restoring},
        {"completed", TransactionStatus::Completed},
        {"failed", TransactionStatus::Failed},
        {"rollback_required", TransactionStatus::RollbackRequired},
        {"rolled_back", TransactionStatus::RolledBack},
    }};

std::string_view transaction_status_text(TransactionStatus status);
// The status with exactly that text; any other text gives RollbackRequired. Never fails.
TransactionStatus status_from_text(std::string_view text);
// The status with exactly that text; nullopt for any other text (a damaged journal, or a
// row that no writer of ours made).
std::optional<TransactionStatus> known_status(std::string_view text);

// How far along its life a transaction is. The engines only move a transaction forward, and
// the journal is written before the row, so a journal further along than its row is one
// whose row write failed or was cut short.
constexpr int transaction_progress(TransactionStatus status) {
    switch (status) {
        case TransactionStatus::Prepared:
            return 0;
        case TransactionStatus::Applying:
            return 1;
        case TransactionStatus::Applied:
            return 2;
        case TransactionStatus::Launching:
            return 3;
        case TransactionStatus::SessionActive:
            return 4;
        case TransactionStatus::Restoring:
        case TransactionStatus::RollbackRequired:
            return 5;
        case TransactionStatus::Completed:
        case TransactionStatus::Failed:
        case TransactionStatus::RolledBack:
            return 6;
    }
    return 0;
}

// Completed, Failed and RolledBack; every other status is unfinished.
constexpr bool is_finished(TransactionStatus status) {
    return status == TransactionStatus::Completed || status == TransactionStatus::Failed ||
           status == TransactionStatus::RolledBack;
}

// Every unfinished status is in exactly one of the next two sets, on purpose. A transaction
// whose apply or restore stopped part way (Prepared, Applying, Restoring, RollbackRequired)
// may have left the managed files half written, which any apply of any profile would write
// over: it blocks every profile until it is recovered. One whose apply went through
// (Applied, Launching, SessionActive) is a profile in use, its changes whole: it is listed
// for recovery like any unfinished one, but only its session's end keeps or restores it.
constexpr bool blocks_every_profile(TransactionStatus status) {
    return status == TransactionStatus::Prepared || status == TransactionStatus::Applying ||
           status == TransactionStatus::Restoring || status == TransactionStatus::RollbackRequired;
}
// Applied, Launching and SessionActive: every operation is in place.
constexpr bool changes_applied(TransactionStatus status) {
    return status == TransactionStatus::Applied || status == TransactionStatus::Launching ||
           status == TransactionStatus::SessionActive;
}

// Applied and SessionActive: a session's own transactions, which its end (or the user)
// keeps as they are. Launching is read but never written, so nothing keeps it.
constexpr bool is_keepable(TransactionStatus status) {
    return status == TransactionStatus::Applied || status == TransactionStatus::SessionActive;
}

// Prepared and Applying: the profile's apply is under way (or was cut short).
constexpr bool is_being_applied(TransactionStatus status) {
    return status == TransactionStatus::Prepared || status == TransactionStatus::Applying;
}

// Applying and Restoring: an operation is being written or undone, so an interruption may
// have caught one half done.
constexpr bool may_be_half_done(TransactionStatus status) {
    return status == TransactionStatus::Applying || status == TransactionStatus::Restoring;
}

// The statuses `in` holds, quoted and in the table's order, for an SQL list:
// "'completed', 'failed', 'rolled_back'". Our own constant texts only; a statement is built
// from it once.
std::string status_sql_list(bool (*in)(TransactionStatus));

}  // namespace tarvels
