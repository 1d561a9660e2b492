// The installed platform and the parts of the interface that are the same everywhere.
#include "platform/platform.h"

#include <atomic>

#include "support/os_error.h"

namespace tarvels::platform {
namespace {
// Holds the platform put in by ScopedPlatform, or null when none is; the object it points to is
// not owned here.
std::atomic<Platform*> g_installed{nullptr};
}

std::string SysError::text() const {
    std::string out = op;
    // An error without a path drops that part, so the text reads "op: message" with no double
    // space.
    if (!path.empty()) out += " " + path;
    return out + ": " + os_error_text(err);
}

Platform& os() {
    // The acquire load pairs with the exchange in ScopedPlatform, so a thread that sees the
    // pointer also sees the object built before it.
    Platform* p = g_installed.load(std::memory_order_acquire);
    return p != nullptr ? *p : native();
}

// Remembers what was installed before, null included, so that scopes nest: with A then B
// installed, leaving B brings back A and leaving A brings back native(). This holds only when
// scopes end in reverse order.
ScopedPlatform::ScopedPlatform(Platform& p) : previous_(g_installed.exchange(&p)) {}
ScopedPlatform::~ScopedPlatform() {
    g_installed.store(previous_);
}

std::string_view op_name(Op op) {
    // There is no default case, so compilers that check enum switches can report an Op added
    // without a name.
    switch (op) {
        case Op::Canonical:
            return "canonical";
        case Op::EntryKind:
            return "entry_kind";
        case Op::FollowKind:
            return "follow_kind";
        case Op::ReadLink:
            return "read_link";
        case Op::MakeJunction:
            return "make_junction";
        case Op::RemoveJunction:
            return "remove_junction";
        case Op::RemoveEmptyDir:
            return "remove_empty_dir";
        case Op::RemoveFile:
            return "remove_file";
        case Op::MoveNoReplace:
            return "move_no_replace";
        case Op::LinkNoReplace:
            return "link_no_replace";
        case Op::CreateDirs:
            return "create_dirs";
        case Op::CreateDirExclusive:
            return "create_dir_exclusive";
        case Op::CreateFileExclusive:
            return "create_file_exclusive";
        case Op::WriteFileSynced:
            return "write_file_synced";
        case Op::ReplaceFile:
            return "replace_file";
        case Op::ReadRegularFile:
            return "read_regular_file";
        case Op::ListDir:
            return "list_dir";
        case Op::ModifiedTime:
            return "modified_time";
        case Op::FileSize:
            return "file_size";
        case Op::SpawnDetached:
            return "spawn_detached";
        case Op::SyncDir:
            return "sync_dir";
        case Op::OpenDir:
            return "open_dir";
        case Op::ReadDir:
            return "read_dir";
        case Op::ReadChunk:
            return "read_chunk";
        case Op::WriteChunk:
            return "write_chunk";
        case Op::SyncFile:
            return "sync_file";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

}  // namespace tarvels::platform
