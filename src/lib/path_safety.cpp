/*
 * Turns caller-supplied paths into canonical local ones and ties a target to an approved root.
 * resolve_within_root canonicalises both sides, compares them and returns the pair as an
 * ApprovedPath; revalidate_approved_path repeats the resolution on that pair later, since the disk
 * may have changed in between. Refusals are Path errors and failed system calls are Io errors. No
 * state is kept between calls.
 */
#include "lib/path_safety.h"

#include <string_view>

#include "platform/path_rules.h"
#include "platform/platform.h"

namespace tarvels {
namespace {

// Components between '/' separators, empty ones (from repeated or trailing slashes)
// skipped.
bool has_parent_component(const std::string& s) {
    std::size_t i = 0;
    // The bound includes s.size() because a trailing slash leaves i there, where substr is still
    // legal and gives an empty component.
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        // Whole components are compared, so "a/../b" is caught while "a..b" passes.
        if (std::string_view(s).substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

// Splits off the last component the way a path's parent and file name are taken: trailing
// separators ignored, "." components kept. No parent for a bare root.
struct Split {
    std::optional<std::filesystem::path> parent;
    std::optional<std::string> name;  // none when the last component is ".."
};

// "/a/b//" gives parent "/a" and name "b"; "/a" gives parent "/"; a bare "b" gives a parent that
// is present but empty.
Split split_last(const std::string& s) {
    std::size_t end = s.size();
    while (end > 1 && s[end - 1] == '/') --end;
    std::string_view trimmed = std::string_view(s).substr(0, end);
    if (trimmed.empty() || trimmed == "/") return {};
    std::size_t slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    std::string_view parent;
    if (slash != std::string_view::npos) {
        parent = trimmed.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
        if (parent.empty()) parent = "/";
    }
    Split out;
    out.parent = std::filesystem::path(std::string(parent));
    if (name != "..") out.name = std::string(name);
    return out;
}

// A failed query counts as not existing, which sends resolve_target_path down its route through
// the parent.
bool exists_following_links(const std::filesystem::path& p) {
    auto kind = platform::os().follow_kind(p);
    return kind && *kind != platform::EntryKind::Missing;
}

}  // namespace

// The order decides which message a path with several faults gets: NUL first, then "..", then the
// form.
Status check_path_syntax(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (s.find('\0') != std::string::npos) return fail(AppError::path(kPathNul));
    if (has_parent_component(s)) return fail(AppError::path(kPathParent));
    if (platform::os().path_form(path) != platform::PathForm::Local) {
        return fail(AppError::path(kPathNetwork));
    }
    return {};
}

Result<std::filesystem::path> validate_approved_root(const std::filesystem::path& path) {
    if (auto ok = check_path_syntax(path); !ok) return fail(ok.error());
    auto& os = platform::os();
    if (!os.is_absolute(path)) return fail(AppError::path(kPathRootNotAbsolute));
    auto canonical = os.canonical(path);
    if (!canonical) return fail(io_error(canonical.error()));
    // Checked again after resolution, because a link can lead a path that looked local to a
    // network or device location.
    if (os.is_network_or_device(*canonical)) return fail(AppError::path(kPathNetwork));
    return *canonical;
}

// An existing path is canonicalised whole. For a missing one only the parent is, and the name is
// appended as written: with "/data" linking to "/mnt/d", a missing "/data/new.txt" becomes
// "/mnt/d/new.txt".
Result<std::filesystem::path> resolve_target_path(const std::filesystem::path& path) {
    if (exists_following_links(path)) return validate_approved_root(path);
    Split split = split_last(path.native());
    if (!split.parent) return fail(AppError::path(kPathNoParent));
    if (!split.name) return fail(AppError::path(kPathNoName));
    auto parent = validate_approved_root(split.parent->empty() ? "." : *split.parent);
    if (!parent) return fail(parent.error());
    return *parent / *split.name;
}

bool path_starts_with_ci(const std::filesystem::path& path, const std::filesystem::path& root) {
    return platform::path_within(path, root);
}

Result<ApprovedPath> resolve_within_root(const std::filesystem::path& root,
                                         const std::filesystem::path& candidate) {
    auto canonical_root = validate_approved_root(root);
    if (!canonical_root) return fail(canonical_root.error());
    // These two checks come before resolve_target_path, which queries the disk before it looks at
    // the syntax.
    if (auto ok = check_path_syntax(candidate); !ok) return fail(ok.error());
    if (!platform::os().is_absolute(candidate)) return fail(AppError::path(kPathNotAbsolute));
    auto resolved = resolve_target_path(candidate);
    if (!resolved) return fail(resolved.error());
    // The comparison needs both sides resolved: under root "/srv/mods", a candidate
    // "/srv/mods/x/a" whose "x" links to "/tmp" becomes "/tmp/a" and is refused.
    if (!path_starts_with_ci(*resolved, *canonical_root)) {
        return fail(AppError::path(kPathOutsideRoot));
    }
    return ApprovedPath{std::move(*canonical_root), std::move(*resolved)};
}

// The root is taken as stored, already canonical, and only the path is resolved anew. A folder
// swapped for a link that leads outside the root therefore gives kPathChanged.
Status revalidate_approved_path(const ApprovedPath& approved) {
    auto resolved = resolve_target_path(approved.path);
    if (!resolved) return fail(resolved.error());
    if (!path_starts_with_ci(*resolved, approved.root)) return fail(AppError::path(kPathChanged));
    // A target that does not exist yet is accepted, as there is no entry to inspect.
    if (!exists_following_links(approved.path)) return {};
    // Resolution follows links, so a final link pointing inside the root would pass the test
    // above; the entry itself has to be looked at to refuse it.
    auto kind = platform::os().entry_kind(approved.path);
    if (!kind) return fail(io_error(kind.error()));
    if (*kind == platform::EntryKind::AbsoluteLink || *kind == platform::EntryKind::RelativeLink) {
        return fail(AppError::path(kPathIsLink));
    }
    return {};
}

// Works on the stored pair without resolving again, so it relies on both halves being canonical,
// as resolve_within_root leaves them.
Result<std::filesystem::path> approved_relative_path(const ApprovedPath& approved) {
    auto rest = platform::path_relative_to(approved.path, approved.root);
    if (!rest) return fail(AppError::path(kPathIncoherent));
    return *rest;
}

}  // namespace tarvels
