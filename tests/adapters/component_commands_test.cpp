// The component commands through the program's dispatcher table, as the page calls them.
#include "commands/component_commands.h"

#include <gtest/gtest.h>

#include <optional>

#include "adapters/citizenfx/capture.h"
#include "components/component_fixture.h"
#include "settings/settings.h"
#include "testing/invoke.h"

namespace tarvels::commands {
namespace {

using comptest::ok;
namespace fs = std::filesystem;

// Sends commands by name with JSON arguments and compares the replies with what the library's own
// functions give for the same state. The commands and the direct database calls share one
// workspace, so a test can read back what a command wrote. One test follows a component from
// refused capture to captured to switched off; the other separates refusals made by a command's
// body from arguments that could not be read.
class ComponentCommands : public ::testing::Test {
  protected:
    comptest::Workspace w;

    void SetUp() override { w.add_profile("p1"); }

    InvokeReply call(std::string name, Json args) {
        std::optional<InvokeReply> got =
            testing::invoke_command(&w.state, std::move(name), std::move(args));
        // An ASSERT cannot be used in a function that returns a value, so an unknown command is
        // recorded as a failure and the test goes on with an empty reply.
        EXPECT_TRUE(got.has_value());
        return got.value_or(InvokeReply{});
    }
    static std::string payload(const AppError& e) {
        return error_payload_json(to_error_payload(e)).dump();
    }
};

TEST_F(ComponentCommands, CaptureListAndSwitch) {
    const Json args = {{"profileId", "p1"}, {"path", (w.fivem / "CitizenFX.ini").string()}};
    // The same arguments succeed further down, once the file and the setting exist.
    EXPECT_EQ(call("capture_citizenfx", args),
              InvokeReply::rejected_with(error_payload_json(
                  to_error_payload(AppError::validation(kCitizenFxNoDataFolder)))));

    // The refused capture left no row behind.
    EXPECT_EQ(call("list_components", {{"profileId", "p1"}}), InvokeReply::resolved_with("[]"));

    testing::write_file(w.fivem / "CitizenFX.ini", "[Game]\nA=1\n");
    AppSettings settings = default_settings();
    settings.fivem_data_directory = w.fivem;
    ok(persist_settings(w.state.database, settings));
    const InvokeReply captured = call("capture_citizenfx", args);
    ASSERT_TRUE(captured.ok) << captured.json;
    const auto listed = ok(list_profile_components(w.state.database, "p1"));
    ASSERT_EQ(listed.size(), 1u);
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(captured.json, to_reply_json(listed[0]).dump());
    EXPECT_EQ(call("list_components", {{"profileId", "p1"}}).json, to_reply_json(listed).dump());

    const InvokeReply off = call("set_component_enabled",
                                 {{"profileId", "p1"}, {"kind", "citizenfx"}, {"enabled", false}});
    ASSERT_TRUE(off.ok) << off.json;
    EXPECT_EQ(Json::parse(off.json)["enabled"], false);
    // Switching off keeps the component's id, so it is the same component and not a new one.
    EXPECT_EQ(Json::parse(off.json)["id"], listed[0].id);
}

TEST_F(ComponentCommands, RefusalsComeBackAsPayloadsOrArgumentTexts) {
    // Kinds are matched exactly: "citizenfx" is accepted above, while this spelling is unknown.
    InvokeReply r = call("set_component_enabled",
                         {{"profileId", "p1"}, {"kind", "CitizenFX"}, {"enabled", true}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, payload(AppError::validation(kComponentKindUnknown)));

    // This kind is known, but the profile has no such component, which gives a different error.
    r = call("set_component_enabled",
             {{"profileId", "p1"}, {"kind", "visual_pack"}, {"enabled", true}});
    EXPECT_EQ(r.json, payload(AppError::validation(kComponentRowMissing)));

    // Unreadable arguments are the shell's plain text; the body does not run.
    r = call("set_component_enabled",
             {{"profileId", "p1"}, {"kind", "citizenfx"}, {"enabled", "yes"}});
    EXPECT_FALSE(r.ok);
    // A body's refusal is an error payload; this one is a bare JSON string.
    EXPECT_TRUE(Json::parse(r.json).is_string()) << r.json;
    r = call("capture_citizenfx", {{"profileId", "p1"}});
    EXPECT_EQ(r, InvokeReply::rejected_with_text(
                     invalid_args_text("capture_citizenfx", "path", "missing required key")));
}

}  // namespace
}  // namespace tarvels::commands
