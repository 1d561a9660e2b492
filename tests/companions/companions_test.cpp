// Companion applications on a real database and with real processes: a compiled program
// copied under .exe names stands in for each companion. Registration checks and what is
// stored, listing order, deletion by profile, the start by behaviour (with the arguments
// and the working folder the started program really got), and a start that fails midway.
#include "companions/companions.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "profiles/profile_fixture.h"
#include "profiles/profile_store.h"
#include "testing/eventually.h"
#include "testing/processes.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using proftest::err;
using proftest::ok;
using namespace std::chrono_literals;
using B = CompanionBehavior;

using testing::eventually;

// The ids of the running processes started from `exe`.
std::vector<pid_t> pids_of(const fs::path& exe) {
    std::vector<pid_t> out;
    for (const platform::ProcessInfo& p : platform::os().processes()) {
        // Processes without a known executable are skipped. The paths are compared as text, so
        // `exe` must be spelled the way the process list reports it; another route to the same
        // file, such as one through a symbolic link, would not match.
        if (p.executable && p.executable->native() == exe.native()) out.push_back(p.pid);
    }
    return out;
}

// An unreadable link gives an empty string instead of an exception, so a process that has already
// ended shows up as a failed comparison in the calling test.
std::string read_link(const fs::path& p) {
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    return ec ? std::string() : target.native();
}

// The ids of a start that must have succeeded.
std::vector<std::uint32_t> ok(CompanionsStarted started) {
    // The error text is evaluated only when the expectation fails, so a successful status is never
    // asked for its error. The expectation does not stop the test; callers check the number of ids
    // before using one.
    EXPECT_TRUE(started.status) << started.status.error().text;
    return std::move(started.process_ids);
}

// The command line of a process, as a list.
std::vector<std::string> command_line(pid_t pid) {
    return testing::process_arguments(pid);
}

// Every test works with two profiles and its own copies of one long-running program. Because each
// copy has its own path, a process can be traced back to the companion that started it.
class CompanionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        profile = ok(insert_profile(w.db(), proftest::input_named("Alpha"))).id;
        other_profile = ok(insert_profile(w.db(), proftest::input_named("Beta"))).id;
        fs::create_directories(tools);
        fs::create_directories(w.dir / "work");
        for (const char* name : {"Tool.EXE", "a.exe", "b.exe", "c.exe"}) {
            // Real copies, not symbolic links: /proc names the resolved file, so links would make
            // every companion look like the same program.
            fs::copy_file(TARVELS_SLEEPER, tools / name);
        }
        testing::write_file(tools / "run.bat", "@echo off\r\n");
    }
    // GoogleTest also calls this after a fatal assertion in the test body, so a test that stops
    // midway still has its processes killed.
    void TearDown() override {
        // Whatever a test started from its own folder ends with it.
        for (const platform::ProcessInfo& p : platform::os().processes()) {
            // The prefix covers everything below the workspace folder: the copies in tools, the
            // wine64 copy and programs a test spawned directly. The result of kill is ignored,
            // since a process may end between the listing and the signal.
            if (p.executable && p.executable->native().starts_with(w.dir.path().native())) {
                ::kill(p.pid, SIGKILL);
            }
        }
    }

    // A registration that is valid as it stands, with no arguments and no working folder. Tests
    // change just the fields they are about.
    CompanionInput input(const fs::path& exe, B behavior = B::AlwaysStartNewInstance) const {
        return {.executable_path = exe,
                .arguments = {},
                .working_directory = std::nullopt,
                .behavior = behavior};
    }

    proftest::Workspace w;
    std::string profile;
    std::string other_profile;
    // Must stay declared after `w`: members are initialised in declaration order, and this
    // initialiser reads w.dir.
    fs::path tools = w.dir / "tools";
};

TEST_F(CompanionsTest, RegisterStoresTheCanonicalFormAndReadsBack) {
    // Gives the executable a second route, so the path handed in differs from the canonical one
    // that must be stored.
    fs::create_directory_symlink(tools, w.dir / "tools-link");
    CompanionInput in = input(w.dir / "tools-link" / "Tool.EXE", B::StartIfNotRunning);
    // An empty argument, one with a space and one outside ASCII: each must survive the trip
    // through the JSON column as a separate, unchanged element.
    in.arguments = {"--minimized", "", "two words", "caf\u00e9"};
    // Built as text because joining with / would drop the left side when the right side starts
    // with a slash. The doubled slash, the link, the .. and the final dot must all disappear:
    // tools-link leads to tools, .. goes back up, and work remains.
    in.working_directory = fs::path(w.dir.path().native() + "//tools-link/../work/.");

    CompanionApp app = ok(register_companion(w.db(), profile, in));
    EXPECT_EQ(app.profile_id, profile);
    // The link is resolved but the spelling of the file name stays, which also shows that the .exe
    // ending is accepted in capitals.
    EXPECT_EQ(app.executable_path, tools / "Tool.EXE");
    EXPECT_EQ(app.arguments, in.arguments);
    EXPECT_EQ(app.working_directory, w.dir / "work");
    EXPECT_EQ(app.behavior, B::StartIfNotRunning);
    // A hyphenated UUID has 36 characters: 32 hex digits and 4 hyphens.
    EXPECT_EQ(app.id.size(), 36u);

    // The raw columns are read as well, because the returned object alone would not prove what was
    // written to the row.
    EXPECT_EQ(w.texts("SELECT executable_path FROM companion_apps"),
              std::vector<std::string>{(tools / "Tool.EXE").native()});
    EXPECT_EQ(w.texts("SELECT arguments_json FROM companion_apps"),
              std::vector<std::string>{R"(["--minimized","","two words","café"])"});
    EXPECT_EQ(w.texts("SELECT behavior FROM companion_apps"),
              std::vector<std::string>{"start_if_not_running"});

    // Comparing the dumped text fixes the key order and the unescaped é too, which a comparison of
    // parsed JSON could miss.
    EXPECT_EQ(companion_app_json(app).dump(),
              R"({"id":")" + app.id + R"(","profileId":")" + profile + R"(","executablePath":")" +
                  (tools / "Tool.EXE").native() +
                  R"(","arguments":["--minimized","","two words","café"],"workingDirectory":")" +
                  (w.dir / "work").native() + R"(","behavior":"start_if_not_running"})");
}

TEST_F(CompanionsTest, RegistrationRefusals) {
    const fs::path exe = tools / "a.exe";
    // A folder that exists and has the right ending, so its refusal can only come from not being a
    // file.
    fs::create_directories(tools / "folder.exe");
    // A relative path that does name the file from the current folder is still refused.
    const fs::path relative = fs::relative(exe, fs::current_path());
    ASSERT_TRUE(fs::exists(relative));

    struct Case {
        CompanionInput in;
        std::string profile;
        std::string text;
    };
    // Hands a copy of a valid input to `change`, so a case is wrong only in the fields it touches.
    // The callbacks must take their argument by reference, or the change would be lost.
    auto with = [&](auto change) {
        CompanionInput in = input(exe);
        change(in);
        return in;
    };
    // The length is given explicitly; without it the string would end at the NUL and hold just
    // "a", a valid argument.
    const std::string nul_argument("a\0b", 3);
    // Cases with several faults fix the order of the checks. run.bat with 33 arguments, an empty
    // folder and an unknown profile reports the executable; 33 arguments with an empty folder
    // report the arguments.
    const std::vector<Case> cases = {
        {input(relative), profile, kCompanionExecutableNotFound},
        {input(tools / "missing.exe"), profile, kCompanionExecutableNotFound},
        {input(tools / "folder.exe"), profile, kCompanionExecutableNotFound},
        {input(fs::path(exe.native() + std::string(1, '\0'))), profile,
         kCompanionExecutableNotFound},
        {input(tools / "run.bat"), profile, kCompanionNotExe},
        // the executable's checks come before the others
        {with([&](CompanionInput& in) {
             in.executable_path = tools / "run.bat";
             in.arguments.assign(33, "x");
             in.working_directory = "";
         }),
         "nobody", kCompanionNotExe},
        {with([](CompanionInput& in) { in.arguments.assign(33, "x"); }), profile,
         kCompanionArgumentsInvalid},
        {with([](CompanionInput& in) { in.arguments = {std::string(1025, 'x')}; }), profile,
         kCompanionArgumentsInvalid},
        {with([&](CompanionInput& in) {
             // The good argument comes first, so a check that looked only at the first element
             // would let this through.
             in.arguments = {"ok", nul_argument};
         }),
         profile, kCompanionArgumentsInvalid},
        {with([](CompanionInput& in) {
             in.arguments.assign(33, "x");
             in.working_directory = "";
         }),
         profile, kCompanionArgumentsInvalid},
        {with([](CompanionInput& in) { in.working_directory = ""; }), profile,
         kCompanionWorkingDirectoryNotFound},
        {with([](CompanionInput& in) { in.working_directory = "work"; }), profile,
         kCompanionWorkingDirectoryNotFound},
        {with([&](CompanionInput& in) { in.working_directory = w.dir / "gone"; }), profile,
         kCompanionWorkingDirectoryNotFound},
        {with([&](CompanionInput& in) { in.working_directory = exe; }), profile,
         kCompanionWorkingDirectoryNotFound},
        {input(exe), "nobody", kCompanionProfileNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(err(register_companion(w.db(), c.profile, c.in)), AppError::validation(c.text))
            << c.in.executable_path;
    }
    // Counted after all the cases: a refused registration must leave no row behind.
    EXPECT_EQ(w.count("companion_apps"), 0);
}

// The accepting side of the limits whose refusing side is in RegistrationRefusals: 32 arguments
// pass and 33 do not, 1024 characters pass and 1025 do not.
TEST_F(CompanionsTest, ArgumentLimitsAreInclusive) {
    CompanionInput in = input(tools / "a.exe");
    in.arguments.assign(32, std::string(1024, 'x'));
    EXPECT_EQ(ok(register_companion(w.db(), profile, in)).arguments.size(), 32u);
    in.arguments.clear();
    // Registers the same executable for the same profile a second time, so duplicates are allowed;
    // an empty argument list is valid as well.
    EXPECT_TRUE(ok(register_companion(w.db(), profile, in)).arguments.empty());
}

TEST_F(CompanionsTest, ListingIsOrderedByStoredPathAndPerProfile) {
    // Registered in an order that is neither sorted nor the expected result, so a listing in
    // insertion order would fail.
    for (const char* name : {"c.exe", "Tool.EXE", "a.exe", "b.exe"}) {
        ok(register_companion(w.db(), profile, input(tools / name)));
    }
    // If the listing ignored the profile, a.exe would appear twice below.
    ok(register_companion(w.db(), other_profile, input(tools / "a.exe")));
    std::vector<std::string> names;
    for (const CompanionApp& app : ok(select_companions(w.db(), profile))) {
        // File names are enough here: all four share one folder, so their order is the order of
        // the full paths.
        names.push_back(app.executable_path.filename().native());
    }
    // Byte order: capitals first.
    EXPECT_EQ(names, (std::vector<std::string>{"Tool.EXE", "a.exe", "b.exe", "c.exe"}));
    EXPECT_TRUE(ok(select_companions(w.db(), "nobody")).empty());
}

TEST_F(CompanionsTest, UnreadableStoredArgumentsFailTheListing) {
    ok(register_companion(w.db(), profile, input(tools / "a.exe")));
    // In turn: no JSON at all, an object instead of an array, a number as element, a null after a
    // good element, and a valid array followed by extra text.
    for (const char* stored : {"not json", "{\"a\":1}", "[1]", "[\"a\",null]", "[\"a\"] x"}) {
        Connection c = w.connect();
        // No WHERE is needed, as the table holds just the one registered row; each pass overwrites
        // the text of the previous one.
        ok(c.execute("UPDATE companion_apps SET arguments_json = ?1", std::string(stored)));
        EXPECT_EQ(err(select_companions(w.db(), profile)).kind, ErrorKind::Database) << stored;
        const CompanionsStarted started = start_companions(w.db(), profile);
        ASSERT_FALSE(started.status) << stored;
        EXPECT_EQ(started.status.error().kind, ErrorKind::Database) << stored;
        // The row's behaviour would start it every time, so the empty list shows that the stored
        // arguments are read before anything is launched.
        EXPECT_TRUE(started.process_ids.empty());
    }
}

TEST_F(CompanionsTest, DeleteOnlyUnderItsOwnProfile) {
    CompanionApp app = ok(register_companion(w.db(), profile, input(tools / "a.exe")));
    // Another profile's companion gives the same error as one that does not exist, as the repeated
    // deletion below shows.
    EXPECT_EQ(delete_companion_row(w.db(), app.id, other_profile),
              Status(fail(AppError::validation(kCompanionNotFound))));
    EXPECT_EQ(w.count("companion_apps"), 1);
    ok(delete_companion_row(w.db(), app.id, profile));
    EXPECT_EQ(w.count("companion_apps"), 0);
    EXPECT_EQ(delete_companion_row(w.db(), app.id, profile),
              Status(fail(AppError::validation(kCompanionNotFound))));
}

TEST_F(CompanionsTest, StartByBehaviour) {
    // a: started with its arguments in its working folder; b: never; c: already runs.
    CompanionInput a = input(tools / "a.exe", B::AlwaysStartNewInstance);
    a.arguments = {"-x", "two words", ""};
    a.working_directory = w.dir / "work";
    ok(register_companion(w.db(), profile, a));
    ok(register_companion(w.db(), profile, input(tools / "b.exe", B::DoNotStart)));
    ok(register_companion(w.db(), profile, input(tools / "c.exe", B::StartIfNotRunning)));
    // Started through the platform layer rather than start_companions, so c can be recognised only
    // by looking at the running processes.
    auto running_c = platform::os().spawn_detached(tools / "c.exe", {}, std::nullopt);
    ASSERT_TRUE(running_c);
    // A new process may not show its executable at once. Without this wait, the start below could
    // miss c and launch it again.
    ASSERT_TRUE(eventually([&] { return pids_of(tools / "c.exe").size() == 1; }));

    std::vector<std::uint32_t> started = ok(start_companions(w.db(), profile));
    // Only a is reported: b is set never to start, and the running c is skipped without an id.
    ASSERT_EQ(started.size(), 1u);
    const auto pid = static_cast<pid_t>(started[0]);
    // Waits until the process really runs a.exe, because its command line and working folder are
    // read next.
    ASSERT_TRUE(eventually([&] { return pids_of(tools / "a.exe").size() == 1; }));
    EXPECT_EQ(pids_of(tools / "a.exe"), std::vector<pid_t>{pid});
    // The first element is the program's own path, so three stored arguments make four entries,
    // the empty one included.
    EXPECT_EQ(command_line(pid),
              (std::vector<std::string>{(tools / "a.exe").native(), "-x", "two words", ""}));
    EXPECT_EQ(read_link("/proc/" + std::to_string(pid) + "/cwd"), (w.dir / "work").native());
    EXPECT_TRUE(pids_of(tools / "b.exe").empty());
    EXPECT_EQ(pids_of(tools / "c.exe").size(), 1u);

    // Again: a starts a second instance; c still runs, so it is still left alone.
    std::vector<std::uint32_t> again = ok(start_companions(w.db(), profile));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(eventually([&] { return pids_of(tools / "a.exe").size() == 2; }));
    EXPECT_EQ(pids_of(tools / "c.exe").size(), 1u);

    // Once c has ended, it is started.
    ASSERT_EQ(::kill(*running_c, SIGKILL), 0);
    // kill returns before the process is gone; starting too early would still find c running.
    ASSERT_TRUE(eventually([&] { return pids_of(tools / "c.exe").empty(); }));
    std::vector<std::uint32_t> third = ok(start_companions(w.db(), profile));
    // One more instance of a, plus c.
    EXPECT_EQ(third.size(), 2u);
    EXPECT_TRUE(eventually([&] { return pids_of(tools / "c.exe").size() == 1; }));
}

// A Windows companion runs under Wine; seen there as itself, it is not started twice.
TEST_F(CompanionsTest, AWindowsCompanionUnderWineIsRecognisedAsRunning) {
    const fs::path prefix = w.dir / "prefix";
    fs::create_directories(prefix / "drive_c" / "Tools");
    fs::create_directories(prefix / "dosdevices");
    // "MZ" is how a Windows executable begins. These two bytes are not a program that could run by
    // itself, so the start depends on the one named by WINE.
    testing::write_file(prefix / "drive_c" / "Tools" / "Overlay.exe", "MZ");
    const fs::path wine = w.dir / "wine64";
    fs::copy_file(TARVELS_FAKE_WINE, wine);
    // Set before anything starts a thread; this test runs alone in its process.
    const char* before = ::getenv("WINE");
    // The text is copied because setenv may invalidate the pointer from getenv. The optional keeps
    // an unset variable apart from an empty one, so the end of the test can restore either.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("WINE", wine.c_str(), 1);

    const CompanionApp app = ok(register_companion(
        w.db(), profile,
        input(prefix / "drive_c" / "Tools" / "Overlay.exe", B::StartIfNotRunning)));
    const std::vector<std::uint32_t> started = ok(start_companions(w.db(), profile));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(eventually([&] {
        // The started id must be listed under the companion's own path and not under that of
        // wine64; the second start relies on this to find it running.
        return pids_of(app.executable_path) == std::vector{static_cast<pid_t>(started[0])};
    }));
    EXPECT_TRUE(ok(start_companions(w.db(), profile)).empty());

    if (saved) {
        ::setenv("WINE", saved->c_str(), 1);
    } else {
        ::unsetenv("WINE");
    }
}

TEST_F(CompanionsTest, InheritedWorkingFolderWhenNoneIsStored) {
    ok(register_companion(w.db(), profile, input(tools / "a.exe")));
    std::vector<std::uint32_t> started = ok(start_companions(w.db(), profile));
    ASSERT_EQ(started.size(), 1u);
    // With no folder stored, the program gets the current folder of the process that starts it,
    // here the test.
    EXPECT_EQ(read_link("/proc/" + std::to_string(started[0]) + "/cwd"),
              fs::current_path().native());
}

TEST_F(CompanionsTest, FailedStartStopsTheRest) {
    for (const char* name : {"a.exe", "b.exe", "c.exe"}) {
        ok(register_companion(w.db(), profile, input(tools / name)));
    }
    // Removed only now, since registration refuses a missing file. The listing order a, b, c puts
    // the failure in the middle.
    fs::remove(tools / "b.exe");
    // Kept whole rather than passed to ok(), because the status and the ids both matter after a
    // failure.
    const CompanionsStarted started = start_companions(w.db(), profile);
    EXPECT_EQ(started.status, Status(fail(AppError::process(kCompanionStartFailed))));
    // The first runs on, so it is reported; the third was never started.
    ASSERT_EQ(started.process_ids.size(), 1u);
    EXPECT_TRUE(eventually([&] { return pids_of(tools / "a.exe").size() == 1; }));
    EXPECT_EQ(pids_of(tools / "a.exe"),
              std::vector<pid_t>{static_cast<pid_t>(started.process_ids[0])});
    EXPECT_TRUE(pids_of(tools / "c.exe").empty());
}

TEST_F(CompanionsTest, NoCompanionsStartsNothing) {
    EXPECT_TRUE(ok(start_companions(w.db(), profile)).empty());
    EXPECT_TRUE(ok(start_companions(w.db(), "nobody")).empty());
}

TEST(CompanionInputReading, FormsAndRefusals) {
    // The object form is read by key: the unknown "extra" is ignored, and the absent
    // workingDirectory reads as no folder.
    const Json object = Json::parse(
        R"({"executablePath":"/x/a.exe","arguments":["-a"],"behavior":"do_not_start","extra":1})");
    auto read = read_companion_input(object);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (CompanionInput{"/x/a.exe", {"-a"}, std::nullopt, B::DoNotStart}));

    // The array form goes by position: executable, arguments, working folder, behaviour.
    auto from_array =
        read_companion_input(Json::parse(R"(["/x/a.exe",[],"/work","always_start_new_instance"])"));
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array,
              (CompanionInput{"/x/a.exe", {}, fs::path("/work"), B::AlwaysStartNewInstance}));

    auto with_null = read_companion_input(Json::parse(
        R"({"executablePath":"/x/a.exe","arguments":[],"workingDirectory":null,
            "behavior":"start_if_not_running"})"));
    ASSERT_TRUE(with_null) << with_null.error();
    EXPECT_FALSE(with_null->working_directory);

    // Unlike the stored texts, input is read strictly: behaviours must match exactly, arguments
    // must be present as an array of strings, and a working folder must be text or null. The
    // three-element array fails because a position cannot be left out as a key can.
    for (const char* refused : {
             R"({"executablePath":"/x/a.exe","arguments":[],"behavior":"Do_Not_Start"})",
             R"({"executablePath":"/x/a.exe","arguments":[],"behavior":"never"})",
             R"({"executablePath":"/x/a.exe","arguments":[1],"behavior":"do_not_start"})",
             R"({"executablePath":"/x/a.exe","arguments":"-a","behavior":"do_not_start"})",
             R"({"executablePath":"/x/a.exe","behavior":"do_not_start"})",
             R"({"executablePath":"/x/a.exe","arguments":[],"workingDirectory":1,
                 "behavior":"do_not_start"})",
             R"(["/x/a.exe",[],"do_not_start"])",
             R"("/x/a.exe")",
         }) {
        EXPECT_FALSE(read_companion_input(Json::parse(refused))) << refused;
    }
}

TEST(CompanionBehaviorText, StoredTextsReadLeniently) {
    EXPECT_EQ(parse_stored_companion_behavior("do_not_start"), B::DoNotStart);
    EXPECT_EQ(parse_stored_companion_behavior("always_start_new_instance"),
              B::AlwaysStartNewInstance);
    EXPECT_EQ(parse_stored_companion_behavior("start_if_not_running"), B::StartIfNotRunning);
    // Wrong case and empty text fall back to starting only if not running, instead of failing;
    // read_companion_input refuses such a spelling.
    EXPECT_EQ(parse_stored_companion_behavior("DO_NOT_START"), B::StartIfNotRunning);
    EXPECT_EQ(parse_stored_companion_behavior(""), B::StartIfNotRunning);
}

}  // namespace
}  // namespace tarvels
