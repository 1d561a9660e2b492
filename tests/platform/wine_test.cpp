// Windows programs under Wine: folders and paths mapped through a fake prefix tree, the
// Wine program chosen from the environment, and programs started through a compiled
// stand-in for Wine's loader and seen again in the process list as themselves.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/posix/wine.h"
#include "support/log.h"
#include "test_support.h"
#include "testing/eventually.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace tarvels::platform {
namespace {

using namespace std::chrono_literals;
using posix::EnvLookup;
using testing::TempDir;

using testing::eventually;

// The returned lookup owns its own map through the init-capture, so it stays usable after the
// argument is gone. A name missing from the map gives nullopt, while a name mapped to "" gives an
// empty string; the case with an empty WINE needs that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
        auto it = vars.find(std::string(key));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Resolves every symlink and throws when the path does not exist, so call it only on what has
// already been created. Paths are compared by exact equality below, and a temp folder reached
// through a link would otherwise never match.
fs::path real(const fs::path& p) {
    return fs::canonical(p);
}

// A prefix as Wine makes it: drive_c with the user's folder and Program Files, and the
// drive links in dosdevices (c: relative as Wine writes it, d: to a folder outside).
struct FakePrefix {
    // Needs a root without a prefix in it: make_link throws when the link is already there.
    // Folders are made before the files and links that go into them.
    explicit FakePrefix(const fs::path& root, const std::string& user = "alice")
        : root(root), prefix(root / "prefix") {
        local = prefix / "drive_c" / "users" / user / "AppData" / "Local";
        exe = local / "FiveM" / "FiveM.exe";
        fs::create_directories(exe.parent_path());
        fs::create_directories(prefix / "drive_c" / "Program Files");
        fs::create_directories(prefix / "dosdevices");
        fs::create_directories(root / "other" / "Game");
        testing::write_file(exe, "MZ\x90\x00");
        testing::write_file(root / "other" / "Game" / "FiveM.exe", "MZ");
        // A relative link target resolves from the folder that holds the link, so ../drive_c seen
        // from dosdevices is the prefix's own drive_c.
        test::make_link("../drive_c", prefix / "dosdevices" / "c:");
        // With this link, D:\Game\FiveM.exe means root/other/Game/FiveM.exe, a file that no walk
        // inside the prefix would reach.
        test::make_link((root / "other").string(), prefix / "dosdevices" / "d:");
    }
    fs::path root;
    fs::path prefix;
    fs::path local;
    fs::path exe;
};

TEST(WinePaths, WindowsPathsMapThroughTheDriveLinks) {
    TempDir tmp;
    FakePrefix wine(real(tmp.path()));
    // Taken after FakePrefix has written the files, since canonical fails on a missing path.
    const fs::path exe = real(wine.exe);
    const fs::path other = real(wine.root / "other" / "Game" / "FiveM.exe");
    struct Case {
        const char* windows;
        std::optional<fs::path> linux;
    };
    const Case cases[] = {
        {R"(C:\users\alice\AppData\Local\FiveM\FiveM.exe)", exe},
        // Windows names ignore ASCII case, and so does Wine when the spelling differs.
        {R"(c:/USERS/alice/appdata/LOCAL/fivem/FIVEM.EXE)", exe},
        {R"(C:\users\alice\..\alice\.\AppData\Local\FiveM\FiveM.exe)", exe},
        {R"(C:\..\..\users\alice\AppData\Local\FiveM\FiveM.exe)", exe},
        {R"(D:\Game\FiveM.exe)", other},
        {R"(E:\Game\FiveM.exe)", std::nullopt},  // no such drive
        {R"(C:\users\alice\FiveM.exe)", std::nullopt},
        {R"(\\server\share\FiveM.exe)", std::nullopt},
        {R"(\\?\C:\users\alice\AppData\Local\FiveM\FiveM.exe)", std::nullopt},
        {R"(FiveM.exe)", std::nullopt},
        {R"(C:FiveM.exe)", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(posix::linux_path_in_prefix(wine.prefix, c.windows), c.linux) << c.windows;
    }
}

TEST(WinePaths, WindowsFoldersAndThePrefixThatHoldsAFile) {
    TempDir tmp;
    FakePrefix wine(real(tmp.path()));
    EXPECT_EQ(posix::windows_folder_in_prefix(wine.prefix, "LOCALAPPDATA", "alice"), wine.local);
    EXPECT_EQ(posix::windows_folder_in_prefix(wine.prefix, "ProgramFiles", "alice"),
              wine.prefix / "drive_c" / "Program Files");
    // The tree has a folder for alice only. A folder that is not on disk is answered with nullopt,
    // not with the path it would have had.
    EXPECT_EQ(posix::windows_folder_in_prefix(wine.prefix, "LOCALAPPDATA", "bob"), std::nullopt);
    EXPECT_EQ(posix::windows_folder_in_prefix(wine.prefix, "LOCALAPPDATA", "../alice"),
              std::nullopt);
    // The fake tree has Local but no Roaming folder below AppData.
    EXPECT_EQ(posix::windows_folder_in_prefix(wine.prefix, "APPDATA", "alice"), std::nullopt);
    EXPECT_EQ(posix::windows_folder_in_prefix(wine.root / "nowhere", "ProgramFiles", "alice"),
              std::nullopt);

    // The search climbs from the file through FiveM, Local, AppData, alice, users and drive_c
    // until it reaches the folder that holds both drive_c and dosdevices.
    EXPECT_EQ(posix::prefix_holding(wine.exe), wine.prefix);
    // A folder with drive_c but no dosdevices is not a prefix; the search goes on upwards.
    fs::create_directories(wine.local / "FiveM" / "drive_c");
    EXPECT_EQ(posix::prefix_holding(wine.exe), wine.prefix);
    // This file can be reached as D:\Game\FiveM.exe, but none of its parent folders is a prefix;
    // the drive links are not searched backwards.
    EXPECT_EQ(posix::prefix_holding(wine.root / "other" / "Game" / "FiveM.exe"), std::nullopt);
}

TEST(WinePaths, PrefixAndWineProgramFromTheEnvironment) {
    EXPECT_EQ(posix::wine_prefix(env_of({{"WINEPREFIX", "/p"}, {"HOME", "/h"}})), fs::path("/p"));
    // A relative WINEPREFIX gives no prefix at all. It does not fall back to HOME, which would
    // quietly pick a different prefix from the one the user named.
    EXPECT_EQ(posix::wine_prefix(env_of({{"WINEPREFIX", "rel"}, {"HOME", "/h"}})), std::nullopt);
    EXPECT_EQ(posix::wine_prefix(env_of({{"HOME", "/h"}})), fs::path("/h/.wine"));
    EXPECT_EQ(posix::wine_prefix(env_of({})), std::nullopt);

    TempDir tmp;
    const fs::path root = real(tmp.path());
    for (const char* dir : {"a", "b"}) fs::create_directories(root / dir);
    // The content is never run here. What counts is the execute permission, which is what sets
    // these files apart from wine32 below.
    auto program = [](const fs::path& p) {
        testing::write_file(p, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    program(root / "a" / "wine64");
    program(root / "b" / "wine");
    program(root / "b" / "mywine");
    testing::write_file(root / "b" / "wine32", "not executable");
    program(root / "fallback");
    const std::string a = (root / "a").string();
    const std::string b = (root / "b").string();
    // Never created, so a case that uses it has no fallback to find.
    const fs::path none = root / "no-fallback";
    struct Case {
        std::map<std::string, std::string> env;
        fs::path fallback;
        std::optional<fs::path> wine;
    };
    // In the first case folder a holds only wine64 and folder b holds wine. The answer is b/wine,
    // so the names are tried one after the other over the whole PATH, not folder by folder. With
    // WINE set to wine32, which is not executable, the result is nullopt even though the fallback
    // exists. An empty WINE counts as unset.
    const Case cases[] = {
        // `wine` anywhere on PATH comes before `wine64`.
        {{{"PATH", a + ":" + b}}, none, root / "b" / "wine"},
        {{{"PATH", "relative:" + a}}, none, root / "a" / "wine64"},
        {{{"PATH", "/nowhere"}}, root / "fallback", root / "fallback"},
        {{{"PATH", "/nowhere"}}, none, std::nullopt},
        // The user's choice, by path or by name, and never replaced by another Wine.
        {{{"PATH", a + ":" + b}, {"WINE", (root / "fallback").string()}}, none, root / "fallback"},
        {{{"PATH", a + ":" + b}, {"WINE", "mywine"}}, none, root / "b" / "mywine"},
        {{{"PATH", a + ":" + b}, {"WINE", "wine32"}}, root / "fallback", std::nullopt},
        {{{"PATH", a + ":" + b}, {"WINE", (root / "gone").string()}}, none, std::nullopt},
        {{{"PATH", b}, {"WINE", ""}}, none, root / "b" / "wine"},
    };
    // Each case has a PATH, so the at() in the failure message cannot throw when WINE is absent.
    for (const Case& c : cases) {
        EXPECT_EQ(posix::find_wine(env_of(c.env), c.fallback), c.wine)
            << (c.env.contains("WINE") ? c.env.at("WINE") : c.env.at("PATH"));
    }
}

// Sets variables for one test and restores them; only before the test starts a thread.
class ScopedVars {
  public:
    // A value of nullopt removes the variable for the test. Names left out of the map keep
    // whatever the test run inherited.
    explicit ScopedVars(std::map<std::string, std::optional<std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = ::getenv(name.c_str());
            // The old value is copied before set runs, because setenv may invalidate the pointer
            // from getenv. A variable that was absent is saved as nullopt, so it is removed again
            // later and not left behind as an empty one.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    // Runs on each way out of the scope, including the early return of a failed ASSERT, so later
    // tests do not see the changed variables.
    ~ScopedVars() {
        for (auto& [name, value] : saved_) set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(WineEnvironment, WindowsVariablesFallBackToThePrefix) {
    TempDir tmp;
    FakePrefix wine(real(tmp.path()));
    fs::create_directories(wine.root / "home");
    // The home prefix is a link to the real one. The third case expects paths that still contain
    // .wine, so the answer is built on the prefix as named and the link is not resolved.
    test::make_link(wine.prefix.string(), wine.root / "home" / ".wine");
    const std::string prefix = wine.prefix.string();
    const std::string home = (wine.root / "home").string();
    const std::string programs = (wine.prefix / "drive_c" / "Program Files").string();
    using Vars = std::map<std::string, std::optional<std::string>>;
    struct Case {
        Vars vars;
        std::optional<std::string> local;
        std::optional<std::string> program_files;
    };
    const Case cases[] = {
        // A set variable wins, even over an existing prefix.
        {{{"LOCALAPPDATA", "/set/local"},
          {"ProgramFiles", "/set/pf"},
          {"WINEPREFIX", prefix},
          {"USER", "alice"}},
         "/set/local",
         "/set/pf"},
        {{{"LOCALAPPDATA", std::nullopt},
          {"ProgramFiles", std::nullopt},
          {"WINEPREFIX", prefix},
          {"USER", "alice"}},
         wine.local.string(),
         programs},
        // ~/.wine without WINEPREFIX.
        {{{"LOCALAPPDATA", std::nullopt},
          {"ProgramFiles", std::nullopt},
          {"WINEPREFIX", std::nullopt},
          {"HOME", home},
          {"USER", "alice"}},
         (wine.root / "home" / ".wine" / "drive_c" / "users" / "alice" / "AppData" / "Local")
             .string(),
         (wine.root / "home" / ".wine" / "drive_c" / "Program Files").string()},
        // Another user has no folder in this prefix; no prefix at all counts as unset.
        {{{"LOCALAPPDATA", std::nullopt},
          {"ProgramFiles", std::nullopt},
          {"WINEPREFIX", prefix},
          {"USER", "bob"}},
         std::nullopt,
         programs},
        {{{"LOCALAPPDATA", std::nullopt},
          {"ProgramFiles", std::nullopt},
          {"WINEPREFIX", (wine.root / "none").string()},
          {"USER", "alice"}},
         std::nullopt,
         std::nullopt},
    };
    const Platform& os = native();
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the variables are restored before the next case sets
        // its own.
        ScopedVars vars(c.vars);
        EXPECT_EQ(os.windows_env("LOCALAPPDATA"), c.local);
        EXPECT_EQ(os.windows_env("ProgramFiles"), c.program_files);
        // APPDATA gets no value from the prefix, even in the cases where the other two do.
        EXPECT_EQ(os.windows_env("APPDATA"), std::nullopt);
    }
}

// Each call takes a new snapshot of the process list, so a caller that waits for a change has to
// call it again. The result is nullopt for a process that is not listed, or no longer.
std::optional<ProcessInfo> find_pid(pid_t pid) {
    for (const ProcessInfo& p : native().processes()) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

// The parser throws on a missing or empty file, so wait until the record exists before calling
// this.
nlohmann::json read_record(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

// The members are initialised in the order they are declared, and each path is built from root,
// which comes from tmp. Moving tmp or root further down would make the others read an
// unconstructed object.
class UnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "bin");
        fs::create_directories(records);
        fs::create_directories(work);
        fs::copy_file(TARVELS_FAKE_WINE, wine_program);
        fs::permissions(wine_program, fs::perms::owner_all);
    }
    void TearDown() override {
        // The programs in started run from copies below root, so the folder is passed along with
        // the pid: a process that has already ended may have left its number to an unrelated one.
        for (pid_t pid : started) testing::kill_if_under(pid, root);
    }

    TempDir tmp;
    // Resolved because the kernel reports the executable and working folder of a process without
    // symlinks, and the tests compare those with paths built from here.
    fs::path root = real(tmp.path());
    FakePrefix prefix{root};
    fs::path wine_program = root / "bin" / "wine64";
    fs::path records = root / "records";
    fs::path work = root / "work";
    std::vector<pid_t> started;
};

TEST_F(UnderWine, AWindowsProgramStartsThroughWineInItsPrefixAndIsSeenAsItself) {
    // WINEPREFIX deliberately points elsewhere. The record must show the prefix that holds the
    // .exe, so the start has to derive it from the program's path and override the inherited
    // value.
    ScopedVars vars({{"WINE", wine_program.string()},
                     {"WINEPREFIX", "/elsewhere"},
                     {"TARVELS_FAKE_WINE_RECORDS", records.string()}});
    const std::vector<std::string> args = {"-pure_1", "-b2944", "fivem://connect/a%20b"};
    auto pid = native().spawn_detached(prefix.exe, args, work);
    ASSERT_TRUE(pid) << pid.error().text();
    started.push_back(*pid);

    // The record is looked up by the pid that the start returned, so this also shows that the pid
    // belongs to the loader itself and not to some process in between.
    const fs::path record = records / (std::to_string(*pid) + ".json");
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    const nlohmann::json given = read_record(record);
    // The loader comes first, then the .exe by its Linux path, then the arguments unchanged: five
    // entries here, with %20 still undecoded.
    std::vector<std::string> argv = {wine_program.string(), prefix.exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(given["argv"], argv);
    EXPECT_EQ(given["WINEPREFIX"], prefix.prefix.string());
    EXPECT_EQ(given["cwd"], work.string());

    // Listed as the game, with the Linux path of its .exe, not as the loader.
    std::optional<ProcessInfo> seen;
    // Being listed is not enough, since the process may be seen before it has taken on the game's
    // name. The wait therefore covers the name as well.
    ASSERT_TRUE(eventually([&] {
        seen = find_pid(*pid);
        return seen && seen->name == "FiveM.exe";
    }));
    EXPECT_EQ(seen->executable, prefix.exe);

    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !find_pid(*pid); }));
}

TEST_F(UnderWine, ANativeProgramNextToWindowsOnesStartsAsBefore) {
    ScopedVars vars(
        {{"WINE", wine_program.string()}, {"TARVELS_FAKE_WINE_RECORDS", records.string()}});
    // Placed beside FiveM.exe inside the prefix, so the folder alone cannot be what sends a
    // program through Wine.
    const fs::path native_exe = prefix.exe.parent_path() / "native";
    fs::copy_file(TARVELS_SLEEPER, native_exe);
    fs::permissions(native_exe, fs::perms::owner_all);
    auto pid = native().spawn_detached(native_exe, {}, std::nullopt);
    ASSERT_TRUE(pid);
    started.push_back(*pid);
    // A process just forked still shows the test's own executable until it has loaded the new one,
    // so this waits for the change. Only then does the check for an empty records folder mean that
    // the loader was not used.
    ASSERT_TRUE(eventually([&] { return testing::process_executable(*pid) == native_exe; }));
    EXPECT_TRUE(fs::is_empty(records));
}

TEST_F(UnderWine, WithoutWineTheStartFailsAndTheLogSaysWhy) {
    ScopedVars vars(
        {{"WINE", "no-such-wine-program"}, {"TARVELS_FAKE_WINE_RECORDS", records.string()}});
    const fs::path logs = root / "logs";
    fs::create_directories(logs);
    {
        // The guard has to be alive during the failed start, and its scope must close before the
        // log is read, or the warning could still be queued.
        auto guard = start_daily_log(logs, "tarvels.log");
        ASSERT_TRUE(guard) << guard.error();
        ASSERT_TRUE(install_default_logger(guard->logger()));
        auto pid = native().spawn_detached(prefix.exe, {}, std::nullopt);
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error().err, ENOENT);
    }  // the guard writes what is queued
    EXPECT_TRUE(fs::is_empty(records));
    std::string log;
    // Reads whatever files the logger made, so the test does not depend on their exact names. The
    // order does not matter, because only single pieces of text are searched for.
    for (const auto& entry : fs::directory_iterator(logs)) log += testing::read_file(entry.path());
    EXPECT_NE(log.find("WARN cannot start a Windows program: Wine is missing"), std::string::npos)
        << log;
    EXPECT_NE(log.find(prefix.exe.string()), std::string::npos) << log;
}

// What a Windows launcher does: the loader is handed the Windows form of the path, which
// the process list maps back through the prefix of the process's own environment.
TEST_F(UnderWine, AWindowsFormPathIsMappedThroughTheProcessPrefix) {
    const fs::path home = root / "home";
    fs::create_directories(home);
    test::make_link(prefix.prefix.string(), home / ".wine");
    // The spelling differs from the disk in USERS and fivem.exe. The listed name keeps the
    // spelling of the argument, fivem.exe, while the executable is the real file, FiveM.exe.
    const std::string windows = R"(C:\USERS\alice\AppData\Local\FiveM\fivem.exe)";
    struct Case {
        std::string argument;
        std::vector<std::string> env;
        std::string name;
        std::optional<fs::path> executable;
    };
    // The second case has only HOME, so the prefix is found through the .wine link, and the
    // expected path is still the resolved one.
    const Case cases[] = {
        {windows, {"WINEPREFIX=" + prefix.prefix.string()}, "fivem.exe", prefix.exe},
        {windows, {"HOME=" + home.string()}, "fivem.exe", prefix.exe},
        {R"(C:\nowhere\FiveM.exe)",
         {"WINEPREFIX=" + prefix.prefix.string()},
         "FiveM.exe",
         std::nullopt},
        // A name without a drive: known as FiveM, its file unknown.
        {"FiveM.exe", {"WINEPREFIX=" + prefix.prefix.string()}, "FiveM.exe", std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv_text = {wine_program.string(), c.argument};
        std::vector<char*> argv;
        // The pointers lead into the strings of argv_text, which must not grow or be destroyed
        // before the spawn. The list ends with a null pointer, as posix_spawn requires.
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = c.env;
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        // This list replaces the whole environment, so the child does not inherit the test's own
        // WINEPREFIX or HOME.
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(
            ::posix_spawn(&pid, wine_program.c_str(), nullptr, nullptr, argv.data(), envp.data()),
            0);
        std::optional<ProcessInfo> seen;
        // The outcome is stored and asserted only after the child has been killed and waited for.
        // An ASSERT here would return at once and leave it running, as these pids are not in
        // started.
        const bool took_on = eventually([&] {
            seen = find_pid(pid);
            return seen && seen->name == c.name;
        });
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(took_on) << c.argument;
        EXPECT_EQ(seen->executable, c.executable) << c.argument;
    }
}

// For about a second the real loader keeps its own name and command line (loader, program,
// arguments) before it takes on the program's: a game just launched must already count.
TEST_F(UnderWine, ALoaderStillStartingCountsAsTheProgramItStarts) {
    const fs::path loader = root / "bin" / "wine64-preloader";
    fs::copy_file(TARVELS_SLEEPER, loader);  // never renames itself
    fs::permissions(loader, fs::perms::owner_all);
    // The preloader stands before the loader, so the program is the third entry here and not the
    // second, as in a direct start.
    std::vector<std::string> argv_text = {loader.string(), wine_program.string(),
                                          prefix.exe.string(), "-pure_1"};
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With no environment there is no prefix to look up; the .exe is already given as a Linux
    // path.
    char* envp[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, loader.c_str(), nullptr, nullptr, argv.data(), envp), 0);
    std::optional<ProcessInfo> seen;
    // A process can be listed before its command line is in place, so the wait also asks for
    // non-empty arguments.
    const bool listed = eventually([&] {
        seen = find_pid(pid);
        return seen && !testing::process_arguments(pid).empty();
    });
    // Read again because the entry from the wait was taken before the arguments were checked and
    // may predate them. It must also come before the kill, after which the process is no longer
    // there to describe.
    seen = find_pid(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(listed && seen);
    EXPECT_EQ(seen->name, "FiveM.exe");
    EXPECT_EQ(seen->executable, prefix.exe);
}

}  // namespace
}  // namespace tarvels::platform
