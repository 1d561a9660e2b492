// The bridge's wire form: calls parsed strictly, replies wrapped without losing key order,
// and the origin test that keeps every other page away from the commands.
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace tarvels::shell {
namespace {

// An ordered_json keeps members in the order they came, so comparing the dumped text checks order
// as well as content: a sorting object would give a, b, profileId. Each ASSERT ends the test
// before an empty optional is read.
TEST(Bridge, CallsAreParsedStrictly) {
    auto ok = parse_bridge_call(R"({"cmd":"delete_profile","args":{"profileId":"p","b":1,"a":2}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->name, "delete_profile");
    EXPECT_EQ(ok->args.dump(), R"({"profileId":"p","b":1,"a":2})");

    auto no_args = parse_bridge_call(R"({"cmd":"bootstrap"})");
    ASSERT_TRUE(no_args.has_value());
    // Absent `args` become an empty object, not null, and an absent `id` an empty string, so
    // neither needs a presence check.
    EXPECT_EQ(no_args->args, nlohmann::ordered_json::object());
    EXPECT_EQ(no_args->id, "");

    // The page's id for the call, which a late answer names.
    auto with_id = parse_bridge_call(R"({"cmd":"plugin:dialog|open","args":{},"id":"k3x:7"})");
    ASSERT_TRUE(with_id.has_value());
    EXPECT_EQ(with_id->id, "k3x:7");

    // `cmd` must be a string, the top level an object with nothing after it, and an `id` that is
    // present a string, so null is not the same as absent. A plain nlohmann parse accepts both the
    // doubled key and the leading byte order mark, so refusing them takes extra checks.
    for (const char* bad :
         {R"({"cmd":"a","args":{"k":1,"k":2}})",  // a key twice: refused, not last-wins
          R"({"cmd":1})", R"({"args":{}})", R"(["bootstrap",{}])", R"({"cmd":"a"} x)",
          "\xEF\xBB\xBF{\"cmd\":\"a\"}", "", "not json", R"({"cmd":"a","id":7})",
          R"({"cmd":"a","id":null})"}) {
        EXPECT_FALSE(parse_bridge_call(bad).has_value()) << bad;
    }
}

TEST(Bridge, RepliesAreEnvelopesAroundTheJsonText) {
    // resolved_with takes text that is already JSON, so z stays before a and `null` below is the
    // JSON null; rejected_with_text takes plain words, which come out as a quoted JSON string.
    EXPECT_EQ(reply_envelope(commands::InvokeReply::resolved_with(R"({"z":1,"a":[null]})")),
              R"({"ok":true,"value":{"z":1,"a":[null]}})");
    EXPECT_EQ(reply_envelope(commands::InvokeReply::resolved_with("null")),
              R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(commands::InvokeReply::rejected_with_text("command x not found")),
              R"({"ok":false,"error":"command x not found"})");
    EXPECT_EQ(reply_envelope(commands::InvokeReply::rejected_with(
                  nlohmann::ordered_json{{"code", "IO_ERROR"}, {"message", "m"}})),
              R"({"ok":false,"error":{"code":"IO_ERROR","message":"m"}})");
    // A text that is not UTF-8 still gets an answer.
    auto odd = commands::InvokeReply::rejected_with_text("bad \xff byte");
    EXPECT_FALSE(odd.ok);
    // nlohmann's dump throws on invalid UTF-8 by default. What stands in for the byte is left
    // open; the envelope must only be valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(reply_envelope(odd)));
}

TEST(Bridge, OnlyTheAppsOwnPagesAreTheAppsOrigin) {
    struct Case {
        const char* uri;
        bool app;
    };
    for (const Case& c :
         {Case{"tarvels://localhost/", true}, Case{"tarvels://localhost/index.html", true},
          Case{"tarvels://localhost/index.html?x#y", true}, Case{"tarvels://localhost", false},
          Case{"tarvels://localhost.evil/", false}, Case{"tarvels://localhost@evil/", false},
          Case{"tarvels://localhost:8080/", false}, Case{"tarvels://other/", false},
          Case{"http://localhost/", false}, Case{"https://example.com/tarvels://localhost/", false},
          Case{"about:blank", false}, Case{"asset://localhost/", false}, Case{"", false}}) {
        EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
    }
}

TEST(Bridge, EventNames) {
    for (const char* good : {"session-ended", "a/b:c_d", "X1"}) {
        EXPECT_TRUE(is_valid_event_name(good)) << good;
    }
    for (const char* bad : {"", "a b", "a.b", "ev\"ent", "é"}) {
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    }
}

TEST(Bridge, ListenAndUnlistenArgumentsAreChecked) {
    using Json = nlohmann::ordered_json;
    auto event = read_listen_event(Json::parse(R"({"event":"session-ended","x":1})"));
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(*event, "session-ended");
    // Each text is well-formed JSON, so the refusal comes from read_listen_event and not from the
    // parse; all share one error text.
    for (const char* bad : {R"({})", R"({"event":null})", R"({"event":7})", R"({"event":""})",
                            R"({"event":"a b"})", R"(["session-ended"])"}) {
        auto refused = read_listen_event(Json::parse(bad));
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(),
                  "invalid args `event` for command `plugin:event|listen`: expected an event "
                  "name of letters, digits, '-', '/', ':', '_'")
            << bad;
    }

    auto id = read_listener_id(Json::parse(R"({"event":"e","eventId":7})"));
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, 7u);
    // Nothing is converted: -1 does not wrap to a large unsigned id, 1.5 is not cut to 1, and a
    // quoted 7 is no number.
    for (const char* bad : {R"({})", R"({"eventId":-1})", R"({"eventId":1.5})",
                            R"({"eventId":"7"})", R"({"eventId":null})"}) {
        auto refused = read_listener_id(Json::parse(bad));
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(),
                  "invalid args `eventId` for command `plugin:event|unlisten`: expected a "
                  "listener id")
            << bad;
    }
}

TEST(Bridge, ScriptDefinesTheEntryPointAndUsesTheHandler) {
    std::string_view s = bridge_script();
    EXPECT_NE(s.find("__TARVELS_IPC__"), std::string_view::npos);
    // WebKit shows a registered handler to the page under messageHandlers by its name, so the
    // script must spell kMessageHandler's value exactly.
    EXPECT_NE(s.find("messageHandlers." + std::string(kMessageHandler)), std::string_view::npos);
    EXPECT_NE(deliver_event_body().find("__TARVELS_DELIVER__"), std::string_view::npos);
    EXPECT_NE(answer_body().find("__TARVELS_ANSWER__"), std::string_view::npos);
    EXPECT_NE(s.find("__TARVELS_ANSWER__"), std::string_view::npos);
}

}  // namespace
}  // namespace tarvels::shell
