// What makes a junction journal ours is what the program wrote down when it acted, judged by
// where each path leads. A player's ordinary actions while a pack switch is unfinished (a
// pack outside the pack root removed from the list, FiveM's folder moved and set again, FiveM.app
// moved to another drive with a link left in its place) never make the journal "damaged":
// the restore works, or is refused for what really stops it, and nothing healthy is set
// aside. A link inside the pack root that leads out of it is seen for what it is: the
// journal naming a folder through it is refused and nothing moves. Every row goes through
// the commands the page calls.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply/recovery_commands.h"
#include "apply_fixture.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"
#include "transactions/status.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

struct OursTrial {
    World w;
    std::string p1 = w.profile("Un");
    std::string p2 = w.profile("Deux");
    std::string pack_b;

    explicit OursTrial(bool with_file) {
        w.pack(p1, "A");
        pack_b = w.pack(p2, "B");
        if (with_file) w.capture(p2);
    }
    Answer command(std::string name, Json args = Json::object()) const {
        return call(w, std::move(name), std::move(args));
    }
    std::vector<std::string> apply(const std::string& profile) const {
        const Answer a = command("apply_profile", Json{{"profileId", profile}});
        if (!a.ok) throw std::runtime_error("apply refused: " + a.value.dump());
        return a.value.at("transactionIds").get<std::vector<std::string>>();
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
    Json item(const std::string& id) const {
        for (const Json& i : command("list_recovery").value) {
            if (i["transactionId"] == id) return i;
        }
        return Json();
    }
    // Nothing was set aside in the data folder.
    bool nothing_set_aside() const {
        for (const auto& e : fs::recursive_directory_iterator(w.state.paths.recovery)) {
            if (e.path().filename().string().find(".damaged-") != std::string::npos) return false;
        }
        return true;
    }
    // What a crash at `status` leaves of p2's switch, file and row; the links as that moment
    // leaves them.
    void leave_switch_at(const std::string& id, const std::string& status) const {
        Json doc = Json::parse(testing::read_file(journal(id)));
        doc["status"] = status;
        if (status == "prepared") {
            // Nothing changed yet.
            doc["currentStep"] = "prepared";
            for (Json& op : doc["operations"]) op["applied"] = false;
            for (const char* name : {"mods", "plugins"}) {
                fs::remove(w.app / name);
                fs::create_directory_symlink(w.pack_folder("A") / name, w.app / name);
            }
        } else if (status == "applying") {
            // Cut before plugins' flag, its junction made.
            doc["operations"][1]["applied"] = false;
        }
        testing::write_file(journal(id), doc.dump(2));
        Connection c = ok(w.state.database.connect());
        ok(c.execute("UPDATE transactions SET status = ?1, current_step = ?2 WHERE id = ?3", status,
                     doc["currentStep"].get<std::string>(), id));
    }
};

struct OrdinaryAction {
    std::string name;
    bool with_file;  // the apply also writes CitizenFX.ini, so a file transaction comes first
    std::function<void(OursTrial&)> act;
    // Empty when the switch's restore can run; else the sentence each blocked link starts with.
    std::string blocked;
};

const std::vector<OrdinaryAction>& ordinary_actions() {
    static const std::vector<OrdinaryAction> actions = {
        {"a pack outside the pack root removed from the list", false,
         [](OursTrial& t) {
             EXPECT_TRUE(t.command("delete_visual_pack", Json{{"packId", t.pack_b}}).ok);
         },
         ""},
        {"FiveM's folder moved and set again in the settings", true,
         [](OursTrial& t) {
             const fs::path moved = t.w.tmp / "Jeux" / "FiveM";
             fs::create_directories(moved.parent_path());
             fs::rename(t.w.fivem, moved);
             AppSettings settings = ok(load_settings(t.w.state.database));
             settings.fivem_data_directory = moved;
             ok(persist_settings(t.w.state.database, settings));
             t.w.fivem = moved;
             t.w.app = moved / "FiveM.app";
             t.w.ini = t.w.app / "CitizenFX.ini";
         },
         kJunctionFolderGone},
        {"FiveM.app moved to another drive, a link left in its place", true,
         [](OursTrial& t) {
             const fs::path drive = t.w.tmp / "D" / "FiveM.app";
             fs::create_directories(drive.parent_path());
             fs::rename(t.w.app, drive);
             fs::create_directory_symlink(drive, t.w.app);
         },
         ""},
    };
    return actions;
}

// p1's switch to A kept; p2's apply (a switch to B, with a file transaction before it in
// some rows) left by a crash at each status, then the player's ordinary action. The item is
// no damaged journal; the restore puts A back, or is refused only for what really stops it
// and then the keep ends it; a keep refused for a restore that can run sets nothing aside.
TEST(WhatIsOurs, OrdinaryActionsLeaveAnUnfinishedSwitchOurs) {
    const std::vector<std::string> statuses = {"prepared",       "applying",  "applied",
                                               "session_active", "restoring", "rollback_required"};
    for (const OrdinaryAction& action : ordinary_actions()) {
        for (const std::string& status : statuses) {
            const bool keepable = status == "applied" || status == "session_active";
            for (const bool keep_first : {false, true}) {
                if (keep_first && !keepable) continue;
                SCOPED_TRACE(action.name + ", " + status + (keep_first ? ", kept" : ""));
                try {
                    OursTrial t(action.with_file);
                    EXPECT_TRUE(t.keep(t.apply(t.p1).back()).ok);
                    const std::vector<std::string> ids = t.apply(t.p2);
                    const std::string id = ids.back();
                    t.leave_switch_at(id, status);
                    action.act(t);

                    for (const std::string& each : ids) {
                        const Json item = t.item(each);
                        EXPECT_EQ(item["journalDamaged"], false) << item.dump();
                        EXPECT_EQ(item["keepPossible"],
                                  keepable || each != id ||
                                      (!action.blocked.empty() && status != "prepared"))
                            << item.dump();
                        // CitizenFX.ini is still there, through the link: its folder is
                        // said to be a link, not gone, and nothing is written through it.
                        if (action.name.starts_with("FiveM.app") && each != id) {
                            EXPECT_EQ(item["restoreBlockers"],
                                      Json::array({std::string(kConflictHead) + "CitizenFX.ini" +
                                                   kBlockerFolderIsLinkTail}));
                        }
                    }
                    // A switch that had changed nothing yet has nothing to undo, wherever
                    // FiveM's folder went.
                    const bool blocked = !action.blocked.empty() && status != "prepared";
                    const Json item = t.item(id);
                    EXPECT_EQ(item["rollbackPossible"], !blocked) << item.dump();

                    if (keep_first) {
                        const Answer kept = t.keep(id);
                        EXPECT_TRUE(kept.ok) << kept.value.dump();
                        EXPECT_EQ(kept.value["status"], "completed");
                    } else if (!blocked) {
                        if (!keepable) {
                            EXPECT_FALSE(t.keep(id).ok);
                        }
                        const Answer back = t.recover(id);
                        EXPECT_TRUE(back.ok) << back.value.dump();
                        EXPECT_EQ(back.value["status"], "rolled_back");
                        EXPECT_EQ(fivem_entry(t.w, "mods"),
                                  "-> " + (t.w.pack_folder("A") / "mods").string());
                        EXPECT_EQ(fivem_entry(t.w, "plugins"),
                                  "-> " + (t.w.pack_folder("A") / "plugins").string());
                    } else {
                        const Answer refused = t.recover(id);
                        EXPECT_FALSE(refused.ok);
                        EXPECT_TRUE(
                            refused.value["message"].get<std::string>().starts_with(action.blocked))
                            << refused.value.dump();
                        EXPECT_EQ(t.w.status(id), status);
                        const Answer kept = t.keep(id);
                        EXPECT_TRUE(kept.ok) << kept.value.dump();
                        EXPECT_EQ(kept.value["status"], "completed");
                    }
                    EXPECT_TRUE(t.nothing_set_aside());
                    EXPECT_NE(t.w.status(id), "failed");

                    // Whatever is left of the apply ends, and the next apply works.
                    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
                        const Json left = t.item(*it);
                        if (left.is_null()) continue;
                        const Answer done =
                            left["rollbackPossible"] == true ? t.recover(*it) : t.keep(*it);
                        EXPECT_TRUE(done.ok) << done.value.dump();
                    }
                    EXPECT_TRUE(t.nothing_set_aside());
                    t.apply(t.p1);
                    EXPECT_EQ(fivem_entry(t.w, "mods"),
                              "-> " + (t.w.pack_folder("A") / "mods").string());
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        }
    }
}

// A link inside the pack root that leads to the player's Documents, and a migration journal
// naming a folder through it: the journal is no journal of ours (the folder lies outside
// every pack once the link is followed). The restore is refused, nothing moves, and the
// keep closes the transaction without touching Documents.
TEST(WhatIsOurs, ALinkInThePackRootThatLeadsOutIsNotOurs) {
    OursTrial t(false);
    EXPECT_TRUE(t.keep(t.apply(t.p1).back()).ok);
    const std::string id = t.apply(t.p2).back();
    const fs::path documents = t.w.tmp / "Documents";
    fs::create_directories(documents / "mods");
    testing::write_file(documents / "mods" / "lettre.txt", "the player's own");
    fs::create_directory_symlink(documents, t.w.packs / "outside");
    // FiveM's mods points through it, as a migration into that folder would have left it.
    fs::remove(t.w.app / "mods");
    fs::create_directory_symlink(documents / "mods", t.w.app / "mods");
    Json doc = Json::parse(testing::read_file(t.journal(id)));
    doc["journalKind"] = "junction_adoption";
    doc["status"] = "applying";
    doc["operations"][0]["target"] = (t.w.packs / "outside" / "mods").string();
    doc["operations"][0]["previous"] = Json{{"kind", "non_empty_directory"}};
    doc["operations"][0]["movedToTarget"] = true;
    doc["operations"].erase(1);
    testing::write_file(t.journal(id), doc.dump(2));

    EXPECT_EQ(t.item(id)["journalDamaged"], true);
    const Answer refused = t.recover(id);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], kDamagedJournalNoRestore);
    EXPECT_EQ(testing::read_file(documents / "mods" / "lettre.txt"), "the player's own");
    EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (documents / "mods").string());
    const Answer kept = t.keep(id);
    EXPECT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(testing::read_file(documents / "mods" / "lettre.txt"), "the player's own");
    EXPECT_EQ(fivem_entry(t.w, "mods"), "-> " + (documents / "mods").string());
}

// Counts the reads of journals (file or junction) while it lives.
struct JournalOpens {
    platform::FaultInjectingPlatform fip{platform::native()};
    platform::ScopedPlatform scoped{fip};
    int opens = 0;
    JournalOpens() {
        fip.before(platform::Op::ReadRegularFile, [this](platform::Op, const fs::path& p, int) {
            if (p.filename() == "journal.json") ++opens;
        });
    }
};

// What is ours is read from the record, not from every journal ever written: after a short
// and a long history of pack switches, with one switch unfinished, `bootstrap`, the restore
// and the keep each open as many journals as before.
TEST(WhatIsOurs, JournalOpensPerCommandDoNotGrowWithTheHistory) {
    struct Opens {
        int bootstrap = 0, restore = 0, keep = 0;
        bool operator==(const Opens&) const = default;
    };
    const auto opens_after = [](int switches) {
        Opens out;
        OursTrial t(false);
        for (int i = 0; i < switches; ++i) {
            EXPECT_TRUE(t.keep(t.apply(i % 2 ? t.p2 : t.p1).back()).ok);
        }
        std::string id = t.apply(t.p2).back();
        {
            JournalOpens counted;
            EXPECT_TRUE(t.command("bootstrap").ok);
            out.bootstrap = counted.opens;
        }
        {
            JournalOpens counted;
            EXPECT_TRUE(t.recover(id).ok);
            out.restore = counted.opens;
        }
        id = t.apply(t.p2).back();
        {
            JournalOpens counted;
            EXPECT_TRUE(t.keep(id).ok);
            out.keep = counted.opens;
        }
        return out;
    };
    const Opens few = opens_after(2);
    const Opens many = opens_after(12);
    EXPECT_EQ(few, many) << "bootstrap " << few.bootstrap << " -> " << many.bootstrap
                         << ", restore " << few.restore << " -> " << many.restore << ", keep "
                         << few.keep << " -> " << many.keep;
    EXPECT_LE(many.bootstrap, 2);
}

}  // namespace
}  // namespace tarvels
