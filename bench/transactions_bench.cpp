// Cost of a file transaction: an apply of 1, 10 and 100 files of 64 KiB, then its rollback,
// timed (median per transaction) with the number of fsync calls it makes through the
// platform (SQLite's own syncs come with its commits, counted apart as "db tx"), beside the
// floor: the same number of durable writes of the same sizes done bare (write, fsync,
// rename, fsync of the folder), on the same file system, measured in the same round.
// Prints a table; run it from a Release build:
//     build/<name>/transactions_bench [repetitions for 1 file]
//     SIZES="1 10" build/<name>/transactions_bench     only these file counts (a quick run)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "lib/app_paths.h"
#include "lib/atomic_write.h"
#include "snapshots/object_store.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"
#include "transactions/records.h"
#include "transactions/recovery.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvels;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 64 * 1024;

// Counts fsyncs (each of these calls makes exactly one) and records the size of every
// durable write, so that the floor can replay the same writes bare.
class CountingPlatform : public platform::FaultInjectingPlatform {
  public:
    CountingPlatform() : FaultInjectingPlatform(platform::native()) {}

    platform::SysStatus write_file_synced(const fs::path& p,
                                          std::string_view bytes) const override {
        record(bytes.size());
        return FaultInjectingPlatform::write_file_synced(p, bytes);
    }
    platform::SysStatus create_file_exclusive(const fs::path& p,
                                              std::string_view bytes) const override {
        record(bytes.size());
        return FaultInjectingPlatform::create_file_exclusive(p, bytes);
    }

    int fsyncs() const {
        return calls(platform::Op::WriteFileSynced) + calls(platform::Op::CreateFileExclusive) +
               calls(platform::Op::ReplaceFile) + calls(platform::Op::SyncDir);
    }
    std::vector<std::size_t> take_sizes() {
        std::lock_guard lock(mu_);
        return std::exchange(sizes_, {});
    }

  private:
    void record(std::size_t n) const {
        std::lock_guard lock(mu_);
        sizes_.push_back(n);
    }
    mutable std::mutex mu_;
    mutable std::vector<std::size_t> sizes_;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "transactions_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + debug_text(r.error()));
    return std::move(*r);
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The bare floor: one durable replacement per recorded size.
double bare_writes_ms(const fs::path& dir, const std::vector<std::size_t>& sizes) {
    static const std::string buffer(1 << 20, 'f');
    const std::string temp = (dir / "floor.tmp").string();
    const std::string target = (dir / "floor.bin").string();
    const auto start = Clock::now();
    for (std::size_t size : sizes) {
        int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) die("open floor file");
        std::size_t left = size;
        while (left > 0) {
            const std::size_t n = std::min(left, buffer.size());
            if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) die("write");
            left -= n;
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) die("fsync");
        if (::rename(temp.c_str(), target.c_str()) != 0) die("rename");
        int dfd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0 || ::close(dfd) != 0) die("fsync folder");
    }
    return ms_since(start);
}

// The same writes through write_atomic (temporary folder, write, fsync, rename, fsync of
// the folder, folder removed), as every durable write of the engine is made.
double atomic_writes_ms(const fs::path& dir, const std::vector<std::size_t>& sizes) {
    static const std::string buffer(4 << 20, 'f');
    const auto start = Clock::now();
    for (std::size_t size : sizes) {
        if (!write_atomic(dir / "atomic.bin", std::string_view(buffer).substr(0, size))) {
            die("write_atomic");
        }
    }
    return ms_since(start);
}

// `count` one-row status updates, each on its own connection with one kept open, as the
// row mirror commits.
double row_commits_ms(const fs::path& database, int count) {
    const DatabaseKeepAlive keep(database);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const TransactionStatus status =
            i % 2 ? TransactionStatus::Applying : TransactionStatus::Applied;
        if (!update_transaction_status(database, "bench", status, "t", "s")) {
            die("row commit");
        }
    }
    return ms_since(start);
}

struct Row {
    double ms = 0;
    int fsyncs = 0;
    int db_writes = 0;
    std::size_t writes = 0;
    std::size_t bytes = 0;
    double floor_ms = 0;
    double atomic_ms = 0;  // the writes through write_atomic
    double rows_ms = 0;    // plus one bare row commit per db tx
};

void print_row(std::size_t files, const char* op, const Row& r) {
    std::printf(
        "| %5zu | %-8s | %9.2f | %6d | %5d | %6zu | %11.1f | %8.2f | %5.2f | %8.2f | %8.2f | "
        "%5.2f |\n",
        files, op, r.ms, r.fsyncs, r.db_writes, r.writes, static_cast<double>(r.bytes) / 1024.0,
        r.floor_ms, r.ms / r.floor_ms, r.atomic_ms, r.rows_ms, r.ms / r.rows_ms);
}

// One operation's figures of one round.
struct Sample {
    double ms = 0;
    int fsyncs = 0;
    int db_writes = 0;
    std::vector<std::size_t> sizes;
};

// Fills the row from the rounds' samples and the floors measured beside them.
void summarise(Row& row, const std::vector<Sample>& samples, const fs::path& scratch,
               const fs::path& scratch_db) {
    std::vector<double> ms, floor, atomic, rows;
    for (const Sample& s : samples) {
        ms.push_back(s.ms);
        floor.push_back(bare_writes_ms(scratch, s.sizes));
        const double a = atomic_writes_ms(scratch, s.sizes);
        atomic.push_back(a);
        rows.push_back(a + row_commits_ms(scratch_db, s.db_writes));
    }
    const Sample& last = samples.back();
    row.fsyncs = last.fsyncs;
    row.db_writes = last.db_writes;
    row.writes = last.sizes.size();
    row.bytes = 0;
    for (auto n : last.sizes) row.bytes += n;
    row.ms = median(ms);
    row.floor_ms = median(floor);
    row.atomic_ms = median(atomic);
    row.rows_ms = median(rows);
}

void run(std::size_t files, int reps, std::mt19937_64& rng) {
    char templ[] = "/tmp/tarvels-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) die("mkdtemp");
    const fs::path root = fs::canonical(templ);
    AppPaths paths = must(build_app_paths(root / "data"), "data folder");
    const fs::path database = must(open_database(paths.database), "database").path();
    const fs::path fivem = root / "FiveM.app";
    fs::create_directories(fivem);
    const fs::path scratch = root / "floor";
    fs::create_directories(scratch);
    // A second database holding one row for the bare row commits.
    const fs::path scratch_db = must(open_database(scratch / "rows.sqlite"), "database").path();
    TransactionJournal row;
    row.id = "bench";
    row.started_at = row.updated_at = "t";
    row.current_step = "s";
    if (!insert_transaction_rows(scratch_db, row, scratch / "journal.json")) die("row");

    TransactionManager manager = new_transaction_manager(paths, database);
    // Counts the row writes (each one SQLite commit); the snapshot rows add one per apply.
    int row_writes = 0;
    manager.fault_point = [&](FaultStep) -> Status {
        ++row_writes;
        return {};
    };
    std::vector<FileReplacement> items;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path target = fivem / ("file" + std::to_string(i) + ".ini");
        const std::string before = random_bytes(rng, kFileSize);
        std::FILE* f = std::fopen(target.c_str(), "wb");
        std::fwrite(before.data(), 1, before.size(), f);
        std::fclose(f);
        const std::string source =
            must(store_object_from_bytes(manager.store, random_bytes(rng, kFileSize)), "object");
        items.push_back({fivem, target, source});
    }

    CountingPlatform counting;
    std::vector<Sample> applies, rollbacks;
    for (int rep = 0; rep < reps + 1; ++rep) {  // the first round warms the object store up
        Sample a, r;
        {
            platform::ScopedPlatform scoped(counting);
            counting.reset();
            (void)counting.take_sizes();
            row_writes = 0;
            auto start = Clock::now();
            TransactionJournal j = must(apply_transaction(manager, std::nullopt, items), "apply");
            a.ms = ms_since(start);
            a.fsyncs = counting.fsyncs();
            a.sizes = counting.take_sizes();
            a.db_writes = row_writes + 1;

            counting.reset();
            row_writes = 0;
            start = Clock::now();
            must(recover_file_transaction(manager, j.id), "rollback");
            r.ms = ms_since(start);
            r.fsyncs = counting.fsyncs();
            r.sizes = counting.take_sizes();
            r.db_writes = row_writes;
        }
        if (rep == 0) continue;
        applies.push_back(std::move(a));
        rollbacks.push_back(std::move(r));
    }
    Row apply, rollback;
    summarise(apply, applies, scratch, scratch_db);
    summarise(rollback, rollbacks, scratch, scratch_db);
    print_row(files, "apply", apply);
    print_row(files, "rollback", rollback);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The file counts SIZES lists, else 1, 10 and 100.
std::vector<std::size_t> file_counts() {
    const char* listed = std::getenv("SIZES");
    if (listed == nullptr) return {1, 10, 100};
    std::vector<std::size_t> out;
    for (const char* p = listed; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 100000) die("SIZES holds file counts");
        out.push_back(static_cast<std::size_t>(n));
        p = end;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::mt19937_64 rng(42);
    std::printf(
        "| files | op       | median ms | fsyncs | db tx | writes | KiB written | floor ms | "
        "ratio | atomic ms | +rows ms | ratio |\n");
    std::printf(
        "|------:|----------|----------:|-------:|------:|-------:|------------:|---------:|"
        "------:|---------:|---------:|------:|\n");
    // Fewer rounds for more files: each takes longer and varies less.
    for (const std::size_t files : file_counts()) {
        const int divisor = files >= 100 ? 4 : files >= 10 ? 2 : 1;
        run(files, std::max(1, reps / divisor), rng);
    }
}
