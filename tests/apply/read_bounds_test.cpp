// Every file the program reads whole, grown far past what any writer of ours produces
// (64 GiB, sparse): each command that reads it still answers, with its own refusal, and the
// user can go on. A reader that took such a file whole would run out of memory, and the
// command would die of it ("Accès disque impossible", no report at all).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/citizenfx/capture.h"
#include "apply_fixture.h"
#include "archives/profile_archive.h"
#include "covers/cover_store.h"
#include "snapshots/manifest.h"
#include "snapshots/object_store.h"
#include "transactions/engine.h"
#include "transactions/journal.h"

namespace tarvels {
namespace {

using namespace applytest;

constexpr std::uintmax_t kHuge = 64ull << 30;

struct Bounds {
    World w;
    std::string filed = w.profile("Fichier");
    std::string other = w.profile("Autre");

    Bounds() {
        w.capture(filed);
        // Another content, so that the two profiles share no object.
        testing::write_file(w.ini, "[Game]\nSavedBuildNumber=2372\n");
        ok(capture_citizenfx(w.state, other, w.ini));
        testing::write_file(w.ini, kUserIni);
    }
    Answer command(std::string name, Json args = Json::object()) const {
        return call(w, std::move(name), std::move(args));
    }
    std::string apply_file() const {
        const Answer a = command("apply_profile", Json{{"profileId", filed}});
        if (!a.ok) throw std::runtime_error("apply refused: " + a.value.dump());
        return a.value.at("transactionIds").at(0).get<std::string>();
    }
    fs::path journal(const std::string& id) const {
        return w.state.paths.recovery / "transactions" / id / "journal.json";
    }
    Json journal_json(const std::string& id) const {
        return Json::parse(testing::read_file(journal(id)));
    }
    fs::path manifest(const std::string& id) const {
        return manifest_file_path(w.state.paths.manifests,
                                  journal_json(id)["recoverySnapshotId"].get<std::string>());
    }
    fs::path lock() const { return w.state.paths.recovery / "mutation.lock"; }
    fs::path profile_object() const {
        const SnapshotStore store{clone_app_paths(w.state.paths), w.state.database.path()};
        const Json components = command("list_components", Json{{"profileId", filed}}).value;
        const std::string hash =
            components.at(0).at("configuration").at("object_hash").get<std::string>();
        return ok(object_path(store, hash));
    }
};

// Leaves the file transaction where a crash at `status` would have (journal, then row).
void left_at(const Bounds& b, const std::string& id, const std::string& status) {
    Json doc = b.journal_json(id);
    doc["status"] = status;
    doc["currentStep"] = status;
    testing::write_file(b.journal(id), doc.dump(2));
    Connection c = ok(b.w.state.database.connect());
    ok(c.execute("UPDATE transactions SET status = ?1, current_step = ?1 WHERE id = ?2", status,
                 id));
}

// A manifest past its bound is a snapshot that lost what it held, like a missing one: the
// report answers and names the file, the restore refuses with that sentence and writes
// nothing, the keep ends the transaction with the disk as it stands, and the next apply works.
TEST(ReadBounds, AManifestPastItsBoundIsASnapshotThatLostWhatItHeld) {
    const std::string sentence =
        std::string(kConflictHead) + "CitizenFX.ini" + kBlockerSnapshotGoneTail;
    for (const std::string status : {"applied", "applying", "rollback_required", "restoring"}) {
        SCOPED_TRACE(status);
        Bounds b;
        const std::string id = b.apply_file();
        if (status != "applied") left_at(b, id, status);
        fs::resize_file(b.manifest(id), kHuge);

        const Answer report = b.command("bootstrap");
        ASSERT_TRUE(report.ok) << report.value.dump();
        ASSERT_EQ(report.value["recovery"].size(), 1u) << report.value.dump();
        const Json item = report.value["recovery"][0];
        EXPECT_EQ(item["rollbackPossible"], false);
        EXPECT_EQ(item["keepPossible"], true);
        EXPECT_EQ(item["journalDamaged"], false);
        EXPECT_EQ(item["restoreBlockers"], Json::array({sentence}));

        const Answer restored = b.command("recover_transaction", Json{{"transactionId", id}});
        EXPECT_FALSE(restored.ok);
        EXPECT_EQ(restored.value["message"], sentence + kRestoredNothingTail);
        EXPECT_EQ(b.w.status(id), status);
        EXPECT_EQ(testing::read_file(b.w.ini), kProfileIni);

        const Answer refused = b.command("apply_profile", Json{{"profileId", b.other}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["code"], "RECOVERY_REQUIRED") << refused.value.dump();

        const Answer kept = b.command("keep_transaction", Json{{"transactionId", id}});
        ASSERT_TRUE(kept.ok) << kept.value.dump();
        EXPECT_EQ(kept.value["status"], "completed");
        EXPECT_EQ(testing::read_file(b.w.ini), kProfileIni);

        const Answer after = b.command("bootstrap");
        ASSERT_TRUE(after.ok) << after.value.dump();
        EXPECT_EQ(after.value["recovery"], Json::array());
        const Answer next = b.command("apply_profile", Json{{"profileId", b.other}});
        EXPECT_TRUE(next.ok) << next.value.dump();
        EXPECT_FALSE(fs::exists(fs::symlink_status(b.lock())));
    }
}

// Each other file read whole, past its bound, through the command that reads it: a refusal
// of its own (or, for a lock file no writer of ours made, the lock set aside), never a
// command that dies, and the next apply works.
TEST(ReadBounds, EveryOtherWholeFileReadRefusesAFilePastItsBound) {
    struct Case {
        std::string what;
        // Grows the file and calls the command that reads it.
        std::function<Answer(Bounds&)> run;
        std::string refusal;  // the reply's message; "" when the command succeeds
    };
    const std::vector<Case> cases = {
        {"the profile's captured CitizenFX.ini, exported",
         [](Bounds& b) {
             fs::resize_file(b.profile_object(), kHuge);
             return b.command("export_profile", Json{{"profileId", b.filed},
                                                     {"destination", b.w.tmp / "out.tarvel"}});
         },
         kObjectIntegrity},
        {"a CitizenFX.ini to capture",
         [](Bounds& b) {
             fs::resize_file(b.w.ini, kHuge);
             return b.command("capture_citizenfx", Json{{"profileId", b.filed}, {"path", b.w.ini}});
         },
         kCitizenFxTooLarge},
        {"a cover picture",
         [](Bounds& b) {
             const fs::path picture = b.w.tmp / "cover.png";
             testing::write_file(picture, "");
             fs::resize_file(picture, kHuge);
             return b.command("import_cover", Json{{"profileId", b.filed}, {"source", picture}});
         },
         kCoverTooLarge},
        {"a profile archive",
         [](Bounds& b) {
             const fs::path archive = b.w.tmp / "huge.tarvel";
             testing::write_file(archive, "");
             fs::resize_file(archive, kHuge);
             return b.command("import_profile", Json{{"source", archive}});
         },
         archives::kImportArchiveTooLarge},
        {"the lock file, at start-up",
         [](Bounds& b) {
             testing::write_file(b.lock(), "pid=1\n");
             fs::resize_file(b.lock(), kHuge);
             return b.command("bootstrap");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Bounds b;
            const Answer got = c.run(b);
            if (c.refusal.empty()) {
                EXPECT_TRUE(got.ok) << got.value.dump();
            } else {
                EXPECT_FALSE(got.ok);
                EXPECT_EQ(got.value["message"], c.refusal) << got.value.dump();
            }
            // The user goes on: nothing is left unfinished or locked.
            if (fs::exists(b.w.ini) && fs::file_size(b.w.ini) > 1024) {
                testing::write_file(b.w.ini, kUserIni);
            }
            const Answer next = b.command("apply_profile", Json{{"profileId", b.other}});
            EXPECT_TRUE(next.ok) << next.value.dump();
            EXPECT_FALSE(fs::exists(fs::symlink_status(b.lock())));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
}  // namespace tarvels
