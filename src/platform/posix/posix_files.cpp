// Linux platform: path rules, probes and changes of the file system. Every probe starts
// with lstat or an O_NOFOLLOW open so that a link is never followed by accident.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/posix/posix_platform.h"
#include "platform/posix/proc_text.h"

namespace tarvels::platform::posix {
namespace {

// statfs magic numbers of the local file systems that keep symbolic links (see
// <linux/magic.h>; ZFS and ntfs3 are not listed there).
constexpr std::uint32_t kExtMagic = 0xEF53;
constexpr std::uint32_t kXfsMagic = 0x58465342;
constexpr std::uint32_t kBtrfsMagic = 0x9123683E;
constexpr std::uint32_t kTmpfsMagic = 0x01021994;
constexpr std::uint32_t kOverlayMagic = 0x794C7630;
constexpr std::uint32_t kF2fsMagic = 0xF2F52010;
constexpr std::uint32_t kZfsMagic = 0x2FC12FC1;
constexpr std::uint32_t kNtfs3Magic = 0x7366746E;

// These trees are refused by name in is_network_or_device, before the mount table is looked at, so
// a local file system mounted inside one of them does not make it acceptable.
constexpr std::string_view kDeviceRoots[] = {"/dev", "/proc", "/sys", "/run"};

constexpr std::size_t kReadChunk = 64 * 1024;

// Callers pass errno by value here, or a copy saved earlier when another call such as close could
// change it in between.
std::unexpected<SysError> fail_with(std::string_view op, const fs::path& p, int err) {
    return std::unexpected(sys_error(op, p, err));
}

// Reads the stored text of a link, however long.
SysResult<std::string> link_text(const std::string& path, const fs::path& shown) {
    // readlink adds no terminator and cuts a long text without an error, so a result that fills
    // the buffer is ambiguous. A text of exactly 256 bytes returns 256, is read again with 512,
    // and only then is known to be whole.
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return fail_with("readlink", shown, errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
    }
}

// Turns a path into the text for a system call, or EINVAL when it holds a NUL: a C string would
// end there and the call would act on a different, shorter path. The op given here becomes the op
// of that error.
SysResult<std::string> checked_text(std::string_view op, const fs::path& p) {
    std::optional<std::string> t = entry_text(p);
    if (!t) return fail_with(op, p, EINVAL);
    return *std::move(t);
}

FileTime to_file_time(const struct timespec& ts) {
    // tv_nsec counts forward from tv_sec even before 1970, so plain addition is right there too:
    // -1 s and 500000000 ns give half a second before the epoch.
    auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(d));
}

// Knows nothing of links: a link's mode would come out as Other, so callers that used lstat or its
// like must test S_ISLNK first.
EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::RegularFile;
    return EntryKind::Other;
}

// Writes every byte, repeating partial and interrupted writes.
int write_all(int fd, std::string_view bytes) {
    // Returns 0 or an errno value. If 4 of 10 bytes are taken, the view shrinks to the other 6 and
    // the loop goes on; after an error, the bytes already written stay in the file.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // no progress: never loop forever
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The flags decide what happens to an existing entry: O_EXCL refuses it, O_TRUNC empties it. The
// op in the error tells which step failed, and create_file_exclusive relies on "open" meaning that
// no file was created by this call.
SysStatus write_synced(const fs::path& p, std::string_view bytes, int flags) {
    auto text = checked_text("open", p);
    if (!text) return std::unexpected(text.error());
    Fd fd(::open(text->c_str(), flags | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail_with("open", p, errno);
    if (int err = write_all(fd.get(), bytes)) return fail_with("write", p, err);
    // A failed fsync is reported, never retried: the kernel may already have dropped the
    // dirty pages, so a second fsync could succeed without the data being on disk.
    if (::fsync(fd.get()) != 0) return fail_with("fsync", p, errno);
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (int err = fd.close_checked()) return fail_with("close", p, err);
    return {};
}

// Flushes the folder's own entries, not the content of the files in it. A read-only descriptor is
// enough for fsync, and a folder cannot be opened for writing anyway.
SysStatus sync_dir_text(const std::string& text, const fs::path& shown) {
    Fd fd(::open(text.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail_with("open", shown, errno);
    if (::fsync(fd.get()) != 0) return fail_with("fsync", shown, errno);
    if (int err = fd.close_checked()) return fail_with("close", shown, err);
    return {};
}

int rename_no_replace(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    // The kernel tests for the target and renames in one step, so nothing created at the target in
    // the meantime can be overwritten, which a separate check before rename could not ensure.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
    // C libraries without the wrapper get the raw system call; 1u is the value of
    // RENAME_NOREPLACE. syscall() also reports failure as -1 with errno set, so callers handle
    // both branches alike.
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u));
#endif
}

}  // namespace

// Trailing slashes are removed because "link/" makes the kernel follow the link even in lstat,
// while these methods must see the link itself. "/" stays as it is, and an empty path stays empty.
std::optional<std::string> entry_text(const fs::path& p) {
    std::string s = p.native();
    if (s.find('\0') != std::string::npos) return std::nullopt;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// --- pure path text rules ---

bool PosixPlatform::is_absolute(const fs::path& p) const {
    return !p.native().empty() && p.native().front() == '/';
}

PathForm PosixPlatform::path_form(const fs::path& p) const {
    const std::string& s = p.native();
    // POSIX leaves a leading "//" to the implementation (a network root on some systems);
    // three or more slashes are the plain root.
    bool two = s.size() >= 2 && s[0] == '/' && s[1] == '/' && (s.size() == 2 || s[2] != '/');
    return two ? PathForm::Network : PathForm::Local;
}

// --- probes ---

SysResult<fs::path> PosixPlatform::canonical(const fs::path& p) const {
    // Tested here rather than through checked_text, since realpath resolves every link and the
    // trailing slashes need no removal.
    if (p.native().find('\0') != std::string::npos) return fail_with("realpath", p, EINVAL);
    // With a null buffer realpath allocates the result itself; it is copied into the path and then
    // freed.
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return fail_with("realpath", p, errno);
    fs::path out(r);
    ::free(r);
    return out;
}

// Expects the output of canonical(): the roots are matched against the text, so a link elsewhere
// that leads into /dev would not be recognised.
bool PosixPlatform::is_network_or_device(const fs::path& canonical) const {
    const std::string& s = canonical.native();
    for (std::string_view root : kDeviceRoots) {
        if (path_is_under(s, root)) return true;
    }
    // The mount table is read anew on each call, so a file system mounted since the last call is
    // taken into account.
    std::optional<std::string> info = read_text_file("/proc/self/mountinfo");
    if (!info) return false;
    std::optional<std::string> type = mount_fs_type(*info, s);
    return type && is_remote_or_pseudo_fs_type(*type);
}

SysResult<EntryKind> PosixPlatform::entry_kind(const fs::path& p) const {
    auto text = checked_text("lstat", p);
    if (!text) return std::unexpected(text.error());
    struct stat st {};
    if (::lstat(text->c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, as in "file/x", so nothing can
        // exist there and the answer is Missing, as for ENOENT.
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        return fail_with("lstat", p, errno);
    }
    if (!S_ISLNK(st.st_mode)) return kind_of_mode(st.st_mode);
    // The kind of a link depends on its stored text alone; whether the target exists plays no
    // part, so a dangling link still gets a link kind.
    auto target = link_text(*text, p);
    if (!target) return std::unexpected(target.error());
    return !target->empty() && target->front() == '/' ? EntryKind::AbsoluteLink
                                                      : EntryKind::RelativeLink;
}

// Never answers with a link kind, because stat describes the end of the chain. A dangling link
// gives ENOENT and so Missing, while a loop of links gives ELOOP and is an error.
SysResult<EntryKind> PosixPlatform::follow_kind(const fs::path& p) const {
    auto text = checked_text("stat", p);
    if (!text) return std::unexpected(text.error());
    struct stat st {};
    if (::stat(text->c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        return fail_with("stat", p, errno);
    }
    return kind_of_mode(st.st_mode);
}

SysResult<fs::path> PosixPlatform::read_link(const fs::path& p) const {
    auto text = checked_text("readlink", p);
    if (!text) return std::unexpected(text.error());
    auto target = link_text(*text, p);
    if (!target) return std::unexpected(target.error());
    return fs::path(*std::move(target));
}

bool PosixPlatform::is_junction(const fs::path& p) const {
    auto kind = entry_kind(p);
    // A probe that fails counts as "not a junction", so callers cannot tell the two apart here.
    if (!kind || *kind != EntryKind::AbsoluteLink) return false;
    struct stat st {};
    // stat follows the link, so a dangling one is no junction. entry_text has a value at this
    // point, since entry_kind would have failed on a NUL.
    return ::stat(entry_text(p)->c_str(), &st) == 0;
}

SysResult<fs::path> PosixPlatform::read_junction_target(const fs::path& p) const {
    auto target = read_link(p);
    if (!target) return target;
    // A relative text depends on the folder that holds the link, so it is refused instead of being
    // resolved. The target is not checked for existence.
    if (!is_absolute(*target)) return fail_with("readlink", p, EINVAL);
    return target;
}

SysResult<bool> PosixPlatform::volume_supports_junctions(const fs::path& p) const {
    auto text = checked_text("statfs", p);
    if (!text) return std::unexpected(text.error());
    struct statfs st {};
    if (::statfs(text->c_str(), &st) != 0) return fail_with("statfs", p, errno);
    // The cast keeps the low 32 bits: where f_type is a signed 32-bit type, a magic number with
    // its top bit set, such as kBtrfsMagic, would otherwise be negative and match no case.
    switch (static_cast<std::uint32_t>(st.f_type)) {
        case kExtMagic:
        case kXfsMagic:
        case kBtrfsMagic:
        case kTmpfsMagic:
        case kOverlayMagic:
        case kF2fsMagic:
        case kZfsMagic:
        case kNtfs3Magic:
            return true;
        default:
            return false;
    }
}

// The whole listing is built in memory and is given back only if it was read to its end; a failure
// midway returns the error and no names.
SysResult<std::vector<std::string>> PosixPlatform::list_dir(const fs::path& p) const {
    auto text = checked_text("open", p);
    if (!text) return std::unexpected(text.error());
    // O_NOFOLLOW refuses a link at the last component only; links among the parent folders are
    // still followed.
    int fd = ::open(text->c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with("open", p, errno);
    DIR* dir = ::fdopendir(fd);
    // From a successful fdopendir on, the descriptor belongs to dir and closedir closes it. Only
    // when fdopendir fails must it be closed by hand.
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return fail_with("fdopendir", p, err);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (e == nullptr) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return fail_with("readdir", p, err);
            return names;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

namespace {

// readdir over an O_NOFOLLOW descriptor; each entry's status comes from fstatat relative to
// that descriptor, so a link among the entries is described, never followed.
class PosixDirReader final : public DirReader {
  public:
    // Takes ownership of dir, which must not be null; the path serves only to name entries in
    // errors.
    PosixDirReader(DIR* dir, fs::path path) : dir_(dir), path_(std::move(path)) {}
    ~PosixDirReader() override { ::closedir(dir_); }
    // A copy would close the same stream twice.
    PosixDirReader(const PosixDirReader&) = delete;
    PosixDirReader& operator=(const PosixDirReader&) = delete;

    SysResult<std::optional<DirEntry>> next() override {
        for (;;) {
            // Cleared for the same reason as in list_dir: a stale errno would turn the end of the
            // listing into an error.
            errno = 0;
            struct dirent* e = ::readdir(dir_);
            if (e == nullptr) {
                if (errno != 0) return fail_with("readdir", path_, errno);
                return std::optional<DirEntry>();
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            DirEntry out{std::string(name)};
            struct stat st {};
            // Looking the name up relative to the open folder keeps the answer tied to that
            // folder, even if its path is renamed or replaced while the listing goes on.
            if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return fail_with("fstatat", path_ / out.name, errno);
            }
            if (S_ISLNK(st.st_mode)) {
                auto target = link_text_at(out.name);
                if (!target) return std::unexpected(target.error());
                out.kind = !target->empty() && target->front() == '/' ? EntryKind::AbsoluteLink
                                                                      : EntryKind::RelativeLink;
            } else {
                out.kind = kind_of_mode(st.st_mode);
                if (out.kind == EntryKind::RegularFile) {
                    // Other kinds keep the size 0: the st_size of a folder or a device is not a
                    // length of content.
                    out.size = static_cast<std::uint64_t>(st.st_size);
                }
            }
            return std::optional<DirEntry>(std::move(out));
        }
    }

  private:
    // The counterpart of link_text for an entry of the open folder: the same doubling buffer, but
    // read through the descriptor, so it does not depend on the folder's path either.
    SysResult<std::string> link_text_at(const std::string& name) const {
        std::string buf(256, '\0');
        for (;;) {
            ssize_t n = ::readlinkat(::dirfd(dir_), name.c_str(), buf.data(), buf.size());
            if (n < 0) return fail_with("readlinkat", path_ / name, errno);
            if (static_cast<std::size_t>(n) < buf.size()) {
                buf.resize(static_cast<std::size_t>(n));
                return buf;
            }
            buf.resize(buf.size() * 2);
        }
    }

    DIR* dir_;
    fs::path path_;
};

}  // namespace

SysResult<std::unique_ptr<DirReader>> PosixPlatform::open_dir(const fs::path& p) const {
    auto text = checked_text("open", p);
    if (!text) return std::unexpected(text.error());
    int fd = ::open(text->c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with("open", p, errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return fail_with("fdopendir", p, err);
    }
    // The reader takes over dir and closes it when it is destroyed.
    return std::make_unique<PosixDirReader>(dir, p);
}

// Because of lstat, a link gives its own time, not that of its target.
SysResult<FileTime> PosixPlatform::modified_time(const fs::path& p) const {
    auto text = checked_text("lstat", p);
    if (!text) return std::unexpected(text.error());
    struct stat st {};
    if (::lstat(text->c_str(), &st) != 0) return fail_with("lstat", p, errno);
    return to_file_time(st.st_mtim);
}

// Makes no check of the kind: for a link this is the length of its stored text, for a folder a
// number the file system chooses.
SysResult<std::uint64_t> PosixPlatform::file_size(const fs::path& p) const {
    auto text = checked_text("lstat", p);
    if (!text) return std::unexpected(text.error());
    struct stat st {};
    if (::lstat(text->c_str(), &st) != 0) return fail_with("lstat", p, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Opens a regular file for reading and reports its size.
SysStatus open_regular(const fs::path& p, bool no_follow, Fd& fd, struct stat& st) {
    auto text = checked_text("open", p);
    if (!text) return std::unexpected(text.error());
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    Fd opened(::open(text->c_str(), flags));
    if (!opened.valid()) return fail_with("open", p, errno);
    // The status comes from the open descriptor, not from the path, so the kind checked and the
    // size reported belong to the very file that will be read, even if the path is replaced
    // meanwhile.
    if (::fstat(opened.get(), &st) != 0) return fail_with("fstat", p, errno);
    if (S_ISDIR(st.st_mode)) return fail_with("open", p, EISDIR);
    if (!S_ISREG(st.st_mode)) return fail_with("open", p, EINVAL);
    // fd is set only when every check has passed; st may already be filled when the entry is
    // refused.
    fd = Fd(opened.release());
    return {};
}

class PosixFileReader final : public FileReader {
  public:
    PosixFileReader(Fd fd, fs::path path, std::uint64_t size)
        : fd_(fd.release()), path_(std::move(path)), size_(size) {}

    // May return fewer bytes than asked for before the end, so callers go on until 0. An empty
    // buffer also gives 0, which then says nothing about the end.
    SysResult<std::size_t> read(std::span<char> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail_with("read", path_, errno);
        }
    }

    SysResult<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) override {
        // pread refuses an offset past off_t; there is nothing to read there anyway.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
        for (;;) {
            // pread takes its own offset and does not move the position that read() uses.
            ssize_t n =
                ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail_with("pread", path_, errno);
        }
    }

    // A snapshot from the open: a file that grows or shrinks later does not change it, so it
    // cannot serve as proof of how much read() will give.
    std::uint64_t size() const override { return size_; }

  private:
    Fd fd_;
    fs::path path_;
    std::uint64_t size_;
};

class PosixFileWriter final : public FileWriter {
  public:
    PosixFileWriter(Fd fd, fs::path path) : fd_(fd.release()), path_(std::move(path)) {}

    // Success means that the kernel has accepted the bytes; they are sure to be on disk only after
    // finish(). A failure may leave part of them in the file.
    SysStatus write(std::string_view bytes) override {
        if (int err = write_all(fd_.get(), bytes)) return fail_with("write", path_, err);
        return {};
    }
    SysStatus finish() override {
        // As in write_synced: a failed fsync is reported, never retried.
        if (::fsync(fd_.get()) != 0) return fail_with("fsync", path_, errno);
        if (int err = fd_.close_checked()) return fail_with("close", path_, err);
        return {};
    }

  private:
    Fd fd_;
    fs::path path_;
};

}  // namespace

SysResult<std::unique_ptr<FileReader>> PosixPlatform::open_regular_file(const fs::path& p,
                                                                        bool no_follow) const {
    Fd fd;
    struct stat st {};
    if (auto opened = open_regular(p, no_follow, fd, st); !opened) {
        return std::unexpected(opened.error());
    }
    return std::make_unique<PosixFileReader>(std::move(fd), p,
                                             static_cast<std::uint64_t>(st.st_size));
}

SysResult<std::unique_ptr<FileWriter>> PosixPlatform::create_file(const fs::path& p) const {
    auto text = checked_text("open", p);
    if (!text) return std::unexpected(text.error());
    // An existing file loses its content here, before the first write; replacing it in one step
    // takes a temporary name and replace_file. A link at p is followed.
    Fd fd(::open(text->c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail_with("open", p, errno);
    return std::make_unique<PosixFileWriter>(std::move(fd), p);
}

SysResult<std::string> PosixPlatform::read_regular_file(const fs::path& p, std::uint64_t limit,
                                                        bool no_follow) const {
    Fd fd;
    struct stat st {};
    if (auto opened = open_regular(p, no_follow, fd, st); !opened) {
        return std::unexpected(opened.error());
    }

    // What is held never passes limit + 1 bytes, whatever size the file claims (a sparse
    // file of many gigabytes, a size of 0 in /proc) or reaches while it is read: the size
    // only guides the first allocation, and every later one is made exactly, never by the
    // string's own doubling.
    const std::uint64_t cap =
        limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    // cap is limit + 1, the extra byte being what shows that a file is too large: with a limit of
    // 10, a 1000-byte file gives 11 bytes. At the top of the type, limit + 1 would wrap to 0 and
    // the loop would read nothing.
    try {
        std::string out;
        // The one byte beyond the claimed size leaves room for the read that finds the end: a
        // 100-byte file reserves 101, reads 100, then gets 0 without growing.
        out.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(st.st_size) + 1)));
        while (out.size() < cap) {
            if (out.size() == out.capacity()) {
                // Doubles the room, but to at least 64 KiB and at most cap. With a limit of
                // 100000, a full 65536-byte buffer grows to 100001 and not to 131072.
                const std::uint64_t grown = std::min<std::uint64_t>(
                    cap, std::max<std::uint64_t>(2 * out.capacity(), kReadChunk));
                // A fresh string is used because reserve on one that already has room may round up
                // to twice its capacity.
                std::string bigger;
                bigger.reserve(static_cast<std::size_t>(grown));
                bigger.append(out);
                out.swap(bigger);
            }
            // Never 0: out is shorter than cap, and the step above ensured spare capacity. A
            // request for 0 bytes would return 0 and be taken for the end of the file.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                {kReadChunk, cap - out.size(), out.capacity() - out.size()}));
            const std::size_t old = out.size();
            // read writes into the string's own buffer, so the string is first lengthened and then
            // cut back to what arrived. This stays within the capacity and allocates nothing.
            out.resize(old + want);
            ssize_t n = ::read(fd.get(), out.data() + old, want);
            if (n < 0) {
                // Drops the unfilled tail before the retry; otherwise the zero bytes would remain
                // as content.
                out.resize(old);
                if (errno == EINTR) continue;
                return fail_with("read", p, errno);
            }
            out.resize(old + static_cast<std::size_t>(n));
            if (n == 0) break;
        }
        return out;
    } catch (const std::bad_alloc&) {
        // A limit larger than the memory at hand: an error like any failed read.
        return fail_with("read", p, ENOMEM);
    } catch (const std::length_error&) {
        // reserve throws this when the size asked for is beyond what a string can ever hold.
        return fail_with("read", p, ENOMEM);
    }
}

// --- changes ---

SysStatus PosixPlatform::create_dirs(const fs::path& p, unsigned mode) const {
    auto text = checked_text("mkdir", p);
    if (!text) return std::unexpected(text.error());
    // An empty path would otherwise become an empty prefix; it gets the error mkdir itself would
    // give.
    if (text->empty()) return fail_with("mkdir", p, ENOENT);
    // Every prefix that ends a component, shortest first.
    std::vector<std::string> prefixes;
    for (std::size_t i = 1; i < text->size(); ++i) {
        // For "/a//b/c" this collects "/a" and "/a//b", and the full text is added below. The loop
        // starts at 1, so the root alone is not a prefix.
        if ((*text)[i] == '/' && (*text)[i - 1] != '/') prefixes.push_back(text->substr(0, i));
    }
    prefixes.push_back(*text);
    // Find the deepest prefix that exists (links in it are followed, as mkdir -p does: a
    // home folder may well be a link), then create the rest in order.
    std::size_t first_missing = 0;
    // Searching from the deepest end means that folders which already exist need no mkdir, which
    // could fail on a parent that is read-only.
    for (std::size_t i = prefixes.size(); i-- > 0;) {
        struct stat st {};
        if (::stat(prefixes[i].c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail_with("mkdir", prefixes[i], ENOTDIR);
            first_missing = i + 1;
            break;
        }
        // Only ENOENT means "look higher up". A file in the middle of the path gives ENOTDIR for
        // the prefixes below it and ends the call before anything is created.
        if (errno != ENOENT) return fail_with("stat", prefixes[i], errno);
    }
    for (std::size_t i = first_missing; i < prefixes.size(); ++i) {
        if (::mkdir(prefixes[i].c_str(), static_cast<mode_t>(mode)) == 0) continue;
        // Saved because the stat below may overwrite errno, and the error to report is that of
        // mkdir. A failure leaves the folders created so far in place.
        int err = errno;
        struct stat st {};
        // Created meanwhile by someone else: fine as long as it is a folder.
        if (err == EEXIST && ::stat(prefixes[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        return fail_with("mkdir", prefixes[i], err);
    }
    return {};
}

SysStatus PosixPlatform::create_dir_exclusive(const fs::path& p) const {
    auto text = checked_text("mkdir", p);
    if (!text) return std::unexpected(text.error());
    // An existing folder is an error here, unlike in create_dirs, so success tells the caller that
    // this call made the folder.
    if (::mkdir(text->c_str(), 0777) != 0) return fail_with("mkdir", p, errno);
    return {};
}

SysStatus PosixPlatform::create_file_exclusive(const fs::path& p, std::string_view bytes) const {
    // With O_EXCL, open also refuses a link at p, even a dangling one, so the file is never
    // created at a link's target.
    auto written = write_synced(p, bytes, O_CREAT | O_EXCL);
    // The file is ours once open succeeded: a half-written one (a lock file, say) would
    // otherwise block every later exclusive create.
    if (!written && written.error().op != "open") (void)::unlink(entry_text(p)->c_str());
    return written;
}

// Truncates in place: a failure partway leaves the file cut short and its former content lost.
// Unlike the exclusive form, nothing is removed afterwards.
SysStatus PosixPlatform::write_file_synced(const fs::path& p, std::string_view bytes) const {
    return write_synced(p, bytes, O_CREAT | O_TRUNC);
}

SysStatus PosixPlatform::replace_file(const fs::path& from, const fs::path& to) const {
    auto from_text = checked_text("rename", from);
    if (!from_text) return std::unexpected(from_text.error());
    auto to_text = checked_text("rename", to);
    if (!to_text) return std::unexpected(to_text.error());
    if (::rename(from_text->c_str(), to_text->c_str()) != 0) {
        return fail_with("rename", from, errno);
    }
    // The parent comes from the text without trailing slashes: for "dir/name/", parent_path()
    // would give "dir/name" instead of "dir". A bare name has no parent, so the current folder is
    // flushed.
    fs::path parent = fs::path(*to_text).parent_path();
    if (parent.empty()) parent = ".";
    // An error from here comes after the rename: the new file is already in place, and only its
    // survival of a power loss is uncertain.
    return sync_dir_text(parent.native(), parent);
}

SysStatus PosixPlatform::move_no_replace(const fs::path& from, const fs::path& to) const {
    auto from_text = checked_text("renameat2", from);
    if (!from_text) return std::unexpected(from_text.error());
    auto to_text = checked_text("renameat2", to);
    if (!to_text) return std::unexpected(to_text.error());
    if (rename_no_replace(from_text->c_str(), to_text->c_str()) != 0) {
        // The error names the source even when the cause is an entry at the target (EEXIST). No
        // folder is flushed on success; that is left to sync_dir.
        return fail_with("renameat2", from, errno);
    }
    return {};
}

SysStatus PosixPlatform::link_no_replace(const fs::path& existing, const fs::path& link) const {
    auto existing_text = checked_text("link", existing);
    if (!existing_text) return std::unexpected(existing_text.error());
    // This local hides the function link_text: it is the new name to create, not the stored text
    // of a link.
    auto link_text = checked_text("link", link);
    if (!link_text) return std::unexpected(link_text.error());
    // linkat without AT_SYMLINK_FOLLOW links `existing` itself, never what it points to.
    if (::linkat(AT_FDCWD, existing_text->c_str(), AT_FDCWD, link_text->c_str(), 0) != 0) {
        return fail_with("link", link, errno);
    }
    return {};
}

SysStatus PosixPlatform::remove_file(const fs::path& p) const {
    auto text = checked_text("unlink", p);
    if (!text) return std::unexpected(text.error());
    // A missing file is a failure with ENOENT, so a caller that accepts an absent file must look
    // at err.
    if (::unlink(text->c_str()) != 0) return fail_with("unlink", p, errno);
    return {};
}

SysStatus PosixPlatform::remove_empty_dir(const fs::path& p) const {
    auto text = checked_text("rmdir", p);
    if (!text) return std::unexpected(text.error());
    // rmdir tests for emptiness and removes in one step, so a file added just before the call
    // makes it fail instead of being lost.
    if (::rmdir(text->c_str()) != 0) return fail_with("rmdir", p, errno);
    return {};
}

SysStatus PosixPlatform::sync_dir(const fs::path& p) const {
    auto text = checked_text("open", p);
    if (!text) return std::unexpected(text.error());
    return sync_dir_text(*text, p);
}

// The target is stored exactly as given and need not exist, but until it does is_junction says no
// for the new link.
SysStatus PosixPlatform::make_junction(const fs::path& target, const fs::path& link) const {
    const std::string& t = target.native();
    // A junction always names its target by an absolute path.
    if (t.find('\0') != std::string::npos || !is_absolute(target)) {
        return fail_with("symlink", link, EINVAL);
    }
    auto text = checked_text("symlink", link);
    if (!text) return std::unexpected(text.error());
    if (::symlink(t.c_str(), text->c_str()) != 0) return fail_with("symlink", link, errno);
    return {};
}

SysStatus PosixPlatform::remove_junction(const fs::path& link) const {
    // unlink never removes a folder, so a junction swapped for a folder between the check
    // and the call fails instead of losing anything.
    if (!is_junction(link)) return fail_with("unlink", link, EINVAL);
    return remove_file(link);
}

}  // namespace tarvels::platform::posix
