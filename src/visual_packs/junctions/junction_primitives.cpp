// The junction primitives: probes, refusals and the three changes of a link path.
#include "visual_packs/junctions/junction_primitives.h"

#include <string>

#include "lib/path_safety.h"
#include "platform/platform.h"
#include "support/os_error.h"
#include "support/unicode.h"

namespace tarvels {
namespace {

using platform::EntryKind;

// The system's own text for a failed junction change, as the user sees it.
AppError system_junction_error(const platform::SysError& e) {
    return AppError::junction(os_error_text(e.err));
}

// An error counts as "not a directory", so callers get one answer for a missing path and one that
// cannot be examined. Links are followed, so a link to a folder passes.
bool is_directory_following_links(const std::filesystem::path& p) {
    auto kind = platform::os().follow_kind(p);
    return kind && *kind == EntryKind::Directory;
}

// Compares whole components, not text: "a/../b" is caught, while a folder named "a..b" is not.
bool has_parent_component(const std::filesystem::path& p) {
    for (const auto& part : p) {
        if (part == "..") return true;
    }
    return false;
}

// The listing yields something for its first entry: an entry, or an error while reading
// one. Failing to open the folder at all is Io.
Result<bool> folder_has_entry(const std::filesystem::path& p) {
    auto names = platform::os().list_dir(p);
    if (!names) {
        // The folder opened but reading it failed, so it cannot be shown to be empty. Answering
        // true makes the callers treat it as occupied, and remove_empty_folder then refuses to
        // delete it.
        if (names.error().op == "readdir") return true;
        return fail(io_error(names.error()));
    }
    return !names->empty();
}

}  // namespace

bool paths_equal_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b) {
    // On the raw bytes: a lossy text form would make two different names that are not
    // UTF-8 compare equal.
    const std::string& x = a.native();
    const std::string& y = b.native();
    if (x.size() != y.size()) return false;
    // Folds ASCII letters only: 'M' (77) becomes 77 - 65 + 97 = 109, 'm'. So "Mods" equals "mods",
    // but names that differ in the case of an accented letter stay different.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (fold(x[i]) != fold(y[i])) return false;
    }
    return true;
}

Result<std::filesystem::path> require_local_folder(const std::filesystem::path& folder) {
    if (!platform::os().is_absolute(folder) || !is_directory_following_links(folder)) {
        return fail(AppError::validation(kJunctionLocalFolderMissing));
    }
    // A path with ".." is refused even when it leads to an existing folder. A missing folder is
    // reported first, so this error means that the folder does exist.
    if (has_parent_component(folder)) return fail(AppError::path(kPathParent));
    return validate_approved_root(folder);
}

Result<bool> is_ntfs_volume(const std::filesystem::path& path) {
    auto& os = platform::os();
    if (!os.is_absolute(path)) return fail(AppError::junction(kJunctionNoVolume));
    auto supported = os.volume_supports_junctions(path);
    // Being unable to ask is an error, kept apart from a volume that answers no, which is returned
    // as false.
    if (!supported) return fail(system_junction_error(supported.error()));
    return *supported;
}

Result<std::filesystem::path> junction_link_path(const std::filesystem::path& fivem_app,
                                                 std::string_view name) {
    // The name must be a single plain component, so that joining it cannot climb out of the folder
    // or reach below it. "mods" passes; "../mods" and "a/mods" fail on the separator.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/:\\") != std::string_view::npos || !is_valid_utf8(name) ||
        has_control_character(name)) {
        return fail(AppError::path(kJunctionNameInvalid));
    }
    std::filesystem::path link = fivem_app / std::string(name);
    const std::filesystem::path parent = link.parent_path();
    // Happens when `fivem_app` is empty: the joined path is then just the name and has no parent.
    if (parent.empty()) return fail(AppError::path(kJunctionNoParent));
    // Only the parent is resolved, because the link itself may not exist yet and, if it does,
    // resolving it would lead to its target.
    auto canonical_parent = platform::os().canonical(parent);
    if (!canonical_parent) return fail(io_error(canonical_parent.error()));
    // `fivem_app` must already be in canonical form, apart from ASCII case. If it goes through a
    // link, the resolved parent has another path and the call is refused.
    if (!paths_equal_ignore_case(*canonical_parent, fivem_app)) {
        return fail(AppError::path(kJunctionOutsideRoot));
    }
    return link;
}

Result<JunctionState> probe_junction_state(const std::filesystem::path& link) {
    auto& os = platform::os();
    // Asked before anything that follows links, because a working junction would otherwise look
    // like the folder it points to.
    if (os.is_junction(link)) {
        auto target = os.read_junction_target(link);
        if (!target) return fail(io_error(target.error()));
        // A junction whose target cannot be resolved gives an error here, not Missing. The stored
        // target is the resolved path, so states can be compared with each other whatever form the
        // junction itself holds.
        auto canonical = os.canonical(*target);
        if (!canonical) return fail(io_error(canonical.error()));
        return JunctionState::junction(std::move(*canonical));
    }
    // Nothing there, or a link whose target is gone (or that cannot be resolved at all).
    auto followed = os.follow_kind(link);
    if (!followed || *followed == EntryKind::Missing) return JunctionState::missing();

    // The earlier check looked through a link; this one looks at the entry itself, so that a
    // symbolic link to a folder is not taken for a folder.
    auto kind = os.entry_kind(link);
    if (!kind) return fail(io_error(kind.error()));
    switch (*kind) {
        // The entry can disappear between the two checks, so Missing is still possible here.
        case EntryKind::Missing:
            return JunctionState::missing();
        case EntryKind::AbsoluteLink:
        case EntryKind::RelativeLink:
            return JunctionState::of(JunctionStateKind::SymbolicLink);
        case EntryKind::Other:
            return JunctionState::of(JunctionStateKind::UnknownReparsePoint);
        case EntryKind::Directory: {
            auto has_entry = folder_has_entry(link);
            if (!has_entry) return fail(has_entry.error());
            return JunctionState::of(*has_entry ? JunctionStateKind::NonEmptyDirectory
                                                : JunctionStateKind::EmptyDirectory);
        }
        case EntryKind::RegularFile:
            break;
    }
    return JunctionState::of(JunctionStateKind::File);
}

// The three kinds accepted here are the same three that release_link can clear. Accepting another
// one here would let a change start that release_link then refuses.
Status check_link_replaceable(const JunctionState& state) {
    switch (state.kind) {
        case JunctionStateKind::Missing:
        case JunctionStateKind::Junction:
        case JunctionStateKind::EmptyDirectory:
            return {};
        case JunctionStateKind::NonEmptyDirectory:
            return fail(AppError::junction(kJunctionNonEmptyFolder));
        case JunctionStateKind::SymbolicLink:
        case JunctionStateKind::UnknownReparsePoint:
            return fail(AppError::junction(kJunctionUnmanagedReparse));
        case JunctionStateKind::File:
            return fail(AppError::junction(kJunctionFileInTheWay));
        case JunctionStateKind::Unsupported:
            break;
    }
    // Also catches a value outside the declared kinds, so an unexpected state is refused, not
    // replaced.
    return fail(AppError::junction(kJunctionUnsupported));
}

Status make_junction(const std::filesystem::path& target, const std::filesystem::path& link) {
    // Checked before the link is created, so that a missing target gets its own message. This
    // function does not clear `link`; release_link does that as a separate step.
    if (!is_directory_following_links(target)) {
        return fail(AppError::junction(kJunctionTargetMissing));
    }
    if (auto made = platform::os().make_junction(target, link); !made) {
        return fail(system_junction_error(made.error()));
    }
    return {};
}

Status remove_managed_junction(const std::filesystem::path& link) {
    auto& os = platform::os();
    // Looks at the disk and not at what a journal says, so a real folder or another kind of link
    // that has since taken this path is refused.
    if (!os.is_junction(link)) return fail(AppError::junction(kJunctionNotManaged));
    if (auto removed = os.remove_junction(link); !removed) {
        return fail(system_junction_error(removed.error()));
    }
    return {};
}

Status remove_empty_folder(const std::filesystem::path& link) {
    auto has_entry = folder_has_entry(link);
    if (!has_entry) return fail(has_entry.error());
    // The folder is examined again at the moment of removal, because files may have been added
    // since its state was recorded.
    if (*has_entry) return fail(AppError::junction(kJunctionFolderNotEmpty));
    if (auto removed = platform::os().remove_empty_dir(link); !removed) {
        return fail(io_error(removed.error()));
    }
    return {};
}

// A link's name is stored in its parent folder, so that folder is what must be flushed for a
// created or removed link to survive a crash. The functions above do not flush, so callers do it
// after their change.
Status flush_parent(const std::filesystem::path& entry) {
    if (auto synced = platform::os().sync_dir(entry.parent_path()); !synced) {
        return fail(io_error(synced.error()));
    }
    return {};
}

// `previous` only selects the way to clear the path; the helpers check the disk again. If a
// junction was recorded and a folder is there now, remove_managed_junction fails and the folder
// stays.
Status release_link(const std::filesystem::path& link, const JunctionState& previous) {
    switch (previous.kind) {
        case JunctionStateKind::Missing:
            // Returns without looking at the disk, so success here does not prove that the path is
            // still free.
            return {};
        case JunctionStateKind::Junction:
            return remove_managed_junction(link);
        case JunctionStateKind::EmptyDirectory:
            return remove_empty_folder(link);
        // Files, filled folders and unmanaged links are never deleted to make room for a junction.
        default:
            return fail(AppError::junction(kJunctionCannotRelease));
    }
}

}  // namespace tarvels
