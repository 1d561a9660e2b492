// One export or one import of a profile archive per process, for the archive benchmark
// (archive_bench.sh), which runs it beside `zip -6` and `unzip -p` on the same content.
// Prints the operation's own wall time and the resident memory before it and at peak.
//
//     archive_transfer prepare <folder> <ini bytes>   a data folder with one profile whose
//                                                     CitizenFX.ini has that size, its archive
//                                                     (profile.tarvel), and the same two
//                                                     entries as files for the zip tool (cli/)
//     archive_transfer export <folder>                exports the profile to out.tarvel
//     archive_transfer import <folder>                imports profile.tarvel
//     archive_transfer read <folder>                  only the import's archive reading
//                                                     (checks, manifest, object and its
//                                                     hash), the part comparable to unzip -p
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archives/archive_manifest.h"
#include "archives/profile_archive.h"
#include "archives/zip_reader.h"
#include "components/components.h"
#include "db/database.h"
#include "lib/digest.h"
#include "profiles/profile_store.h"
#include "snapshots/object_store.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvels;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "archive_transfer: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T need(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + debug_text(r.error()));
    return std::move(*r);
}

AppState state_in(const fs::path& folder) {
    AppPaths paths = need(build_app_paths(folder / "data"), "data folder");
    DatabaseFile database = need(open_database(paths.database), "database");
    return AppState{std::move(paths), std::move(database)};
}

// Text shaped like a large CitizenFX.ini: sections of key=value lines with varied values,
// so that it compresses like real settings rather than like repeated bytes.
std::string ini_of_size(std::size_t size) {
    std::mt19937 rng(42);
    std::string out;
    int section = 0, key = 0;
    while (out.size() < size) {
        if (key % 40 == 0) out += "\n[Section" + std::to_string(section++) + "]\n";
        out += "Key" + std::to_string(key++) + "=";
        const int kind = rng() % 3;
        if (kind == 0) {
            out += std::to_string(rng() % 100000);
        } else if (kind == 1) {
            out += rng() % 2 ? "true" : "false";
        } else {
            for (int i = 0; i < 16; ++i) out += "0123456789abcdef"[rng() % 16];
        }
        out += "\n";
    }
    out.resize(size);
    return out;
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

int prepare(const fs::path& folder, std::size_t ini_bytes) {
    const AppState state = state_in(folder);
    const Profile profile =
        need(insert_profile(state.database,
                            ProfileInput{.name = "Bench", .notes = "", .favorite = false}),
             "profile");
    const std::string ini = ini_of_size(ini_bytes);
    const SnapshotStore store{state.paths, state.database.path()};
    const std::string hash = need(store_object_from_bytes(store, ini), "object");
    need(upsert_component(state.database, profile.id, "citizenfx", "ready",
                          {CitizenFxConfiguration{folder, "CitizenFX.ini", hash, 1}}),
         "component");
    write(folder / "profile_id", profile.id);
    need(archives::write_profile_archive(state, profile.id, folder / "profile.tarvel"), "export");

    // The same two entries as files, for the zip tool.
    const archives::ArchiveManifest manifest{
        .profile = archives::portable_profile_of(profile),
        .citizenfx = archives::PortableCitizenFx{hash, 1, "objects/" + hash},
    };
    write(folder / "cli" / "manifest.json",
          need(archives::write_archive_manifest(manifest), "manifest"));
    write(folder / "cli" / "objects" / hash, ini);
    std::printf("%s\n", hash.c_str());
    return 0;
}

// What the import does with the archive before it touches the database, through the same
// layer and under the same caps.
void read_archive(const fs::path& source) {
    auto file = need(archives::open_archive_file(source), "open");
    if (need(archives::largest_declared_entry_count(file), "count") > 32) die("count");
    auto zip = need(archives::ZipReader::open(std::move(file)), "directory");
    for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
        need(zip.open_entry(i), "entry");
        need(zip.name(i), "name");
        need(zip.declared_size(i), "size");
    }
    auto read_entry = [&](std::string_view name, std::uint64_t limit) {
        auto index = zip.locate(name);
        if (!index) die("missing entry");
        auto entry = need(zip.open_entry(*index), "entry");
        return need(entry.read_whole(limit), "read");
    };
    const auto manifest =
        need(archives::read_archive_manifest(read_entry("manifest.json", 128 << 10)), "manifest");
    const std::string object = read_entry(manifest.citizenfx->archive_path, 2 << 20);
    if (sha256_hex(object) != manifest.citizenfx->object_hash) die("hash");
}

template <class F>
int timed(F&& operation) {
    const long before = rss_kib();
    const auto start = std::chrono::steady_clock::now();
    operation();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.6f rss_before_kib=%ld peak_kib=%ld\n", took.count(), before,
                usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: archive_transfer prepare|export|import <folder> [ini bytes]");
    const std::string mode = argv[1];
    const fs::path folder = fs::absolute(argv[2]);
    if (mode == "prepare" && argc == 4) return prepare(folder, std::stoull(argv[3]));

    if (mode == "read") return timed([&] { read_archive(folder / "profile.tarvel"); });
    const AppState state = state_in(folder);
    if (mode == "export") {
        const std::string id = read(folder / "profile_id");
        return timed([&] {
            need(archives::write_profile_archive(state, id, folder / "out.tarvel"), "export");
        });
    }
    if (mode == "import") {
        return timed([&] {
            need(archives::read_profile_archive(state, folder / "profile.tarvel"), "import");
        });
    }
    die("unknown mode " + mode);
}
