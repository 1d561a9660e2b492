// Ways out of recovery that are easy to lose in a change and that nothing else notices:
// each row brings a real FiveM folder and data folder into the state through the commands
// the page calls (or a real kill), checks what the refusal or the set-aside leaves, takes
// the way on that the recovery list offers, and ends with a working apply and the user's
// bytes where they were.
#include <errno.h>
#include <signal.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply/recovery_commands.h"
#include "apply_fixture.h"
#include "testing/crash.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels {
namespace {

using namespace applytest;

struct SlipWorld {
    World w;
    std::string files_profile = w.profile("Fichier");
    std::string pack_profile = w.profile("Pack");
    SlipWorld() {
        w.capture(files_profile);
        w.pack(pack_profile, "A");
    }

    Answer command(std::string name, Json args = Json::object()) const {
        return call(w, std::move(name), std::move(args));
    }
    std::string apply(const std::string& profile) const {
        const Answer a = command("apply_profile", Json{{"profileId", profile}});
        if (!a.ok) throw std::runtime_error("apply refused: " + a.value.dump());
        return a.value["transactionIds"].at(0).get<std::string>();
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
    void edit_journal(const std::string& id, const std::function<void(Json&)>& edit) const {
        Json doc = Json::parse(testing::read_file(journal(id)));
        edit(doc);
        testing::write_file(journal(id), doc.dump(2));
    }
    std::string step(const std::string& id) const {
        return w.text("SELECT current_step FROM transactions WHERE id = ?1", id);
    }
    fs::path lock() const { return w.state.paths.recovery / "mutation.lock"; }
    // Every set-aside lock's bytes.
    std::vector<std::string> set_aside_locks() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(w.state.paths.recovery)) {
            if (e.path().filename().string().starts_with("mutation.lock.unreadable-")) {
                out.push_back(testing::read_file(e.path()));
            }
        }
        return out;
    }
    // The recovery list is empty and the next apply of `profile` works.
    void expect_way_on(const std::string& profile) const {
        EXPECT_EQ(command("list_recovery").value, Json::array());
        const Answer next = command("apply_profile", Json{{"profileId", profile}});
        EXPECT_TRUE(next.ok) << next.value.dump();
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock())));
    }
};

// An adoption of FiveM's folders killed after it moved `mods` into the native pack and
// before it linked it; FiveM then makes a new `mods` of its own. The restore must not move
// the native folder over it: it records the conflict, and the keep ends the adoption.
TEST(RecoverySlips, AnAdoptionCutShortWhoseFolderFiveMFilledAgainIsAConflictToKeep) {
    SlipWorld s;
    const bool killed = testing::run_killed_in_child(
        1,
        [](platform::FaultInjectingPlatform& fip) {
            fip.before(platform::Op::MakeJunction,
                       [](platform::Op, const fs::path&, int) { ::raise(SIGKILL); });
        },
        [&] {
            return s.command("apply_profile", Json{{"profileId", s.pack_profile}}).ok;
        });
    ASSERT_TRUE(killed);
    const Answer listed = s.command("list_recovery");
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    const std::string id = listed.value[0]["transactionId"].get<std::string>();
    ASSERT_EQ(s.w.journal_kind(id), "junction_adoption");
    ASSERT_EQ(testing::read_file(s.w.native_folder() / "mods" / "user.rpf"), "user mod");
    ASSERT_EQ(fivem_entry(s.w, "mods"), "missing");

    fs::create_directory(s.w.app / "mods");
    testing::write_file(s.w.app / "mods" / "new.rpf", "made by FiveM");
    const Answer refused = s.recover(id);
    EXPECT_FALSE(refused.ok);
    // Either sentence says why; the link is named, and nothing was restored.
    const std::string tail = std::string(" Lien concerné : mods.") + kRestoredNothingTail;
    EXPECT_TRUE(refused.value["message"] == kNativeFolderRecreated + tail ||
                refused.value["message"] == kJunctionChangedAfterCrash + tail)
        << refused.value.dump();
    EXPECT_EQ(s.step(id), kStepRestoreConflict);
    EXPECT_EQ(Json::parse(testing::read_file(s.journal(id)))["currentStep"], kStepRestoreConflict);
    EXPECT_EQ(fivem_entry(s.w, "mods"), "dir");
    EXPECT_EQ(testing::read_file(s.w.app / "mods" / "new.rpf"), "made by FiveM");
    EXPECT_EQ(testing::read_file(s.w.native_folder() / "mods" / "user.rpf"), "user mod");

    const Answer kept = s.keep(id);
    EXPECT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value["status"], "completed");
    s.expect_way_on(s.pack_profile);
    // Both folders of the user's are kept, each once.
    const std::multiset<std::string> files = user_files(s.w);
    EXPECT_EQ(files.count("new.rpf=made by FiveM"), 1u);
    EXPECT_EQ(files.count("user.rpf=user mod"), 1u);
}

// A journal kind that no engine of ours writes names no engine: the journal is damaged,
// whatever else it holds. Restored by the file engine it would overwrite CitizenFX.ini.
TEST(RecoverySlips, AJournalKindNoneOfOursIsDamagedAndRestoresNothing) {
    for (const std::string kind : {"junction_v2", "Junction", "fichiers", ""}) {
        SCOPED_TRACE("journalKind \"" + kind + "\"");
        SlipWorld s;
        const std::string id = s.apply(s.files_profile);
        s.edit_journal(id, [&](Json& j) { j["journalKind"] = kind; });
        const std::string bytes = testing::read_file(s.journal(id));

        const Answer refused = s.recover(id);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], kDamagedJournalNoRestore);
        EXPECT_EQ(testing::read_file(s.w.ini), kProfileIni);
        EXPECT_EQ(testing::read_file(s.journal(id)), bytes);
        EXPECT_EQ(s.w.status(id), "applied");
        EXPECT_FALSE(s.command("list_recovery").value[0]["rollbackPossible"].get<bool>());

        const Answer kept = s.keep(id);
        EXPECT_EQ(kept.value["status"], "failed") << kept.value.dump();
        EXPECT_EQ(testing::read_file(s.w.ini), kProfileIni);
        s.expect_way_on(s.files_profile);
    }
}

// A file transaction stopped at "rollback_required" that no restore has met a conflict in
// is not the user's to keep: the keep would leave a half-written state for good.
TEST(RecoverySlips, TheFileKeepRefusesRollbackRequiredWithoutAConflict) {
    SlipWorld s;
    const std::string id = s.apply(s.files_profile);
    s.edit_journal(id, [](Json& j) {
        j["status"] = "rollback_required";
        j["currentStep"] = "rollback_required";
    });
    {
        Connection c = ok(s.w.state.database.connect());
        ok(
            c.execute("UPDATE transactions SET status = 'rollback_required', "
                      "current_step = 'rollback_required' WHERE id = ?1",
                      id));
    }
    const std::string bytes = testing::read_file(s.journal(id));

    const Answer refused = s.keep(id);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], kCompleteNeedsApplied);
    EXPECT_EQ(testing::read_file(s.journal(id)), bytes);
    EXPECT_EQ(s.w.status(id), "rollback_required");
    EXPECT_EQ(s.step(id), "rollback_required");
    EXPECT_EQ(testing::read_file(s.w.ini), kProfileIni);

    // The restore is the way on.
    const Answer restored = s.recover(id);
    EXPECT_EQ(restored.value["status"], "rolled_back") << restored.value.dump();
    EXPECT_EQ(testing::read_file(s.w.ini), kUserIni);
    s.expect_way_on(s.files_profile);
}

// The restore proves every link before it undoes any: a reply names each link that stops
// it, not the first one only, and nothing is undone.
TEST(RecoverySlips, TheLinkProofNamesEveryChangedLink) {
    struct Case {
        std::vector<std::string> replaced;
        std::string named;
    };
    const std::string changed(kJunctionChangedAfterCrash);
    for (const Case& c :
         {Case{{"mods", "plugins"},
               changed + " Lien concerné : mods. " + changed + " Lien concerné : plugins."},
          Case{{"plugins"}, changed + " Lien concerné : plugins."},
          Case{{"mods"}, changed + " Lien concerné : mods."}}) {
        SCOPED_TRACE(c.named);
        SlipWorld s;
        const std::string id = s.apply(s.pack_profile);
        for (const std::string& name : c.replaced) {
            fs::remove(s.w.app / name);
            fs::create_directory(s.w.app / name);
            testing::write_file(s.w.app / name / "mine.txt", "the user's " + name);
        }
        std::map<std::string, std::string> entries;
        for (const char* name : {"mods", "plugins"}) entries[name] = fivem_entry(s.w, name);

        const Answer refused = s.recover(id);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"],
                  c.named +
                      " Rien n’a été restauré ; « Conserver l’état » termine la transaction en "
                      "gardant l’état actuel.");
        for (const char* name : {"mods", "plugins"}) {
            EXPECT_EQ(fivem_entry(s.w, name), entries[name]) << name << " was touched";
        }
        EXPECT_EQ(s.step(id), kStepRestoreConflict);

        EXPECT_EQ(s.keep(id).value["status"], "completed");
        for (const std::string& name : c.replaced) {
            EXPECT_EQ(testing::read_file(s.w.app / name / "mine.txt"), "the user's " + name);
        }
        s.expect_way_on(s.files_profile);
    }
}

// A platform on which the lock file cannot be read, as one whose permissions shut this user
// out (root reads through them, so the refusal is injected).
class LockReadRefused : public platform::FaultInjectingPlatform {
  public:
    LockReadRefused(platform::Platform& inner, int err)
        : FaultInjectingPlatform(inner), err_(err) {}
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (p.filename() == "mutation.lock") {
            return std::unexpected(platform::SysError{"open", p.string(), err_});
        }
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }

  private:
    int err_;
};

// A lock that cannot be read names no owner either: the start-up report's clearing, or the
// restore of what it blocks, sets it aside (never deletes it), and the next apply works.
TEST(RecoverySlips, ALockThatCannotBeReadIsSetAside) {
    for (const int err : {EACCES, EPERM}) {
        for (const bool by_restore : {false, true}) {
            SCOPED_TRACE(std::string(err == EACCES ? "EACCES" : "EPERM") +
                         (by_restore ? ", at a restore" : ", at start-up"));
            SlipWorld s;
            std::string id;
            if (by_restore) id = s.apply(s.files_profile);
            testing::write_file(s.lock(), "pid=1\n");
            {
                LockReadRefused refused(platform::os(), err);
                platform::ScopedPlatform installed(refused);
                const Answer report = s.command("bootstrap");
                EXPECT_TRUE(report.ok) << report.value.dump();
                if (by_restore) {
                    const Answer restored = s.recover(id);
                    EXPECT_EQ(restored.value["status"], "rolled_back") << restored.value.dump();
                }
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(s.lock()))) << "the lock stays";
            EXPECT_EQ(s.set_aside_locks(), std::vector<std::string>{"pid=1\n"});
            EXPECT_EQ(testing::read_file(s.w.ini), kUserIni);
            s.expect_way_on(s.files_profile);
        }
    }
}

}  // namespace
}  // namespace tarvels
