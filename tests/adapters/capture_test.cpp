// The capture of CitizenFX.ini: its checks in order, what it stores, and the command body's
// use of the settings.
#include "adapters/citizenfx/capture.h"
#include "adapters/citizenfx/citizenfx_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "components/component_fixture.h"
#include "lib/digest.h"
#include "lib/path_safety.h"
#include "settings/settings.h"
#include "snapshots/object_store.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels {
namespace {

using namespace std::string_literals;
using comptest::err;
using comptest::ok;
namespace fs = std::filesystem;

// Each test writes real files into a workspace's FiveM folder, runs the capture on them, then
// checks the returned component, the profile's rows and the object store against the bytes
// written. The helpers share one workspace: file() makes the input, capture() passes w.fivem as
// the root without any settings, and the others read the state back. State builds up within a
// test, since a second file() under the same name overwrites the first while stored objects stay.
// Refusals are therefore checked against the state before them or against an empty store. The last
// test goes through capture_citizenfx, which needs saved settings.
class Capture : public ::testing::Test {
  protected:
    comptest::Workspace w;
    void SetUp() override { w.add_profile("p1"); }

    // Returns the Result unopened, so that each test states with ok or err which outcome it
    // expects.
    Result<ProfileComponent> capture(const fs::path& candidate, std::string_view profile = "p1") {
        return capture_citizenfx_ini(w.state, profile, w.fivem, candidate);
    }
    // A file in FiveM's folder with these bytes.
    fs::path file(const std::string& bytes, const std::string& name = "CitizenFX.ini") {
        const fs::path p = w.fivem / name;
        // Lets a name carry folders, as "sub/dir/CitizenFX.ini" does.
        fs::create_directories(p.parent_path());
        testing::write_file(p, bytes);
        return p;
    }
    std::vector<ProfileComponent> components() {
        return ok(list_profile_components(w.state.database, "p1"));
    }
    std::size_t stored_objects() {
        std::size_t n = 0;
        // The walk also yields folders, so only regular files are counted.
        for (const auto& e : fs::recursive_directory_iterator(w.state.paths.objects)) {
            n += e.is_regular_file() ? 1 : 0;
        }
        return n;
    }
    std::string object(const std::string& hash) {
        return ok(read_object(SnapshotStore{w.state.paths, w.state.database.path()}, hash));
    }
};

TEST_F(Capture, StoresTheBytesAsReadAndRecordsWhereTheyLive) {
    // Three keys count here: the marked SavedBuildNumber, volume and the plain SavedBuildNumber.
    // The sections and the "#" line add nothing, although that line holds an equals sign. Mixed
    // line ends and a last line without a line feed would show a copy that had been normalized.
    const std::string bytes =
        "\xEF\xBB\xBFSavedBuildNumber=3095\r\n[Game]\r\n# note=1\r\n"
        "[Audio]\r\nvolume: 0.5\r\nSavedBuildNumber=2944";
    const fs::path p = file(bytes);
    const ProfileComponent c = ok(capture(p));

    EXPECT_EQ(c.profile_id, "p1");
    EXPECT_EQ(c.kind, "citizenfx");
    EXPECT_EQ(c.status, "ready");
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.captured_at.has_value());
    // The first key begins with the byte-order mark, so the two build numbers are two keys.
    const ComponentConfiguration expected{
        CitizenFxConfiguration{w.fivem, "CitizenFX.ini", sha256_hex(bytes), 3}};
    EXPECT_EQ(c.configuration, expected);
    EXPECT_EQ(object(sha256_hex(bytes)), bytes);
    // The returned component must equal the row read back, so a value that was returned but not
    // saved fails here.
    EXPECT_EQ(components(), std::vector<ProfileComponent>{c});
}

TEST_F(Capture, SameEntriesWithCrLfAndLfCountAlikeButAreTwoObjects) {
    // Both calls write the same path and the profile keeps one component, but each result holds
    // its own copy of the configuration. The count ignores line ends while the hash covers the raw
    // bytes.
    const auto crlf = ok(capture(file("a=1\r\nb=2\r\n")));
    const auto lf = ok(capture(file("a=1\nb=2\n")));
    EXPECT_EQ(crlf.configuration.citizen_fx()->entry_count, 2u);
    EXPECT_EQ(lf.configuration.citizen_fx()->entry_count, 2u);
    EXPECT_NE(crlf.configuration.citizen_fx()->object_hash,
              lf.configuration.citizen_fx()->object_hash);
    EXPECT_EQ(stored_objects(), 2u);

    // An empty file is a valid capture with no entries, not an error.
    EXPECT_EQ(ok(capture(file(""))).configuration.citizen_fx()->entry_count, 0u);
}

TEST_F(Capture, TwoMegabytesExactlyAreCapturedOneByteMoreIsRefused) {
    // One long line without "=" or ":" is valid text, so size is the only thing that can get it
    // refused.
    const std::string limit(kCitizenFxMaxBytes, 'a');
    EXPECT_EQ(ok(capture(file(limit))).configuration.citizen_fx()->object_hash, sha256_hex(limit));

    EXPECT_EQ(err(capture(file(limit + "a"))), AppError::validation(kCitizenFxTooLarge));
    // The refusal left the earlier capture in place.
    EXPECT_EQ(components()[0].configuration.citizen_fx()->object_hash, sha256_hex(limit));
}

// Records what the capture asks of the platform's read.
class ReadRecorder : public platform::FaultInjectingPlatform {
  public:
    using FaultInjectingPlatform::FaultInjectingPlatform;
    // These are mutable because the overridden read is const.
    mutable std::uint64_t limit = 0;
    mutable bool no_follow = false;
    mutable std::size_t returned = 0;
    platform::SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t l,
                                                       bool nf) const override {
        limit = l;
        no_follow = nf;
        auto r = FaultInjectingPlatform::read_regular_file(p, l, nf);
        // A failed read leaves the count from the last successful one.
        if (r) returned = r->size();
        return r;
    }
};

TEST_F(Capture, NeverReadsMoreThanOneBytePastTheLimit) {
    // At three times the limit, a read of the whole file would return 3 * kCitizenFxMaxBytes and
    // stand clearly apart from the expected limit plus one.
    const fs::path p = file(std::string(3 * kCitizenFxMaxBytes, '#'));
    // Declared before the scope that installs it, so it is still alive when that scope is
    // destroyed.
    ReadRecorder recorder(platform::native());
    platform::ScopedPlatform scoped(recorder);
    EXPECT_EQ(err(capture(p)), AppError::validation(kCitizenFxTooLarge));
    EXPECT_EQ(recorder.limit, kCitizenFxMaxBytes);
    EXPECT_TRUE(recorder.no_follow);
    // The limit passed is the maximum itself, yet one byte more comes back. That extra byte tells
    // a file that is too large from one that fits exactly.
    EXPECT_EQ(recorder.returned, kCitizenFxMaxBytes + 1);
}

TEST_F(Capture, FileNamesInAnyAsciiCase) {
    for (const char* name : {"citizenfx.INI", "CITIZENFX.ini", "cItIzEnFx.InI"}) {
        auto c = capture(file("a=1\n", name));
        ASSERT_TRUE(c) << name << ": " << debug_text(c.error());
        // The path is recorded in the spelling given, not changed to "CitizenFX.ini".
        EXPECT_EQ(c->configuration.citizen_fx()->relative_path, name);
    }
    // In a subfolder of the data folder, the relative path names the subfolder.
    auto nested = ok(capture(file("a=1\n", "sub/dir/CitizenFX.ini")));
    EXPECT_EQ(nested.configuration.citizen_fx()->relative_path, "sub/dir/CitizenFX.ini");
}

TEST_F(Capture, RefusesWhatIsNotAnExistingCitizenFxIniFile) {
    file("a=1\n");  // a good capture stays as it is through every refusal below
    const ProfileComponent before = ok(capture(w.fivem / "CitizenFX.ini"));
    const std::size_t objects_before = stored_objects();

    // A folder with the right name shows that the name alone is not enough.
    fs::create_directories(w.fivem / "folder" / "CitizenFX.ini");
    fs::create_directories(w.fivem / "empty");
    ASSERT_EQ(::mkfifo((w.fivem / "fifo").c_str(), 0600), 0);
    fs::create_directories(w.fivem / "fifo-dir");
    // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((w.fivem / "fifo-dir" / "CitizenFX.ini").c_str(), 0600), 0);
    // The misnamed files are created while the array is built, so they are refused for their names
    // and not for being absent.
    const fs::path candidates[] = {
        file("a=1\n", "CitizenFX.ini.bak"),
        file("a=1\n", "CitizenFX.txt"),
        file("a=1\n", "CitizenFX.ini "),
        file("a=1\n", "CitizenFX.in"),
        file("a=1\n", "Citizenfx\xC3\xA9ni"),  // 13 bytes, but not the name
        w.fivem / "folder" / "CitizenFX.ini",
        w.fivem / "fifo-dir" / "CitizenFX.ini",
        w.fivem / "missing" / ".." / "CitizenFX.ini",
        w.fivem / "empty" / "CitizenFX.ini",  // its folder exists, the file does not
    };
    for (const fs::path& p : candidates) {
        const AppError e = err(capture(p));
        // Only the "missing/.." candidate gets here. With its dots folded away it would name the
        // good file captured above, yet it is refused for the parent step, and as a path error,
        // not a validation error.
        if (p.native().find("..") != std::string::npos) {
            EXPECT_EQ(e, AppError::path(kPathParent));
        } else {
            EXPECT_EQ(e, AppError::validation(kCitizenFxNotAFile)) << p << ": " << debug_text(e);
        }
    }
    const auto after = components();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before.id);
    EXPECT_EQ(after[0].configuration, before.configuration);
    // An unchanged time shows that no refusal rewrote the row, even with equal content.
    EXPECT_EQ(after[0].captured_at, before.captured_at);
    EXPECT_EQ(stored_objects(), objects_before);
}

TEST_F(Capture, RefusesPathsOutsideTheDataFolder) {
    // The file exists with the right name and valid text, so only its location can be the reason
    // for refusal.
    const fs::path outside = w.tmp / "elsewhere" / "CitizenFX.ini";
    fs::create_directories(outside.parent_path());
    testing::write_file(outside, "a=1\n");

    EXPECT_EQ(err(capture(outside)), AppError::path(kPathOutsideRoot));
    EXPECT_EQ(err(capture("CitizenFX.ini")), AppError::path(kPathNotAbsolute));
    EXPECT_EQ(err(capture("FiveM.app/CitizenFX.ini")), AppError::path(kPathNotAbsolute));
    // A link inside the folder that leads out of it is judged where it leads.
    fs::create_symlink(outside, w.fivem / "CitizenFX.ini");
    EXPECT_EQ(err(capture(w.fivem / "CitizenFX.ini")), AppError::path(kPathOutsideRoot));
    EXPECT_TRUE(components().empty());
}

TEST_F(Capture, UnknownProfileIsRefusedFirst) {
    // The path is wrong as well: with a known profile a relative path gives kPathNotAbsolute, so
    // this error shows which check ran first.
    EXPECT_EQ(err(capture("relative", "ghost")), AppError::validation(kComponentProfileNotFound));
    EXPECT_EQ(err(capture(file("a=1\n"), "ghost")),
              AppError::validation(kComponentProfileNotFound));
}

TEST_F(Capture, RefusesTextThatIsNotUtf8OrHoldsNul) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    // The NUL cases need the s suffix. Without it the string would end at the first NUL, leaving
    // "a=1\n" and an empty file, which are both accepted.
    const Case cases[] = {
        {"Nom=caf\xE9\n", kCitizenFxNotUtf8},         // Latin-1 é
        {"k=\xC0\xAF\n", kCitizenFxNotUtf8},          // overlong "/"
        {"k=\xE0\x80\xAF\n", kCitizenFxNotUtf8},      // overlong, three bytes
        {"k=\xED\xA0\x80\n", kCitizenFxNotUtf8},      // surrogate U+D800
        {"k=\xF4\x90\x80\x80\n", kCitizenFxNotUtf8},  // above U+10FFFF
        {"k=\xC3", kCitizenFxNotUtf8},                // cut short at the end
        {"a=1\n\0b=2\n"s, kCitizenFxNulByte},
        {"\0"s, kCitizenFxNulByte},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(err(capture(file(c.bytes))), AppError::validation(c.message))
            << ::testing::PrintToString(c.bytes);
    }
    // Nothing is stored before the checks pass.
    EXPECT_EQ(stored_objects(), 0u);
    EXPECT_TRUE(components().empty());
}

TEST_F(Capture, ReadFailureIsAnIoError) {
    const fs::path p = file("a=1\n");
    platform::FaultInjectingPlatform faults(platform::native());
    platform::ScopedPlatform scoped(faults);
    // Fails the first read with EIO, and the same number must come back as the error's code.
    faults.fail_nth(platform::Op::ReadRegularFile, 1, EIO);
    const AppError e = err(capture(p));
    EXPECT_EQ(e.kind, ErrorKind::Io);
    EXPECT_EQ(e.code, EIO);
    EXPECT_TRUE(components().empty());
}

TEST_F(Capture, RecaptureKeepsTheIdAndMakesAnImportReady) {
    const SnapshotStore store{w.state.paths, w.state.database.path()};
    const std::string imported_hash = ok(store_object_from_bytes(store, "x=1\n"));
    const auto imported = ok(attach_imported_citizenfx(w.state, "p1", imported_hash, 1));
    // The test needs this starting point: had the import been ready already, the status check
    // after the capture would prove nothing.
    ASSERT_EQ(imported.status, "unavailable");
    // Switched off first, so that finding it enabled below can only come from the capture.
    ok(toggle_component(w.state.database, "p1", "citizenfx", false));

    const auto first = ok(capture(file("a=1\nb=2\n")));
    EXPECT_EQ(first.id, imported.id);
    EXPECT_EQ(first.status, "ready");
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.configuration.citizen_fx()->entry_count, 2u);

    const auto second = ok(capture(file("a=1\n")));
    EXPECT_EQ(second.id, imported.id);
    EXPECT_EQ(second.configuration.citizen_fx()->entry_count, 1u);
    EXPECT_EQ(components().size(), 1u);
}

TEST_F(Capture, CommandBodyTakesTheDataFolderFromTheSettings) {
    const fs::path p = file("a=1\n");
    // Before the data folder is set, whatever the path.
    for (const fs::path& candidate : {p, fs::path("relative"), fs::path()}) {
        EXPECT_EQ(err(capture_citizenfx(w.state, "p1", candidate)),
                  AppError::validation(kCitizenFxNoDataFolder));
    }
    // The checks above compare the constant with itself; this one pins the wording the user sees.
    EXPECT_EQ(std::string(kCitizenFxNoDataFolder),
              "Confirmez d\u2019abord le dossier de donn\u00e9es FiveM.");

    AppSettings settings = default_settings();
    settings.fivem_data_directory = w.fivem;
    ok(persist_settings(w.state.database, settings));
    const auto c = ok(capture_citizenfx(w.state, "p1", p));
    EXPECT_EQ(c.configuration.citizen_fx()->approved_root, w.fivem);

    // The folder from the settings is the root: a file beside it is outside.
    const fs::path beside = w.tmp / "CitizenFX.ini";
    testing::write_file(beside, "a=1\n");
    EXPECT_EQ(err(capture_citizenfx(w.state, "p1", beside)), AppError::path(kPathOutsideRoot));
}

}  // namespace
}  // namespace tarvels
