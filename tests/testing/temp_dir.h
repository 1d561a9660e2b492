// A private temporary folder for one test, resolved with realpath (stored paths are
// canonical), removed with everything in it at the end. Links inside are removed, never
// followed.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvels::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Small file helpers for fixtures (they may follow links: tests only).
void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);

}  // namespace tarvels::testing
