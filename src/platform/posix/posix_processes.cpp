// Linux platform: the process list from /proc, detached starts, the environment, and the
// installed native instance. Windows programs are started through Wine and listed as
// themselves, not as Wine's loader.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "platform/posix/posix_platform.h"
#include "platform/posix/proc_text.h"
#include "platform/posix/wine.h"
#include "support/log.h"

extern char** environ;

namespace tarvels::platform::posix {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<pid_t> parse_pid(std::string_view s) {
    if (s.empty() || s.front() == '0') return std::nullopt;
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || ptr != s.data() + s.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::string proc_path(pid_t pid, std::string_view leaf) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

bool is_dead_state(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// The target of /proc/<pid>/exe, without the mark the kernel adds once the file was
// deleted or replaced (an updated game keeps running from the old inode).
std::optional<std::string> exe_target(pid_t pid) {
    std::string link = proc_path(pid, "exe");
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n <= 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    if (buf.size() > kDeletedSuffix.size() && buf.ends_with(kDeletedSuffix)) {
        buf.resize(buf.size() - kDeletedSuffix.size());
    }
    return buf;
}

std::optional<ProcStat> read_stat(pid_t pid) {
    std::optional<std::string> text = read_text_file(proc_path(pid, "stat").c_str());
    if (!text) return std::nullopt;
    return parse_proc_stat(*text);
}

// Waits for one child so that it never lingers as a zombie, which /proc would still list
// under the game's name.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child still runs; it stays a zombie after it ends until
        // this process exits. Nothing better can be done without a thread.
    }
}

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// Where Debian's wine64 package puts the loader without linking it onto PATH.
const fs::path kDebianWineLoader = "/usr/lib/wine/wine64";

std::optional<std::string> own_env(std::string_view name) {
    const char* v = ::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The user name Wine gives the user's folder in a prefix: $USER, else the account's name.
std::optional<std::string> wine_user_name() {
    if (std::optional<std::string> user = own_env("USER"); user && !user->empty()) return user;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
}

// A Windows program run by Wine's loader: /proc/<pid>/exe names the loader, while the
// argument area holds the program's path as it was handed to the loader, either the Linux
// path or a Windows drive path, which is mapped through the prefix of the process's own
// environment. For about a second after its start the loader still shows its own command
// line (the loader, then the program and its arguments) and its own name; it already counts
// as the program it starts, or a game just launched would look gone to the session watch.
struct WineProgram {
    std::string name;
    std::optional<fs::path> executable;
};
std::optional<WineProgram> wine_program(pid_t pid, const std::string& loader) {
    std::optional<std::string> cmdline = read_text_file(proc_path(pid, "cmdline").c_str());
    if (!cmdline) return std::nullopt;
    std::string_view rest = *cmdline;
    std::string_view first = first_argument(rest);
    while (first == loader || is_wine_loader_name(last_component(first))) {
        if (first.size() >= rest.size()) return std::nullopt;
        rest.remove_prefix(first.size() + 1);
        first = first_argument(rest);
    }
    const std::string_view name = last_component(first);
    if (name.empty()) return std::nullopt;

    WineProgram out{std::string(name), std::nullopt};
    if (first.front() == '/') {
        // Canonical like the kernel's own executable links, so that it compares with the
        // canonical paths the program stores; a file removed meanwhile keeps its text.
        char* resolved = ::realpath(std::string(first).c_str(), nullptr);
        out.executable = fs::path(resolved ? std::string(resolved) : std::string(first));
        ::free(resolved);
    } else if (parse_drive_path(first)) {
        // The environment is only read as text: its prefix is probed, never run.
        const std::string environ_text =
            read_text_file(proc_path(pid, "environ").c_str()).value_or(std::string());
        EnvLookup env = [&environ_text](std::string_view key) -> std::optional<std::string> {
            if (std::optional<std::string> v = environ_value(environ_text, key)) return v;
            // Without its environment (another user's process), Wine's default prefix is
            // the best guess.
            if (key == "HOME" && environ_value(environ_text, "WINEPREFIX") == std::nullopt)
                return own_env(key);
            return std::nullopt;
        };
        if (std::optional<fs::path> prefix = wine_prefix(env)) {
            out.executable = linux_path_in_prefix(*prefix, first);
        }
    }
    return out;
}

// Starts a prepared command line; the child's streams go to /dev/null, it gets a session
// of its own, and it is reaped when it ends.
SysResult<pid_t> spawn_program(const fs::path& program, std::vector<std::string> argv_text,
                               char* const* envp, const std::optional<fs::path>& cwd,
                               const fs::path& reported) {
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int err = ::posix_spawn_file_actions_init(&actions)) {
        return std::unexpected(sys_error("posix_spawn", reported, err));
    }
    if (int err = ::posix_spawnattr_init(&attr)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(sys_error("posix_spawn", reported, err));
    }

    int err = 0;
    auto step = [&err](int r) {
        if (err == 0) err = r;
    };
    step(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    step(::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    step(::posix_spawn_file_actions_adddup2(&actions, 1, 2));
    if (cwd) step(::posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str()));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Closes whatever descriptor was opened without O_CLOEXEC (by a library, say).
    step(::posix_spawn_file_actions_addclosefrom_np(&actions, 3));
#endif
    // A session of its own detaches the program from our terminal and process group, and
    // it starts with no blocked signals and default handlers whatever this process set.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    step(::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    step(::posix_spawnattr_setsigmask(&attr, &none));
    step(::posix_spawnattr_setsigdefault(&attr, &all));

    pid_t pid = 0;
    // glibc reports a failed exec as posix_spawn's own result, so a missing or
    // non-executable program is a start failure here, not a child that exits 127.
    if (err == 0) err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return std::unexpected(sys_error("posix_spawn", reported, err));
    reap_in_background(pid);
    return pid;
}

}  // namespace

std::optional<std::string> read_text_file(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<ProcessInfo> PosixPlatform::processes() const {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (struct dirent* e = ::readdir(dir)) {
        std::optional<pid_t> pid = parse_pid(e->d_name);
        if (!pid) continue;
        // A process may end at any moment while we read: skip what vanished.
        std::optional<ProcStat> st = read_stat(*pid);
        if (!st || is_dead_state(st->state)) continue;
        ProcessInfo info;
        info.pid = *pid;
        info.started = st->start_ticks;
        if (std::optional<std::string> exe = exe_target(*pid)) {
            info.executable = fs::path(*exe);
            info.name = info.executable->filename().string();
            if (is_wine_loader_name(info.name)) {
                if (std::optional<WineProgram> program = wine_program(*pid, *exe)) {
                    info.name = std::move(program->name);
                    info.executable = std::move(program->executable);
                }
            }
        } else if (std::optional<std::string> comm =
                       read_text_file(proc_path(*pid, "comm").c_str())) {
            if (!comm->empty() && comm->back() == '\n') comm->pop_back();
            info.name = *std::move(comm);
        } else {
            continue;
        }
        out.push_back(std::move(info));
    }
    ::closedir(dir);
    return out;
}

bool PosixPlatform::process_exists(pid_t pid) const {
    if (pid <= 0) return false;
    // /proc/<tid> also answers for a thread of another process, which is not listed;
    // only a thread-group leader is a process.
    std::optional<std::string> status = read_text_file(proc_path(pid, "status").c_str());
    if (!status) return false;
    std::optional<std::string> tgid = status_field(*status, "Tgid");
    std::optional<std::string> state = status_field(*status, "State");
    if (!tgid || !state || state->empty()) return false;
    return *tgid == std::to_string(pid) && !is_dead_state(state->front());
}

bool PosixPlatform::process_runs_this_program(pid_t pid) const {
    if (!process_exists(pid)) return false;
    const std::optional<std::string> own = exe_target(::getpid());
    const std::optional<std::string> theirs = exe_target(pid);
    if (own && theirs) return *own == *theirs;
    // Another user's process does not let its executable be read; its name still tells.
    const std::optional<std::string> own_name =
        read_text_file(proc_path(::getpid(), "comm").c_str());
    const std::optional<std::string> their_name = read_text_file(proc_path(pid, "comm").c_str());
    return own_name && their_name && *own_name == *their_name;
}

pid_t PosixPlatform::current_pid() const {
    return ::getpid();
}

SysResult<pid_t> PosixPlatform::spawn_detached(const fs::path& exe,
                                               const std::vector<std::string>& args,
                                               const std::optional<fs::path>& cwd) const {
    bool bad = has_nul(exe.native()) || (cwd && has_nul(cwd->native()));
    for (const std::string& a : args) bad = bad || has_nul(a);
    if (bad) return std::unexpected(sys_error("posix_spawn", exe, EINVAL));

    if (!is_windows_executable(exe)) {
        std::vector<std::string> argv{exe.native()};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn_program(exe, std::move(argv), environ, cwd, exe);
    }

    // A Windows program runs under Wine, in the prefix that holds it: Wine keeps its
    // registry and drives there, and the game must see the same C: drive as its files.
    std::optional<fs::path> wine = find_wine(own_env, kDebianWineLoader);
    if (!wine) {
        log_warn("cannot start a Windows program: Wine is missing (set WINE, or install wine64)",
                 {{"program", exe}, {"WINE", own_env("WINE").value_or("(unset)")}});
        return std::unexpected(sys_error("find Wine for", exe, ENOENT));
    }
    std::vector<std::string> argv{wine->native(), exe.native()};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> env_text;
    const std::optional<fs::path> prefix = prefix_holding(exe);
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (prefix && entry.starts_with("WINEPREFIX=")) continue;
        env_text.emplace_back(entry);
    }
    if (prefix) env_text.push_back("WINEPREFIX=" + prefix->native());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    SysResult<pid_t> pid = spawn_program(*wine, std::move(argv), envp.data(), cwd, exe);
    if (!pid) {
        log_warn("cannot start a Windows program through Wine",
                 {{"program", exe}, {"wine", *wine}, {"error", pid.error().text()}});
    }
    return pid;
}

std::optional<fs::path> PosixPlatform::roaming_app_data() const {
    std::optional<std::string> data = env("XDG_DATA_HOME");
    if (data && !data->empty() && data->front() == '/') return fs::path(*data);
    std::optional<std::string> home = env("HOME");
    if (home && !home->empty() && home->front() == '/') {
        return fs::path(*home) / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<std::string> PosixPlatform::env(const std::string& name) const {
    return own_env(name);
}

std::optional<std::string> PosixPlatform::windows_env(const std::string& name) const {
    if (std::optional<std::string> set = own_env(name)) return set;
    std::optional<fs::path> prefix = wine_prefix(own_env);
    if (!prefix) return std::nullopt;
    std::optional<fs::path> folder =
        windows_folder_in_prefix(*prefix, name, wine_user_name().value_or(std::string()));
    if (!folder) return std::nullopt;
    return folder->native();
}

}  // namespace tarvels::platform::posix

namespace tarvels::platform {

Platform& native() {
    static posix::PosixPlatform instance;
    return instance;
}

std::optional<fs::path> program_started_for(const fs::path& exe) {
    if (!posix::is_windows_executable(exe)) return exe;
    return posix::find_wine(posix::own_env, posix::kDebianWineLoader);
}

}  // namespace tarvels::platform
