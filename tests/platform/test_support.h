// Small helpers shared by the platform tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace tarvels::platform::test {

// The errno of a failed result, 0 when it succeeded.
template <class R>
int err_of(const R& r) {
    return r ? 0 : r.error().err;
}

inline void make_link(const std::string& target, const std::filesystem::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink");
}

inline void make_fifo(const std::filesystem::path& p) {
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
}

// lstat-based existence, for checks that nothing was followed.
inline bool lexists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace tarvels::platform::test
