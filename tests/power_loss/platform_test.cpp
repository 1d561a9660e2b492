// The power-loss platform itself: what each world keeps of unflushed folder entries and
// file contents, and that the paths left to SQLite are never touched.
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/power_loss.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::string content(const fs::path& p) {
    if (!fs::exists(fs::symlink_status(p))) return "<missing>";
    if (fs::is_symlink(fs::symlink_status(p))) return "-> " + fs::read_symlink(p).string();
    if (fs::is_directory(p)) return "<dir>";
    return read_file(p);
}

struct Case {
    const char* name;
    // Runs against the platform; the root holds "old" = "old bytes" and the folder "dir".
    void (*run)(Platform& os, const fs::path& root);
    const char* path;     // relative to the root
    const char* dropped;  // what that path holds in each world
    const char* kept;
};

const Case kCases[] = {
    {"a new file whose folder was not flushed",
     [](Platform& os, const fs::path& r) { (void)os.write_file_synced(r / "dir" / "new", "n"); },
     "dir/new", "<missing>", "n"},
    {"a new file whose folder was flushed",
     [](Platform& os, const fs::path& r) {
         (void)os.write_file_synced(r / "dir" / "new", "n");
         (void)os.sync_dir(r / "dir");
     },
     "dir/new", "n", "n"},
    {"a file renamed into place before its content was flushed",
     [](Platform& os, const fs::path& r) {
         auto w = os.create_file(r / "dir" / "tmp");
         (void)(*w)->write("new bytes");
         (void)os.replace_file(r / "dir" / "tmp", r / "old");
     },
     "old", "", ""},
    {"a file flushed, then renamed into place",
     [](Platform& os, const fs::path& r) {
         auto w = os.create_file(r / "dir" / "tmp");
         (void)(*w)->write("new bytes");
         (void)(*w)->finish();
         (void)os.replace_file(r / "dir" / "tmp", r / "old");
     },
     "old", "new bytes", "new bytes"},
    {"a folder moved without a flush",
     [](Platform& os, const fs::path& r) { (void)os.move_no_replace(r / "dir", r / "moved"); },
     "moved", "<missing>", "<dir>"},
    {"a folder moved without a flush, seen at its old place",
     [](Platform& os, const fs::path& r) { (void)os.move_no_replace(r / "dir", r / "moved"); },
     "dir", "<dir>", "<missing>"},
    {"a folder moved, only its new parent flushed: the rename is whole",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dir_exclusive(r / "dir" / "sub");
         (void)os.sync_dir(r / "dir");
         (void)os.move_no_replace(r / "dir" / "sub", r / "sub");
         (void)os.sync_dir(r);
     },
     "dir/sub", "<missing>", "<missing>"},
    {"a folder moved, only its old parent flushed: the rename is whole",
     [](Platform& os, const fs::path& r) {
         (void)os.move_no_replace(r / "dir", r / "old-dir");
         (void)os.sync_dir(r);
         (void)os.create_dir_exclusive(r / "other");
         (void)os.move_no_replace(r / "old-dir", r / "other" / "dir");
         (void)os.sync_dir(r);
     },
     "other/dir", "<dir>", "<dir>"},
    {"a removal without a flush",
     [](Platform& os, const fs::path& r) { (void)os.remove_file(r / "old"); }, "old", "old bytes",
     "<missing>"},
    {"a junction made, its folder flushed",
     [](Platform& os, const fs::path& r) {
         (void)os.make_junction(r / "dir", r / "link");
         (void)os.sync_dir(r);
     },
     "link", "-> <root>/dir", "-> <root>/dir"},
    {"a file created inside a new folder, both flushed through their parents",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dirs(r / "a" / "b");
         (void)os.create_file_exclusive(r / "a" / "b" / "f", "f");
         (void)os.sync_dir(r / "a" / "b");
         (void)os.sync_dir(r / "a");
     },
     "a/b/f", "<missing>", "f"},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PowerLossPlatformWorlds : public ::testing::TestWithParam<Case> {};

TEST_P(PowerLossPlatformWorlds, KeepsWhatEachWorldKeeps) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    for (PowerLossWorld world : {PowerLossWorld::Dropped, PowerLossWorld::EntriesKept}) {
        SCOPED_TRACE(std::string(world_name(world)));
        testing::TempDir tmp;
        write_file(tmp / "old", "old bytes");
        fs::create_directory(tmp / "dir");
        write_file(tmp / "db", "database");
        PowerLossPlatform plp(native(), tmp.path(), {(tmp / "db").string()});
        c.run(plp, tmp.path());
        write_file(tmp / "db", "database, committed later");
        plp.power_loss(world);
        EXPECT_EQ(plp.model_error(), "");
        std::string want = world == PowerLossWorld::Dropped ? c.dropped : c.kept;
        if (auto at = want.find("<root>"); at != std::string::npos) {
            want.replace(at, 6, tmp.path().string());
        }
        EXPECT_EQ(content(tmp / c.path), want);
        EXPECT_EQ(read_file(tmp / "db"), "database, committed later");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerLossPlatformWorlds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(PowerLossPlatformCut, RefusesEveryChangeFromTheCutOn) {
    testing::TempDir tmp;
    PowerLossPlatform plp(native(), tmp.path(), {});
    bool cut = false;
    plp.cut_before_change(2, PowerLossWorld::Dropped, [&] { cut = true; });
    EXPECT_TRUE(plp.create_dir_exclusive(tmp / "a").has_value());
    EXPECT_FALSE(plp.create_dir_exclusive(tmp / "b").has_value());
    EXPECT_TRUE(cut);
    EXPECT_FALSE(plp.create_dir_exclusive(tmp / "c").has_value());
    // The first folder was never flushed into the root: the cut took it.
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_FALSE(fs::exists(tmp / "b"));
}

}  // namespace
}  // namespace tarvels::platform
