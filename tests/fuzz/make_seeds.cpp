// Writes the seed inputs that come from the program itself into tests/fuzz/corpus: profile
// archives made by the real export (one without and one with a CitizenFX object), the
// structured form of the same archives, and small pictures in each decoder's variants.
// Run by hand when a format changes: make_fuzz_seeds <corpus folder>.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "archives/archive_manifest.h"
#include "archives/profile_archive.h"
#include "components/components.h"
#include "covers/picture_fixtures.h"
#include "db/app_state.h"
#include "db/database.h"
#include "lib/app_paths.h"
#include "profiles/profile_store.h"
#include "snapshots/object_store.h"

namespace fs = std::filesystem;
using namespace tarvels;

namespace {

// Unwraps a result or ends the whole program: on failure it prints the label with the error's
// debug text and exits with status 1, so callers use the value without checking.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, debug_text(r.error()).c_str());
        std::exit(1);
    }
    // The value is moved out of the by-value parameter, so nothing is copied and the spent result
    // dies with this call.
    return std::move(*r);
}

// Creates missing parent folders and replaces a seed of the same name. Binary mode keeps the bytes
// exact on any platform.
void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// A file that cannot be opened yields an empty string, not an error, so call it only once the file
// is known to be written.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The database, stored object and exports live under scratch; only finished seeds reach the
// corpus.
void archive_seeds(const fs::path& corpus, const fs::path& scratch) {
    AppPaths paths = must(build_app_paths(scratch / "data"), "data folder");
    DatabaseFile database = must(open_database(paths.database), "database");
    const AppState state{paths, database};

    ProfileInput plain{.name = "Serveur RP",
                       .notes = "",
                       .server_label = "Mon serveur",
                       .server_target = "127.0.0.1:30120",
                       .pure_mode = 1,
                       .game_build = 2944,
                       .restore_policy = RestorePolicy::KeepProfile,
                       .favorite = true};
    const Profile bare = must(insert_profile(database, plain), "profile");
    const Profile with_ini =
        must(insert_profile(database, ProfileInput{.name = "Course"}), "profile");
    const std::string ini = "[Game]\r\nSavedBuildNumber=2944\r\nUpdateChannel=production\r\n";
    const std::string hash =
        must(store_object_from_bytes(SnapshotStore{paths, paths.database}, ini), "object");
    // The object must be stored first, since its hash is what links it to the profile. The same 2
    // goes into the hand-built manifest below.
    must(attach_imported_citizenfx(state, with_ini.id, hash, 2), "attach");

    for (const auto& [profile, name] :
         {std::pair{bare, "plain"}, std::pair{with_ini, "citizenfx"}}) {
        const fs::path file = scratch / (std::string(name) + ".tarvel");
        must(archives::write_profile_archive(state, profile.id, file), "export");
        const std::string bytes = slurp(file);
        put(corpus / "archive_import" / (std::string("export-") + name + ".tarvel"), bytes);
    }
    // The structured form: the same manifest with the hash left for the target to fill in.
    const std::string with_object =
        must(archives::write_archive_manifest(archives::ArchiveManifest{
                 .profile = archives::PortableProfile{.name = "Course"},
                 .citizenfx = archives::PortableCitizenFx{"@HASH@", 2, "objects/@HASH@"}}),
             "manifest");
    // The separator must match the manifest target's byte for byte, line breaks included. That
    // target cuts there, hashes what follows (exactly ini) and puts the hash in place of both
    // "@HASH@" marks.
    put(corpus / "archive_manifest" / "citizenfx", with_object + "\n--object--\n" + ini);
    // With no separator in the text, the target wraps the manifest alone, without an object entry.
    const std::string without = must(archives::write_archive_manifest(archives::ArchiveManifest{
                                         .profile = archives::portable_profile_of(bare)}),
                                     "manifest");
    put(corpus / "archive_manifest" / "plain", without);
}

void cover_seeds(const fs::path& corpus) {
    using namespace tarvels::testing;
    const fs::path dir = corpus / "cover_import";
    // The factors keep the gradient within a byte: x ends at 11 * 20 = 220 and y at 7 * 30 = 210.
    const Pixels rgb = rgb_picture(12, 8, [](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 30), 128};
    });
    // The braces give width, height, channels and samples, and the sample count must be their
    // product: 6 * 5 * 2 = 60 here.
    Pixels grey_alpha{6, 5, 2, std::vector<std::uint8_t>(6 * 5 * 2, 200)};
    Pixels rgba{5, 7, 4, std::vector<std::uint8_t>(5 * 7 * 4, 90)};
    put(dir / "rgb.png", png_file(rgb));
    put(dir / "interlaced.png", png_file(rgb, true));
    put(dir / "grey-alpha.png", png_file(grey_alpha));
    put(dir / "rgba.png", png_file(rgba));
    // 40000 does not fit in 8 bits, so these samples really need the 16-bit form.
    put(dir / "16bit.png", png16_file(3, 2, 3, std::vector<std::uint16_t>(3 * 2 * 3, 40000)));
    put(dir / "baseline.jpg", jpeg_file(rgb, 80));
    put(dir / "progressive.jpg", jpeg_file(rgb, 80, true));
    put(dir / "cmyk.jpg", cmyk_jpeg_file(4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 128)));
    put(dir / "lossless.webp", webp_lossless_file(rgba));
    put(dir / "lossy.webp", webp_lossy_file(rgb, 50));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <corpus folder>\n");
        return 2;
    }
    const fs::path corpus = argv[1];
    // mkdtemp replaces the six X's in place, so this must be a writable string ending in them;
    // afterwards it holds the folder's real path.
    std::string pattern = fs::temp_directory_path() / "tarvels-seeds-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    archive_seeds(corpus, pattern);
    cover_seeds(corpus);
    // The database object was local to archive_seeds, so it is already destroyed when its folder
    // goes.
    fs::remove_all(pattern);
    return 0;
}
