// The visual-pack commands through the program's dispatcher table, as the page calls them.
#include "commands/visual_pack_commands.h"

#include <optional>

#include <gtest/gtest.h>

#include "components/components.h"
#include "pack_fixture.h"
#include "testing/invoke.h"
#include "visual_packs/visual_pack_registry.h"

namespace tarvels::commands {
namespace {

using packtest::ok;
namespace fs = std::filesystem;

// Each test gets its own fixture object and so its own workspace. The counts below rely on that:
// no pack is registered when a test starts.
class VisualPackCommands : public ::testing::Test {
  protected:
    packtest::Workspace w;

    // The check here is non-fatal because ASSERT cannot be used in a function that returns a
    // value. When the dispatcher gives no reply, a default one is returned and the caller's own
    // expectations still run.
    InvokeReply call(std::string name, Json args = Json::object()) {
        std::optional<InvokeReply> got =
            testing::invoke_command(&w.state, std::move(name), std::move(args));
        EXPECT_TRUE(got.has_value());
        return got.value_or(InvokeReply{});
    }
    // Builds the expected refusal through the same error-to-payload conversion functions, so a
    // test names only the `AppError` it expects.
    static InvokeReply rejected(const AppError& e) {
        return InvokeReply::rejected_with(error_payload_json(to_error_payload(e)));
    }
};

TEST_F(VisualPackCommands, CreateListAssignAndDelete) {
    EXPECT_EQ(call("list_visual_packs"), InvokeReply::resolved_with("[]"));

    const fs::path folder = w.pack_folder("A");
    const InvokeReply created =
        call("create_visual_pack", {{"name", " Cinématique "}, {"rootPath", folder.string()}});
    // Fatal, since the steps below need the stored pack and its id.
    ASSERT_TRUE(created.ok) << created.json;
    const auto packs = ok(select_visual_packs(w.state.database));
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0].name, "Cinématique");
    EXPECT_FALSE(packs[0].is_native);
    // The expected text is made from the row read back from the database, so the reply has to
    // describe what was stored, trimmed name included, and not the arguments that were sent.
    EXPECT_EQ(created.json, to_reply_json(packs[0]).dump());
    EXPECT_EQ(call("list_visual_packs").json, to_reply_json(packs).dump());

    const InvokeReply assigned =
        call("assign_visual_pack", {{"profileId", "p1"}, {"packId", packs[0].id}});
    ASSERT_TRUE(assigned.ok) << assigned.json;
    const auto components = ok(list_profile_components(w.state.database, "p1"));
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(assigned.json, to_reply_json(components[0]).dump());

    EXPECT_EQ(call("delete_visual_pack", {{"packId", packs[0].id}}),
              InvokeReply::resolved_with("null"));
    EXPECT_EQ(call("list_visual_packs"), InvokeReply::resolved_with("[]"));
}

TEST_F(VisualPackCommands, RefusalsComeBackAsPayloadsOrArgumentTexts) {
    const fs::path folder = w.pack_folder("A");
    EXPECT_EQ(call("create_visual_pack", {{"name", "a|b"}, {"rootPath", folder.string()}}),
              rejected(AppError::validation(kPackNameInvalid)));
    // The folder path is absolute, so one more separator gives it two leading ones, as in
    // `//tmp/x`, which marks it as a network share.
    EXPECT_EQ(call("create_visual_pack", {{"name", "A"}, {"rootPath", "/" + folder.string()}}),
              rejected(AppError::path(kPackFolderNotLocal)));
    EXPECT_EQ(call("delete_visual_pack", {{"packId", "unknown"}}),
              rejected(AppError::validation(kPackNotFound)));
    // Both ids are unknown and the profile's refusal is expected, which fixes the order of the
    // checks: profile first, then pack.
    EXPECT_EQ(call("assign_visual_pack", {{"profileId", "nobody"}, {"packId", "unknown"}}),
              rejected(AppError::validation(kPackProfileNotFound)));

    const VisualPackRecord native =
        ok(ensure_native_pack(w.state.database, packtest::Workspace::make_dir(w.packs / "n")));
    EXPECT_EQ(call("delete_visual_pack", {{"packId", native.id}}),
              rejected(AppError::validation(kNativePackProtected)));

    // Unreadable arguments are the shell's plain text; the body does not run.
    const InvokeReply r = call("create_visual_pack", {{"name", "A"}});
    // `rootPath` is missing here. The reply is a bare JSON string, unlike the error payloads that
    // `rejected` builds for the refusals above.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Json::parse(r.json).is_string()) << r.json;
    // A number where a text id is expected is refused as well, although the profile exists.
    EXPECT_FALSE(call("assign_visual_pack", {{"profileId", "p1"}, {"packId", 3}}).ok);
    // The one remaining row is the native pack, so none of the refused create calls left a row
    // behind.
    EXPECT_EQ(ok(select_visual_packs(w.state.database)).size(), 1u);
}

}  // namespace
}  // namespace tarvels::commands
