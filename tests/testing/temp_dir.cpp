/*
 * Backs each test's scratch folder with a real directory, and moves whole fixture files to and
 * from disk as unconverted bytes.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarvels::testing {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarvels-test-XXXXXX").string();
    // mkdtemp fills in the X's inside templ itself, so canonical below sees the real name.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(templ);
}

TempDir::~TempDir() {
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // removes links themselves, never their targets
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, which leaves the stream failed.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    // An empty file sets failbit on s, yet str() still returns "".
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarvels::testing
