// The three companion commands through the program's dispatcher: replies as the page
// receives them, error payloads, and the plain-text rejection of an unreadable input (whose
// body never runs).
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "companions/companions.h"
#include "profiles/profile_fixture.h"
#include "profiles/profile_store.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using proftest::ok;

// When ok is false the value has one of two shapes: an object with code and message from a failing
// body, or a bare string when the arguments could not be read.
struct Answer {
    bool ok;
    Json value;
};

// Sends one call through the program's own command table, since no table is passed. The callback
// writes to a local by reference, so the reply must arrive before this function returns.
Answer call(const proftest::Workspace& w, std::string name, Json args) {
    std::optional<commands::InvokeReply> reply;
    commands::InvokeCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.state = &w.state;
    c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
    EXPECT_TRUE(commands::invoke_handler(std::move(c)));
    // Without a reply there is nothing to parse, so the exception ends the test instead of reading
    // an empty optional.
    if (!reply) throw std::runtime_error("no reply");
    return {reply->ok, Json::parse(reply->json)};
}

TEST(CompanionCommands, AddListDelete) {
    proftest::Workspace w;
    // The new profile's id is needed by every later call that should succeed.
    const std::string profile = ok(insert_profile(w.db(), proftest::input_named("Alpha"))).id;
    fs::create_directories(w.dir / "tools");
    // b.exe is added before a.exe, so the listing check further down can tell the returned order
    // from the order of insertion.
    testing::write_file(w.dir / "tools" / "b.exe", "MZ");
    testing::write_file(w.dir / "tools" / "a.exe", "MZ");

    const Answer added =
        call(w, "add_companion",
             Json{{"profileId", profile},
                  {"input", Json{{"executablePath", (w.dir / "tools" / "b.exe").native()},
                                 {"arguments", Json::array({"-q"})},
                                 {"behavior", "do_not_start"}}}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    // Compared as text to fix the key order. The id is spliced in from the reply itself because it
    // is not known beforehand, and the working directory left out of the input comes back as an
    // explicit null.
    EXPECT_EQ(added.value.dump(),
              R"({"id":")" + added.value["id"].get<std::string>() + R"(","profileId":")" + profile +
                  R"(","executablePath":")" + (w.dir / "tools" / "b.exe").native() +
                  R"(","arguments":["-q"],"workingDirectory":null,"behavior":"do_not_start"})");

    // The array form of the input.
    const Answer second =
        call(w, "add_companion",
             Json{{"profileId", profile},
                  {"input", Json::array({(w.dir / "tools" / "a.exe").native(), Json::array(),
                                         w.dir.path().native(), "always_start_new_instance"})}});
    // Here the fields are told apart by position alone: executable, arguments, working directory,
    // behavior.
    ASSERT_TRUE(second.ok) << second.value.dump();

    const Answer listed = call(w, "list_companions", Json{{"profileId", profile}});
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 2u);
    // The companion added last is listed first: a.exe comes before b.exe, so the list does not
    // follow insertion.
    EXPECT_EQ(listed.value[0]["id"], second.value["id"]);
    EXPECT_EQ(listed.value[1], added.value);

    // The id is real but the profile is not its owner, so the delete is refused. The entry must
    // survive this, as the next delete uses the same id and succeeds.
    const Answer wrong =
        call(w, "delete_companion", Json{{"profileId", "other"}, {"id", added.value["id"]}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value["code"], "VALIDATION_ERROR");
    EXPECT_EQ(wrong.value["message"], kCompanionNotFound);

    const Answer deleted =
        call(w, "delete_companion", Json{{"profileId", profile}, {"id", added.value["id"]}});
    ASSERT_TRUE(deleted.ok);
    EXPECT_TRUE(deleted.value.is_null());
    // Two were added and one deleted, so one remains.
    EXPECT_EQ(call(w, "list_companions", Json{{"profileId", profile}}).value.size(), 1u);
}

TEST(CompanionCommands, RefusalsAndRejections) {
    proftest::Workspace w;
    const std::string profile = ok(insert_profile(w.db(), proftest::input_named("Alpha"))).id;

    const Answer missing = call(w, "add_companion",
                                Json{{"profileId", profile},
                                     {"input", Json{{"executablePath", "relative.exe"},
                                                    {"arguments", Json::array()},
                                                    {"behavior", "do_not_start"}}}});
    EXPECT_FALSE(missing.ok);
    // This refusal comes from the body, so it is an object with a message, unlike the bare string
    // checked next.
    EXPECT_EQ(missing.value["message"], kCompanionExecutableNotFound);

    // An unknown behaviour is refused while the arguments are read: a plain text.
    const Answer unread = call(w, "add_companion",
                               Json{{"profileId", profile},
                                    {"input", Json{{"executablePath", "/x/a.exe"},
                                                   {"arguments", Json::array()},
                                                   {"behavior", "sometimes"}}}});
    EXPECT_FALSE(unread.ok);
    ASSERT_TRUE(unread.value.is_string());
    // The text must quote the offending value, so that the reader can see which word was refused.
    EXPECT_NE(unread.value.get<std::string>().find("sometimes"), std::string::npos);

    // A profile that does not exist gives an empty array and not an error.
    EXPECT_EQ(call(w, "list_companions", Json{{"profileId", "nobody"}}).value, Json::array());
    // Counts the table directly: neither of the two refused adds may leave a row behind.
    EXPECT_EQ(w.count("companion_apps"), 0);
}

}  // namespace
}  // namespace tarvels
