// The bounded-descriptor tree walk of tree_walker.h.
#include "cache/tree_walker.h"

#include <cerrno>
#include <utility>

namespace tarvels::cache {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::SysError;

// Yields one entry per next() call, keeping its position in the stack `levels_` instead of
// recursing. A folder is first reported and parked in `pending_`; the following call opens it
// through enter(), and the walk resumes its parent once it is exhausted. Failures pass through
// stop(), which ends the walk. A limit of 0 is raised to 1, since reading a folder needs one open
// listing.
TreeWalker::TreeWalker(fs::path root, std::size_t max_open)
    : root_(std::move(root)), max_open_(max_open == 0 ? 1 : max_open) {}

// The error is handed out once; later next() calls return nullopt, as at a normal end.
std::unexpected<SysError> TreeWalker::stop(SysError error) {
    done_ = true;
    levels_.clear();
    pending_.reset();
    return std::unexpected(std::move(error));
}

platform::SysResult<std::optional<WalkEntry>> TreeWalker::start() {
    started_ = true;
    auto kind = platform::os().entry_kind(root_);
    if (!kind) return stop(kind.error());
    if (*kind == EntryKind::Missing) return stop(SysError{"lstat", root_.string(), ENOENT});
    WalkEntry entry{root_, 0, *kind, 0};
    if (*kind == EntryKind::RegularFile) {
        auto size = platform::os().file_size(root_);
        if (!size) return stop(size.error());
        entry.size = *size;
    }
    // A root that is a link is reported but not entered, as its kind is not Directory.
    if (*kind == EntryKind::Directory) pending_.emplace(root_, 0);
    return std::optional<WalkEntry>(std::move(entry));
}

platform::SysStatus TreeWalker::enter(const fs::path& dir, std::size_t depth) {
    std::size_t open = 0;
    for (const Level& level : levels_) open += level.reader != nullptr;
    // With a limit of 2 and A/B open, entering C drains A; entering D below C then skips A and
    // drains B. One drain is enough, because each call opens only one listing.
    if (open >= max_open_) {
        // The oldest open listing is the one whose remaining entries are needed last.
        for (Level& level : levels_) {
            if (!level.reader) continue;
            for (;;) {
                auto e = level.reader->next();
                if (!e) return std::unexpected(e.error());
                if (!*e) break;
                level.drained.push_back(std::move(**e));
            }
            // Closed before open_dir below, so the limit holds even for a moment.
            level.reader.reset();
            break;
        }
    }
    auto reader = platform::os().open_dir(dir);
    if (!reader) return std::unexpected(reader.error());
    levels_.push_back(Level{dir, depth, std::move(*reader), {}});
    return {};
}

platform::SysResult<std::optional<WalkEntry>> TreeWalker::next() {
    if (done_) return std::optional<WalkEntry>();
    if (!started_) return start();
    if (pending_) {
        auto [dir, depth] = *std::move(pending_);
        // Moving out of an optional leaves it engaged; without the reset the next call would enter
        // the folder again.
        pending_.reset();
        if (auto entered = enter(dir, depth); !entered) return stop(entered.error());
    }
    while (!levels_.empty()) {
        // This reference dies with pop_back, hence the `continue` after each pop.
        Level& top = levels_.back();
        platform::DirEntry entry;
        if (top.reader) {
            auto e = top.reader->next();
            if (!e) return stop(e.error());
            if (!*e) {
                levels_.pop_back();
                continue;
            }
            entry = std::move(**e);
        } else {
            if (top.drained.empty()) {
                levels_.pop_back();
                continue;
            }
            entry = std::move(top.drained.front());
            top.drained.pop_front();
        }
        WalkEntry out{top.dir / entry.name, top.depth + 1, entry.kind, entry.size};
        // Copies the path before `out` is moved into the return value.
        if (entry.kind == EntryKind::Directory) pending_.emplace(out.path, out.depth);
        return std::optional<WalkEntry>(std::move(out));
    }
    done_ = true;
    return std::optional<WalkEntry>();
}

}  // namespace tarvels::cache
