// The application-data layout: nine paths derived from the root, eight folders created.
#include "lib/app_paths.h"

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
    // The data folder is private to its user, as the roaming folder is on Windows.
    if (auto r = os.create_dirs(paths.root, 0700); !r) {
        return fail(io_error(r.error()));
    }
    for (const auto* dir : {&paths.objects, &paths.manifests, &paths.covers, &paths.recovery,
                            &paths.quarantine, &paths.exports, &paths.logs}) {
        if (auto r = os.create_dirs(*dir); !r) {
            return fail(io_error(r.error()));
        }
    }
    return {};
}

AppPaths clone_app_paths(const AppPaths& paths) { return paths; }

}  // namespace tarvels
