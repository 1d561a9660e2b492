// The ways on that are left when what recovery reads is damaged: a journal cut short, emptied,
// of another format or gone, a file where its transaction folder stood; a lock file that cannot be
// read; junction journals that say more was undone than was; and a native pack whose folder names
// are taken a hundred times over. Each row runs on a real FiveM folder, real pack folders and the
// data folder, through the commands the page calls, the user does at most one thing the page
// offers, and every row ends with the same three checks: the next apply works, the user's own bytes
// and links are as they were, and no lock file is left.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apply/recovery_commands.h"
#include "apply_fixture.h"
#include "support/uuid.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/journal.h"
#include "transactions/mutation_lock.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels::damaged_rows {
namespace {

using namespace applytest;

// What the user sees of FiveM: the CitizenFX.ini and the two visual entries.
std::string fivem_view(const World& w) {
    return testing::read_file(w.ini) + "|" + fivem_entry(w, "mods") + "|" +
           fivem_entry(w, "plugins");
}

// Names in a folder that begin with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

// Two profiles with a pack each (A and B) and one with a captured CitizenFX.ini only; the
// user's plugins folder holds a file of theirs too.
struct Bench {
    World w;
    std::string p1 = w.profile("Un");
    std::string p2 = w.profile("Deux");
    std::string p3 = w.profile("Trois");
    std::multiset<std::string> before;

    Bench() {
        testing::write_file(w.app / "plugins" / "user.asi", "user plugin");
        w.pack(p1, "A");
        w.pack(p2, "B");
        w.capture(p3);
        remember();
    }
    void remember() { before = user_files(w); }
    Answer command(std::string name, Json args = Json::object()) const {
        return call(w, std::move(name), std::move(args));
    }
    std::vector<std::string> apply(const std::string& profile) const {
        const Answer a = command("apply_profile", Json{{"profileId", profile}});
        if (!a.ok) throw std::runtime_error("apply refused: " + a.value.dump());
        std::vector<std::string> ids;
        for (const Json& id : a.value["transactionIds"]) ids.push_back(id.get<std::string>());
        return ids;
    }
    Answer keep(const std::string& id) const {
        return command("keep_transaction", Json{{"transactionId", id}});
    }
    Answer restore(const std::string& id) const {
        return command("recover_transaction", Json{{"transactionId", id}});
    }
    fs::path folder(const std::string& id) const {
        return w.state.paths.recovery / "transactions" / id;
    }
    fs::path journal(const std::string& id) const { return folder(id) / "journal.json"; }
    void edit_journal(const std::string& id, const std::function<void(Json&)>& edit) const {
        Json doc = Json::parse(testing::read_file(journal(id)));
        edit(doc);
        testing::write_file(journal(id), doc.dump(2));
    }
    fs::path lock() const { return w.state.paths.recovery / "mutation.lock"; }

    // The three checks, `next` applied last.
    void next_apply_works(const std::string& next) const {
        const Answer applied = command("apply_profile", Json{{"profileId", next}});
        EXPECT_TRUE(applied.ok) << applied.value.dump();
        EXPECT_EQ(user_files(w), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock())));
    }
};

// The real platform, but reads of one path, and moves from it, fail with the errno given.
class PathFaults : public platform::FaultInjectingPlatform {
  public:
    explicit PathFaults(fs::path path)
        : FaultInjectingPlatform(platform::native()), path_(std::move(path)) {}
    int read_errno = 0;
    int move_errno = 0;

    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (read_errno != 0 && p == path_) {
            return std::unexpected(platform::SysError{"open", p.string(), read_errno});
        }
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }
    platform::SysStatus move_no_replace(const fs::path& from, const fs::path& to) const override {
        if (move_errno != 0 && from == path_) {
            return std::unexpected(platform::SysError{"rename", from.string(), move_errno});
        }
        return FaultInjectingPlatform::move_no_replace(from, to);
    }

  private:
    fs::path path_;
};

// A journal that cannot be read or understood: the page lists the transaction without a
// restore, the restore is refused with a message that points to the keep and touches
// nothing, and the keep closes the transaction "failed" without touching FiveM's files,
// the journal set aside beside itself, never deleted.
TEST(DamagedJournal, KeepSetsItAsideAndClosesTheTransaction) {
    log_folder();
    struct Damage {
        std::string name;
        bool junction;  // a pack switch, else the file transaction
        std::function<void(const Bench&, const std::string& id)> damage;
    };
    auto bytes = [](std::string text) {
        return [text](const Bench& b, const std::string& id) {
            testing::write_file(b.journal(id), text);
        };
    };
    auto edit = [](std::function<void(Json&)> e) {
        return [e](const Bench& b, const std::string& id) { b.edit_journal(id, e); };
    };
    auto cut_short = [](const Bench& b, const std::string& id) {
        const std::string text = testing::read_file(b.journal(id));
        testing::write_file(b.journal(id), text.substr(0, text.size() / 2));
    };
    const std::vector<Damage> rows = {
        {"a switch journal cut short", true, cut_short},
        {"a file journal cut short", false, cut_short},
        {"an emptied journal", true, bytes("")},
        {"a journal of NUL bytes", true, bytes(std::string(512, '\0'))},
        {"operations as an object", true, edit([](Json& j) { j["operations"] = Json::object(); })},
        {"file operations as an object", false,
         edit([](Json& j) { j["operations"] = Json::object(); })},
        {"a status as a number", true, edit([](Json& j) { j["status"] = 5; })},
        {"a file status as a number", false, edit([](Json& j) { j["status"] = 5; })},
        {"a schema version as text", true, edit([](Json& j) { j["schemaVersion"] = "1"; })},
        {"an applied flag as text", true,
         edit([](Json& j) { j["operations"][0]["applied"] = "yes"; })},
        {"a journal kind as a number", true, edit([](Json& j) { j["journalKind"] = 7; })},
        {"a journal kind none of ours", true,
         edit([](Json& j) { j["journalKind"] = "junction_x"; })},
        {"a switch journal of schema version 2", true,
         edit([](Json& j) { j["schemaVersion"] = 2; })},
        {"a file journal of schema version 2", false,
         edit([](Json& j) { j["schemaVersion"] = 2; })},
        {"another transaction's journal", false, edit([](Json& j) { j["id"] = new_uuid_v7(); })},
        {"a journal gone", true,
         [](const Bench& b, const std::string& id) { fs::remove(b.journal(id)); }},
        {"a folder in the journal's place", false,
         [](const Bench& b, const std::string& id) {
             fs::remove(b.journal(id));
             fs::create_directory(b.journal(id));
         }},
        {"a switch's transaction folder gone", true,
         [](const Bench& b, const std::string& id) { fs::remove_all(b.folder(id)); }},
        {"a file transaction's folder gone", false,
         [](const Bench& b, const std::string& id) { fs::remove_all(b.folder(id)); }},
        {"a file in a transaction folder's place", false,
         [](const Bench& b, const std::string& id) {
             fs::remove_all(b.folder(id));
             testing::write_file(b.folder(id), "not a folder");
         }},
    };
    for (const Damage& d : rows) {
        SCOPED_TRACE(d.name);
        // A fatal check ends this row only.
        try {
            [&] {
                Bench b;
                const std::string id = b.apply(d.junction ? b.p1 : b.p3).at(0);
                d.damage(b, id);
                const bool journal_file = fs::is_regular_file(fs::symlink_status(b.journal(id)));
                const bool something_there = fs::exists(fs::symlink_status(b.journal(id)));
                const bool folder_replaced = fs::is_regular_file(fs::symlink_status(b.folder(id)));
                const std::string damaged =
                    journal_file ? testing::read_file(b.journal(id)) : std::string();
                const std::string fivem = fivem_view(b.w);

                // Listed, with no restore offered; the restore is refused and changes nothing.
                const Answer report = b.command("bootstrap");
                ASSERT_TRUE(report.ok) << report.value.dump();
                ASSERT_EQ(report.value["recovery"].size(), 1u);
                EXPECT_EQ(report.value["recovery"][0]["transactionId"], id);
                EXPECT_EQ(report.value["recovery"][0]["rollbackPossible"], false);
                EXPECT_EQ(b.command("list_recovery").value, report.value["recovery"]);
                const Answer refused = b.restore(id);
                EXPECT_FALSE(refused.ok);
                EXPECT_EQ(refused.value["code"], "RECOVERY_REQUIRED");
                EXPECT_EQ(refused.value["message"], kDamagedJournalNoRestore);
                EXPECT_EQ(fivem_view(b.w), fivem);
                EXPECT_EQ(b.w.status(id), "applied");

                // The keep.
                const Answer kept = b.keep(id);
                ASSERT_TRUE(kept.ok) << kept.value.dump();
                EXPECT_EQ(kept.value.dump(),
                          R"({"transactionId":")" + id + R"(","status":"failed"})");
                EXPECT_EQ(b.w.status(id), "failed");
                EXPECT_EQ(b.w.text("SELECT current_step FROM transactions WHERE id = ?1", id),
                          kStepJournalSetAside);
                EXPECT_EQ(fivem_view(b.w), fivem);
                EXPECT_EQ(b.command("list_recovery").value, Json::array());
                EXPECT_FALSE(fs::exists(fs::symlink_status(b.journal(id))));
                const auto aside = names_starting(b.folder(id), "journal.json.damaged-");
                ASSERT_EQ(aside.size(), something_there ? 1u : 0u);
                if (journal_file) {
                    EXPECT_EQ(testing::read_file(b.folder(id) / aside[0]), damaged);
                }
                // What stands in the transaction folder's place is set aside beside it.
                const fs::path transactions = b.folder(id).parent_path();
                const auto folder_aside = names_starting(transactions, id + ".damaged-");
                ASSERT_EQ(folder_aside.size(), folder_replaced ? 1u : 0u);
                if (folder_replaced) {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(b.folder(id))));
                    EXPECT_EQ(testing::read_file(transactions / folder_aside[0]), "not a folder");
                }
                const std::string logged = "transaction=" + id;
                EXPECT_TRUE(eventually([&] {
                    const std::string text = log_text();
                    const auto line = text.find("damaged transaction journal set aside");
                    return line != std::string::npos &&
                           text.find(logged, line) != std::string::npos;
                }));

                b.next_apply_works(d.junction ? b.p2 : b.p3);
            }();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A journal that no read gets through (a bad sector, permissions, whatever the read
// answers): the report calls it unreadable and offers the keep only, the restore is refused
// with the sentence and advice that point to the keep, and the keep sets it aside by a move,
// which reads nothing, while every read of it still fails; the next apply works.
TEST(DamagedJournal, AJournalThatNoReadGetsThroughIsSetAside) {
    for (int e : {EIO, EACCES, EPERM, ENOMEM}) {
        SCOPED_TRACE(std::strerror(e));
        Bench b;
        const std::string id = b.apply(b.p1).at(0);
        PathFaults faults(b.journal(id));
        platform::ScopedPlatform installed(faults);
        faults.read_errno = e;

        const Answer listed = b.command("list_recovery");
        ASSERT_TRUE(listed.ok) << listed.value.dump();
        const Json item = listed.value.at(0);
        EXPECT_EQ(item["rollbackPossible"], false);
        EXPECT_EQ(item["keepPossible"], true);
        EXPECT_EQ(item["journalDamaged"], true);
        EXPECT_EQ(item["journalUnreadable"], true);
        const Answer refused = b.restore(id);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value["message"], kDamagedJournalNoRestore);
        EXPECT_EQ(refused.value["suggestedAction"], kSuggestKeepDamaged);
        EXPECT_EQ(b.w.status(id), "applied");

        const Answer kept = b.keep(id);
        ASSERT_TRUE(kept.ok) << kept.value.dump();
        EXPECT_EQ(kept.value["status"], "failed");
        EXPECT_FALSE(fs::exists(b.journal(id)));
        EXPECT_EQ(names_starting(b.folder(id), "journal.json.damaged-").size(), 1u);
        b.next_apply_works(b.p2);
    }
}

// Junction journals that claim more than was done: a restore answers "rolled_back" only
// when FiveM's links are back, and what it cannot restore is refused and left for the keep.
TEST(DamagedJournal, NoRolledBackAnswerWhileTheLinksStayOnThePack) {
    struct Case {
        std::string name;
        std::function<void(Json&)> edit;
        bool restores;
        std::string keep_status;  // when the restore is refused
    };
    const std::vector<Case> cases = {
        {"an applied switch whose operations all say restored",
         [](Json& j) {
             for (Json& op : j["operations"]) op["restored"] = true;
         },
         false, "completed"},
        {"a status none of ours beside an operation not applied",
         [](Json& j) {
             j["status"] = "bogus";
             j["operations"][1]["applied"] = false;
         },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fatal check ends this row only.
        try {
            [&] {
                Bench b;
                const std::string id = b.apply(b.p1).at(0);
                const std::string mods_native = "-> " + (b.w.native_folder() / "mods").string();
                const std::string plugins_native =
                    "-> " + (b.w.native_folder() / "plugins").string();
                ASSERT_NE(fivem_entry(b.w, "plugins"), plugins_native);
                b.edit_journal(id, c.edit);
                const std::string fivem = fivem_view(b.w);

                const Answer restored = b.restore(id);
                if (c.restores) {
                    ASSERT_TRUE(restored.ok) << restored.value.dump();
                    EXPECT_EQ(restored.value["status"], "rolled_back");
                    EXPECT_EQ(fivem_entry(b.w, "mods"), mods_native);
                    EXPECT_EQ(fivem_entry(b.w, "plugins"), plugins_native);
                } else {
                    EXPECT_FALSE(restored.ok);
                    EXPECT_EQ(restored.value["message"], kJunctionJournalInvalid);
                    EXPECT_EQ(fivem_view(b.w), fivem);
                    const Answer kept = b.keep(id);
                    ASSERT_TRUE(kept.ok) << kept.value.dump();
                    EXPECT_EQ(kept.value["status"], c.keep_status);
                    EXPECT_EQ(fivem_view(b.w), fivem);
                }
                EXPECT_EQ(b.command("list_recovery").value, Json::array());
                b.next_apply_works(b.p2);
            }();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A keep cannot say what it keeps beside a status none of ours: the transaction is closed as
// it stands, its links left on the pack.
TEST(DamagedJournal, AStatusNoneOfOursIsClosedAsItStands) {
    Bench b;
    const std::string id = b.apply(b.p1).at(0);
    b.edit_journal(id, [](Json& j) { j["status"] = "bogus"; });
    const std::string damaged = testing::read_file(b.journal(id));
    const std::string fivem = fivem_view(b.w);
    const Answer kept = b.keep(id);
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value["status"], "failed");
    EXPECT_EQ(fivem_view(b.w), fivem);
    const auto aside = names_starting(b.folder(id), "journal.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(b.folder(id) / aside[0]), damaged);
    EXPECT_EQ(b.command("list_recovery").value, Json::array());
    b.next_apply_works(b.p2);
}

// The set-aside outlives a power loss: the move is flushed in its folder.
TEST(DamagedJournal, TheSetAsideIsFlushed) {
    Bench b;
    const std::string id = b.apply(b.p3).at(0);
    testing::write_file(b.journal(id), "");
    platform::FaultInjectingPlatform faults(platform::native());
    platform::ScopedPlatform installed(faults);
    std::vector<std::pair<platform::Op, fs::path>> changes;
    faults.before_each_change(
        [&](platform::Op op, const fs::path& p, int) { changes.emplace_back(op, p); });
    const Answer kept = b.keep(id);
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    const auto moved =
        std::ranges::find(changes, std::make_pair(platform::Op::MoveNoReplace, b.journal(id)));
    ASSERT_NE(moved, changes.end());
    ASSERT_NE(std::next(moved), changes.end());
    EXPECT_EQ(*std::next(moved), std::make_pair(platform::Op::SyncDir, b.folder(id)));
}

// A lock file whose permissions forbid reading it, with the platform reporting EACCES for
// it: it is set aside like any other lock that names no owner, and when it cannot be moved
// either the message names it and says what to do.
TEST(UnreadableLock, IsSetAsideOrNamedWhenItCannotBe) {
    struct Case {
        std::string name;
        bool pending;  // an applied switch waits in the recovery list
        bool unmovable;
    };
    const std::vector<Case> cases = {
        {"no transaction pending", false, false},
        {"a transaction pending", true, false},
        {"no transaction pending, the lock unmovable", false, true},
        {"a transaction pending, the lock unmovable", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fatal check ends this row only.
        try {
            [&] {
                Bench b;
                PathFaults os(b.lock());
                platform::ScopedPlatform installed(os);
                os.read_errno = EACCES;
                os.move_errno = c.unmovable ? EACCES : 0;
                const std::string pending = c.pending ? b.apply(b.p1).at(0) : std::string();
                testing::write_file(b.lock(), "pid=1\n");
                const std::string path = b.lock().string();

                const Answer report = b.command("bootstrap");
                ASSERT_TRUE(report.ok) << report.value.dump();
                if (c.unmovable) {
                    if (!c.pending) {
                        const Answer refused =
                            b.command("apply_profile", Json{{"profileId", b.p2}});
                        EXPECT_FALSE(refused.ok);
                        EXPECT_EQ(refused.value["message"], std::string(kLockUnreadable) + path);
                    } else {
                        const Answer restore = b.restore(pending);
                        EXPECT_FALSE(restore.ok);
                        EXPECT_EQ(restore.value["message"], std::string(kLockUnmovable) + path);
                    }
                    // What the message says: the user removes the file.
                    fs::remove(b.lock());
                }
                if (c.pending) {
                    const Answer restore = b.restore(pending);
                    ASSERT_TRUE(restore.ok) << restore.value.dump();
                    EXPECT_EQ(restore.value["status"], "rolled_back");
                } else {
                    ASSERT_TRUE(b.command("bootstrap").ok);
                }
                EXPECT_EQ(
                    names_starting(b.w.state.paths.recovery, "mutation.lock.unreadable-").size(),
                    c.unmovable ? 0u : 1u);
                b.next_apply_works(b.p2);
            }();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// The same with real permissions: the row runs as an unprivileged user in a child process,
// on a data folder that user owns, beside a lock file owned by root that it may not read.
// The child reports what went wrong through a file; it is bounded by a deadline and dies
// with the test.
TEST(UnreadableLock, AsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the row to another user";
    Bench b;
    if (!hand_over_to_nobody(b.w.tmp.path())) GTEST_SKIP() << "the user cannot reach the tree";
    testing::write_file(b.lock(), "pid=1\n");
    ASSERT_EQ(chmod(b.lock().c_str(), 0), 0);  // root's, and unreadable to anyone else

    const auto failures = run_as_nobody(b.w.tmp / "child-report", [&](const Check& check) {
        const Answer boot = b.command("bootstrap");
        check(boot.ok, "bootstrap: " + boot.value.dump());
        check(!fs::exists(fs::symlink_status(b.lock())), "lock still there");
        check(names_starting(b.w.state.paths.recovery, "mutation.lock.unreadable-").size() == 1,
              "lock not set aside");
        const Answer applied = b.command("apply_profile", Json{{"profileId", b.p1}});
        check(applied.ok, "apply: " + applied.value.dump());
        check(user_files(b.w) == b.before, "user files changed");
        check(!fs::exists(fs::symlink_status(b.lock())), "lock left after the apply");
    });
    if (!failures) GTEST_SKIP() << "cannot drop to the unprivileged user";
    EXPECT_EQ(*failures, "");
}

// The user's folders adopted into a native pack that already holds "plugins" and
// "plugins (2)" to "plugins (100)": the next free name takes the new one, and the apply
// goes on.
TEST(NativeAdoption, TheHundredAndFirstNameIsFound) {
    Bench b;
    const fs::path native = b.w.native_folder();
    fs::create_directories(native / "plugins");
    testing::write_file(native / "plugins" / "old.asi", "adopted earlier");
    for (int n = 2; n <= 100; ++n) {
        fs::create_directories(native / ("plugins (" + std::to_string(n) + ")"));
    }
    b.remember();

    b.next_apply_works(b.p1);
    EXPECT_EQ(testing::read_file(native / "plugins (101)" / "user.asi"), "user plugin");
    EXPECT_EQ(testing::read_file(native / "plugins" / "old.asi"), "adopted earlier");
    EXPECT_EQ(fivem_entry(b.w, "plugins"), "-> " + (b.w.pack_folder("A") / "plugins").string());
}

}  // namespace
}  // namespace tarvels::damaged_rows
