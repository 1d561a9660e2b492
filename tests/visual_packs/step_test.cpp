// The visual-pack step of an apply: settings, the native pack, the first-use migration kept
// at once, and the switch whose id the apply receives.
#include "visual_packs/visual_pack_step.h"

#include <gtest/gtest.h>

#include "pack_fixture.h"
#include "settings/discovery.h"
#include "transactions/records.h"
#include "visual_packs/junctions/junction_journal.h"
#include "visual_packs/junctions/junction_primitives.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/visual_pack_registry.h"

namespace tarvels {
namespace {

using packtest::describe;
using packtest::err;
using packtest::ok;
using packtest::Workspace;
namespace fs = std::filesystem;

// Adds the paths and journal readers that the step tests share. `native` is only a path here,
// built from `root`, which must therefore be declared before it. Nothing creates that folder until
// the step runs, which is what lets the refusal tests check whether it was made.
struct Step : Workspace {
    fs::path root = packs;  // the configured visual-pack root
    fs::path native = root / "native";

    // Creates the folder on disk, then registers it as an ordinary pack and returns only the id,
    // the form in which the step takes it.
    std::string add_pack(const std::string& name,
                         std::vector<std::string> folders = {"mods", "plugins"}) {
        return ok(register_visual_pack(state.database, name, pack_folder(name, folders), false)).id;
    }
    JunctionJournal journal(const std::string& id) const {
        return ok(read_junction_journal(junction_journal_path(state.paths.recovery, id)));
    }
    // Reads every junction journal in order of id. The first test takes index 0 as the migration
    // and index 1 as the switch, so it relies on ids sorting in the order they were created.
    std::vector<JunctionJournal> journals() const {
        std::vector<JunctionJournal> out;
        const fs::path dir = state.paths.recovery / "transactions";
        // The folder may be absent when no transaction has begun, and iterating over it would
        // throw.
        if (!fs::exists(dir)) return out;
        std::vector<std::string> ids;
        for (const auto& e : fs::directory_iterator(dir)) ids.push_back(e.path().filename());
        std::sort(ids.begin(), ids.end());
        for (const auto& id : ids) out.push_back(journal(id));
        return out;
    }
    std::vector<std::string> unfinished() const {
        std::vector<std::string> out;
        for (const auto& item : ok(list_unfinished_transactions(state.database.path()))) {
            out.push_back(item.transaction_id);
        }
        return out;
    }
};

TEST(VisualPackStep, FirstApplyMigratesTheNativeFoldersThenSwitches) {
    Step s;
    // One folder holds a file and the other is empty, so the test shows that both are migrated and
    // that the contents go with them.
    fs::create_directory(s.fivem_app / "mods");
    testing::write_file(s.fivem_app / "mods" / "mine.asi", "x");
    fs::create_directory(s.fivem_app / "plugins");
    const std::string a = s.add_pack("A");
    // Saved through the settings command's checks, so both folders are canonical.
    AppSettings settings = default_settings();
    settings.fivem_data_directory = s.fivem;
    settings.visual_pack_root = s.root;
    ok(save_settings(s.state, settings));

    const std::string id = ok(apply_visual_pack_step(s.state, "p1", a));

    const auto packs = ok(select_visual_packs(s.state.database));
    // Pack A and the native pack, which the step registered itself.
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].name, "Natif");
    EXPECT_EQ(packs[0].root_path, s.native.string());

    const auto journals = s.journals();
    ASSERT_EQ(journals.size(), 2u);
    EXPECT_EQ(journals[0].journal_kind, "junction_adoption");
    // The migration is already completed when the step returns, while the switch stays applied
    // until the caller completes it. That is why the switch alone appears among the unfinished
    // transactions.
    EXPECT_EQ(journals[0].status, TransactionStatus::Completed);
    EXPECT_EQ(journals[1].journal_kind, "junction");
    EXPECT_EQ(journals[1].status, TransactionStatus::Applied);
    EXPECT_EQ(journals[1].id, id);
    EXPECT_EQ(s.unfinished(), std::vector<std::string>{id});

    EXPECT_EQ(describe(s.native / "mods"), "dir[mine.asi]");
    EXPECT_EQ(describe(s.native / "plugins"), "dir[]");
    EXPECT_EQ(s.at("mods"), Step::points_to(s.packs / "A" / "mods"));
    EXPECT_EQ(s.at("plugins"), Step::points_to(s.packs / "A" / "plugins"));
    // Before the switch, `mods` was already a link to the native folder, left there by the
    // migration. The switch records that link as its previous state, not the original real folder.
    EXPECT_EQ(journals[1].operations[0].previous, JunctionState::junction(s.native / "mods"));

    // Next apply, another pack, once the first is kept: no migration, one switch.
    ok(complete_junction_transaction(s.state, id));
    const std::string b = s.add_pack("B", {"mods"});
    const std::string second = ok(apply_visual_pack_step(s.state, "p1", b));
    // Two journals from the first apply plus one switch; a second migration would have made four.
    EXPECT_EQ(s.journals().size(), 3u);
    // Pack B holds only `mods`, so there is one operation, and `plugins` keeps its link into pack
    // A.
    EXPECT_EQ(s.journal(second).operations.size(), 1u);
    EXPECT_EQ(s.at("mods"), Step::points_to(s.packs / "B" / "mods"));
    EXPECT_EQ(s.at("plugins"), Step::points_to(s.packs / "A" / "plugins"));
    ok(complete_junction_transaction(s.state, second));

    // The native pack can be assigned like any pack: FiveM sees its own folders again.
    ok(apply_visual_pack_step(s.state, "p1", packs[0].id));
    EXPECT_EQ(s.at("mods"), Step::points_to(s.native / "mods"));
    EXPECT_EQ(s.at("plugins"), Step::points_to(s.native / "plugins"));
}

TEST(VisualPackStep, WithoutFiveMFoldersOnlyRegistersTheNativePackAndSwitches) {
    Step s;
    s.configure(s.fivem, s.root);
    const std::string a = s.add_pack("A", {"plugins"});
    const std::string id = ok(apply_visual_pack_step(s.state, "p1", a));
    // `FiveM.app` has neither folder, so there is nothing to migrate and the switch is the sole
    // journal.
    EXPECT_EQ(s.journals().size(), 1u);
    EXPECT_EQ(s.journal(id).journal_kind, "junction");
    // Pack A has no `mods` folder and none existed before, so the step creates nothing at that
    // name.
    EXPECT_EQ(s.at("mods"), "missing");
    EXPECT_EQ(s.at("plugins"), Step::points_to(s.packs / "A" / "plugins"));
    EXPECT_TRUE(ok(select_visual_packs(s.state.database))[0].is_native);
}

TEST(VisualPackStep, TheFirstNativeRootStaysWhenTheSettingChanges) {
    Step s;
    s.configure(s.fivem, s.root);
    const std::string a = s.add_pack("A");
    // The first apply is completed at once, so the apply further down does not start with an
    // unfinished transaction.
    ok(complete_junction_transaction(s.state, ok(apply_visual_pack_step(s.state, "p1", a))));
    const fs::path elsewhere = Workspace::make_dir(s.tmp / "elsewhere");
    s.configure(s.fivem, elsewhere);
    // FiveM made a real folder again after the links were removed by hand.
    fs::remove(s.fivem_app / "mods");
    fs::create_directory(s.fivem_app / "mods");
    testing::write_file(s.fivem_app / "mods" / "new.asi", "x");
    fs::remove(s.fivem_app / "plugins");
    ok(apply_visual_pack_step(s.state, "p1", a));
    // The native folder is created under the new setting but stays empty. The real `mods` folder
    // goes to the root stored with the registered native pack, as the next line shows.
    EXPECT_EQ(describe(elsewhere / "native"), "dir[]");
    EXPECT_EQ(describe(s.native / "mods"), "dir[new.asi]");
    EXPECT_EQ(ok(select_visual_packs(s.state.database))[0].root_path, s.native.string());
}

TEST(VisualPackStep, RefusalsInOrder) {
    {
        Step s;
        s.configure(std::nullopt, std::nullopt);
        // The pack id "x" is unknown too, yet the missing setting is what gets reported, so the
        // settings are checked before the pack. The data folder comes before the pack root, and
        // neither refusal creates the native folder.
        EXPECT_EQ(err(apply_visual_pack_step(s.state, "p1", "x")),
                  AppError::validation(kFiveMDataNotConfigured));
        s.configure(s.fivem, std::nullopt);
        EXPECT_EQ(err(apply_visual_pack_step(s.state, "p1", "x")),
                  AppError::validation(kPackRootNotConfigured));
        EXPECT_EQ(describe(s.native), "missing");
    }
    {
        // A pack removed after it was assigned: refused after the native root and pack exist.
        Step s;
        s.configure(s.fivem, s.root);
        const std::string a = s.add_pack("A");
        ok(remove_visual_pack(s.state.database, a));
        EXPECT_EQ(err(apply_visual_pack_step(s.state, "p1", a)),
                  AppError::validation(kPackNotFound));
        // The native folder and its row stay after the refusal, but no journal was written, so
        // there is nothing to recover.
        EXPECT_EQ(describe(s.native), "dir[]");
        EXPECT_TRUE(ok(select_visual_packs(s.state.database))[0].is_native);
        EXPECT_TRUE(s.journals().empty());
    }
    {
        // A folder that is neither FiveM's folder nor its FiveM.app: refused before anything
        // is made.
        Step s;
        const fs::path bare = Workspace::make_dir(s.tmp / "Bare");
        // A real `mods` folder is present, so the check below would notice if the step had moved
        // it or replaced it with a link before refusing.
        fs::create_directory(bare / "mods");
        s.configure(bare, s.root);
        // The pack is registered while the arguments are evaluated, before the step runs, so the
        // id is valid and the refusal comes from the folder.
        EXPECT_EQ(err(apply_visual_pack_step(s.state, "p1", s.add_pack("A"))),
                  AppError::validation(kFivemMarkersMissing));
        EXPECT_EQ(describe(s.native), "missing");
        EXPECT_EQ(describe(bare / "mods"), "dir[]");
    }
    {
        // A file where the native root should be.
        Step s;
        s.configure(s.fivem, s.root);
        testing::write_file(s.native, "x");
        // Only the kind of error is compared, so the test does not depend on the message text.
        EXPECT_EQ(err(apply_visual_pack_step(s.state, "p1", s.add_pack("A"))).kind, ErrorKind::Io);
    }
}

}  // namespace
}  // namespace tarvels
