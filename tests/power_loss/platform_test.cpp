// The power-loss platform itself: what each world keeps of unflushed folder entries and
// file contents, that the paths left to SQLite are rewritten only from the trace and go
// with a folder the power loss takes, and that a recorded trace replays cut by cut.
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testing/doubles/power_loss_platform.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Reads through the plain filesystem, not the platform under test, and turns whatever lies at a
// path into one string, so a table row can expect a missing entry, a link, a folder or bytes with
// a single comparison.
std::string content(const fs::path& p) {
    if (!fs::exists(fs::symlink_status(p))) return "<missing>";
    // This must come before the folder check: is_directory follows links, so a link to a folder
    // would otherwise read as "<dir>" and its target would go unchecked. For the same reason the
    // existence check above uses symlink_status, which still sees a link whose target is gone.
    if (fs::is_symlink(fs::symlink_status(p))) return "-> " + fs::read_symlink(p).string();
    if (fs::is_directory(p)) return "<dir>";
    const std::string bytes = read_file(p);
    // A file that kept its length but lost its bytes is reported by size, so three zero bytes give
    // "<3 zeros>". The empty test is needed because the search also returns npos on an empty
    // string, which would turn the expected "" into "<0 zeros>".
    if (!bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos) {
        return "<" + std::to_string(bytes.size()) + " zeros>";
    }
    return bytes;
}

// One row of the table: an operation, the one path looked at afterwards, and what is expected
// there in each world. An operation whose effect shows at two paths takes two rows. The run member
// is a plain function pointer, so its lambdas cannot capture anything.
struct Case {
    const char* name;
    // Runs against the platform; the root holds "old" = "old bytes" and the folder "dir"
    // with "dir/inner" = "inner".
    void (*run)(Platform& os, const fs::path& root);
    const char* path;  // relative to the root
    // What that path holds in each world.
    const char* dropped;
    const char* kept;
    const char* per_folder;
};

// The rows discard every result with (void), so an operation that fails shows up only as
// unexpected content at the row's path.
const Case kCases[] = {
    {"a new file whose folder was not flushed",
     [](Platform& os, const fs::path& r) { (void)os.write_file_synced(r / "dir" / "new", "n"); },
     "dir/new", "<missing>", "n", "<missing>"},
    {"a new file whose folder was flushed",
     [](Platform& os, const fs::path& r) {
         (void)os.write_file_synced(r / "dir" / "new", "n");
         (void)os.sync_dir(r / "dir");
     },
     "dir/new", "n", "n", "n"},
    {"a file truncated and rewritten, not flushed",
     [](Platform& os, const fs::path& r) {
         // The writer is never finished, so the new bytes are not flushed. One world still has the
         // old content, one has an empty file, and one has the new length, 3 for "new", filled
         // with zeros.
         auto w = os.create_file(r / "old");
         (void)(*w)->write("new");
     },
     "old", "old bytes", "", "<3 zeros>"},
    {"a file rewritten in place and flushed",
     [](Platform& os, const fs::path& r) { (void)os.write_file_synced(r / "old", "new"); }, "old",
     "new", "new", "new"},
    {"a file renamed into place before its content was flushed",
     [](Platform& os, const fs::path& r) {
         // Renamed while the writer is still unfinished. The new entry is expected even in the
         // Dropped world although the row never calls sync_dir, so the old bytes are gone
         // everywhere and only the unflushed content differs: empty, or 9 zeros for "new bytes".
         auto w = os.create_file(r / "dir" / "tmp");
         (void)(*w)->write("new bytes");
         (void)os.replace_file(r / "dir" / "tmp", r / "old");
     },
     "old", "", "", "<9 zeros>"},
    {"a file flushed, then renamed into place",
     [](Platform& os, const fs::path& r) {
         // Differs from the row above only by finish() before the rename, which is what makes the
         // content survive in all three worlds.
         auto w = os.create_file(r / "dir" / "tmp");
         (void)(*w)->write("new bytes");
         (void)(*w)->finish();
         (void)os.replace_file(r / "dir" / "tmp", r / "old");
     },
     "old", "new bytes", "new bytes", "new bytes"},
    {"a folder moved without a flush",
     [](Platform& os, const fs::path& r) { (void)os.move_no_replace(r / "dir", r / "moved"); },
     "moved", "<missing>", "<dir>", "<missing>"},
    {"a folder moved without a flush, seen at its old place",
     [](Platform& os, const fs::path& r) { (void)os.move_no_replace(r / "dir", r / "moved"); },
     "dir/inner", "inner", "<missing>", "inner"},
    {"a folder moved, only its new parent flushed: the rename is whole",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dir_exclusive(r / "dir" / "sub");
         (void)os.sync_dir(r / "dir");
         (void)os.move_no_replace(r / "dir" / "sub", r / "sub");
         (void)os.sync_dir(r);
     },
     "dir/sub", "<missing>", "<missing>", "<missing>"},
    {"a folder moved, only its old parent flushed: whole, or still at its old place",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dir_exclusive(r / "other");
         (void)os.sync_dir(r);
         (void)os.move_no_replace(r / "dir", r / "other" / "dir");
         (void)os.sync_dir(r);
     },
     "dir/inner", "<missing>", "<missing>", "inner"},
    {"a folder moved, only its old parent flushed, its name taken again: lost",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dir_exclusive(r / "q");
         (void)os.sync_dir(r);
         (void)os.move_no_replace(r / "dir", r / "q" / "payload");
         (void)os.create_dirs(r / "dir");
         (void)os.sync_dir(r);
     },
     "q/payload/inner", "inner", "inner", "<missing>"},
    {"a folder moved twice, its last folder flushed: at its end only",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dir_exclusive(r / "a");
         (void)os.create_dir_exclusive(r / "b");
         (void)os.sync_dir(r);
         (void)os.move_no_replace(r / "dir", r / "a" / "dir");
         (void)os.move_no_replace(r / "a" / "dir", r / "b" / "dir");
         (void)os.sync_dir(r / "b");
     },
     "dir", "<missing>", "<missing>", "<missing>"},
    {"a removal without a flush",
     [](Platform& os, const fs::path& r) { (void)os.remove_file(r / "old"); }, "old", "old bytes",
     "<missing>", "old bytes"},
    {"a junction made, its folder flushed",
     [](Platform& os, const fs::path& r) {
         (void)os.make_junction(r / "dir", r / "link");
         (void)os.sync_dir(r);
     },
     "link", "-> <root>/dir", "-> <root>/dir", "-> <root>/dir"},
    {"a file created inside a new folder, both flushed through their parents",
     [](Platform& os, const fs::path& r) {
         (void)os.create_dirs(r / "a" / "b");
         (void)os.create_file_exclusive(r / "a" / "b" / "f", "f");
         (void)os.sync_dir(r / "a" / "b");
         (void)os.sync_dir(r / "a");
     },
     "a/b/f", "<missing>", "f", "<missing>"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// failures then show the row's name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PowerLossPlatformWorlds : public ::testing::TestWithParam<Case> {};

TEST_P(PowerLossPlatformWorlds, KeepsWhatEachWorldKeeps) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    for (PowerLossWorld world : kPowerLossWorlds) {
        SCOPED_TRACE(std::string(world_name(world)));
        // Each world gets its own tree, since the power loss rewrites the files on disk and would
        // spoil the start of the next one.
        testing::TempDir tmp;
        write_file(tmp / "old", "old bytes");
        fs::create_directory(tmp / "dir");
        write_file(tmp / "dir" / "inner", "inner");
        write_file(tmp / "db", "database");
        // Built only after the starting files are written: what is there at this point counts as
        // durable, which is why the rows can expect "old bytes" back. The last argument lists the
        // paths the model leaves to SQLite.
        PowerLossPlatform plp(native(), tmp.path(), {(tmp / "db").string()});
        c.run(plp, tmp.path());
        // Written past the platform, as SQLite would do it, so the model gets no operation for it;
        // the check at the end expects these later bytes in every world.
        write_file(tmp / "db", "database, committed later");
        plp.power_loss(world);
        EXPECT_EQ(plp.model_error(), "");
        std::string want = world == PowerLossWorld::Dropped       ? c.dropped
                           : world == PowerLossWorld::EntriesKept ? c.kept
                                                                  : c.per_folder;
        // The temporary folder is known only at run time, so the table uses a placeholder, 6
        // characters long. "-> <root>/dir" becomes "-> " followed by the real root and "/dir".
        // Only the first occurrence is replaced.
        if (auto at = want.find("<root>"); at != std::string::npos) {
            want.replace(at, 6, tmp.path().string());
        }
        EXPECT_EQ(content(tmp / c.path), want);
        EXPECT_EQ(read_file(tmp / "db"), "database, committed later");
    }
}

// Tests are named by row index because GoogleTest names may not hold the spaces and commas of the
// row names. A row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, PowerLossPlatformWorlds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::to_string(info.index); });

// SQLite makes its own file durable at each commit, but not the folder it lies in: a data
// folder whose creation was never flushed takes the database with it.
TEST(PowerLossPlatformDatabase, GoesWithAFolderThatWasNotFlushed) {
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "its folder flushed" : "its folder not flushed");
        for (PowerLossWorld world : kPowerLossWorlds) {
            SCOPED_TRACE(std::string(world_name(world)));
            testing::TempDir tmp;
            // The database path is handed over before either the file or its folder exists.
            PowerLossPlatform plp(native(), tmp.path(), {(tmp / "data" / "db").string()});
            (void)plp.create_dirs(tmp / "data");
            // The entry "data" lies in the root, so it is the root that has to be flushed, not the
            // data folder itself.
            if (flushed) (void)plp.sync_dir(tmp.path());
            write_file(tmp / "data" / "db", "rows");
            plp.power_loss(world);
            // Without the flush the folder, and the database in it, survives only where unflushed
            // entries are kept; with it, the rows survive in all three worlds.
            const bool kept = flushed || world == PowerLossWorld::EntriesKept;
            EXPECT_EQ(content(tmp / "data" / "db"), kept ? "rows" : "<missing>");
        }
    }
}

// One operation recorded, its trace read back, and replayed into a model made from the tree
// as it was before: a cut before each change and between the write and the flush of each
// synced write, with the database as it was at each.
TEST(PowerLossTraceReplay, CutsBeforeEachChangeAndBeforeEachFlushOfASyncedWrite) {
    for (PowerLossWorld world : kPowerLossWorlds) {
        SCOPED_TRACE(std::string(world_name(world)));
        testing::TempDir tmp;
        write_file(tmp / "old", "old bytes");
        write_file(tmp / "db", "v1");
        const std::vector<std::string> untouched{(tmp / "db").string()};
        // The model has to be made before the first recorded operation, because it takes the tree
        // as it stands now for its starting point. The platform below works on the same folder but
        // only supplies the trace.
        PowerLossModel model(tmp.path(), untouched);
        PowerLossPlatform plp(native(), tmp.path(), untouched);
        (void)plp.create_dir_exclusive(tmp / "dir");
        // The database changes between operations so that each cut can be told apart: the folder's
        // creation goes with v1, both synced writes with v2, and v3 is seen only by the end of the
        // trace.
        write_file(tmp / "db", "v2");
        (void)plp.write_file_synced(tmp / "old", "rewritten");
        (void)plp.write_file_synced(tmp / "new", "n");
        write_file(tmp / "db", "v3");

        // The replay uses the decoded copy, so anything lost in encoding would show in the cuts
        // below.
        const auto trace = PowerLossTrace::decode(plp.trace().encode());
        ASSERT_TRUE(trace.has_value());
        ASSERT_EQ(trace->changes.size(), 3u);
        std::vector<std::string> seen;
        // Puts the tree on disk into the state of a power loss at this point, with the database
        // version at the given index, then notes the four paths in one line. The model carries on
        // afterwards, so cuts and applied parts can alternate.
        const auto cut = [&](int untouched_at) {
            model.power_loss(world, &trace->untouched.at(static_cast<std::size_t>(untouched_at)));
            seen.push_back(content(tmp / "dir") + " | " + content(tmp / "old") + " | " +
                           content(tmp / "new") + " | " + content(tmp / "db"));
        };
        for (const DiskChange& c : trace->changes) {
            // The cut comes before the part is applied, so it shows the disk without it. The
            // folder's creation has one part and each synced write two, the write and the flush: 1
            // + 2 + 2 cuts, plus the one after the loop, give the six lines expected.
            for (int part = 0; part < model.parts(c); ++part) {
                cut(c.untouched);
                model.apply(c, part);
            }
        }
        cut(trace->untouched_at_end);
        EXPECT_EQ(model.error(), "");

        const bool kept = world == PowerLossWorld::EntriesKept;
        const std::string dir = kept ? "<dir>" : "<missing>";
        // The state of "old" between its write and its flush; "rewritten" is 9 bytes long, hence
        // the 9 zeros.
        const std::string torn = world == PowerLossWorld::Dropped ? "old bytes"
                                 : kept                           ? ""
                                                                  : "<9 zeros>";
        const std::string unflushed = kept ? "" : "<missing>";
        // Flushing the content of "new" does not flush its entry in the root, and nothing here
        // calls sync_dir, so the file stays missing outside the EntriesKept world. The folder
        // "dir" is missing there for the same reason.
        const std::string flushed = kept ? "n" : "<missing>";
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "<missing> | old bytes | <missing> | v1",
                            dir + " | old bytes | <missing> | v2",
                            dir + " | " + torn + " | <missing> | v2",
                            dir + " | rewritten | <missing> | v2",
                            dir + " | rewritten | " + unflushed + " | v2",
                            dir + " | rewritten | " + flushed + " | v3",
                        }));
    }
}

TEST(PowerLossTraceReplay, RefusesADamagedTrace) {
    testing::TempDir tmp;
    PowerLossPlatform plp(native(), tmp.path(), {});
    (void)plp.create_dir_exclusive(tmp / "dir");
    // One operation is recorded first, so the damaged copies below derive from a trace that holds
    // a change.
    const std::string bytes = plp.trace().encode();
    // The intact bytes must decode, or the refusals below would prove nothing. One byte short, one
    // byte too many and no bytes at all are each refused.
    EXPECT_TRUE(PowerLossTrace::decode(bytes).has_value());
    EXPECT_FALSE(PowerLossTrace::decode(bytes.substr(0, bytes.size() - 1)).has_value());
    EXPECT_FALSE(PowerLossTrace::decode(bytes + "x").has_value());
    EXPECT_FALSE(PowerLossTrace::decode("").has_value());
}

}  // namespace
}  // namespace tarvels::platform
