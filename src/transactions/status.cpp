// The transaction statuses' texts and their SQL lists.
#include "transactions/status.h"

namespace tarvels {

// Turns statuses into their stored text and back and builds quoted SQL lists, all from one table,
// so the directions cannot disagree.
std::string_view transaction_status_text(TransactionStatus status) {
    // The enumerator's value is the row index: Applied is 2, and row 2 holds "applied".
    return kTransactionStatuses[static_cast<std::size_t>(status)].first;
}

TransactionStatus status_from_text(std::string_view text) {
    // Unrecognised text therefore counts as unfinished and blocks every profile.
    return known_status(text).value_or(TransactionStatus::RollbackRequired);
}

std::optional<TransactionStatus> known_status(std::string_view text) {
    for (const auto& [t, status] : kTransactionStatuses) {
        if (t == text) return status;
    }
    return std::nullopt;
}

std::string status_sql_list(bool (*in)(TransactionStatus)) {
    std::string list;
    for (const auto& [text, status] : kTransactionStatuses) {
        if (!in(status)) continue;
        if (!list.empty()) list += ", ";
        list += '\'';
        list += text;
        list += '\'';
    }
    // Empty when `in` accepts no status.
    return list;
}

}  // namespace tarvels
