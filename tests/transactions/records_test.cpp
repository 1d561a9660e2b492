// The transaction rows: what is inserted and mirrored, completed_at, and the unfinished
// list with its rollbackPossible hint.
#include "transactions/records.h"

#include <gtest/gtest.h>

#include "txn_fixture.h"

namespace tarvels {
namespace {

using testing::write_file;
using txntest::EngineFolder;
using txntest::ok;

// Builds journals in memory, sends them through the insert and update calls under test, and reads
// the result back by raw SQL, by row lookup or through the unfinished list. A journal starts with
// both timestamps equal and one operation per relative path, and a test then changes single fields
// to reach the case it needs. Rows have to be inserted before an update can show anything, because
// an update for an unknown id succeeds without changing a row.
TransactionJournal journal_at(std::string id, TransactionStatus status, std::string started,
                              std::vector<std::string> relatives = {"CitizenFX.ini"}) {
    TransactionJournal j;
    j.id = std::move(id);
    j.status = status;
    j.started_at = started;
    j.updated_at = started;
    j.current_step = std::string(transaction_status_text(status));
    j.recovery_snapshot_id = "snapshot";
    // The index gives each operation its id and position: "t1" with two paths yields t1-op0 at 0
    // and t1-op1 at 1. Ids stay unique across journals as long as the transaction ids differ.
    for (std::size_t i = 0; i < relatives.size(); ++i) {
        JournalOperation op;
        op.id = j.id + "-op" + std::to_string(i);
        op.position = i;
        op.target_root = "/fivem";
        op.target_relative = relatives[i];
        op.source_object_hash = std::string(64, 'a');
        op.updated_at = started;
        j.operations.push_back(std::move(op));
    }
    return j;
}

// GoogleTest constructs a new fixture object for each test, so "t1" can be reused without meeting
// rows from another test.
class Records : public ::testing::Test {
  protected:
    // Writes the journal file first, then the rows, with the same path for both, so the stored
    // journal_path names a file that exists.
    void insert(const TransactionJournal& j) {
        const auto path = journal_file_path(d.paths.recovery, j.id);
        ok(write_journal(path, j));
        ok(insert_transaction_rows(d.database, j, path));
    }
    // Reads column 0 of each row, in query order. SQL NULL comes back as the text "NULL", so a
    // query whose column could hold that very word would be ambiguous.
    std::vector<std::string> texts(const char* sql) {
        Connection c = d.connect();
        std::vector<std::string> out;
        ok(c.for_each_row(sql, [&](Statement& s) -> Status {
            auto v = s.column_optional_text(0);
            if (!v) return fail(v.error());
            out.push_back(v->value_or("NULL"));
            return {};
        }));
        return out;
    }
    EngineFolder d;
};

TEST_F(Records, InsertWritesRedactedPlannedRows) {
    // The five paths cover the outcomes of redaction: a plain name is kept, "sub/x.ini" loses its
    // folder, and an empty path, one ending in ".." and one with a byte that is not valid UTF-8
    // all become "managed-file".
    TransactionJournal j =
        journal_at("t1", TransactionStatus::Prepared, "2026-01-01T00:00:00+00:00",
                   {"CitizenFX.ini", "", "sub/..", "sub/x.ini", "bad\xff"});
    j.operations[0].hash_before = std::string(64, 'b');
    j.operations[0].backup_object_hash = std::string(64, 'b');
    j.operations[0].hash_after = std::string(64, 'c');  // never inserted
    // The largest unsigned value, 18446744073709551615, does not fit a signed 64-bit column. The
    // row is expected to hold the signed maximum, 9223372036854775807, rather than a wrapped -1.
    j.operations[0].position = std::numeric_limits<std::uint64_t>::max();
    // The rows take a name that no journal could hold; the journal file is a stand-in.
    write_file(journal_file_path(d.paths.recovery, "t1"), "{\"schemaVersion\": 1}");
    ok(insert_transaction_rows(d.database, j, journal_file_path(d.paths.recovery, "t1")));
    // Sorting by id matches operation order only while the index has one digit; "t1-op10" would
    // sort before "t1-op2".
    EXPECT_EQ(texts("SELECT target_redacted FROM transaction_operations ORDER BY id"),
              (std::vector<std::string>{"CitizenFX.ini", "managed-file", "managed-file", "x.ini",
                                        "managed-file"}));
    // IFNULL is needed because joining a NULL with || makes the whole string NULL, which would
    // hide the other three columns.
    EXPECT_EQ(texts("SELECT status || ' ' || operation_kind || ' ' || source_redacted || ' ' || "
                    "IFNULL(hash_after, 'NULL') FROM transaction_operations WHERE id = 't1-op0'"),
              std::vector<std::string>{"planned replace_file snapshot_object NULL"});
    EXPECT_EQ(
        texts("SELECT CAST(position AS TEXT) FROM transaction_operations WHERE id = 't1-op0'"),
        std::vector<std::string>{"9223372036854775807"});
    EXPECT_EQ(texts("SELECT profile_id FROM transactions"), std::vector<std::string>{"NULL"});
    EXPECT_EQ(texts("SELECT journal_path FROM transactions"),
              std::vector<std::string>{journal_file_path(d.paths.recovery, "t1").string()});

    auto items = ok(list_unfinished_transactions(d.database));
    ASSERT_EQ(items.size(), 1u);
    // Comparing the whole dump also pins key order and the null profile. The path is spliced in
    // unescaped, so this matches only while the temporary folder's path has no character that JSON
    // escapes, such as a quote or backslash.
    EXPECT_EQ(
        recovery_item_json(items[0]).dump(),
        R"({"transactionId":"t1","profileId":null,"status":"prepared",)"
        R"("currentStep":"prepared","startedAt":"2026-01-01T00:00:00+00:00","journalPath":")" +
            journal_file_path(d.paths.recovery, "t1").string() +
            R"(","rollbackPossible":false,"keepPossible":false,"journalDamaged":false,)"
            R"("journalUnreadable":false,"restoreBlockers":[]})");
}

TEST_F(Records, UpdatesMirrorTheJournalAndStampCompletion) {
    TransactionJournal j =
        journal_at("t1", TransactionStatus::Prepared, "2026-01-01T00:00:00+00:00");
    insert(j);
    j.status = TransactionStatus::Applying;
    j.updated_at = "2026-01-01T00:00:01+00:00";
    j.operations[0].status = OperationStatus::Applied;
    // Unlike the insert, the update does carry hash_after into the row.
    j.operations[0].hash_after = std::string(64, 'a');
    ok(update_transaction_rows(d.database, j));
    d.expect_rows_mirror(j);
    EXPECT_EQ(d.row("t1")->completed_at, std::nullopt);

    // The stamp is the time passed in: RolledBack sets second 02, going back to Restoring leaves
    // it, and Completed replaces it with second 04.
    ok(update_transaction_status(d.database, "t1", TransactionStatus::RolledBack,
                                 "2026-01-01T00:00:02+00:00", "rolled_back"));
    EXPECT_EQ(d.row("t1")->completed_at, "2026-01-01T00:00:02+00:00");
    ok(update_transaction_status(d.database, "t1", TransactionStatus::Restoring,
                                 "2026-01-01T00:00:03+00:00", "r"));
    EXPECT_EQ(d.row("t1")->completed_at, "2026-01-01T00:00:02+00:00");  // kept
    ok(update_transaction_status(d.database, "t1", TransactionStatus::Completed,
                                 "2026-01-01T00:00:04+00:00", "c"));
    EXPECT_EQ(d.row("t1")->completed_at, "2026-01-01T00:00:04+00:00");  // overwritten
    // The operation rows are not touched by a status update.
    EXPECT_EQ(d.row("t1")->operations[0].status, "applied");

    // Unknown ids change nothing and are no error.
    ok(update_transaction_status(d.database, "nope", TransactionStatus::Completed, "t", "c"));
    ok(update_transaction_rows(d.database, journal_at("nope", TransactionStatus::Applied, "t")));
}

TEST_F(Records, FailedInsertLeavesNoRow) {
    TransactionJournal j = journal_at("t1", TransactionStatus::Prepared, "t", {"a", "b"});
    // Both operations are now "t1-op0". The transaction row must disappear along with the
    // operations, so the insert has to be all or nothing.
    j.operations[1].id = j.operations[0].id;  // second insert breaks the primary key
    EXPECT_EQ(txntest::err(insert_transaction_rows(d.database, j, "/j")).kind, ErrorKind::Database);
    EXPECT_FALSE(d.row("t1").has_value());
}

TEST_F(Records, UnfinishedListFiltersAndOrdersAndJudgesTheJournal) {
    // Insertion order is deliberately not start order: "late" gets minute 05, "done" 04, "back"
    // 03, "early" 02 and "gone" 01. A list in insertion order would put "late" first, and a leaked
    // Failed row would come before "early".
    const std::pair<const char*, TransactionStatus> rows[] = {
        {"late", TransactionStatus::SessionActive}, {"done", TransactionStatus::Completed},
        {"back", TransactionStatus::RolledBack},    {"early", TransactionStatus::Applied},
        {"gone", TransactionStatus::Failed},
    };
    int minute = 5;
    for (const auto& [id, status] : rows) {
        // The literal "0" before the minute allows one digit only, so counting down from 5 leaves
        // room for six rows.
        insert(journal_at(id, status, "2026-01-01T00:0" + std::to_string(minute--) + ":00+00:00"));
    }
    auto items = ok(list_unfinished_transactions(d.database));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].transaction_id, "early");
    EXPECT_EQ(items[0].status, TransactionStatus::Applied);
    EXPECT_EQ(items[1].transaction_id, "late");

    // The list reads no journal: whatever the file holds, or without one, it offers nothing
    // until the judgement of the apply layer fills the offers in.
    const auto path = journal_file_path(d.paths.recovery, "early");
    // The file is overwritten first and removed second; the insert above had already created it.
    for (const std::optional<std::string>& content :
         {std::optional<std::string>("{\"schemaVersion\": 1}"), std::optional<std::string>()}) {
        if (content) {
            write_file(path, *content);
        } else {
            std::filesystem::remove(path);
        }
        // Item 0 is "early", the transaction whose journal file is being changed.
        const RecoveryItem item = ok(list_unfinished_transactions(d.database))[0];
        EXPECT_FALSE(item.rollback_possible || item.keep_possible || item.journal_damaged);
        EXPECT_TRUE(item.restore_blockers.empty());
    }
}

}  // namespace
}  // namespace tarvels
