// The recovery commands: the journal kind read from real journal files, the choice of the
// engine it makes (a file transaction and a real junction transaction, kept and recovered),
// what each engine refuses, and the three commands through the program's dispatcher.
#include "apply/recovery_commands.h"

#include <gtest/gtest.h>

#include "apply/apply.h"
#include "apply_fixture.h"
#include "support/log.h"
#include "support/uuid.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

void write_journal_text(const World& w, const std::string& id, std::string_view text) {
    const fs::path folder = w.state.paths.recovery / "transactions" / id;
    fs::create_directories(folder);
    testing::write_file(folder / "journal.json", text);
}

TEST(JournalKind, KindTextAndJunctionRule) {
    World w;
    struct Case {
        std::string journal;
        std::string kind;
        bool junction;
    };
    const std::vector<Case> cases = {
        {R"({"schemaVersion":1})", "files", false},
        {R"({"journalKind":"junction","id":"x"})", "junction", true},
        {R"({"id":"x","journalKind":"junction_adoption"})", "junction_adoption", true},
        {R"({"journalKind":"junctionX"})", "junctionX", false},
        {R"({"journalKind":"Junction"})", "Junction", false},
        {R"({"journalKind":"junctio"})", "junctio", false},
        {R"({"journalKind":1})", "files", false},
        {R"({"journalKind":null})", "files", false},
        {R"({"journalKind":["junction"]})", "files", false},
        {R"(["junction"])", "files", false},
        {R"("junction")", "files", false},
    };
    for (const Case& c : cases) {
        const std::string id = new_uuid_v7();
        write_journal_text(w, id, c.journal);
        EXPECT_EQ(ok(read_journal_kind(w.state.paths, id)), c.kind) << c.journal;
        EXPECT_EQ(is_junction_kind(c.kind), c.junction) << c.kind;
    }
}

TEST(JournalKind, ReadErrors) {
    World w;
    // No journal folder at all.
    EXPECT_EQ(err(read_journal_kind(w.state.paths, new_uuid_v7())).kind, ErrorKind::Io);
    // Not one JSON document.
    for (std::string_view text : {"{", "{} {}", "", "{\"a\":1,\"a\":2}"}) {
        const std::string id = new_uuid_v7();
        write_journal_text(w, id, text);
        EXPECT_EQ(err(read_journal_kind(w.state.paths, id)).kind, ErrorKind::Serialization) << text;
    }
    // Ids that could lead the path elsewhere are refused before any path is built: a
    // journal planted where they would point is never read.
    write_journal_text(w, "planted", R"({"journalKind":"junction"})");
    for (std::string_view id : {"../transactions/planted", "planted", "a/b", "..", "",
                                "0190e6f0-0000-7000-8000-00000000000/"}) {
        EXPECT_EQ(err(read_journal_kind(w.state.paths, id)),
                  AppError::transaction(kTransactionIdInvalid))
            << id;
        EXPECT_EQ(err(recover_by_kind(w.state, id)), AppError::transaction(kTransactionIdInvalid));
        EXPECT_EQ(err(keep_by_kind(w.state, id)), AppError::transaction(kTransactionIdInvalid));
    }
}

TEST(RecoveryByKind, FileTransactionKeptThenRecoveredStaysCompleted) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    const std::string id = ok(apply_profile(w.state, p)).transaction_ids.at(0);
    ASSERT_EQ(w.journal_kind(id), "files");

    EXPECT_EQ(ok(keep_by_kind(w.state, id)), (TransactionOutcome{id, "completed"}));
    EXPECT_EQ(w.status(id), "completed");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);

    EXPECT_EQ(err(keep_by_kind(w.state, id)), AppError::transaction(kCompleteNeedsApplied));
    // Recovering an ended transaction changes nothing, and the outcome says so: it was
    // kept, nothing was rolled back.
    EXPECT_EQ(ok(recover_by_kind(w.state, id)), (TransactionOutcome{id, "completed"}));
    EXPECT_EQ(w.status(id), "completed");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);
}

TEST(RecoveryByKind, FileTransactionRecoveredPutsTheFileBack) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    const std::string id = ok(apply_profile(w.state, p)).transaction_ids.at(0);
    ASSERT_EQ(testing::read_file(w.ini), kProfileIni);

    EXPECT_EQ(ok(recover_by_kind(w.state, id)), (TransactionOutcome{id, "rolled_back"}));
    EXPECT_EQ(w.status(id), "rolled_back");
    EXPECT_EQ(testing::read_file(w.ini), kUserIni);
}

TEST(RecoveryByKind, JunctionTransactionGoesToTheJunctionEngine) {
    World w;
    const std::string p = w.profile("Alpha");
    w.pack(p, "A");
    const std::string id = ok(apply_profile(w.state, p)).transaction_ids.at(0);
    ASSERT_EQ(w.journal_kind(id), "junction");
    ASSERT_EQ(w.mods_target(), w.pack_folder("A") / "mods");

    // The file engine would refuse this journal; the junction engine's own refusal shows
    // where it went.
    EXPECT_EQ(ok(keep_by_kind(w.state, id)), (TransactionOutcome{id, "completed"}));
    EXPECT_EQ(err(keep_by_kind(w.state, id)), AppError::transaction(kJunctionCompleteRefused));
    EXPECT_EQ(w.mods_target(), w.pack_folder("A") / "mods");
}

TEST(RecoveryByKind, JunctionTransactionRecoveredPutsTheLinksBack) {
    World w;
    const std::string p = w.profile("Alpha");
    w.pack(p, "A");
    const std::string id = ok(apply_profile(w.state, p)).transaction_ids.at(0);

    EXPECT_EQ(ok(recover_by_kind(w.state, id)), (TransactionOutcome{id, "rolled_back"}));
    EXPECT_EQ(w.status(id), "rolled_back");
    // Before the switch the links pointed at the user's own folders in the native pack.
    EXPECT_EQ(w.mods_target(), w.native_folder() / "mods");
    EXPECT_EQ(testing::read_file(w.app / "mods" / "user.rpf"), "user mod");
}

// A keep whose row write failed leaves the row "applied" beside a "completed" journal: the
// list brings the row forward instead of offering a keep that the engine would refuse. A
// row is never moved back to a journal behind it.
TEST(RecoveryList, RowsCatchUpWithTheirJournalsOnly) {
    World w;
    const std::string p = w.profile("Alpha");
    w.capture(p);
    const std::string id = ok(apply_profile(w.state, p)).transaction_ids.at(0);
    {
        Connection c = ok(w.state.database.connect());
        ok(
            c.execute("CREATE TRIGGER no_keep BEFORE UPDATE ON transactions WHEN NEW.status = "
                      "'completed' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    EXPECT_EQ(err(keep_by_kind(w.state, id)).kind, ErrorKind::Database);
    {
        Connection c = ok(w.state.database.connect());
        ok(c.execute("DROP TRIGGER no_keep"));
    }
    EXPECT_EQ(w.status(id), "applied");
    EXPECT_TRUE(ok(list_recovery(w.state)).empty());
    EXPECT_EQ(w.status(id), "completed");

    // A row ahead of its journal (which no engine writes) stays as it is.
    const std::string q = w.profile("Beta");
    w.capture(q);
    const std::string second = ok(apply_profile(w.state, q)).transaction_ids.at(0);
    Connection c = ok(w.state.database.connect());
    ok(c.execute("UPDATE transactions SET status = 'session_active' WHERE id = ?1", second));
    const auto items = ok(list_recovery(w.state));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, TransactionStatus::SessionActive);
}

// Each pair of a row's status and its journal's neighbouring one: the row moves on only to a
// journal further along than itself, never back, and never to a status text that is not one
// of ours (a damaged journal), which the table's CHECK would refuse. Every row is reported.
TEST(RecoveryList, EachRowMovesOnlyToAJournalFurtherAlong) {
    log_folder();
    World w;
    const std::string files = w.profile("Files");
    w.capture(files);
    const std::string file_id = ok(apply_profile(w.state, files)).transaction_ids.at(0);
    ok(keep_by_kind(w.state, file_id));
    const std::string packs = w.profile("Packs");
    w.pack(packs, "A");
    const std::string switch_id = ok(apply_profile(w.state, packs)).transaction_ids.at(0);
    ok(keep_by_kind(w.state, switch_id));

    struct Case {
        const std::string& id;
        std::string row;
        std::string journal;
        std::string after;
    };
    const std::vector<Case> cases = {
        {file_id, "prepared", "applying", "applying"},
        {file_id, "applying", "prepared", "applying"},
        {file_id, "applying", "applied", "applied"},
        {file_id, "applied", "applying", "applied"},
        {file_id, "applied", "launching", "launching"},
        {file_id, "launching", "session_active", "session_active"},
        {file_id, "session_active", "applied", "session_active"},
        {file_id, "session_active", "restoring", "restoring"},
        {file_id, "restoring", "session_active", "restoring"},
        {file_id, "restoring", "rollback_required", "restoring"},
        {file_id, "rollback_required", "restoring", "rollback_required"},
        {file_id, "restoring", "rolled_back", "rolled_back"},
        {file_id, "applied", "completed", "completed"},
        {file_id, "session_active", "completed", "completed"},
        {switch_id, "prepared", "applying", "applying"},
        {switch_id, "applying", "applied", "applied"},
        {switch_id, "applied", "applying", "applied"},
        {switch_id, "applied", "session_active", "session_active"},
        {switch_id, "session_active", "applied", "session_active"},
        {switch_id, "session_active", "restoring", "restoring"},
        {switch_id, "restoring", "applied", "restoring"},
        {switch_id, "restoring", "rolled_back", "rolled_back"},
        {switch_id, "applied", "completed", "completed"},
        {switch_id, "applied", "bogus", "applied"},
        {switch_id, "applying", "bogus", "applying"},
        {switch_id, "applied", "Completed", "applied"},
        {switch_id, "applied", "", "applied"},
    };
    const fs::path transactions = w.state.paths.recovery / "transactions";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row + " beside " + c.journal);
        const fs::path path = transactions / c.id / "journal.json";
        Json journal = Json::parse(testing::read_file(path));
        journal["status"] = c.journal;
        testing::write_file(path, journal.dump(2));
        Connection db = ok(w.state.database.connect());
        ok(db.execute("UPDATE transactions SET status = ?2 WHERE id = ?1", c.id, c.row));

        const Answer listed = call(w, "list_recovery", Json::object());
        EXPECT_TRUE(listed.ok) << listed.value.dump();
        EXPECT_EQ(w.status(c.id), c.after);
        const Answer report = call(w, "bootstrap", Json::object());
        EXPECT_TRUE(report.ok) << report.value.dump();
    }
    // A damaged journal is no write that failed: none was even tried.
    log_warn("row table done", {{"transaction", switch_id}});
    const std::string done = "row table done transaction=" + switch_id;
    ASSERT_TRUE(eventually([&] { return log_text().find(done) != std::string::npos; }));
    EXPECT_EQ(
        log_text().find("could not be brought in line with its journal transaction=" + switch_id),
        std::string::npos)
        << log_text();
}

// Without a journal nothing of FiveM's can be restored; an unfinished row is closed by the
// keep, and an id that names no unfinished row is still an Io error.
TEST(RecoveryByKind, MissingJournalRefusesTheRestoreAndTheKeepClosesItsRow) {
    World w;
    const std::string p = w.profile("Alpha");
    const std::string id = new_uuid_v7();
    EXPECT_EQ(err(recover_by_kind(w.state, id)).kind, ErrorKind::Io);
    EXPECT_EQ(err(keep_by_kind(w.state, id)).kind, ErrorKind::Io);
    Connection c = ok(w.state.database.connect());
    ok(c.execute(
        "INSERT INTO transactions (id, profile_id, status, started_at, updated_at, "
        "current_step, journal_path) VALUES (?1, ?2, 'applied', ?3, ?3, 'verified', '/x')",
        id, p, std::string("2027-01-01T00:00:00+00:00")));
    EXPECT_EQ(err(recover_by_kind(w.state, id)),
              AppError::recovery(kDamagedJournalNoRestore, kSuggestKeepDamaged));
    EXPECT_EQ(w.status(id), "applied");
    EXPECT_EQ(ok(keep_by_kind(w.state, id)), (TransactionOutcome{id, "failed"}));
    EXPECT_EQ(w.status(id), "failed");
    EXPECT_EQ(err(keep_by_kind(w.state, id)).kind, ErrorKind::Io);
}

TEST(RecoveryCommands, ThroughTheDispatcher) {
    World w;
    Answer empty = call(w, "list_recovery", Json::object());
    ASSERT_TRUE(empty.ok) << empty.value.dump();
    EXPECT_EQ(empty.value, Json::array());

    const std::string p = w.profile("Alpha");
    w.capture(p);
    const std::string id = ok(apply_profile(w.state, p)).transaction_ids.at(0);

    // An applied transaction is unfinished until it is kept or restored.
    Answer listed = call(w, "list_recovery", Json::object());
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["transactionId"], id);
    EXPECT_EQ(listed.value[0]["status"], "applied");
    EXPECT_EQ(listed.value[0]["rollbackPossible"], true);

    Answer kept = call(w, "keep_transaction", Json{{"transactionId", id}});
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value.dump(), R"({"transactionId":")" + id + R"(","status":"completed"})");
    EXPECT_EQ(call(w, "list_recovery", Json::object()).value, Json::array());

    // Kept already: the restore answers what is true.
    Answer recovered = call(w, "recover_transaction", Json{{"transactionId", id}});
    ASSERT_TRUE(recovered.ok);
    EXPECT_EQ(recovered.value["status"], "completed");
    EXPECT_EQ(testing::read_file(w.ini), kProfileIni);

    Answer refused = call(w, "keep_transaction", Json{{"transactionId", "../x"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "TRANSACTION_ERROR");
    EXPECT_EQ(refused.value["message"], kTransactionIdInvalid);

    Answer missing = call(w, "recover_transaction", Json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.is_string());
}

}  // namespace
}  // namespace tarvels
