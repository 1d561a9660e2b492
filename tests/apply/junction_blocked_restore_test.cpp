// A pack switch that a crash left unfinished, whose restore the disk no longer allows (the
// player deleted the pack and pointed `mods` elsewhere, moved FiveM's folder, or put a file
// where a link was), never leaves the player without a way on: the restore writes nothing of
// FiveM's and names each link and why, one keep ends the transaction, and the next apply
// works. A journal that names a place the program never links or moves is refused before
// anything is touched. Every row goes through the commands the page calls.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "transactions/journal.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

struct PackTrial {
    World w;
    std::string p1 = w.profile("Un");
    std::string p2 = w.profile("Deux");

    PackTrial() {
        w.pack(p1, "A");
        w.pack(p2, "B");
    }
    Answer command(std::string name, Json args) const {
        return call(w, std::move(name), std::move(args));
    }
    std::string apply(const std::string& profile) const {
        const Answer a = command("apply_profile", Json{{"profileId", profile}});
        if (!a.ok) throw std::runtime_error("apply refused: " + a.value.dump());
        return a.value.at("transactionIds").at(0).get<std::string>();
    }
    Answer recover(const std::string& id) const {
        return command("recover_transaction", Json{{"transactionId", id}});
    }
    Answer keep(const std::string& id) const {
        return command("keep_transaction", Json{{"transactionId", id}});
    }
    fs::path journal(const std::string& id) const {
        return w.state.paths.recovery / "transactions" / id / "journal.json";
    }
    // What a crash leaves: the journal and its row at `status`.
    void leave_at(const std::string& id, const std::string& status,
                  const std::function<void(Json&)>& edit = nullptr) const {
        Json doc = Json::parse(testing::read_file(journal(id)));
        doc["status"] = status;
        if (edit) edit(doc);
        testing::write_file(journal(id), doc.dump(2));
        Connection c = ok(w.state.database.connect());
        ok(c.execute("UPDATE transactions SET status = ?1, current_step = ?2 WHERE id = ?3", status,
                     doc["currentStep"].get<std::string>(), id));
    }
    std::string step(const std::string& id) const {
        return w.text("SELECT current_step FROM transactions WHERE id = ?1", id);
    }
    bool locked() const {
        return fs::exists(fs::symlink_status(w.state.paths.recovery / "mutation.lock"));
    }
};

// Everything a restore could change: FiveM's entries, the packs' and the native pack's
// folders, the player's other folders, each by what it holds (a link by its text).
std::map<std::string, std::string> pack_disk(const World& w) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(w.tmp.path())) {
        const fs::path p = e.path();
        if (p.string().starts_with(w.state.paths.root.string())) continue;
        const auto st = fs::symlink_status(p);
        std::string what = fs::is_symlink(st)        ? "-> " + fs::read_symlink(p).string()
                           : fs::is_directory(st)    ? "dir"
                           : fs::is_regular_file(st) ? "file " + testing::read_file(p)
                                                     : "other";
        out[fs::relative(p, w.tmp.path()).string()] = what;
    }
    return out;
}

const std::string kPackChanged = std::string(kJunctionChangedAfterCrash);
const std::string kPackFolderGone = std::string(kJunctionFolderGone);

struct PackDamage {
    std::string name;
    // Damages the disk after the crash; returns what the restore must answer.
    std::function<std::string(PackTrial&)> make;
    // What the player does before the next apply, when that apply refuses what they left.
    std::function<void(PackTrial&)> before_next_apply;
};

// p1's switch to A, kept; then p2's switch to B, left by a crash at the given status, and
// the disk damaged: the restore names each blocked link and writes nothing, one keep ends
// it, nothing of the player's changed, and the next apply works.
TEST(JunctionBlockedRestore, EachCrashLeftStatusAndDamageEndsWithOneKeep) {
    const std::vector<PackDamage> damages = {
        {"pack folder gone, mods pointed elsewhere",
         [](PackTrial& t) {
             fs::remove_all(t.w.pack_folder("B"));
             const fs::path mine = t.w.tmp / "Mes mods";
             fs::create_directories(mine);
             testing::write_file(mine / "mine.rpf", "the player's own");
             fs::remove(t.w.app / "mods");
             fs::create_directory_symlink(mine, t.w.app / "mods");
             return kPackChanged + " Lien concerné : mods.";
         },
         nullptr},
        {"FiveM's folder moved away",
         [](PackTrial& t) {
             fs::rename(t.w.fivem, t.w.tmp / "FiveM-moved");
             return kPackFolderGone + " Lien concerné : mods. " + kPackFolderGone +
                    " Lien concerné : plugins.";
         },
         [](PackTrial& t) {
             // The player tells the program where FiveM went.
             AppSettings settings = ok(load_settings(t.w.state.database));
             settings.fivem_data_directory = t.w.tmp / "FiveM-moved";
             ok(persist_settings(t.w.state.database, settings));
             t.w.app = t.w.tmp / "FiveM-moved" / "FiveM.app";
         }},
        {"both links replaced by a file and a FIFO",
         [](PackTrial& t) {
             fs::remove(t.w.app / "mods");
             testing::write_file(t.w.app / "mods", "a file of the player's");
             fs::remove(t.w.app / "plugins");
             EXPECT_EQ(mkfifo((t.w.app / "plugins").c_str(), 0600), 0);
             return kPackChanged + " Lien concerné : mods. " + kPackChanged +
                    " Lien concerné : plugins.";
         },
         [](PackTrial& t) {
             // The apply refuses to overwrite them; the player clears them first.
             const Answer refused = t.command("apply_profile", Json{{"profileId", t.p1}});
             EXPECT_FALSE(refused.ok);
             fs::remove(t.w.app / "mods");
             fs::remove(t.w.app / "plugins");
         }},
    };
    for (const std::string status : {"applying", "restoring", "rollback_required"}) {
        for (const PackDamage& damage : damages) {
            SCOPED_TRACE(status + ", " + damage.name);
            try {
                PackTrial t;
                EXPECT_TRUE(t.keep(t.apply(t.p1)).ok);
                const std::string id = t.apply(t.p2);
                // Cut short: "applying" before plugins' flag, "restoring" before any undo.
                t.leave_at(id, status, [&](Json& doc) {
                    if (status == "applying") doc["operations"][1]["applied"] = false;
                });
                const std::string blocked = damage.make(t);
                const auto before = pack_disk(t.w);

                for (int again = 0; again < 2; ++again) {
                    const Answer refused = t.recover(id);
                    EXPECT_FALSE(refused.ok);
                    EXPECT_EQ(refused.value["message"], blocked + kRestoredNothingTail);
                    EXPECT_EQ(t.w.status(id), status);
                    EXPECT_EQ(t.step(id), kStepRestoreConflict);
                    EXPECT_EQ(pack_disk(t.w), before);
                    EXPECT_FALSE(t.locked());
                }

                const Answer kept = t.keep(id);
                EXPECT_TRUE(kept.ok) << kept.value.dump();
                EXPECT_EQ(kept.value["status"], "completed");
                EXPECT_EQ(t.w.status(id), "completed");
                EXPECT_EQ(pack_disk(t.w), before);
                EXPECT_FALSE(t.locked());

                if (damage.before_next_apply) damage.before_next_apply(t);
                t.apply(t.p1);
                EXPECT_EQ(t.w.mods_target(), t.w.pack_folder("A") / "mods");
                EXPECT_FALSE(t.locked());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

// The keep accepts an unfinished transaction only when its restore is blocked: one the
// restore can still carry out is refused, and the restore then puts everything back.
TEST(JunctionBlockedRestore, AnUnfinishedRestoreThatCanRunIsNotKept) {
    PackTrial t;
    EXPECT_TRUE(t.keep(t.apply(t.p1)).ok);
    const std::string id = t.apply(t.p2);
    t.leave_at(id, "restoring");
    EXPECT_FALSE(t.keep(id).ok);
    EXPECT_EQ(t.w.status(id), "restoring");
    const Answer back = t.recover(id);
    EXPECT_TRUE(back.ok) << back.value.dump();
    EXPECT_EQ(back.value["status"], "rolled_back");
    EXPECT_EQ(t.w.mods_target(), t.w.pack_folder("A") / "mods");
}

// A journal that names a place the program never links nor moves is refused before
// anything is touched: a `mods` in the player's Documents, or a target outside the packs.
TEST(JunctionBlockedRestore, AJournalNamingPathsNotOursIsRefusedAndNothingTouched) {
    const std::vector<std::pair<std::string, std::function<void(PackTrial&, Json&)>>> forged = {
        {"link in Documents",
         [](PackTrial& t, Json& doc) {
             doc["operations"][0]["link"] = (t.w.tmp / "Documents" / "mods").string();
         }},
        {"target outside the packs",
         [](PackTrial& t, Json& doc) {
             doc["operations"][0]["target"] = (t.w.tmp / "Documents" / "Photos").string();
         }},
    };
    for (const auto& [name, edit] : forged) {
        SCOPED_TRACE(name);
        PackTrial t;
        EXPECT_TRUE(t.keep(t.apply(t.p1)).ok);
        const std::string id = t.apply(t.p2);
        fs::create_directories(t.w.tmp / "Documents" / "Photos");
        testing::write_file(t.w.tmp / "Documents" / "Photos" / "a.jpg", "photo");
        t.leave_at(id, "applying", [&](Json& doc) { edit(t, doc); });
        const std::string journal = testing::read_file(t.journal(id));
        const auto before = pack_disk(t.w);

        EXPECT_FALSE(t.recover(id).ok);
        EXPECT_EQ(pack_disk(t.w), before);
        EXPECT_EQ(testing::read_file(t.journal(id)), journal);
        EXPECT_EQ(t.w.status(id), "applying");
        EXPECT_FALSE(t.locked());
    }
}

}  // namespace
}  // namespace tarvels
