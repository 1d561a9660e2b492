// The application-data layout: nine paths derived from the root, eight folders created.
#include "lib/app_paths.h"

#include "lib/atomic_write.h"
#include "platform/platform.h"

namespace tarvels {

Result<AppPaths> build_app_paths(std::filesystem::path root) {
    AppPaths p;
    p.database = root / "tarvels.sqlite";
    p.objects = root / "objects" / "sha256";
    p.manifests = root / "manifests";
    p.covers = root / "covers";
    p.recovery = root / "recovery";
    p.quarantine = root / "quarantine";
    p.exports = root / "exports";
    p.logs = root / "logs";
    p.root = std::move(root);
    if (auto made = create_app_dirs(p); !made) return fail(made.error());
    return p;
}

Status create_app_dirs(const AppPaths& paths) {
    auto& os = platform::os();
    // Every folder made here is flushed into its parent: the objects and journals written
    // into them at once must not vanish with a folder that a power loss took.
    const auto root_kind = os.follow_kind(paths.root);
    const bool root_missing = !root_kind || *root_kind == platform::EntryKind::Missing;
    const auto parent = paths.root.parent_path();
    if (root_missing && !parent.empty()) {
        if (Status made = create_dirs_durably(parent); !made) return made;
    }
    // The data folder is private to its user, as the roaming folder is on Windows.
    if (auto r = os.create_dirs(paths.root, 0700); !r) {
        return fail(io_error(r.error()));
    }
    if (root_missing && !parent.empty()) {
        if (auto r = os.sync_dir(parent); !r) {
            return fail(io_error(r.error()));
        }
    }
    for (const auto* dir : {&paths.objects, &paths.manifests, &paths.covers, &paths.recovery,
                            &paths.quarantine, &paths.exports, &paths.logs}) {
        if (Status made = create_dirs_durably(*dir); !made) return made;
    }
    return {};
}

AppPaths clone_app_paths(const AppPaths& paths) {
    return paths;
}

}  // namespace tarvels
