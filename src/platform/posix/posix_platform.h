// The Linux implementation of the platform interface, shared by the files of posix/: the
// class itself and the small helpers its methods have in common.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarvels::platform::posix {

class PosixPlatform final : public Platform {
  public:
    bool is_absolute(const fs::path& p) const override;
    PathForm path_form(const fs::path& p) const override;
    SysResult<fs::path> canonical(const fs::path& p) const override;
    bool is_network_or_device(const fs::path& canonical) const override;
    SysResult<EntryKind> entry_kind(const fs::path& p) const override;
    SysResult<EntryKind> follow_kind(const fs::path& p) const override;
    SysResult<fs::path> read_link(const fs::path& p) const override;
    bool is_junction(const fs::path& p) const override;
    SysResult<fs::path> read_junction_target(const fs::path& p) const override;
    SysResult<bool> volume_supports_junctions(const fs::path& p) const override;
    SysResult<std::vector<std::string>> list_dir(const fs::path& p) const override;
    SysResult<std::unique_ptr<DirReader>> open_dir(const fs::path& p) const override;
    SysResult<FileTime> modified_time(const fs::path& p) const override;
    SysResult<std::uint64_t> file_size(const fs::path& p) const override;
    SysResult<std::string> read_regular_file(const fs::path& p, std::uint64_t limit,
                                             bool no_follow) const override;
    SysResult<std::unique_ptr<FileReader>> open_regular_file(const fs::path& p,
                                                             bool no_follow) const override;
    SysResult<std::unique_ptr<FileWriter>> create_file(const fs::path& p) const override;
    SysStatus create_dirs(const fs::path& p, unsigned mode = 0777) const override;
    SysStatus create_dir_exclusive(const fs::path& p) const override;
    SysStatus create_file_exclusive(const fs::path& p, std::string_view bytes) const override;
    SysStatus write_file_synced(const fs::path& p, std::string_view bytes) const override;
    SysStatus replace_file(const fs::path& from, const fs::path& to) const override;
    SysStatus move_no_replace(const fs::path& from, const fs::path& to) const override;
    SysStatus link_no_replace(const fs::path& existing, const fs::path& link) const override;
    SysStatus remove_file(const fs::path& p) const override;
    SysStatus remove_empty_dir(const fs::path& p) const override;
    SysStatus sync_dir(const fs::path& p) const override;
    SysStatus make_junction(const fs::path& target, const fs::path& link) const override;
    SysStatus remove_junction(const fs::path& link) const override;
    std::vector<ProcessInfo> processes() const override;
    bool process_exists(pid_t pid) const override;
    bool process_runs_this_program(pid_t pid) const override;
    pid_t current_pid() const override;
    SysResult<pid_t> spawn_detached(const fs::path& exe, const std::vector<std::string>& args,
                                    const std::optional<fs::path>& cwd) const override;
    std::optional<fs::path> roaming_app_data() const override;
    std::optional<std::string> env(const std::string& name) const override;
    std::optional<std::string> windows_env(const std::string& name) const override;
};

inline SysError sys_error(std::string_view op, const fs::path& p, int err) {
    return SysError{std::string(op), p.string(), err};
}

// The path text handed to a system call that acts on the entry itself: trailing slashes
// removed (but "/" kept), because "link/" makes the kernel follow the link. nullopt when
// the path holds a NUL byte, which a C string would silently cut short.
std::optional<std::string> entry_text(const fs::path& p);

// The whole content of a small file such as those under /proc, whose size stat does not
// tell. nullopt when it cannot be opened or read.
std::optional<std::string> read_text_file(const char* path);

// An open file descriptor, closed on destruction.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports close's errno (0 on success): a deferred write error can
    // surface only here.
    int close_checked() {
        int fd = fd_;
        fd_ = -1;
        // Linux releases the descriptor even when close fails; never retry it.
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

}  // namespace tarvels::platform::posix
