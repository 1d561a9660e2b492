// Fixtures of the settings tests: fake FiveM and game installations on the real file
// system, an environment variable set for one test, and a platform that calls one folder
// a network share.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/doubles/fault_injection.h"
#include "testing/temp_dir.h"

namespace tarvels::settings_testing {

namespace fs = std::filesystem;

// FiveM's folder as it is installed: FiveM.exe beside FiveM.app, which holds data and
// CitizenFX.ini.
inline void make_fivem_install(const fs::path& folder) {
    fs::create_directories(folder / "FiveM.app" / "data");
    testing::write_file(folder / "FiveM.exe", "MZ");
    testing::write_file(folder / "FiveM.app" / "CitizenFX.ini", "[Game]\n");
}

inline void make_gta_install(const fs::path& folder, const char* exe = "GTA5.exe") {
    fs::create_directories(folder);
    testing::write_file(folder / exe, "MZ");
}

// Sets (or unsets, with nullopt) one variable and restores it on scope exit. setenv is not
// thread-safe: use only in tests that start no thread.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) previous_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The real platform, except that everything under `share` counts as a network file system
// (what a mapped network drive looks like after canonicalisation).
class ShareAsNetwork : public platform::FaultInjectingPlatform {
  public:
    explicit ShareAsNetwork(fs::path share)
        : FaultInjectingPlatform(platform::native()), share_(std::move(share)) {}
    bool is_network_or_device(const fs::path& canonical) const override {
        auto [end, _] =
            std::mismatch(share_.begin(), share_.end(), canonical.begin(), canonical.end());
        return end == share_.end() || FaultInjectingPlatform::is_network_or_device(canonical);
    }

  private:
    fs::path share_;
};

}  // namespace tarvels::settings_testing
