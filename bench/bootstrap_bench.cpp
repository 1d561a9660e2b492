// Cost of the start-up report as the number of profiles grows: one database grown to 1,
// 100, 1,000 and 10,000 profiles (each with one component, a visual pack assigned, every
// third with a server target) beside 10 visual packs, all written through the program's own
// insert code. The rows are written in a copy on /dev/shm (each insert commits on its own
// connection: on a disk the fill of 10,000 profiles takes minutes of fsyncs), then the file
// is copied into the measured data folder, on the disk. At each size `bootstrap` runs
// repeatedly (at least 3 times, at most the given count or about 20 s); the table gives the
// median of the command body, the median of body plus the reply's JSON text, and the body's
// time per profile. Run it from a Release build:
//     build/<name>/bootstrap_bench [repetitions] [data folder, default a temporary one]
//     SIZES="1 100" build/<name>/bootstrap_bench      only these sizes (a quick run)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apply/bootstrap.h"
#include "apply/recovery_commands.h"
#include "db/app_state.h"
#include "db/database.h"
#include "lib/app_paths.h"
#include "platform/platform.h"
#include "profiles/profile_store.h"
#include "server_targets/server_target.h"
#include "settings/settings.h"
#include "support/time.h"
#include "support/uuid.h"
#include "testing/doubles/fault_injection.h"
#include "transactions/engine.h"
#include "visual_packs/junctions/junction_recovery.h"
#include "visual_packs/junctions/junction_switch.h"
#include "visual_packs/visual_pack_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvels;
using Steady = std::chrono::steady_clock;

constexpr int kPacks = 10;
constexpr int kSizes[] = {1, 100, 1000, 10000};

// The sizes SIZES lists (ascending, as the fill only grows), else kSizes.
std::vector<int> sizes() {
    const char* listed = std::getenv("SIZES");
    if (listed == nullptr) return {std::begin(kSizes), std::end(kSizes)};
    std::vector<int> out;
    for (const char* p = listed; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 1000000) {
            std::fprintf(stderr, "bootstrap_bench: SIZES holds profile counts: %s\n", listed);
            std::exit(2);
        }
        out.push_back(static_cast<int>(n));
        p = end;
    }
    std::sort(out.begin(), out.end());
    return out;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bootstrap_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T take(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().text);
    return std::move(*r);
}
void check(Status s, const char* what) {
    if (!s) die(std::string(what) + ": " + s.error().text);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

fs::path temporary_folder(const fs::path& parent) {
    std::string pattern = (parent / "tarvels-bootstrap-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
    return pattern;
}

AppState fresh_state(const fs::path& root) {
    AppPaths paths = take(build_app_paths(root), "paths");
    DatabaseFile database = take(open_database(paths.database), "database");
    return AppState{std::move(paths), std::move(database)};
}

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Profile number `n`: its row (insert_profile's own statement; insert_profile itself reads
// every profile back after each insert, which would make the fill quadratic) and its pack.
void add_profile(const AppState& state, int n, const std::vector<std::string>& packs) {
    char name[32];
    std::snprintf(name, sizeof name, "Serveur %05d", n);
    char slug[32];
    std::snprintf(slug, sizeof slug, "serveur-%05d", n);
    ProfileInput input;
    input.name = name;
    input.notes = "Profil de test";
    input.favorite = n % 50 == 0;
    input.game_build = 3095;
    std::optional<TargetRow> target;
    if (n % 3 == 0) {
        input.server_label = "Serveur";
        input.server_target = "cfx.re/join/abc" + std::to_string(100 + n % 900);
        target =
            TargetRow{new_uuid_v7(), take(normalize_server_target(*input.server_target), "target")};
    }
    const std::string id = new_uuid_v7();
    check(insert_profile_rows(state.database, id, target, input, slug, now_rfc3339()),
          "insert profile");
    take(set_profile_visual_pack(state.database, id, packs[n % packs.size()]), "assign pack");
}

// Counts the journals opened (read whole) while it lives.
struct JournalOpens {
    platform::FaultInjectingPlatform fip{platform::native()};
    platform::ScopedPlatform scoped{fip};
    int opens = 0;
    JournalOpens() {
        fip.before(platform::Op::ReadRegularFile, [this](platform::Op, const fs::path& p, int) {
            if (p.filename() == "journal.json") ++opens;
        });
    }
};

// A data folder with FiveM's application folder, two packs, one profile and its settings,
// where pack switches are made through the junction engine itself.
struct SwitchHistory {
    AppState state;
    fs::path app;
    fs::path packs[2];
    std::string profile;
    int switches = 0;

    explicit SwitchHistory(const fs::path& root) : state(fresh_state(root / "data")) {
        app = root / "FiveM" / "FiveM.app";
        fs::create_directories(app);
        for (int i = 0; i < 2; ++i) {
            packs[i] = root / "packs" / (i == 0 ? "A" : "B");
            fs::create_directories(packs[i] / "mods");
            fs::create_directories(packs[i] / "plugins");
            take(register_visual_pack(state.database, i == 0 ? "A" : "B", packs[i], false),
                 "register pack");
        }
        AppSettings settings = default_settings();
        settings.fivem_data_directory = app.parent_path();
        settings.visual_pack_root = root / "packs";
        take(persist_settings(state.database, settings), "settings");
        ProfileInput input;
        input.name = "Serveur";
        profile = take(insert_profile(state.database, input), "profile").id;
    }
    std::string switch_once() {
        const fs::path& pack = packs[switches++ % 2];
        return take(switch_junctions(state, profile, app, pack), "switch").id;
    }
    void kept_switches(int n) {
        const DatabaseKeepAlive keep_alive(state.database.path());
        for (int i = 0; i < n; ++i) {
            take(complete_junction_transaction(state, switch_once()), "keep");
        }
    }
};

struct HistoryRow {
    double bootstrap_ms = 0;
    int bootstrap_opens = 0, restore_opens = 0, keep_opens = 0;
};

// Journals opened by `bootstrap` and by the restore of the unfinished switch `id`, then by
// the keep of another switch left unfinished.
void count_opens(SwitchHistory& h, const std::string& id, HistoryRow& row) {
    {
        JournalOpens counted;
        take(bootstrap(h.state), "bootstrap");
        row.bootstrap_opens = counted.opens;
    }
    {
        JournalOpens counted;
        take(recover_by_kind(h.state, id), "restore");
        row.restore_opens = counted.opens;
    }
    const std::string next = h.switch_once();
    {
        JournalOpens counted;
        take(keep_by_kind(h.state, next), "keep");
        row.keep_opens = counted.opens;
    }
}

int history_size() {
    const char* set = std::getenv("HISTORY");
    if (set == nullptr) return 1000;
    const long n = std::strtol(set, nullptr, 10);
    if (n < 1 || n > 1000000) {
        std::fprintf(stderr, "bootstrap_bench: HISTORY is a count of switches: %s\n", set);
        std::exit(2);
    }
    return static_cast<int>(n);
}

// Two data folders, one switch left unfinished in each, one with no past switch and one
// after the history; their `bootstrap` runs alternate, so that a busy machine weighs on both
// alike.
void history_table(const fs::path& parent, int repetitions) {
    const int past = history_size();
    const fs::path root = temporary_folder(parent);
    SwitchHistory none(root / "none");
    SwitchHistory many(root / "many");
    const auto fill_start = Steady::now();
    many.kept_switches(past);
    const double fill_s = ms_since(fill_start) / 1000;
    const std::string none_id = none.switch_once();
    const std::string many_id = many.switch_once();

    HistoryRow rows[2];
    std::vector<double> runs[2];
    SwitchHistory* histories[2] = {&none, &many};
    for (int r = 0; r < repetitions + 1; ++r) {
        for (int i = 0; i < 2; ++i) {
            const auto start = Steady::now();
            take(bootstrap(histories[i]->state), "bootstrap");
            if (r > 0) runs[i].push_back(ms_since(start));  // the first is a warm-up
        }
    }
    for (int i = 0; i < 2; ++i) rows[i].bootstrap_ms = median(runs[i]);
    count_opens(none, none_id, rows[0]);
    count_opens(many, many_id, rows[1]);

    std::printf("\nbootstrap with one pack switch unfinished, median of %d runs each, alternated\n",
                repetitions);
    std::printf("%14s %14s %16s %16s %16s\n", "past switches", "bootstrap ms", "bootstrap opens",
                "restore opens", "keep opens");
    for (int i = 0; i < 2; ++i) {
        std::printf("%14d %14.3f %16d %16d %16d\n", i == 0 ? 0 : past, rows[i].bootstrap_ms,
                    rows[i].bootstrap_opens, rows[i].restore_opens, rows[i].keep_opens);
    }
    std::printf("%14s %14.2fx   (history of %d switches made in %.1f s)\n", "ratio",
                rows[1].bootstrap_ms / rows[0].bootstrap_ms, past, fill_s);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    fs::path root;
    bool remove_root = false;
    if (argc > 2) {
        root = argv[2];
    } else {
        root = temporary_folder(fs::temp_directory_path());
        remove_root = true;
    }
    const fs::path fill_root =
        fs::is_directory("/dev/shm") ? temporary_folder("/dev/shm") : root / "fill";
    fs::create_directories(root / "packs");

    const AppState state = fresh_state(fill_root);
    const AppState measured = fresh_state(root / "data");

    std::vector<std::string> packs;
    for (int i = 0; i < kPacks; ++i) {
        const fs::path folder = root / "packs" / ("pack-" + std::to_string(i));
        fs::create_directories(folder / "mods");
        packs.push_back(
            take(register_visual_pack(state.database, "Pack " + std::to_string(i), folder, false),
                 "register pack")
                .id);
    }

    std::printf("bootstrap, %d visual packs, median of up to %d runs per size\n", kPacks,
                repetitions);
    std::printf("%9s %12s %14s %14s %12s\n", "profiles", "fill s", "bootstrap ms", "with reply ms",
                "us/profile");
    int filled = 0;
    for (const int size : sizes()) {
        const auto fill_start = Steady::now();
        {
            // The fill's many short connections would otherwise each checkpoint the log.
            const DatabaseKeepAlive keep_alive(state.database.path());
            for (; filled < size; ++filled) add_profile(state, filled, packs);
        }
        const double fill_s = ms_since(fill_start) / 1000;
        // No connection is open now, so the last close has checkpointed the log into the file.
        if (fs::exists(state.database.path().string() + "-wal")) die("log left after the fill");
        fs::copy_file(state.database.path(), measured.database.path(),
                      fs::copy_options::overwrite_existing);

        std::vector<double> body;
        std::vector<double> whole;
        std::size_t reply_size = 0;
        const auto round_start = Steady::now();
        for (int r = 0; r < repetitions + 1; ++r) {
            if (r > 3 && ms_since(round_start) > 20000) break;
            auto start = Steady::now();
            BootstrapPayload payload = take(bootstrap(measured), "bootstrap");
            const double body_ms = ms_since(start);
            const std::string reply = bootstrap_payload_json(payload).dump();
            const double whole_ms = ms_since(start);
            if (payload.profiles.size() != static_cast<std::size_t>(size) ||
                payload.components.size() != static_cast<std::size_t>(size)) {
                die("unexpected report size");
            }
            reply_size = reply.size();
            if (r == 0) continue;  // warm-up
            body.push_back(body_ms);
            whole.push_back(whole_ms);
        }
        const double m = median(body);
        std::printf("%9d %12.1f %14.3f %14.3f %12.2f   (%zu runs, reply %zu bytes)\n", size, fill_s,
                    m, median(whole), m * 1000 / size, body.size(), reply_size);
        std::fflush(stdout);
    }

    history_table(root, repetitions);

    std::error_code ec;
    fs::remove_all(fill_root, ec);
    if (remove_root) fs::remove_all(root, ec);
    return 0;
}
