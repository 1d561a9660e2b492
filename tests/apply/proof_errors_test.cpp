// A restore's proof that meets a read it cannot make still leaves a way on. Each row leaves a
// real FiveM folder and data folder where a crash would have, makes one read the proof needs
// fail (the file, FiveM's folder, the snapshot's manifest or object, a link), and takes what
// the report offers through the commands the page calls: the offers are what the commands
// then accept, the restore is refused naming what could not be read and writes nothing but
// its conflict step, the keep ends the transaction, and the next apply works. Reads fail
// through the platform seam (any errno, EIO included) or, where permissions matter, for real
// as an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apply/recovery_commands.h"
#include "apply/session_resolution.h"
#include "apply_fixture.h"
#include "snapshots/manifest.h"
#include "snapshots/object_store.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"
#include "transactions/journal.h"
#include "transactions/recovery.h"
#include "visual_packs/junctions/junction_recovery.h"

namespace tarvels::proof_rows {
namespace {

using namespace applytest;

// The real platform, but reads fail with `err`: the content of the paths in `content`; and
// everything about the paths in `looked_at` and anything strictly under `under` (a folder
// that may not be searched: the folder itself can still be looked at).
class ReadFaults : public platform::FaultInjectingPlatform {
  public:
    ReadFaults() : FaultInjectingPlatform(platform::native()) {}
    int err = EIO;
    std::set<fs::path> content;
    std::set<fs::path> looked_at;
    std::set<fs::path> under;
    void clear() {
        content.clear();
        looked_at.clear();
        under.clear();
    }

    platform::SysResult<platform::EntryKind> entry_kind(const fs::path& p) const override {
        if (hidden(p)) return refuse("lstat", p);
        return FaultInjectingPlatform::entry_kind(p);
    }
    platform::SysResult<platform::EntryKind> follow_kind(const fs::path& p) const override {
        if (hidden(p)) return refuse("stat", p);
        return FaultInjectingPlatform::follow_kind(p);
    }
    platform::SysResult<fs::path> canonical(const fs::path& p) const override {
        if (hidden(p)) return refuse("realpath", p);
        return FaultInjectingPlatform::canonical(p);
    }
    platform::SysResult<fs::path> read_link(const fs::path& p) const override {
        if (hidden(p)) return refuse("readlink", p);
        return FaultInjectingPlatform::read_link(p);
    }
    bool is_junction(const fs::path& p) const override {
        return !hidden(p) && FaultInjectingPlatform::is_junction(p);
    }
    platform::SysResult<fs::path> read_junction_target(const fs::path& p) const override {
        if (hidden(p)) return refuse("readlink", p);
        return FaultInjectingPlatform::read_junction_target(p);
    }
    platform::SysResult<std::uint64_t> file_size(const fs::path& p) const override {
        if (hidden(p)) return refuse("stat", p);
        return FaultInjectingPlatform::file_size(p);
    }
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                                       bool no_follow) const override {
        if (hidden(p) || content.contains(p)) return refuse("open", p);
        return FaultInjectingPlatform::read_regular_file(p, limit, no_follow);
    }
    platform::SysResult<std::unique_ptr<platform::FileReader>> open_regular_file(
        const fs::path& p, bool no_follow) const override {
        if (hidden(p) || content.contains(p)) return refuse("open", p);
        return FaultInjectingPlatform::open_regular_file(p, no_follow);
    }

  private:
    bool hidden(const fs::path& p) const {
        if (looked_at.contains(p)) return true;
        for (const fs::path& folder : under) {
            auto rest = p.lexically_relative(folder);
            if (!rest.empty() && *rest.begin() != ".." && rest != ".") return true;
        }
        return false;
    }
    std::unexpected<platform::SysError> refuse(const char* op, const fs::path& p) const {
        return std::unexpected(platform::SysError{op, p.string(), err});
    }
};

// The commands' bench, with what these rows damage and look at.
struct Bench : CommandBench {
    // Leaves the transaction where a crash at `status` would have left it.
    void crash_left(const std::string& id, const std::string& status) const {
        edit_journal(id, [&](Json& doc) {
            doc["status"] = status;
            doc["currentStep"] = status;
        });
        sql("UPDATE transactions SET status = '" + status + "', current_step = '" + status +
            "' WHERE id = '" + id + "'");
    }
    fs::path manifest(const std::string& id) const {
        return manifest_file_path(w.state.paths.manifests,
                                  journal_json(id)["recoverySnapshotId"].get<std::string>());
    }
    fs::path backup_object(const std::string& id) const {
        const TransactionManager m =
            new_transaction_manager(clone_app_paths(w.state.paths), w.state.database.path());
        return ok(object_path(
            m.store, journal_json(id)["operations"][0]["backupObjectHash"].get<std::string>()));
    }
    // What the player sees of FiveM.
    std::string fivem_view() const {
        std::error_code ec;
        const std::string ini =
            fs::is_regular_file(w.ini, ec) ? testing::read_file(w.ini) : std::string("?");
        return ini + "|" + fivem_entry(w, "mods") + "|" + fivem_entry(w, "plugins");
    }
};

std::string ini_blocker(const char* tail) {
    std::string sentence = kConflictHead;
    sentence += "CitizenFX.ini";
    sentence += tail;
    return sentence;
}
std::string cause(int e) {
    return std::error_code(e, std::generic_category()).message();
}
std::string file_blocker(const char* what, int e) {
    return ini_blocker(what) + cause(e) + kBlockerReadFailedEnd;
}
std::string link_blocker(const char* link, int e) {
    return std::string(kLinkUnreadableHead) + cause(e) + kLinkUnreadableTail + kConflictLinkOne +
           link + ".";
}
std::string joined(const std::vector<std::string>& sentences) {
    std::string out;
    for (const std::string& s : sentences) out += (out.empty() ? "" : " ") + s;
    return out;
}

// One read that fails while proving, in one engine.
struct ReadFailure {
    std::string name;
    bool junction;
    // Makes the read fail; returns the blockers the proof must name.
    std::function<std::vector<std::string>(const Bench&, ReadFaults&, const std::string& id)>
        arrange;
};

const std::vector<ReadFailure>& read_failures() {
    static const std::vector<ReadFailure> rows = {
        {"CitizenFX.ini's content", false,
         [](const Bench& b, ReadFaults& f, const std::string&) {
             f.content.insert(b.w.ini);
             return std::vector{file_blocker(kBlockerFileUnreadable, f.err)};
         }},
        {"FiveM.app cannot be searched", false,
         [](const Bench& b, ReadFaults& f, const std::string&) {
             f.under.insert(b.w.app);
             return std::vector{file_blocker(kBlockerFolderUnreadable, f.err)};
         }},
        {"the snapshot's manifest", false,
         [](const Bench& b, ReadFaults& f, const std::string& id) {
             f.content.insert(b.manifest(id));
             return std::vector{file_blocker(kBlockerBackupUnreadable, f.err)};
         }},
        {"the snapshot's object of the file as it was", false,
         [](const Bench& b, ReadFaults& f, const std::string& id) {
             f.content.insert(b.backup_object(id));
             return std::vector{file_blocker(kBlockerBackupUnreadable, f.err)};
         }},
        {"the mods link", true,
         [](const Bench& b, ReadFaults& f, const std::string&) {
             f.looked_at.insert(b.w.app / "mods");
             return std::vector{link_blocker("mods", f.err)};
         }},
        {"FiveM.app cannot be searched, for the links", true,
         [](const Bench& b, ReadFaults& f, const std::string&) {
             f.under.insert(b.w.app);
             return std::vector{link_blocker("mods", f.err), link_blocker("plugins", f.err)};
         }},
    };
    return rows;
}

// The statuses a crash leaves a transaction of each engine in, and "applied", as a launch's
// transactions stand when the game ends.
std::vector<std::string> statuses_of(bool junction) {
    if (junction) return {"applying", "restoring", "applied"};
    return {"applying", "restoring", "rollback_required", "applied"};
}

// Each read that fails while proving, under each status a crash leaves, in both engines, with
// each errno a disk or a permission gives: the report offers the keep only and names the
// read; the restore (when the user tries it first) is refused with those sentences, records
// its conflict, and changes nothing of FiveM's (no link undone before the one that cannot be
// read); the keep, asked for with or without that restore before it, ends the transaction
// from the proof's verdict; and once the read works again the next apply does.
void expect_each_read_failure_has_a_way_on(bool junction) {
    for (const ReadFailure& r : read_failures()) {
        if (r.junction != junction) continue;
        const std::vector<std::string> statuses = statuses_of(r.junction);
        for (const std::string& status : statuses) {
            for (const int e : {EIO, EPERM}) {
                for (const bool restore_first : {true, false}) {
                    SCOPED_TRACE(r.name + ", " + status + ", " + std::strerror(e) +
                                 (restore_first ? ", restored first" : ", kept at once"));
                    try {
                        Bench b;
                        const std::vector<std::string> ids =
                            b.apply(r.junction ? b.packed : b.filed);
                        const std::string id = ids.back();
                        b.crash_left(id, status);
                        const std::string view = b.fivem_view();
                        ReadFaults faults;
                        faults.err = e;
                        const std::vector<std::string> blockers = r.arrange(b, faults, id);
                        platform::ScopedPlatform installed(faults);

                        const Json item = b.item();
                        EXPECT_EQ(item["rollbackPossible"], false);
                        EXPECT_EQ(item["keepPossible"], true);
                        EXPECT_EQ(item["journalDamaged"], false);
                        EXPECT_EQ(item["restoreBlockers"], Json(blockers));
                        if (restore_first) {
                            const Answer refused = b.restore(id);
                            EXPECT_FALSE(refused.ok);
                            EXPECT_EQ(refused.value["message"],
                                      joined(blockers) + kRestoredNothingTail);
                            EXPECT_EQ(refused.value["suggestedAction"], kSuggestKeepAfterConflict);
                            EXPECT_EQ(b.journal_json(id)["currentStep"], kStepRestoreConflict);
                            EXPECT_EQ(b.journal_json(id)["status"], status);
                            EXPECT_EQ(b.fivem_view(), view);
                        } else {
                            EXPECT_EQ(b.journal_json(id)["currentStep"], status);
                        }
                        const Answer kept = b.keep(id);
                        if (!kept.ok) {
                            ADD_FAILURE() << "keep: " << kept.value.dump();
                            continue;
                        }
                        EXPECT_EQ(kept.value["status"], "completed");
                        EXPECT_EQ(b.w.status(id), "completed");
                        faults.clear();
                        EXPECT_EQ(b.fivem_view(), view);
                        b.next_apply_works(b.both);
                    } catch (const std::exception& ex) {
                        ADD_FAILURE() << ex.what();
                    }
                }
            }
        }
    }
}

TEST(ProofErrors, EachReadThatFailsIsABlockerOfAFileTransaction) {
    expect_each_read_failure_has_a_way_on(false);
}

TEST(ProofErrors, EachReadThatFailsIsABlockerOfAPackSwitch) {
    expect_each_read_failure_has_a_way_on(true);
}

// The same with real permissions, as the program meets them: the rows run as an
// unprivileged user in a child process, on a tree that user owns.
TEST(ProofErrors, RealPermissionsAsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the row to another user";
    struct Row {
        std::string name;
        bool junction;
        std::function<fs::path(const Bench&, const std::string& id)> path;
        mode_t mode;
        std::vector<std::string> blockers;
    };
    const std::vector<Row> rows = {
        {"CitizenFX.ini unreadable",
         false,
         [](const Bench& b, const std::string&) { return b.w.ini; },
         0,
         {file_blocker(kBlockerFileUnreadable, EACCES)}},
        {"FiveM.app unsearchable",
         false,
         [](const Bench& b, const std::string&) { return b.w.app; },
         0600,
         {file_blocker(kBlockerFolderUnreadable, EACCES)}},
        {"the manifest unreadable",
         false,
         [](const Bench& b, const std::string& id) { return b.manifest(id); },
         0,
         {file_blocker(kBlockerBackupUnreadable, EACCES)}},
        {"the backup object unreadable",
         false,
         [](const Bench& b, const std::string& id) { return b.backup_object(id); },
         0,
         {file_blocker(kBlockerBackupUnreadable, EACCES)}},
        {"FiveM.app unsearchable, for the links",
         true,
         [](const Bench& b, const std::string&) { return b.w.app; },
         0600,
         {link_blocker("mods", EACCES), link_blocker("plugins", EACCES)}},
    };
    for (const Row& r : rows) {
        for (const std::string& status : statuses_of(r.junction)) {
            SCOPED_TRACE(r.name + ", " + status);
            Bench b;
            const std::string id = b.apply(r.junction ? b.packed : b.filed).back();
            b.crash_left(id, status);
            const std::string view = b.fivem_view();
            if (!hand_over_to_nobody(b.w.tmp.path())) GTEST_SKIP() << "the user cannot reach it";
            const fs::path damaged = r.path(b, id);
            struct stat before {};
            ASSERT_EQ(::stat(damaged.c_str(), &before), 0);
            ASSERT_EQ(::chmod(damaged.c_str(), r.mode), 0);

            const auto failures = run_as_nobody(b.w.tmp / "child-report", [&](const Check& check) {
                const Answer boot = b.command("bootstrap");
                check(boot.ok, "bootstrap: " + boot.value.dump());
                const Json item = boot.value["recovery"].at(0);
                check(item["rollbackPossible"] == false, "restore offered");
                check(item["keepPossible"] == true, "keep not offered");
                check(item["restoreBlockers"] == Json(r.blockers),
                      "blockers: " + item["restoreBlockers"].dump());
                const Answer refused = b.restore(id);
                check(!refused.ok &&
                          refused.value["message"] == joined(r.blockers) + kRestoredNothingTail,
                      "restore: " + refused.value.dump());
                const Answer kept = b.keep(id);
                check(kept.ok && kept.value["status"] == "completed", "keep: " + kept.value.dump());
                check(::chmod(damaged.c_str(), before.st_mode & 07777) == 0, "chmod back");
                check(b.fivem_view() == view, "FiveM changed: " + b.fivem_view());
                const Answer again = b.command("bootstrap");
                check(again.ok && again.value["recovery"] == Json::array(),
                      "report: " + again.value.dump());
                const Answer applied = b.command("apply_profile", Json{{"profileId", b.both}});
                check(applied.ok, "apply: " + applied.value.dump());
            });
            if (!failures) GTEST_SKIP() << "cannot drop to the unprivileged user";
            EXPECT_EQ(*failures, "");
        }
    }
}

// A launch of a file and a pack, both blocked (by what the game or the user changed, or by
// what cannot be read): the session's restore undoes nothing and records the conflict in
// every one of its transactions, not only the first it meets; the keep then ends them all.
TEST(ProofErrors, ASessionsRestoreRecordsEveryBlockedTransaction) {
    for (const bool read_errors : {false, true}) {
        SCOPED_TRACE(read_errors ? "reads that fail" : "changes on disk");
        Bench b;
        const std::vector<std::string> ids = b.apply(b.both);
        ASSERT_EQ(ids.size(), 2u);
        ReadFaults faults;
        if (read_errors) {
            faults.content.insert(b.w.ini);
            faults.looked_at.insert(b.w.app / "mods");
        } else {
            testing::write_file(b.w.ini, "[Game]\nSavedBuildNumber=3258\n");
            fs::remove(b.w.app / "plugins");
            fs::create_directories(b.w.app / "plugins");
        }
        const std::string view = b.fivem_view();
        platform::ScopedPlatform installed(faults);

        const AppError refused = err(resolve_session(b.w.state, b.both, kSessionDecisionRestore));
        EXPECT_EQ(refused.kind, ErrorKind::Recovery);
        for (const std::string& id : ids) {
            EXPECT_EQ(b.journal_json(id)["currentStep"], kStepRestoreConflict) << id;
            EXPECT_EQ(b.w.status(id), "applied");
        }
        EXPECT_EQ(b.fivem_view(), view);
        const auto kept = ok(resolve_session(b.w.state, b.both, kSessionDecisionKeep));
        EXPECT_EQ(kept.size(), 2u);
        faults.clear();
        b.next_apply_works(b.filed);
    }
}

// Two damages of one file at once are both named; a symbolic link where CitizenFX.ini was is
// said to be one, and is never read through.
TEST(ProofErrors, EveryDamageIsNamedAsItIs) {
    struct Row {
        std::string name;
        std::function<void(const Bench&, const std::string& id)> damage;
        std::vector<const char*> tails;
    };
    const std::vector<Row> rows = {
        {"its folder moved and its manifest gone",
         [](const Bench& b, const std::string& id) {
             fs::remove(b.manifest(id));
             fs::rename(b.w.app, b.w.fivem / "FiveM.app.old");
         },
         {kBlockerSnapshotGoneTail, kBlockerFolderGoneTail}},
        {"a link in its place",
         [](const Bench& b, const std::string&) {
             testing::write_file(b.w.tmp / "elsewhere.ini", "[Game]\n");
             fs::remove(b.w.ini);
             fs::create_symlink(b.w.tmp / "elsewhere.ini", b.w.ini);
         },
         {kBlockerLinkTail}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        const std::string id = b.apply(b.filed).at(0);
        b.crash_left(id, "applying");
        r.damage(b, id);
        Json expected = Json::array();
        for (const char* tail : r.tails) expected.push_back(ini_blocker(tail));
        const Json item = b.item();
        EXPECT_EQ(item["restoreBlockers"], expected);
        EXPECT_EQ(item["keepPossible"], true);
        const Answer kept = b.keep(id);
        EXPECT_TRUE(kept.ok) << kept.value.dump();
    }
}

// Where a damaged journal or its folder is refused, EPERM is met as EACCES is: a journal that
// may not be looked at sends its whole folder aside, and a transaction folder that may not be
// looked at names the folder that refused (the one holding it), with nothing closed.
TEST(ProofErrors, EpermIsRefusedAsEaccesIs) {
    for (const int e : {EACCES, EPERM}) {
        for (const bool folder_refused : {false, true}) {
            SCOPED_TRACE(std::string(std::strerror(e)) +
                         (folder_refused ? ", the transaction folder" : ", the journal"));
            Bench b;
            const std::string id = b.apply(b.filed).at(0);
            const fs::path folder = b.journal(id).parent_path();
            ReadFaults faults;
            faults.err = e;
            faults.content.insert(b.journal(id));
            faults.looked_at.insert(folder_refused ? folder : b.journal(id));
            platform::ScopedPlatform installed(faults);

            const Json item = b.item();
            EXPECT_EQ(item["journalDamaged"], true);
            EXPECT_EQ(item["journalUnreadable"], true);
            const Answer kept = b.keep(id);
            if (folder_refused) {
                EXPECT_FALSE(kept.ok);
                EXPECT_EQ(kept.value["message"], std::string(kJournalNotSetAside) +
                                                     folder.parent_path().string() +
                                                     kJournalNotSetAsideTail);
                EXPECT_EQ(b.w.status(id), "applied");
                continue;
            }
            if (!kept.ok) {
                ADD_FAILURE() << "keep: " << kept.value.dump();
                continue;
            }
            EXPECT_EQ(kept.value["status"], "failed");
            faults.clear();
            EXPECT_FALSE(fs::exists(folder));
            b.next_apply_works(b.both);
        }
    }
}

}  // namespace
}  // namespace tarvels::proof_rows
