// The fixed layout of the application-data folder.
#pragma once

#include <filesystem>

#include "lib/error.h"

namespace tarvels {

struct AppPaths {
    std::filesystem::path root;
    std::filesystem::path database;    // root/tarvels.sqlite (not created here)
    std::filesystem::path objects;     // root/objects/sha256
    std::filesystem::path manifests;   // root/manifests
    std::filesystem::path covers;      // root/covers
    std::filesystem::path recovery;    // root/recovery
    std::filesystem::path quarantine;  // root/quarantine
    std::filesystem::path exports;     // root/exports
    std::filesystem::path logs;        // root/logs
};

// The identity that names the data folder and keys the single-instance check.
inline constexpr const char* kAppIdentity = "dev.brannoq.tarvels";

// Builds the nine paths under `root` and creates the eight folders.
Result<AppPaths> build_app_paths(std::filesystem::path root);
// Creates root, objects/sha256, manifests, covers, recovery, quarantine, exports, logs in
// that order, each with its missing parents; stops at the first failure (Io).
Status create_app_dirs(const AppPaths& paths);

AppPaths clone_app_paths(const AppPaths& paths);

}  // namespace tarvels
