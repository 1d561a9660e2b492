// The import of a profile archive, run for real: a private data folder with a migrated
// database, the archive written to a file in it, then the program's own import.
//
// Properties of a successful import: the new profile exists under the archived name
// followed by the imported suffix; its warnings say whether a CitizenFX object came with
// it; that object is in the store and its content has the hash the profile refers to.
// A refusal always carries a message.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "archives/archive_manifest.h"
#include "archives/profile_archive.h"
#include "components/components.h"
#include "db/app_state.h"
#include "db/database.h"
#include "fuzz_check.h"
#include "lib/app_paths.h"
#include "lib/digest.h"
#include "profiles/profile.h"
#include "profiles/profile_store.h"
#include "snapshots/object_store.h"

namespace tarvels::fuzz {

class ArchiveImportHarness {
  public:
    ArchiveImportHarness() { reset(); }
    ~ArchiveImportHarness() { remove(); }

    void import(std::string_view archive_bytes) {
        // A fresh folder now and then keeps the database and the store small.
        if (++runs_ % 500 == 0) reset();
        const std::filesystem::path source = root_ / "input.tarvel";
        {
            std::ofstream out(source, std::ios::binary | std::ios::trunc);
            out.write(archive_bytes.data(), static_cast<std::streamsize>(archive_bytes.size()));
            FUZZ_CHECK(out.good());
        }
        auto imported = archives::read_profile_archive(*state_, source);
        if (!imported) {
            FUZZ_CHECK(!to_error_payload(imported.error()).message.empty());
            return;
        }
        const Profile& profile = imported->profile;
        auto found = find_profile(state_->database, profile.id);
        FUZZ_CHECK(found.has_value());
        FUZZ_CHECK(found->name == profile.name);
        FUZZ_CHECK(profile.name.ends_with(archives::kImportedSuffix));

        auto components = list_profile_components(state_->database, profile.id);
        FUZZ_CHECK(components.has_value());
        const auto citizenfx = archives::portable_citizenfx_of(*components);
        FUZZ_CHECK(citizenfx.has_value() == !imported->warnings.empty());
        if (citizenfx) {
            FUZZ_CHECK(imported->warnings.size() == 1);
            auto object = read_object(SnapshotStore{state_->paths, state_->paths.database},
                                      citizenfx->object_hash);
            FUZZ_CHECK(object.has_value());
            FUZZ_CHECK(sha256_hex(*object) == citizenfx->object_hash);
        }
        (void)remove_profile(state_->database, profile.id);
    }

  private:
    void remove() {
        state_.reset();
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }

    void reset() {
        remove();
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvels-fuzz-XXXXXX");
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        root_ = pattern;
        auto paths = build_app_paths(root_ / "data");
        FUZZ_CHECK(paths.has_value());
        auto database = open_database(paths->database);
        FUZZ_CHECK(database.has_value());
        state_.emplace(AppState{std::move(*paths), std::move(*database)});
    }

    std::filesystem::path root_;
    std::optional<AppState> state_;
    unsigned runs_ = 0;
};

}  // namespace tarvels::fuzz
