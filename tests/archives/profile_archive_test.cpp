// Export and import of profile archives against a real data folder and database: the round
// trip, the export's destination rules and its all-or-nothing file, and hostile archives
// built byte by byte.
#include "archives/profile_archive.h"

#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archives/archive_manifest.h"
#include "archives/zip_reader.h"
#include "archives/zip_writer.h"
#include "components/components.h"
#include "db/app_state.h"
#include "db/database.h"
#include "lib/digest.h"
#include "profiles/profile_input.h"
#include "profiles/profile_store.h"
#include "server_targets/server_target.h"
#include "snapshots/object_store.h"
#include "testing/app_state.h"
#include "testing/doubles/fault_injection.h"
#include "testing/results.h"
#include "testing/temp_dir.h"
#include "zip_bytes.h"

namespace tarvels::archives {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::ok;
using namespace ziptest;

// The exact bytes matter only as hash input: each expectation derives its hash from this constant,
// so the text can change without touching the tests.
const std::string kIni = "[Game]\nSavedBuildNumber=3095\nUpdateChannel=production\n";

// Every regular file below `dir`, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
    // Only regular files are listed, so an empty folder left behind does not show up. Paths are
    // made relative so that expectations need not know the temporary folder.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    }
    // The directory iterator gives no fixed order; sorting lets callers compare against a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty database and object
// folder. Member order matters: state and out live below tmp, so tmp has to be constructed first,
// and it is destroyed last.
class ProfileArchive : public ::testing::Test {
  protected:
    testing::TempDir tmp;
    AppState state = testing::fresh_app_state(tmp / "data");
    // Kept apart from the data folder and from tmp itself, so files_below(out) shows exactly what
    // exports left there, including a stray temporary file.
    fs::path out = make_dir(tmp / "exports");

    static fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        // canonical fails on a path that does not exist, hence the folder is created first. The
        // result is absolute and free of links, so tests can build destinations on it and compare
        // them with the path an export reports.
        return fs::canonical(p);
    }
    // Built from the same folder and database file as state, so an object stored through it is the
    // one that exports and imports on state see.
    SnapshotStore store() const { return SnapshotStore{state.paths, state.database.path()}; }

    // Fills in the fields that the round trip later checks on the copy. The notes are the
    // exception: an import puts its own text in their place, so "mine" must not come back.
    Profile add_profile(std::string name = "Alpha") {
        ProfileInput input{.name = std::move(name),
                           .notes = "mine",
                           .server_label = "Mon serveur",
                           .server_target = "127.0.0.1:30120",
                           .pure_mode = 1,
                           .game_build = 3095,
                           .restore_policy = RestorePolicy::KeepProfile,
                           .favorite = true};
        return ok(insert_profile(state.database, input));
    }
    // Captures `bytes` as the profile's CitizenFX.ini (stored and recorded as "ready").
    std::string capture(const Profile& p, const std::string& bytes = kIni) {
        // The object goes in before the component that refers to it by hash. An export follows
        // that hash into the store, and fails with kObjectMissing when the object is gone.
        const std::string hash = ok(store_object_from_bytes(store(), bytes));
        // The folder belongs to this machine and is not found in the imported configuration; the
        // hash and the 2 are.
        ok(upsert_component(state.database, p.id, "citizenfx", "ready",
                            {CitizenFxConfiguration{tmp.path(), "CitizenFX.ini", hash, 2}}));
        return hash;
    }
    std::vector<Profile> profiles() const { return ok(list_profiles(state.database)); }
    std::vector<std::string> objects() const { return files_below(state.paths.objects); }
    // Reads the column straight from the database on a connection of its own. An unknown id gives
    // "", which a caller cannot tell from empty notes.
    std::string notes_of(const std::string& id) const {
        Connection c = ok(state.database.connect());
        return ok(c.query_one(
                      "SELECT notes FROM profiles WHERE id = ?1",
                      [](Statement& row) { return row.column_text(0); }, id))
            .value_or("");
    }
    // Without a name each call overwrites the same in.tarvel, so table rows reuse one file. It
    // sits in tmp, outside the export folder that tests list.
    fs::path put(const std::string& bytes, const char* name = "in.tarvel") {
        testing::write_file(tmp / name, bytes);
        return tmp / name;
    }
};

// An archive as the program writes it, from a manifest and extra entries.
std::string archive_of(const ArchiveManifest& manifest,
                       const std::vector<std::pair<std::string, std::string>>& more = {}) {
    // Goes through the real writer, so sizes and checksums agree with the content. The entries in
    // `more` are not compared with the manifest: a test can name an object and leave it out, or
    // supply bytes that do not match its hash.
    const std::string text = ok(write_archive_manifest(manifest));
    std::vector<ZipEntryToWrite> entries{{"manifest.json", text}};
    for (const auto& [name, bytes] : more) entries.push_back({name, bytes});
    return ok(write_zip_archive(entries));
}

// The refusal of an import that a table row expects to fail; an import that succeeds is
// reported as a failure of that row, and the table goes on with the next one.
std::optional<AppError> refusal(const Result<ArchiveImport>& result, const char* what) {
    if (result) {
        // ADD_FAILURE records the failure without leaving the function, so the empty optional is
        // still returned and tells the caller to skip its checks on the error.
        ADD_FAILURE() << what << ": imported, expected a refusal";
        return std::nullopt;
    }
    return result.error();
}

// The hash is used as given and never computed here, so callers can pass a wrong or uppercase one.
// The object's path in the archive follows from it: hash "ab" would give "objects/ab".
ArchiveManifest manifest_named(std::string name, std::optional<std::string> hash = std::nullopt) {
    ArchiveManifest m{.profile = {.name = std::move(name)}};
    if (hash) m.citizenfx = PortableCitizenFx{*hash, 2, "objects/" + *hash};
    return m;
}

// ---- round trip ----

TEST_F(ProfileArchive, RoundTripGivesAnImportedCopyWithItsObjectStoredOnce) {
    const Profile alpha = add_profile();
    const std::string hash = capture(alpha);
    const fs::path destination = out / "Alpha.tarvel";

    const ArchiveExport exported = ok(write_profile_archive(state, alpha.id, destination));
    EXPECT_EQ(exported.path, destination);
    EXPECT_EQ(exported.size_bytes, fs::file_size(destination));
    // The full listing, not just the presence of the file, shows that no temporary file stays
    // beside the archive.
    EXPECT_EQ(files_below(out), std::vector<std::string>{"Alpha.tarvel"});

    const ArchiveImport imported = ok(read_profile_archive(state, destination));
    const Profile& copy = imported.profile;
    // The import adds a profile and leaves the exported one in place, even though both are in the
    // same database.
    EXPECT_NE(copy.id, alpha.id);
    EXPECT_EQ(copy.name, "Alpha \u2014 importé");
    EXPECT_EQ(copy.server_label, "Mon serveur");
    EXPECT_EQ(copy.server_target, "127.0.0.1:30120");
    EXPECT_EQ(copy.pure_mode, 1);
    EXPECT_EQ(copy.game_build, 3095u);
    EXPECT_EQ(copy.restore_policy, RestorePolicy::KeepProfile);
    EXPECT_TRUE(copy.favorite);
    EXPECT_EQ(copy.status, ProfileStatus::Ready);  // as created, before the attachment
    EXPECT_EQ(notes_of(copy.id), "Profil importé : les chemins locaux doivent être confirmés.");
    EXPECT_EQ(imported.warnings,
              std::vector<std::string>{
                  "CitizenFX.ini est conservé mais désactivé jusqu’à la confirmation du chemin "
                  "local."});

    auto components = ok(list_profile_components(state.database, copy.id));
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].kind, "citizenfx");
    EXPECT_EQ(components[0].status, "unavailable");
    // The imported configuration has the hash and no path, which is why the component is
    // "unavailable" until a local path is confirmed.
    EXPECT_EQ(components[0].configuration,
              (ComponentConfiguration{ImportedCitizenFxConfiguration{hash, 2}}));
    // The reply's profile was taken before the component was attached and still says Ready. Only a
    // fresh read from the database shows the status that the unavailable component causes.
    EXPECT_EQ(ok(find_profile(state.database, copy.id)).status, ProfileStatus::Unavailable);

    // A second import: another profile of the same name, another slug, still one object.
    const ArchiveImport again = ok(read_profile_archive(state, destination));
    EXPECT_EQ(again.profile.name, copy.name);
    EXPECT_NE(again.profile.slug, copy.slug);
    // Alpha and its two imported copies.
    EXPECT_EQ(profiles().size(), 3u);
    // The capture and both imports bring the same bytes, hence the same hash, and share one stored
    // object.
    EXPECT_EQ(objects().size(), 1u);

    const auto reply = to_reply_json(imported);
    EXPECT_EQ(reply.begin().key(), "profile");
    EXPECT_EQ(reply["profile"]["name"], copy.name);
    // Comparing the dumped text fixes key names, key order and the absence of spaces. The path is
    // pasted in without escaping, so this relies on a temporary path with no quote or backslash.
    EXPECT_EQ(to_reply_json(exported).dump(), R"({"path":")" + destination.string() +
                                                  R"(","sizeBytes":)" +
                                                  std::to_string(exported.size_bytes) + "}");
}

TEST_F(ProfileArchive, AProfileWithoutCitizenFxExportsTheManifestAlone) {
    const Profile alpha = add_profile();
    ok(write_profile_archive(state, alpha.id, out / "a.tarvel"));

    // Opened with the plain ZIP reader rather than imported, since an import would not reveal how
    // many entries the archive has.
    auto zip = ok(ZipReader::open(ok(open_archive_file(out / "a.tarvel"))));
    ASSERT_EQ(zip.entry_count(), 1u);
    EXPECT_EQ(ok(zip.name(0)), "manifest.json");
    auto manifest = ok(read_archive_manifest(ok(ok(zip.open_entry(0)).read_whole(1 << 20))));
    EXPECT_EQ(manifest.citizenfx, std::nullopt);

    const ArchiveImport imported = ok(read_profile_archive(state, out / "a.tarvel"));
    // The warning is about a CitizenFX.ini kept but disabled; with none in the archive there is
    // nothing to warn about and no component to attach.
    EXPECT_TRUE(imported.warnings.empty());
    EXPECT_TRUE(ok(list_profile_components(state.database, imported.profile.id)).empty());
}

// What the program stores it accepts again: the longest target of each form survives a
// duplicate and an export followed by an import unchanged.
TEST_F(ProfileArchive, EveryStoredTargetSurvivesDuplicateAndExportThenImport) {
    const std::string targets[] = {
        "http://a/" + std::string(167, '`'),  // 510 bytes once percent-encoded
        std::string(506, 'h'),                // 512 bytes with its default port
        "https://b\u00fccher.de/\u00e9",
        "ABC123",
        "[::1]:30120",
    };
    int n = 0;
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // n is raised here, once per round, and used again for the archive's name: the first round
        // makes "P1" and "p1.tarvel".
        ProfileInput input{.name = "P" + std::to_string(++n), .server_target = target};
        const Profile created = ok(insert_profile(state.database, input));
        // Without this, two absent targets would compare equal below and the round would prove
        // nothing.
        ASSERT_TRUE(created.server_target.has_value());

        auto copy = copy_profile(state.database, created.id);
        // The text after << is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(copy) << debug_text(copy.error());
        // Compared with the stored form and not with `target`, because storing may change the
        // text, as percent-encoding and the default port do.
        EXPECT_EQ(copy->server_target, created.server_target);

        const fs::path archive = out / ("p" + std::to_string(n) + ".tarvel");
        ok(write_profile_archive(state, created.id, archive));
        auto imported = read_profile_archive(state, archive);
        ASSERT_TRUE(imported) << debug_text(imported.error());
        EXPECT_EQ(imported->profile.server_target, created.server_target);
    }

    // Entered, 170 backticks stay under 512 bytes, but they are stored as 519: refused at
    // once rather than stored as a profile that could never be copied.
    const auto before = profiles().size();
    // Entered, this is 9 + 170 = 179 bytes; encoded, 9 + 170 * 3 = 519. The limit therefore has to
    // be applied to the encoded form.
    ProfileInput input{.name = "Q", .server_target = "http://a/" + std::string(170, '`')};
    EXPECT_EQ(err(insert_profile(state.database, input)),
              AppError::validation(kTargetForbiddenCharacters));
    // The refusal must come before the insert, so the count stays the same.
    EXPECT_EQ(profiles().size(), before);
}

// ---- export: the destination gets the whole file or nothing ----

TEST_F(ProfileArchive, ExportReplacesAnEarlierFileAndLeavesNoTemporaryFile) {
    const Profile alpha = add_profile();
    capture(alpha);
    testing::write_file(out / "a.tarvel", "earlier archive");

    ok(write_profile_archive(state, alpha.id, out / "a.tarvel"));
    const std::string first = testing::read_file(out / "a.tarvel");
    // ZIP files begin with "PK" and the text written above does not, so this shows that the old
    // content was replaced.
    EXPECT_EQ(first.substr(0, 2), "PK");
    EXPECT_EQ(files_below(out), std::vector<std::string>{"a.tarvel"});

    // The same unchanged profile gives the same bytes: no clock or owner inside.
    ok(write_profile_archive(state, alpha.id, out / "a.tarvel"));
    // Comparing whole files catches anything that varies between runs, such as a timestamp in an
    // entry header.
    EXPECT_EQ(testing::read_file(out / "a.tarvel"), first);
}

// An export writes a temporary file and then renames it over the destination. Each row breaks one
// of these steps, and the checks after it are the same: the old file is intact and nothing else is
// in the folder.
TEST_F(ProfileArchive, AFailedExportKeepsTheEarlierFileAndRemovesItsTemporaryFile) {
    const Profile alpha = add_profile();
    const std::string hash = capture(alpha);
    // Passes calls on to the native platform except for those a row has armed to fail.
    platform::FaultInjectingPlatform faults(platform::native());
    struct Case {
        const char* what;
        // Run inside the loop and not while the table is built, because the reset at the start of
        // each round would drop a fault armed earlier.
        std::function<void()> arm;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"write fails", [&] { faults.fail_nth(platform::Op::WriteFileSynced, 1, EIO); },
         ErrorKind::Io},
        {"rename fails", [&] { faults.fail_nth(platform::Op::ReplaceFile, 1, EXDEV); },
         ErrorKind::Io},
        {"disk full after the temporary file was written",
         [&] {
             // Proves that this row fails with a temporary file already on disk. The listing below
             // then checks that the file was removed, not merely that it was never made.
             faults.before(platform::Op::ReplaceFile, [&](platform::Op, const fs::path& p, int) {
                 ASSERT_TRUE(fs::exists(p)) << "the temporary file is there before the rename";
             });
             faults.fail_nth(platform::Op::ReplaceFile, 1, ENOSPC);
         },
         ErrorKind::Io},
    };
    for (const auto& c : cases) {
        testing::write_file(out / "a.tarvel", "earlier archive");
        // Clears the faults and call counts of the previous row, so that "1st call" means the
        // first one of this export.
        faults.reset();
        c.arm();
        // Installed after the old file is written and removed at the end of each round, so only
        // this round's export meets the fault.
        platform::ScopedPlatform scoped(faults);
        const AppError e = err(write_profile_archive(state, alpha.id, out / "a.tarvel"));
        EXPECT_EQ(e.kind, c.kind) << c.what << ": " << e.text;
        EXPECT_EQ(testing::read_file(out / "a.tarvel"), "earlier archive") << c.what;
        EXPECT_EQ(files_below(out), std::vector<std::string>{"a.tarvel"}) << c.what;
    }

    // A CitizenFX object gone from the store fails with the store's own error.
    fs::remove(ok(object_path(store(), hash)));
    const AppError e = err(write_profile_archive(state, alpha.id, out / "a.tarvel"));
    EXPECT_EQ(e, AppError::snapshot(kObjectMissing));
    // This text was put there by the last round of the table; the failed export has not touched
    // it.
    EXPECT_EQ(testing::read_file(out / "a.tarvel"), "earlier archive");
    EXPECT_EQ(files_below(out), std::vector<std::string>{"a.tarvel"});
}

TEST_F(ProfileArchive, ExportRefusesDestinationsByExtensionPlaceAndForm) {
    const Profile alpha = add_profile();
    // out is absolute and starts with one slash, so the extra one gives the form of a network path
    // to a folder that does exist. The refusal thus rests on the form, not on a failed lookup.
    const std::string network_form = "/" + out.string();  // "//tmp/...": two slashes
    struct Case {
        std::string destination;
        // Empty means that the export must succeed.
        std::optional<AppError> refusal;
    };
    const AppError invalid = AppError::validation(kExportDestinationInvalid);
    // The extension is what follows the last dot, in either case: "x..tarvel" passes and
    // "profil.tarvel.zip" does not. A bare ".tarvel" counts as a name without an extension, as
    // std::filesystem also sees it.
    const Case cases[] = {
        {(out / "Profil.TARVEL").string(), std::nullopt},
        {(out / "x..tarvel").string(), std::nullopt},
        {(out / "profil.tarvel.zip").string(), invalid},
        {(out / "profil").string(), invalid},
        {(out / ".tarvel").string(), invalid},
        {(out / "profil.").string(), invalid},
        {"Profil.tarvel", invalid},
        {(out / "missing" / "p.tarvel").string(), invalid},
        {(out / "p.tarvel" / "").string(), invalid},  // a folder form has no file name
        {network_form + "/p.tarvel", AppError::path(kExportNetworkRefused)},
        // Where the network folder cannot be reached the extension message comes first.
        {"//nowhere/share/p.tarvel", invalid},
        {"C:\\Exports\\Profil.tarvel", invalid},  // not absolute here
    };
    for (const auto& c : cases) {
        auto result = write_profile_archive(state, alpha.id, c.destination);
        if (!c.refusal) {
            EXPECT_TRUE(result) << c.destination << ": " << debug_text(result.error());
        } else {
            // Fatal, since error() on the next line needs a failed result.
            ASSERT_FALSE(result) << c.destination;
            EXPECT_EQ(result.error(), *c.refusal) << c.destination;
        }
    }
    // The two accepted rows and nothing from the refused ones. Uppercase sorts before lowercase,
    // so "Profil" comes first.
    EXPECT_EQ(files_below(out), (std::vector<std::string>{"Profil.TARVEL", "x..tarvel"}));

    // The destination is valid, so the error can only come from the unknown profile.
    EXPECT_EQ(err(write_profile_archive(state, "nobody", out / "n.tarvel")),
              AppError::validation(kProfileNotFound));
}

// ---- import: hostile archives ----

TEST_F(ProfileArchive, HostileArchivesAreRefusedBeforeAnyProfileIsCreated) {
    const std::string manifest = ok(write_archive_manifest(manifest_named("Beta")));
    // Puts a valid manifest in front of the entries under test, so a refusal is due to those
    // entries and not to a missing manifest.
    auto with_manifest = [&](std::vector<StoredEntry> more) {
        std::vector<StoredEntry> all{{"manifest.json", manifest}};
        all.insert(all.end(), more.begin(), more.end());
        return stored_zip(all);
    };
    std::vector<StoredEntry> many;
    // One more than the 32 allowed. None of them is a manifest, yet the expected message is about
    // the count, so the count is checked before the manifest is looked for.
    for (int i = 0; i < 33; ++i) many.push_back({"f" + std::to_string(i), "x"});

    std::string crc_flipped = archive_of(manifest_named("Beta"));
    // Entry 0 is the manifest, the only entry. Its content stays valid, and only the checksum
    // recorded for it is wrong.
    ZipPatch(crc_flipped).flip_crc(0);
    // 8 MiB of spaces deflate to very little and are legal after a JSON value, so neither the
    // archive's size nor its syntax gives a reason to refuse it.
    std::string bomb = ok(write_zip_archive(
        std::vector<ZipEntryToWrite>{{"manifest.json", manifest + std::string(8 << 20, ' ')}}));
    // Done after writing, because the writer records the true size. The entry now claims the
    // length of the bare manifest and passes the check of declared sizes; only reading it reveals
    // the excess.
    ZipPatch(bomb).declared_size(0, static_cast<std::uint32_t>(manifest.size()));

    struct Case {
        const char* what;
        std::string bytes;
        ErrorKind kind;
        const char* message;  // nullptr: the ZIP layer's own text
    };
    // Where two rules apply, the row fixes which one wins: "../objects/" is also a folder but is
    // reported as an escape. The third field of a StoredEntry is the declared size, so 40 + 30 =
    // 70 MiB is claimed with two bytes of content. The manifest counts too: its size plus (64 MiB
    // - its size + 1) is one byte over.
    const Case cases[] = {
        {"empty file", "", ErrorKind::Import, kImportArchiveTooLarge},
        {"not a ZIP", "hello, world", ErrorKind::Import, nullptr},
        {"no entry", stored_zip({}), ErrorKind::Import, kImportEntryCountInvalid},
        {"33 entries", stored_zip(many), ErrorKind::Import, kImportEntryCountInvalid},
        {"a million entries claimed", zip64_claiming(1'000'000), ErrorKind::Import,
         kImportEntryCountInvalid},
        {"../x", with_manifest({{"../x", "x"}}), ErrorKind::Import, kArchivePathEscapes},
        {"x/../../y", with_manifest({{"x/../../y", "x"}}), ErrorKind::Import, kArchivePathEscapes},
        {"\\x", with_manifest({{"\\x", "x"}}), ErrorKind::Import, kArchivePathEscapes},
        {"/x", with_manifest({{"/x", "x"}}), ErrorKind::Import, kArchivePathEscapes},
        {"C:\\x", with_manifest({{"C:\\x", "x"}}), ErrorKind::Import, kArchivePathEscapes},
        {"//srv/s", with_manifest({{"//srv/s", "x"}}), ErrorKind::Import, kArchivePathEscapes},
        // The ZIP layer shows a NUL byte as a space; the stored name is what counts.
        {"NUL in a name", with_manifest({{std::string("x\0y", 3), "x"}}), ErrorKind::Import,
         kArchivePathEscapes},
        {"escape before folder", with_manifest({{"../objects/", ""}}), ErrorKind::Import,
         kArchivePathEscapes},
        {"folder entry", with_manifest({{"objects/", ""}}), ErrorKind::Import,
         kImportFolderRefused},
        {"40 + 30 MiB declared", with_manifest({{"a", "x", 40u << 20}, {"b", "y", 30u << 20}}),
         ErrorKind::Import, kImportContentTooLarge},
        {"one byte over 64 MiB declared",
         with_manifest({{"a", "x", static_cast<std::uint32_t>((64u << 20) - manifest.size() + 1)}}),
         ErrorKind::Import, kImportContentTooLarge},
        {"encrypted entry", with_manifest({{"secret", "x", std::nullopt, std::nullopt, 1}}),
         ErrorKind::Import, nullptr},
        {"Manifest.json", stored_zip({{"Manifest.json", manifest}}), ErrorKind::Import,
         kArchiveManifestMissing},
        {"manifest over 128 KiB",
         stored_zip(
             {{"manifest.json", manifest + std::string((128 << 10) + 1 - manifest.size(), ' ')}}),
         ErrorKind::Import, kImportManifestTooLarge},
        {"manifest longer than declared", bomb, ErrorKind::Io, nullptr},
        {"manifest CRC", crc_flipped, ErrorKind::Io, nullptr},
        {"manifest unreadable", stored_zip({{"manifest.json", "{"}}), ErrorKind::Serialization,
         nullptr},
        {"manifest of another product",
         stored_zip({{"manifest.json",
                      ok(write_archive_manifest({.product = "Other", .profile = {.name = "B"}}))}}),
         ErrorKind::Import, kArchiveIncompatible},
    };
    for (const auto& c : cases) {
        const auto e = refusal(read_profile_archive(state, put(c.bytes)), c.what);
        // The row has already been reported as failed, and there is no error to look at.
        if (!e) continue;
        EXPECT_EQ(e->kind, c.kind) << c.what << ": " << e->text;
        if (c.message != nullptr) {
            EXPECT_EQ(e->text, c.message) << c.what;
        } else {
            EXPECT_FALSE(e->text.empty()) << c.what;  // the ZIP layer's own words
        }
    }
    // The database and store started empty and no row should add to them, so one check after the
    // loop covers the whole table.
    EXPECT_TRUE(profiles().empty());
    EXPECT_TRUE(objects().empty());
}

// Every byte of an archive comes through the platform, so a disk that fails at any read
// fails the import with the disk's error, and nothing is created.
TEST_F(ProfileArchive, AnArchiveTheDiskFailsToReadIsRefusedAtEveryRead) {
    const fs::path source = put(archive_of(manifest_named("Beta")));
    platform::FaultInjectingPlatform faults(platform::native());
    platform::ScopedPlatform scoped(faults);
    // A faultless import first, to count the reads one import makes. Its profile is removed again
    // so that the final check can expect none.
    ok(remove_profile(state.database, ok(read_profile_archive(state, source)).profile.id));
    ASSERT_EQ(faults.calls(platform::Op::ReadRegularFile), 1);
    const int reads = faults.calls(platform::Op::ReadChunk);
    // With no reads counted, the loop below would run zero times and pass without testing
    // anything.
    ASSERT_GT(reads, 0);

    // The disk's own error, whichever read fails: ours, or the ZIP layer's own reads of its
    // directory and entries, which it words in its own way.
    auto disk_error = [&](platform::Op op) {
        return AppError::io(
            platform::SysError{std::string(platform::op_name(op)), source.string(), EIO}.text(),
            EIO);
    };
    // The counters still hold the calls of the first import; without a reset the "1st" open would
    // already be past.
    faults.reset();
    faults.fail_nth(platform::Op::ReadRegularFile, 1, EIO);
    EXPECT_EQ(err(read_profile_archive(state, source)), disk_error(platform::Op::ReadRegularFile));
    // Each round lets n - 1 reads succeed and fails the nth, so the failure moves through the
    // import from its first read to its last.
    for (int n = 1; n <= reads; ++n) {
        faults.reset();
        faults.fail_nth(platform::Op::ReadChunk, n, EIO);
        const auto e = refusal(read_profile_archive(state, source), "a failed read");
        if (!e) continue;
        EXPECT_EQ(*e, disk_error(platform::Op::ReadChunk)) << "read " << n;
    }
    EXPECT_TRUE(profiles().empty());
    EXPECT_TRUE(objects().empty());
}

// The accepting side of every import limit: exactly at the limit passes.
TEST_F(ProfileArchive, ArchivesExactlyAtEachLimitAreImported) {
    const std::string manifest = ok(write_archive_manifest(manifest_named("Edge")));
    std::vector<StoredEntry> thirty_two{{"manifest.json", manifest}};
    // Starts at 1 because the manifest is already in the list: 1 + 31 = 32 entries.
    for (int i = 1; i < 32; ++i) thirty_two.push_back({"f" + std::to_string(i), "x"});
    // What is left of 64 MiB after the manifest, so the two declared sizes add up to exactly the
    // limit.
    const std::uint32_t rest = static_cast<std::uint32_t>((64u << 20) - manifest.size());
    const std::string object(2 << 20, 'o');
    // The true hash, so the object also passes the hash check and the row depends on size alone.
    const std::string object_hash = sha256_hex(object);

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"32 entries", stored_zip(thirty_two)},
        // Entries besides the manifest and the object are never read: only their declared
        // size counts.
        {"64 MiB declared in all",
         stored_zip({{"manifest.json", manifest}, {"padding", "x", rest}})},
        {"manifest of 128 KiB",
         stored_zip(
             {{"manifest.json", manifest + std::string((128 << 10) - manifest.size(), ' ')}})},
        {"object of 2 MiB",
         archive_of(manifest_named("Edge", object_hash), {{"objects/" + object_hash, object}})},
    };
    for (const auto& c : cases) {
        auto imported = read_profile_archive(state, put(c.bytes));
        EXPECT_TRUE(imported) << c.what << ": " << debug_text(imported.error());
    }
    // One profile per row. They all have the same name, which imports allow.
    EXPECT_EQ(profiles().size(), std::size(cases));
    // Reading the object back shows that all 2 MiB were stored, not a truncated part.
    EXPECT_EQ(ok(read_object(store(), object_hash)), object);
}

// Runs `work` on a thread with a 1 MiB stack, the main thread's stack on Windows.
void on_small_stack(std::function<void()> work) {
    // The ASSERT macros here return from this helper only. The calling test goes on after a
    // failure, so it must check for itself that the work was done.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // A recursion that fits a larger default stack would overflow in 1 MiB, so the limit on
    // nesting is tested under the tighter condition.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    // pthread_create takes a plain function pointer, which a lambda converts to only without
    // captures; the work therefore travels through the void* argument.
    const auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    // The thread gets a pointer to this function's own parameter. That holds because the join
    // below waits for the thread before the function returns.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
    // The attributes are read when the thread is created, so they can go while it is still
    // running.
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST_F(ProfileArchive, ADeeplyNestedManifestIsRefusedWithoutExhaustingTheStack) {
    // The manifest as written, with an unknown key holding `levels` nested arrays.
    const std::string manifest = ok(write_archive_manifest(manifest_named("Deep")));
    // substr(1) drops the manifest's opening brace so the new key can be put before its first one:
    // {"x":[[]], and then the rest. The manifest's own object is one level, so 63 arrays reach 64
    // in all and 64 arrays reach 65.
    const auto nested_in_unknown_key = [&](std::size_t levels) {
        return stored_zip(
            {{"manifest.json", "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') +
                                   "," + manifest.substr(1)}});
    };
    // Deflated, 60,000 levels take a few hundred bytes and stay under the manifest's cap.
    const std::string hostile = ok(write_zip_archive(std::vector<ZipEntryToWrite>{
        {"manifest.json", "{\"x\":" + std::string(60'000, '[') + std::string(60'000, ']') + "," +
                              manifest.substr(1)}}));
    // Confirms that the case is what it claims to be: a tiny file that unpacks to 120,000
    // brackets.
    ASSERT_LT(hostile.size(), 1024u);

    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"63 levels in an unknown key (64 with the manifest)", nested_in_unknown_key(63), true},
        {"64 levels in an unknown key", nested_in_unknown_key(64), false},
        {"60,000 levels, deflated", hostile, false},
    };
    for (const auto& c : cases) {
        const fs::path source = put(c.bytes);
        // Starts empty and is filled by the thread, so the test can tell a thread that never ran
        // from an import that failed.
        std::optional<Result<ArchiveImport>> result;
        on_small_stack([&] { result = read_profile_archive(state, source); });
        ASSERT_TRUE(result.has_value()) << c.what;
        if (c.accepted) {
            EXPECT_TRUE(*result) << c.what << ": " << debug_text(result->error());
        } else if (*result) {
            ADD_FAILURE() << c.what << ": accepted";
        } else {
            // Serialization and not Import: the parser refused the nesting, and no size limit got
            // there first.
            EXPECT_EQ(result->error().kind, ErrorKind::Serialization) << c.what;
        }
    }
    // Only the accepted row may have created a profile.
    EXPECT_EQ(profiles().size(), 1u);
}

TEST_F(ProfileArchive, TheFileSizeLimitIsSixtyFourMebibytesInclusive) {
    // resize_file needs an existing file, so an empty one is written first.
    const fs::path at_limit = put("", "limit.tarvel");
    fs::resize_file(at_limit, 64ull << 20);  // sparse
    // A file of zeros is not a ZIP, so the import fails at this size as well. Only the text of the
    // error tells whether the size check let it through.
    const AppError passes = err(read_profile_archive(state, at_limit));
    EXPECT_NE(passes.text, kImportArchiveTooLarge) << "refused later, by the ZIP layer";

    fs::resize_file(at_limit, (64ull << 20) + 1);
    EXPECT_EQ(err(read_profile_archive(state, at_limit)), AppError::import(kImportArchiveTooLarge));
}

TEST_F(ProfileArchive, ASourceMustBeAnAbsoluteExistingFile) {
    const Profile alpha = add_profile();
    ok(write_profile_archive(state, alpha.id, out / "a.tarvel"));
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so an
    // import that opened it that way would never return.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "folder");
    fs::create_symlink(out / "a.tarvel", tmp / "link");
    fs::copy_file(out / "a.tarvel", tmp / "renamed.zip");

    // One message serves every kind of unusable source: a relative path, a missing file, a folder
    // and a FIFO.
    const AppError missing = AppError::import(kImportSourceMissing);
    EXPECT_EQ(err(read_profile_archive(state, "a.tarvel")), missing);
    EXPECT_EQ(err(read_profile_archive(state, tmp / "absent.tarvel")), missing);
    EXPECT_EQ(err(read_profile_archive(state, tmp / "folder")), missing);
    EXPECT_EQ(err(read_profile_archive(state, tmp / "fifo")), missing);  // and no hang

    // Links are followed and the extension is not looked at.
    EXPECT_TRUE(read_profile_archive(state, tmp / "link"));
    EXPECT_TRUE(read_profile_archive(state, tmp / "renamed.zip"));
}

// ---- import: the object ----

TEST_F(ProfileArchive, EntryOrderAndExtraFilesDoNotMatter) {
    const std::string hash = sha256_hex(kIni);
    const std::string text = ok(write_archive_manifest(manifest_named("Gamma", hash)));
    // The object comes before the manifest that names it, so entries have to be found by name and
    // not by position. "a/../b" goes up one level but stays inside the archive, unlike
    // "x/../../y", which is refused elsewhere.
    const std::string bytes = stored_zip({{"a/../b", "extra"},
                                          {"objects/" + hash, kIni},
                                          {"manifest.json", text},
                                          {"notes.txt", ""}});

    const ArchiveImport imported = ok(read_profile_archive(state, put(bytes)));
    EXPECT_EQ(imported.profile.name, "Gamma \u2014 importé");
    // The CitizenFX warning alone; the extra entries cause none.
    EXPECT_EQ(imported.warnings.size(), 1u);
    EXPECT_EQ(ok(read_object(store(), hash)), kIni);
}

TEST_F(ProfileArchive, AMissingOrOversizedObjectLeavesTheProfileWithoutCitizenFx) {
    const std::string hash = sha256_hex(kIni);
    // The shift binds tighter than the |, so this is 2 * 1,048,576 + 1 = 2,097,153 bytes, one over
    // the limit.
    const std::string big(2 << 20 | 1, 'x');
    // The hash matches the bytes, so only the size can be the reason for the refusal.
    const std::string big_hash = sha256_hex(big);
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"missing", archive_of(manifest_named("P", hash)), kArchiveObjectMissing},
        {"encrypted",
         stored_zip({{"manifest.json", ok(write_archive_manifest(manifest_named("P", hash)))},
                     {"objects/" + hash, kIni, std::nullopt, std::nullopt, 1}}),
         nullptr},
        {"over 2 MiB", archive_of(manifest_named("P", big_hash), {{"objects/" + big_hash, big}}),
         kImportObjectTooLarge},
    };
    for (const auto& c : cases) {
        const auto e = refusal(read_profile_archive(state, put(c.bytes)), c.what);
        if (!e) continue;
        // An encrypted object entry is refused earlier, by the check of every entry.
        EXPECT_EQ(e->kind, ErrorKind::Import) << c.what;
        if (c.message != nullptr) {
            EXPECT_EQ(e->text, c.message) << c.what;
        }
    }
    // The two archives that got as far as the object each left their profile behind.
    const auto list = profiles();
    // A profile is created before its object is read, and these two errors do not undo it, unlike
    // a hash mismatch.
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list) {
        EXPECT_EQ(p.name, "P \u2014 importé");
        EXPECT_TRUE(ok(list_profile_components(state.database, p.id)).empty());
    }
    // Neither the oversized bytes nor anything else was stored.
    EXPECT_TRUE(objects().empty());
}

TEST_F(ProfileArchive, AHashMismatchRemovesTheNewProfileButKeepsTheObject) {
    const std::string real = sha256_hex(kIni);
    std::string upper = real;
    // sha256_hex gives lowercase digits and the hashes are compared as text, so the right digest
    // in uppercase is still a mismatch.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Right length and valid hex digits, so it looks like a hash and fails only when compared with
    // the content.
    const std::string other(64, 'b');
    for (const std::string& claimed : {other, upper}) {
        // The entry is filed under the claimed hash so that the import finds it and reaches the
        // comparison.
        const std::string bytes =
            archive_of(manifest_named("Delta", claimed), {{"objects/" + claimed, kIni}});
        EXPECT_EQ(err(read_profile_archive(state, put(bytes))),
                  AppError::import(kImportObjectHashMismatch))
            << claimed;
        EXPECT_TRUE(profiles().empty()) << claimed;
    }
    // Both rounds stored the same bytes under their real hash, which makes one object. It stays
    // although no profile refers to it.
    EXPECT_EQ(objects().size(), 1u);

    // While a recovery is pending no profile can be removed: the profile stays, and the
    // reply is still the mismatch.
    Connection c = ok(state.database.connect());
    // The unfinished row in transactions is what makes a recovery pending. It is added only now
    // because the rounds above need the removal to work.
    ok(
        c.execute("INSERT INTO transactions(id, status, started_at, updated_at, current_step, "
                  "journal_path) VALUES ('t', 'prepared', '2026-01-01T00:00:00+00:00', "
                  "'2026-01-01T00:00:00+00:00', 'prepared', '/j')"));
    const std::string bytes =
        archive_of(manifest_named("Delta", other), {{"objects/" + other, kIni}});
    EXPECT_EQ(err(read_profile_archive(state, put(bytes))),
              AppError::import(kImportObjectHashMismatch));
    // The profile that the import created and could not take back.
    EXPECT_EQ(profiles().size(), 1u);
}

}  // namespace
}  // namespace tarvels::archives
