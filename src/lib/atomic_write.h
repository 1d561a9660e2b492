// Whole-file replacement that a reader, or a crash, sees either before or after, never
// half done.
//
// Durability: after success the new content and its directory entry survive a power loss
// (the file is flushed before the rename, the folder after it). A crash in between can
// leave a ".atomicwrite??????" folder beside the target; nothing removes it later.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "lib/error.h"

namespace tarvels {

// Creates the target's missing parent folders durably (create_dirs_durably), then
// replace_file_atomically with the target's parent (or the current folder for a bare
// name). Every failure is Io.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Receives a new content piece by piece; a failed write is an Io error.
using ContentSink = std::function<Status(std::string_view piece)>;
// Hands the whole new content to the sink, piece by piece; any error it returns ends the
// write and is returned unchanged.
using ContentSource = std::function<Status(const ContentSink& sink)>;

// write_atomic for a content too large to hold in memory: the same folders, temporary
// folder, flush and rename, with the temporary file written piece by piece as `produce`
// hands them over. When `produce` or a write fails, the target is left as it was and the
// temporary folder is removed. Io, or the error of `produce`.
Status write_atomic_streamed(const std::filesystem::path& target, const ContentSource& produce);

// Creates `dir` with its missing ancestors and flushes the folder above each one it
// created, so that the new folders survive a power loss along with what is then written
// into them (an object, a journal). An existing folder costs one metadata query. Io.
Status create_dirs_durably(const std::filesystem::path& dir);

// Writes `bytes` into `folder`/.atomicwrite<6 random>/tmpfile.tmp, flushes it, renames it
// over `target` and flushes the target's folder, then removes the temporary folder. On
// failure the target is left as it was and the temporary folder is removed. Io error,
// whose text names the failing call.
Status replace_file_atomically(const std::filesystem::path& target,
                               const std::filesystem::path& folder, std::string_view bytes);

}  // namespace tarvels
