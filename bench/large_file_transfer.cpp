// One capture or one apply of a large managed file per process, for the large-file memory
// benchmark (large_file_bench.sh). Prints the operation's own wall time, the resident
// memory before it and the process's peak, so that the script can show that memory stays
// flat whatever the file's size.
//
//     large_file_transfer prepare <folder> <MiB>   a data folder, a FiveM folder whose
//                                                  CitizenFX.ini has that size, and another
//                                                  content of that size stored as an object
//     large_file_transfer capture <folder>         snapshots the large file (hash + copy)
//     large_file_transfer apply <folder>           applies the stored object over the large
//                                                  file (its snapshot, the streamed write,
//                                                  the verification), then keeps it
//     large_file_transfer idle <folder>            opens the data folder and stops: the floor
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "db/database.h"
#include "lib/app_paths.h"
#include "snapshots/object_store.h"
#include "snapshots/snapshot.h"
#include "transactions/engine.h"
#include "transactions/recovery.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvels;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "large_file_transfer: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T need(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + debug_text(r.error()));
    return std::move(*r);
}
void need(Status s, const char* what) {
    if (!s) die(std::string(what) + ": " + debug_text(s.error()));
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Writes `mib` MiB of pseudo-random bytes one MiB at a time.
void write_large(const fs::path& path, unsigned mib, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (unsigned i = 0; i < mib; ++i) {
        for (std::size_t k = 0; k < block.size(); k += 8) {
            const auto v = rng();
            std::memcpy(block.data() + k, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) die("cannot write " + path.string());
}

struct Folder {
    AppPaths paths;
    fs::path root;  // the approved root holding the managed file
    fs::path target;
};
Folder folder_in(const fs::path& top) {
    AppPaths paths = need(build_app_paths(top / "data"), "data folder");
    need(open_database(paths.database), "database");
    const fs::path root = fs::canonical(top) / "FiveM.app";
    return Folder{std::move(paths), root, root / "CitizenFX.ini"};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: prepare|capture|apply|idle <folder> [MiB]");
    const std::string mode = argv[1];
    const fs::path top = argv[2];
    if (mode == "prepare") {
        if (argc < 4) die("prepare needs a size in MiB");
        const unsigned mib = static_cast<unsigned>(std::atoi(argv[3]));
        fs::create_directories(top / "FiveM.app");
        Folder f = folder_in(top);
        write_large(f.target, mib, 1);
        write_large(top / "source", mib, 2);
        const SnapshotStore store{clone_app_paths(f.paths), f.paths.database};
        const FileDigest stored = need(store_object_from_file(store, top / "source"), "store");
        fs::remove(top / "source");
        std::ofstream(top / "source.hash") << stored.hash;
        return 0;
    }

    Folder f = folder_in(top);
    const TransactionManager manager =
        new_transaction_manager(clone_app_paths(f.paths), f.paths.database);
    std::string hash;
    std::ifstream(top / "source.hash") >> hash;

    const long before = rss_kib();
    const auto start = std::chrono::steady_clock::now();
    if (mode == "capture") {
        need(capture_snapshot(manager.store, std::nullopt, SnapshotKind::Manual, "bench",
                              {CaptureTarget{f.root, f.target}}, false),
             "capture");
    } else if (mode == "apply") {
        const TransactionJournal j = need(
            apply_transaction(manager, std::nullopt, {FileReplacement{f.root, f.target, hash}}),
            "apply");
        need(complete_transaction(manager, j.id), "keep");
    } else if (mode != "idle") {
        die("unknown mode " + mode);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.6f rss_before_kib=%ld peak_kib=%ld\n", took.count(), before,
                usage.ru_maxrss);
    return 0;
}
