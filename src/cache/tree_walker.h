// A depth-first walk of a folder tree that never follows a link: the root first, then each
// folder before its contents, the entries of one folder in the order the file system lists
// them (no sorting), with no depth limit. At most `max_open` listings are open at a time:
// when a deeper folder needs one more, the rest of the oldest open listing is read into
// memory and closed. Every listing goes through platform::os().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace tarvels::cache {

inline constexpr std::size_t kMaxOpenListings = 10;

struct WalkEntry {
    std::filesystem::path path;
    std::size_t depth = 0;  // 0 for the root
    platform::EntryKind kind = platform::EntryKind::Missing;
    // A regular file's length as its listing gave it; 0 for anything else.
    std::uint64_t size = 0;
};

// Single-threaded; reads nothing until the first next().
class TreeWalker {
  public:
    explicit TreeWalker(std::filesystem::path root, std::size_t max_open = kMaxOpenListings);

    // The next entry, or nullopt when the walk is over. The root is described by lstat (a
    // missing root is an ENOENT error); only entries of kind Directory are entered. After
    // an error the walk is over.
    platform::SysResult<std::optional<WalkEntry>> next();

  private:
    struct Level {
        std::filesystem::path dir;
        std::size_t depth = 0;
        std::unique_ptr<platform::DirReader> reader;  // null once drained
        std::deque<platform::DirEntry> drained;
    };

    platform::SysResult<std::optional<WalkEntry>> start();
    platform::SysStatus enter(const std::filesystem::path& dir, std::size_t depth);
    std::unexpected<platform::SysError> stop(platform::SysError error);

    std::filesystem::path root_;
    std::size_t max_open_;
    bool started_ = false;
    bool done_ = false;
    // The folder just reported, entered on the following call.
    std::optional<std::pair<std::filesystem::path, std::size_t>> pending_;
    std::vector<Level> levels_;
};

}  // namespace tarvels::cache
