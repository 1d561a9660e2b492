// The launch preview: the switches and the target's two forms over tables, the order in
// which the checks refuse, the canonical executable, and `preview_launch` on a real
// database with real settings, also through the program's dispatcher.
#include "launch/launch_preview.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apply/profile_preview.h"
#include "commands/dispatcher.h"
#include "profiles/profile_fixture.h"
#include "profiles/profile_store.h"
#include "settings/discovery.h"
#include "settings/settings.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using proftest::err;
using proftest::ok;

using Strings = std::vector<std::string>;

// Each test gets a new fixture object, so the workspace, its database and the name counter start
// afresh every time. A test that needs settings calls configure itself, because one of the refusal
// tests relies on no FiveM.exe having been set.
class LaunchPreviewTest : public ::testing::Test {
  protected:
    // The executable check looks at the disk: a path with no file behind it is refused as not
    // found. The file must therefore exist before a test can reach the later checks through exe.
    void SetUp() override {
        fs::create_directories(w.dir / "FiveM");
        testing::write_file(exe, "MZ");
    }

    // Stores a profile through the real insert and returns its id. The counter gives the names
    // "Profil 1", "Profil 2" and so on, so two profiles of one test never share a name. An
    // argument left out stays nullopt, which means no value, unlike a pure mode of 0.
    std::string add_profile(std::optional<std::string> target = std::nullopt,
                            std::optional<std::uint8_t> pure = std::nullopt,
                            std::optional<std::uint32_t> build = std::nullopt) {
        ProfileInput input = proftest::input_named("Profil " + std::to_string(++made));
        input.server_target = std::move(target);
        input.pure_mode = pure;
        input.game_build = build;
        return ok(insert_profile(w.db(), input)).id;
    }

    // Starts from the defaults and changes one field, so a second call in the same test replaces
    // the path of the first. The path may name a file that does not exist; the preview reports
    // that, not the saving.
    void configure(std::optional<fs::path> executable) {
        AppSettings settings = default_settings();
        settings.fivem_executable = std::move(executable);
        ok(persist_settings(w.db(), settings));
    }

    // Must stay above exe: members are initialised in declaration order and the initialiser of exe
    // reads w.dir.
    proftest::Workspace w;
    fs::path exe = w.dir / "FiveM" / "FiveM.exe";
    int made = 0;
};

TEST_F(LaunchPreviewTest, Switches) {
    struct Case {
        std::optional<std::uint8_t> pure;
        std::optional<std::uint32_t> build;
        Strings arguments;
    };
    // Pure mode 0 is a real value and gives "-pure_0", while nullopt gives no switch at all. With
    // both set, the pure switch comes before the build. The builds 1000 and 99999 are the ends of
    // the accepted range, as 999 and 100000 are refused in the next test.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {}},   {0, std::nullopt, {"-pure_0"}},
        {2, std::nullopt, {"-pure_2"}},     {std::nullopt, 1000, {"-b1000"}},
        {std::nullopt, 99999, {"-b99999"}}, {1, 2944, {"-pure_1", "-b2944"}},
    };
    for (const Case& c : cases) {
        LaunchPreview p = ok(build_launch_preview(exe, std::nullopt, c.pure, c.build));
        EXPECT_EQ(p.arguments, c.arguments);
        EXPECT_EQ(p.executable, exe);
        // The three server fields go together: without a target none of them is filled.
        EXPECT_FALSE(p.server);
        EXPECT_FALSE(p.protocol_uri);
        EXPECT_FALSE(p.fallback_command);
    }
}

TEST_F(LaunchPreviewTest, RefusalsComeInTheirOrder) {
    struct Case {
        fs::path executable;
        std::optional<std::string> target;
        std::optional<std::uint8_t> pure;
        std::optional<std::uint32_t> build;
        ErrorKind kind;
        std::string text;
    };
    // No file is written under this name, so the row that uses it stops at the existence check.
    const fs::path missing = w.dir / "FiveM" / "missing.exe";
    const fs::path other = w.dir / "FiveM" / "GTA5.exe";
    // This file has to exist, otherwise its row would be refused as not found before the name is
    // looked at.
    testing::write_file(other, "MZ");
    // The rows with several faults prove the order by mending one input at a time. With everything
    // wrong the executable is reported; with exe it is pure mode 3, with pure mode 1 it is build
    // 999, and with build 2944 it is at last the target "my server". The other rows have a single
    // fault each, such as 255, the largest value the pure mode type can hold.
    const std::vector<Case> cases = {
        {missing, "my server", 3, 999, ErrorKind::Validation, kFivemExeNotFound},
        {other, std::nullopt, std::nullopt, std::nullopt, ErrorKind::Validation,
         kFivemExeWrongName},
        {exe, "my server", 3, 999, ErrorKind::Validation, kLaunchPureModeInvalid},
        {exe, std::nullopt, 255, std::nullopt, ErrorKind::Validation, kLaunchPureModeInvalid},
        {exe, "my server", 1, 999, ErrorKind::Validation, kLaunchGameBuildInvalid},
        {exe, std::nullopt, std::nullopt, 100000, ErrorKind::Validation, kLaunchGameBuildInvalid},
        {exe, std::nullopt, std::nullopt, 0, ErrorKind::Validation, kLaunchGameBuildInvalid},
        {exe, "my server", 1, 2944, ErrorKind::Validation, kHostPortInvalid},
        {exe, "https://user@h/", std::nullopt, std::nullopt, ErrorKind::Validation,
         kUrlCredentials},
        {exe, std::string("a\xff"), std::nullopt, std::nullopt, ErrorKind::Validation,
         kTargetForbiddenCharacters},
    };
    for (const Case& c : cases) {
        AppError e = err(build_launch_preview(c.executable, c.target, c.pure, c.build));
        EXPECT_EQ(e.kind, c.kind) << c.text;
        // Every row expects the same kind, so only the text shows which check refused.
        EXPECT_EQ(e.text, c.text);
    }
}

TEST_F(LaunchPreviewTest, ServerTargetForms) {
    struct Case {
        std::string target;
        std::string kind;
        std::string normalized;
        std::string protocol;
        std::string fallback;
    };
    // Both output forms are made from the normalised text, not from what was entered. The join
    // link loses its outer spaces and its address, and its code is lower-cased: "AbC123" becomes
    // "abc123". In the last row U+00A0 is the bytes C2 A0, which become "%c2%a0", and the missing
    // port is filled in as 30120.
    const std::vector<Case> cases = {
        {"127.0.0.1:30120", "host_port", "127.0.0.1:30120",
         "fivem://connect/127%2E0%2E0%2E1%3A30120", "connect 127.0.0.1:30120"},
        {"abc123", "cfx_join_code", "abc123", "fivem://connect/abc123", "connect abc123"},
        {"  https://cfx.re/join/AbC123 ", "cfx_join_code", "abc123", "fivem://connect/abc123",
         "connect abc123"},
        {"https://My-Server.example/a_b~c", "https_url", "https://my-server.example/a_b~c",
         "fivem://connect/https%3A%2F%2Fmy%2Dserver%2Eexample%2Fa%5Fb%7Ec",
         "connect https://my-server.example/a_b~c"},
        // A '%' of the normalised text is encoded again.
        {"a\u00a0b", "host_port", "a%c2%a0b:30120", "fivem://connect/a%25c2%25a0b%3A30120",
         "connect a%c2%a0b:30120"},
    };
    for (const Case& c : cases) {
        LaunchPreview p = ok(build_launch_preview(exe, c.target, std::nullopt, std::nullopt));
        // Has to be an ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(p.server) << c.target;
        EXPECT_EQ(server_target_kind_text(p.server->kind), c.kind);
        EXPECT_EQ(p.server->normalized, c.normalized);
        EXPECT_EQ(p.protocol_uri, c.protocol);
        EXPECT_EQ(p.fallback_command, c.fallback);
        EXPECT_EQ(p.arguments, Strings{}) << "the address is not one of the switches";
    }
}

// A blank target counts as no target, whereas a bad one such as "my server" is an error. Blank
// covers Unicode white space too: the last string holds a tab, U+3000 and U+00A0. The pure mode is
// still turned into its switch.
TEST_F(LaunchPreviewTest, BlankTargetMeansNoServerAndNoCheck) {
    for (std::string blank : {"", "   ", "\t\u3000\u00a0"}) {
        LaunchPreview p = ok(build_launch_preview(exe, blank, 1, std::nullopt));
        EXPECT_FALSE(p.server);
        EXPECT_FALSE(p.protocol_uri);
        EXPECT_FALSE(p.fallback_command);
        EXPECT_EQ(p.arguments, Strings{"-pure_1"});
    }
}

// The encoder is stricter than the usual URI rules, which let "-", ".", "_" and "~" stand as they
// are. It works byte by byte with upper-case hex digits, so U+00E9 gives "%C3%A9", and a lone 0xFF
// is encoded rather than refused.
TEST(LaunchPreviewText, PercentEncodingKeepsOnlyAsciiLettersAndDigits) {
    EXPECT_EQ(percent_encode_target("AZaz09"), "AZaz09");
    EXPECT_EQ(percent_encode_target("-._~:/ %"), "%2D%2E%5F%7E%3A%2F%20%25");
    EXPECT_EQ(percent_encode_target("\u00e9\xff"), "%C3%A9%FF");
    // The explicit length keeps the NUL and the "b"; built from the bare literal, the string would
    // end after "a".
    EXPECT_EQ(percent_encode_target(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(percent_encode_target(""), "");
}

TEST(LaunchPreviewText, ConsoleCommandQuotesWhiteSpaceAndQuotes) {
    struct Case {
        std::string target;
        std::string command;
    };
    // Double quotes are removed from the target, and their presence alone is enough to have the
    // result quoted: a"b has no white space, yet its command carries "ab" in quotes. A target that
    // already has quotes around it gets one pair, not two. An apostrophe changes nothing.
    const std::vector<Case> cases = {
        {"127.0.0.1:30120", "connect 127.0.0.1:30120"},
        {"my host", "connect \"my host\""},
        {"a\"b", "connect \"ab\""},
        {"\"a b\"", "connect \"a b\""},
        {"a\u00a0b", "connect \"a\u00a0b\""},  // no-break space is white space
        {"a\u3000b", "connect \"a\u3000b\""},
        {"a\tb", "connect \"a\tb\""},
        {"a'b", "connect a'b"},
        {"a\u200bb", "connect a\u200bb"},  // zero width space is not White_Space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console_connect_command(c.target), c.command) << c.target;
    }
}

TEST_F(LaunchPreviewTest, ExecutableIsTheCanonicalPath) {
    fs::create_directory_symlink(w.dir / "FiveM", w.dir / "link");
    // The second path is joined as text because operator/ would not do it: a right-hand side that
    // starts with a slash is absolute and replaces the left one.
    for (const fs::path& written :
         {w.dir / "link" / "FiveM.exe", fs::path(w.dir.path().native() + "//FiveM/./FiveM.exe")}) {
        LaunchPreview p = ok(build_launch_preview(written, std::nullopt, std::nullopt, 2944));
        // Compares the native strings, since path equality goes by components and would overlook a
        // doubled slash. The test also needs the workspace folder to be canonical itself, or exe
        // would differ from the result.
        EXPECT_EQ(p.executable.native(), exe.native()) << written;
    }
}

TEST_F(LaunchPreviewTest, CommandLineEndsWithTheAddress) {
    LaunchPreview with = ok(build_launch_preview(exe, "abc123", 0, 2944));
    // The switches come first and the protocol address last. The extra parentheses are needed
    // because the preprocessor does not treat braces as grouping and would split the list at its
    // commas.
    EXPECT_EQ(fivem_command_arguments(with),
              (Strings{"-pure_0", "-b2944", "fivem://connect/abc123"}));
    LaunchPreview without = ok(build_launch_preview(exe, std::nullopt, std::nullopt, 2944));
    EXPECT_EQ(fivem_command_arguments(without), Strings{"-b2944"});
}

TEST_F(LaunchPreviewTest, PreviewOfAStoredProfile) {
    configure(exe);
    // The target is normalised when the profile is stored: the leading "connect" goes and port
    // 30120 is added.
    const std::string id = add_profile("connect 127.0.0.1", 1, 2944);
    LaunchPreview p = ok(preview_launch(w.state, id));
    EXPECT_EQ(p.executable, exe);
    EXPECT_EQ(p.arguments, (Strings{"-pure_1", "-b2944"}));
    ASSERT_TRUE(p.server);
    // The profile holds the normalised target, which is what is normalised again.
    EXPECT_EQ(p.server->original, "127.0.0.1:30120");
    EXPECT_EQ(p.server->normalized, "127.0.0.1:30120");

    const Json json = launch_preview_json(p);
    // The dump can be compared as text because ordered_json keeps the keys in the order they were
    // inserted. The path is pasted in unescaped, so it must hold no character that JSON would
    // escape.
    EXPECT_EQ(json.dump(), R"({"executable":")" + exe.native() +
                               R"(","arguments":["-pure_1","-b2944"],"server":{"kind":"host_port",)"
                               R"("original":"127.0.0.1:30120","normalized":"127.0.0.1:30120"},)"
                               R"("protocolUri":"fivem://connect/127%2E0%2E0%2E1%3A30120",)"
                               R"("fallbackCommand":"connect 127.0.0.1:30120"})");
    // Absent values are written as null and the argument list as an empty array; no key is left
    // out.
    EXPECT_EQ(launch_preview_json(ok(preview_launch(w.state, add_profile()))).dump(),
              R"({"executable":")" + exe.native() +
                  R"(","arguments":[],"server":null,"protocolUri":null,"fallbackCommand":null})");
}

TEST_F(LaunchPreviewTest, PreviewRefusalsComeInTheirOrder) {
    // Unknown profile before the settings, which are not even configured here.
    AppError unknown = err(preview_launch(w.state, "no-such-profile"));
    EXPECT_EQ(unknown, AppError::validation(kProfileNotFound));

    // A missing FiveM.exe setting before an invalid pure mode in the stored profile (the
    // schema's checks are switched off to store one).
    const std::string id = add_profile();
    // Both values are invalid on purpose, so each later step can mend one thing and meet the next
    // refusal. The UPDATE has no WHERE clause and changes every stored profile.
    w.exec(
        "PRAGMA ignore_check_constraints = ON; "
        "UPDATE profiles SET pure_mode = 5, game_build = 12");
    EXPECT_EQ(err(preview_launch(w.state, id)),
              AppError::validation(kFivemExecutableNotConfigured));

    configure(w.dir / "FiveM" / "missing.exe");
    EXPECT_EQ(err(preview_launch(w.state, id)), AppError::validation(kFivemExeNotFound));
    configure(exe);
    EXPECT_EQ(err(preview_launch(w.state, id)), AppError::validation(kLaunchPureModeInvalid));
    // With the pure mode cleared, build 12 is the only fault left and its check is reached at
    // last.
    w.exec("PRAGMA ignore_check_constraints = ON; UPDATE profiles SET pure_mode = NULL");
    EXPECT_EQ(err(preview_launch(w.state, id)), AppError::validation(kLaunchGameBuildInvalid));
}

TEST_F(LaunchPreviewTest, CommandThroughTheDispatcher) {
    configure(exe);
    const std::string id = add_profile("abc123");
    // Sends one call through the dispatcher and returns its reply. The callback writes to a local
    // variable, so the handler has to answer before invoke_handler returns; with no answer by
    // then, value() throws and the test fails.
    auto call = [&](Json args) {
        std::optional<commands::InvokeReply> reply;
        commands::InvokeCall c;
        c.name = "preview_launch";
        c.args = std::move(args);
        c.state = &w.state;
        c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
        EXPECT_TRUE(commands::invoke_handler(std::move(c)));
        return reply.value();
    };

    commands::InvokeReply good = call(Json{{"profileId", id}});
    ASSERT_TRUE(good.ok) << good.json;
    EXPECT_EQ(Json::parse(good.json)["protocolUri"], "fivem://connect/abc123");

    // A refusal by the command itself arrives as an object with a code and a message.
    commands::InvokeReply bad = call(Json{{"profileId", "nobody"}});
    EXPECT_FALSE(bad.ok);
    const Json payload = Json::parse(bad.json);
    EXPECT_EQ(payload["code"], "VALIDATION_ERROR");
    EXPECT_EQ(payload["message"], kProfileNotFound);

    // Without profileId the arguments cannot be read, and the error is then a plain JSON string,
    // not the object above. A caller has to handle both shapes.
    commands::InvokeReply unread = call(Json::object());
    EXPECT_FALSE(unread.ok);
    EXPECT_TRUE(Json::parse(unread.json).is_string());
}

}  // namespace
}  // namespace tarvels
