#include "lib/atomic_write.h"

#include <errno.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "platform/platform.h"

namespace tarvels {
namespace {

constexpr int kMaxNameAttempts = 65536;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
    // Uniqueness rests on the exclusive creation, not on this generator.
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string s(6, '\0');
    for (char& c : s) c = kAlphabet[pick(rng)];
    return s;
}

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
    if (folder.is_absolute()) return folder;
    // Direct: the working folder is state of the process, not a file on the disk.
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return folder;
    return std::filesystem::path(buf) / folder;
}

// Creates a fresh ".atomicwrite<6 random>" folder inside `folder`.
Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& folder) {
    auto& os = platform::os();
    const auto base = absolute_folder(folder);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        auto temp_dir = base / (".atomicwrite" + random_suffix());
        auto made = os.create_dir_exclusive(temp_dir);
        if (made) return temp_dir;
        if (made.error().err != EEXIST) return fail(io_error(made.error()));
    }
    return fail(AppError::io("no free temporary folder name in " + base.string(), EEXIST));
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& target,
                               const std::filesystem::path& folder, std::string_view bytes) {
    auto& os = platform::os();
    auto made = make_temp_dir(folder);
    if (!made) return fail(made.error());
    const std::filesystem::path& temp_dir = *made;

    const auto temp_file = temp_dir / "tmpfile.tmp";
    auto written = os.write_file_synced(temp_file, bytes);
    platform::SysStatus moved = written ? os.replace_file(temp_file, target) : written;
    if (!moved) {
        (void)os.remove_file(temp_file);
        (void)os.remove_empty_dir(temp_dir);
        return fail(io_error(moved.error()));
    }
    (void)os.remove_empty_dir(temp_dir);
    return {};
}

namespace {

// create_dirs_durably; with `always_create`, create_dirs runs even when `dir` is already a
// folder (write_atomic has always made that one call, and its failures are its failures).
Status make_dirs_durably(const std::filesystem::path& dir, bool always_create) {
    auto& os = platform::os();
    // The deepest ancestor that exists; everything below it is created here.
    std::vector<std::filesystem::path> missing;
    bool dir_is_folder = false;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        auto kind = os.follow_kind(p);
        if (kind && *kind != platform::EntryKind::Missing) {
            dir_is_folder = missing.empty() && *kind == platform::EntryKind::Directory;
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    if (dir_is_folder && !always_create) return {};
    // Something else standing at `dir` is reported by create_dirs, as an Io error.
    if (auto made = os.create_dirs(dir); !made) return fail(io_error(made.error()));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A relative path's first folder lies in the current one.
        const auto parent =
            it->parent_path().empty() ? std::filesystem::path(".") : it->parent_path();
        if (auto synced = os.sync_dir(parent); !synced) return fail(io_error(synced.error()));
    }
    return {};
}

}  // namespace

Status create_dirs_durably(const std::filesystem::path& dir) {
    return make_dirs_durably(dir, false);
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        // The rename below flushes only the target's own folder: a folder made here must
        // be flushed into its parent too, or a power loss can take the file along with it.
        if (Status made = make_dirs_durably(parent, true); !made) return made;
    }
    return replace_file_atomically(target, parent.empty() ? "." : parent, bytes);
}

Status write_atomic_streamed(const std::filesystem::path& target, const ContentSource& produce) {
    auto& os = platform::os();
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        if (Status made = make_dirs_durably(parent, true); !made) return made;
    }
    auto made = make_temp_dir(parent.empty() ? "." : parent);
    if (!made) return fail(made.error());
    const std::filesystem::path& temp_dir = *made;
    const auto temp_file = temp_dir / "tmpfile.tmp";

    const auto written = [&]() -> Status {
        auto file = os.create_file(temp_file);
        if (!file) return fail(io_error(file.error()));
        platform::FileWriter& writer = **file;
        const ContentSink sink = [&](std::string_view piece) -> Status {
            if (auto w = writer.write(piece); !w) return fail(io_error(w.error()));
            return {};
        };
        if (Status s = produce(sink); !s) return s;
        if (auto f = writer.finish(); !f) return fail(io_error(f.error()));
        if (auto r = os.replace_file(temp_file, target); !r) return fail(io_error(r.error()));
        return {};
    }();
    if (!written) (void)os.remove_file(temp_file);
    (void)os.remove_empty_dir(temp_dir);
    return written;
}

}  // namespace tarvels
