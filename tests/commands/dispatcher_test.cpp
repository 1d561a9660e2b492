// The dispatcher's mechanics, through a table of test commands built with the same
// wrapper helper as the program's own: name matching, argument reading in table order,
// the two forms of rejection and the writing of replies.
#include "commands/dispatcher.h"

#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvels::commands {
namespace {

// What the test bodies saw, so a test can prove a body did not run.
std::vector<std::string> g_ran;

// Takes no arguments and builds its expected value by hand, without map_command_error. Putting "b"
// before "a" is deliberate: a reply writer that sorted its keys would give {"a":2,"b":1} and fail
// the exact text comparison in the key order test.
InvokeReply invoke_bootstrap(const InvokeCall& call) {
    return run_command(call, "bootstrap", [](const AppState&) -> std::expected<Json, BoxedPayload> {
        g_ran.push_back("bootstrap");
        return Json{{"b", 1}, {"a", 2}};
    });
}

// The id picks the outcome: "unknown" takes the failing path, and any other string succeeds
// without a value. One command thus covers both the error payload and the null reply.
InvokeReply invoke_delete_profile(const InvokeCall& call) {
    return run_command(
        call, "delete_profile",
        [](const AppState&, std::string id) {
            // Recorded before the branch, so a call that ends in an error still leaves its entry.
            g_ran.push_back("delete_profile " + id);
            if (id == "unknown") {
                return map_command_error(Status(fail(AppError::validation("Profil introuvable."))));
            }
            // A successful Status carries no value; the reply for it is the JSON text null.
            return map_command_error(Status{});
        },
        text("profileId"));
}

// The descriptors after the lambda pair with its parameters by position. Both profileId and kind
// are strings, so swapping them would still compile; only the recorded line and the rejection
// order would show it.
InvokeReply invoke_set_component_enabled(const InvokeCall& call) {
    return run_command(
        call, "set_component_enabled",
        [](const AppState&, std::string profile, std::string kind, bool enabled) {
            g_ran.push_back("set_component_enabled " + profile + " " + kind + " " +
                            (enabled ? "true" : "false"));
            return map_command_error(Result<Json>(Json{{"enabled", enabled}}));
        },
        text("profileId"), text("kind"), boolean("enabled"));
}

struct Discovery {
    std::string where;
};
// The body below returns a Discovery and not a Json, so this function supplies the conversion. It
// must stay visible beside the type.
Json to_reply_json(const Discovery& d) {
    return Json{{"where", d.where}};
}

// No state, cannot fail, a record written by its own to_reply_json.
InvokeReply invoke_refresh_discovery(const InvokeCall& call) {
    // The lambda has no AppState parameter, which is why this command still resolves when the call
    // carries a null state pointer.
    return run_command(call, "refresh_discovery", [] {
        g_ran.push_back("refresh_discovery");
        // The string holds single backslashes once compiled; the JSON writer doubles them again,
        // as the expected reply shows.
        return Discovery{"C:\\Games\\FiveM"};
    });
}

// The profile id is left unnamed because the body ignores it, yet its descriptor stays: the
// argument must still be present and be a string before the path is read.
InvokeReply invoke_capture_citizenfx(const InvokeCall& call) {
    return run_command(
        call, "capture_citizenfx",
        [](const AppState&, std::string, std::filesystem::path p) {
            // Recorded before the reply is written, so a path that later proves impossible to
            // serialize still shows that the body ran.
            g_ran.push_back("capture_citizenfx " + p.string());
            // The path comes back as given; a name that is not UTF-8 cannot be written.
            return map_command_error(Result<Json>(Json(p.string())));
        },
        text("profileId"), path("path"));
}

// Bodies that let an exception escape, as a library may: out of memory, a library's own
// exception, something that is not even a std::exception, and a wrapper of its own.
InvokeReply invoke_export_profile(const InvokeCall& call) {
    // The return type is spelled out because every route through the body throws: with no return
    // statement the lambda would be deduced as void.
    return run_command(
        call, "export_profile",
        [](const AppState&, std::string what) -> std::expected<Json, BoxedPayload> {
            g_ran.push_back("export_profile " + what);
            if (what == "bad_alloc") throw std::bad_alloc();
            if (what == "library") throw std::out_of_range("vector::_M_range_check");
            // An int does not derive from std::exception, so a handler for that base class alone
            // would let it through.
            throw 42;
        },
        text("what"));
}
// Throws before run_command is entered, so the reply for this one has to come from the code that
// calls the wrapper.
InvokeReply invoke_import_profile(const InvokeCall&) {
    throw std::runtime_error("thrown outside run_command");
}

// Handed to invoke_handler explicitly, so these tests run the bodies above and not the program's
// own commands. A name must be listed here before a test can reach it.
const std::vector<CommandEntry> kTestTable = {
    {"export_profile", invoke_export_profile},
    {"import_profile", invoke_import_profile},
    {"bootstrap", invoke_bootstrap},
    {"delete_profile", invoke_delete_profile},
    {"set_component_enabled", invoke_set_component_enabled},
    {"refresh_discovery", invoke_refresh_discovery},
    {"capture_citizenfx", invoke_capture_citizenfx},
};

// The defaults describe a call nobody took: not handled, no reply, a count of zero. The count is
// kept apart from the reply because a second reply would overwrite the first unnoticed.
struct Outcome {
    bool handled = false;
    std::optional<InvokeReply> reply;
    int replies = 0;
};

class DispatcherTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, but g_ran is a global and would otherwise
    // carry entries over from the test before.
    void SetUp() override { g_ran.clear(); }

    // Runs one call through the dispatcher and gathers what came back. The reply callback holds a
    // reference to the local result, so it has to be invoked before this function returns; keeping
    // it for later would leave it dangling.
    Outcome call(std::string name, Json args, bool with_state = true) {
        Outcome out;
        InvokeCall c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.state = with_state ? &state_ : nullptr;
        c.reply = [&out](InvokeReply r) {
            out.reply = std::move(r);
            ++out.replies;
        };
        out.handled = invoke_handler(std::move(c), kTestTable);
        return out;
    }

    // Tells the two forms of rejection apart: a plain text is a JSON string, while a failing body
    // sends an object. An object is reported as a test failure and yields "", so the caller's
    // comparison fails too.
    static std::string rejection_text(const Outcome& o) {
        EXPECT_TRUE(o.reply.has_value());
        EXPECT_FALSE(o.reply->ok);
        Json v = Json::parse(o.reply->json);
        EXPECT_TRUE(v.is_string()) << o.reply->json;
        return v.is_string() ? v.get<std::string>() : "";
    }

    // Calls borrow a pointer to this member, which lives as long as the running test.
    AppState state_;
};

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownNamesAreLeftToTheShell) {
    struct Case {
        const char* name;
        bool handled;
    };
    // Each refused name is one small step from the real one: letter case, a space after or before,
    // an extra leading letter, a missing last letter, and nothing at all. Trimming, case folding
    // or prefix matching would make one of them pass.
    for (const Case& c : {Case{"bootstrap", true}, Case{"Bootstrap", false},
                          Case{"bootstrap ", false}, Case{" bootstrap", false},
                          Case{"xbootstrap", false}, Case{"bootstra", false}, Case{"", false}}) {
        SCOPED_TRACE(c.name);
        Outcome o = call(c.name, Json::object());
        EXPECT_EQ(o.handled, c.handled);
        EXPECT_EQ(o.replies, c.handled ? 1 : 0);  // an unhandled call's channel is untouched
    }
    // Seven names were tried and exactly one body ran.
    EXPECT_EQ(g_ran, std::vector<std::string>{"bootstrap"});
    EXPECT_EQ(not_found_text("Bootstrap"), "command Bootstrap not found");
}

TEST_F(DispatcherTest, ArgumentsAreReadByKeyAndTypeInTableOrder) {
    struct Case {
        const char* command;
        const char* args;
        // The rejection text, or empty when the call must reach its body.
        const char* rejection;
    };
    // The shape of the arguments matters as well as their content: the array [ "p1" ] has no keys,
    // so it reads as a missing profileId and not as a wrong type. Likewise profile_id and
    // profileid do not stand in for profileId.
    const Case cases[] = {
        {"delete_profile", R"({})",
         "invalid args `profileId` for command `delete_profile`: missing required key"},
        {"delete_profile", R"({"profile_id":"p1"})",
         "invalid args `profileId` for command `delete_profile`: missing required key"},
        {"delete_profile", R"({"profileid":"p1"})",
         "invalid args `profileId` for command `delete_profile`: missing required key"},
        {"delete_profile", R"({"profileId":null})",
         "invalid args `profileId` for command `delete_profile`: invalid type: null, "
         "expected a string"},
        {"delete_profile", R"({"profileId":7})",
         "invalid args `profileId` for command `delete_profile`: invalid type: a number, "
         "expected a string"},
        {"delete_profile", R"([ "p1" ])",
         "invalid args `profileId` for command `delete_profile`: missing required key"},
        {"set_component_enabled", R"({"profileId":"p","kind":"citizenfx","enabled":"true"})",
         "invalid args `enabled` for command `set_component_enabled`: invalid type: a string, "
         "expected a boolean"},
        // The first failing argument in table order is the one named.
        {"set_component_enabled", R"({"enabled":"x","kind":5})",
         "invalid args `profileId` for command `set_component_enabled`: missing required key"},
        {"set_component_enabled", R"({"enabled":"x","kind":5,"profileId":"p"})",
         "invalid args `kind` for command `set_component_enabled`: invalid type: a number, "
         "expected a string"},
        {"capture_citizenfx", R"({"profileId":"p","path":["a"]})",
         "invalid args `path` for command `capture_citizenfx`: invalid type: an array, "
         "expected a path as a string"},
        // Extra keys are ignored, whatever their type.
        {"set_component_enabled",
         R"({"extra":{"x":1},"enabled":false,"kind":"citizenfx","profileId":"p","profile_id":3})",
         ""},
        {"refresh_discovery", R"({"unexpected":true,"profileId":1})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // SetUp runs once for the whole test, so the record is emptied per case; otherwise the
        // emptiness and size checks below would see earlier cases.
        g_ran.clear();
        Outcome o = call(c.command, Json::parse(c.args));
        ASSERT_TRUE(o.handled);
        // Stops here unless a reply arrived, because both branches below dereference it.
        ASSERT_EQ(o.replies, 1);
        if (*c.rejection != '\0') {
            EXPECT_EQ(rejection_text(o), c.rejection);
            EXPECT_TRUE(g_ran.empty()) << "the body ran";
        } else {
            EXPECT_TRUE(o.reply->ok) << o.reply->json;
            EXPECT_EQ(g_ran.size(), 1u);
        }
    }
}

TEST_F(DispatcherTest, BodyValuesArriveInOrderAndRepliesKeepTheirKeyOrder) {
    // The keys arrive in the reverse of the table's order, yet the body receives p9, visual_pack,
    // true: values are found by key and then passed by position.
    Outcome o = call("set_component_enabled",
                     Json::parse(R"({"enabled":true,"kind":"visual_pack","profileId":"p9"})"));
    EXPECT_EQ(g_ran, std::vector<std::string>{"set_component_enabled p9 visual_pack true"});
    // The reply is an optional compared with a full value, so a call that never replied fails here
    // as well, without being dereferenced.
    EXPECT_EQ(o.reply, InvokeReply::resolved_with(R"({"enabled":true})"));

    EXPECT_EQ(call("bootstrap", Json::object()).reply,
              InvokeReply::resolved_with(R"({"b":1,"a":2})"));
    EXPECT_EQ(call("refresh_discovery", Json::object(), false).reply,
              InvokeReply::resolved_with(R"({"where":"C:\\Games\\FiveM"})"));
}

TEST_F(DispatcherTest, AFailingBodyRejectsWithThePayloadObjectAndNoReplyIsNull) {
    Outcome failed = call("delete_profile", Json{{"profileId", "unknown"}});
    ASSERT_TRUE(failed.reply.has_value());
    EXPECT_FALSE(failed.reply->ok);
    // Compared as text and not as parsed JSON, so the order and spelling of the payload's keys are
    // fixed too.
    EXPECT_EQ(failed.reply->json,
              R"({"code":"VALIDATION_ERROR","title":"Configuration invalide",)"
              R"("message":"Profil introuvable.","recoverable":true,)"
              R"("suggestedAction":"Corrigez les éléments signalés puis réessayez."})");

    Outcome ok = call("delete_profile", Json{{"profileId", "p1"}});
    EXPECT_EQ(ok.reply, InvokeReply::resolved_with("null"));
    EXPECT_EQ(g_ran, (std::vector<std::string>{"delete_profile unknown", "delete_profile p1"}));
}

TEST_F(DispatcherTest, AnEscapedExceptionIsAnIoReplyAndTheNextCallIsServed) {
    // One payload serves all four cases. The text of the exception, such as
    // "vector::_M_range_check", is absent from it, so a reply that passed that text on would fail.
    const std::string io_payload =
        R"({"code":"IO_ERROR","title":"Accès disque impossible",)"
        R"("message":"Une opération locale a échoué. Aucun fichier suivant n’a été modifié.",)"
        R"("recoverable":true,)"
        R"("suggestedAction":"Vérifiez les permissions, l’espace disque et les fichiers ouverts."})";
    struct Case {
        const char* name;
        Json args;
    };
    const Case cases[] = {
        {"export_profile", Json{{"what", "bad_alloc"}}},
        {"export_profile", Json{{"what", "library"}}},
        {"export_profile", Json{{"what", "other"}}},
        {"import_profile", Json{{"source", "/x"}}},
    };
    for (const Case& c : cases) {
        // Three cases share one command name, so the arguments are what identifies a failing case.
        SCOPED_TRACE(c.args.dump());
        Outcome o = call(c.name, c.args);
        EXPECT_TRUE(o.handled);
        EXPECT_EQ(o.replies, 1);
        EXPECT_EQ(o.reply, InvokeReply::rejected_with(Json::parse(io_payload)));
        // The program goes on: the next call is served as usual.
        EXPECT_EQ(call("delete_profile", Json{{"profileId", "p1"}}).reply,
                  InvokeReply::resolved_with("null"));
    }
}

TEST_F(DispatcherTest, WithoutTheManagedStateTheBodyDoesNotRun) {
    Outcome o = call("delete_profile", Json{{"profileId", "p1"}}, false);
    ASSERT_TRUE(o.handled);
    // The arguments are valid, so the absent state is the sole reason for the refusal, and it
    // comes as a plain text and not as a payload object.
    EXPECT_EQ(rejection_text(o), missing_state_text("delete_profile"));
    EXPECT_TRUE(g_ran.empty());
}

TEST_F(DispatcherTest, AReplyThatCannotBeWrittenAsJsonRejectsWithTheWriterText) {
    // The same command with a plain ASCII path succeeds first, which pins the later refusal on the
    // \xff byte alone.
    Outcome o = call("capture_citizenfx", Json{{"profileId", "p"}, {"path", "/tmp/a"}});
    EXPECT_EQ(o.reply, InvokeReply::resolved_with(R"("/tmp/a")"));

    // nlohmann refuses to write a string that is not UTF-8; the argument itself is read
    // as it is (paths are taken without change).
    Json args = Json{{"profileId", "p"}, {"path", std::string("/tmp/\xff")}};
    Outcome bad = call("capture_citizenfx", args);
    std::string text = rejection_text(bad);
    // Matches only a fragment, since the rest of the sentence is the JSON library's own wording.
    EXPECT_NE(text.find("invalid UTF-8"), std::string::npos) << text;
    // The body did run with the raw byte intact, so the failure lies in writing the reply and not
    // in reading the argument.
    EXPECT_EQ(g_ran.back(), "capture_citizenfx /tmp/\xff");
}

TEST(ProgramCommands, EveryEntryIsAKnownCommandOnce) {
    // The transparent comparator std::less<> lets contains look a name up without first building a
    // std::string from it.
    const std::set<std::string, std::less<>> known = {
        "bootstrap",           "diagnostics",           "save_settings",      "refresh_discovery",
        "create_profile",      "update_profile",        "duplicate_profile",  "delete_profile",
        "list_components",     "set_component_enabled", "capture_citizenfx",  "import_cover",
        "resolve_cover",       "export_profile",        "import_profile",     "list_visual_packs",
        "create_visual_pack",  "delete_visual_pack",    "assign_visual_pack", "apply_profile",
        "preview_launch",      "launch_profile",        "resolve_session",    "list_recovery",
        "recover_transaction", "keep_transaction",      "add_companion",      "list_companions",
        "delete_companion",    "inspect_cache",         "quarantine_cache",   "list_quarantine",
        "restore_quarantine",  "delete_quarantine"};
    // A set drops repeats, so this count also shows that no name was typed twice in the list
    // above.
    ASSERT_EQ(known.size(), 34u);
    std::set<std::string_view> seen;
    // The check goes one way: an entry must be in the known list, but a known name with no entry
    // does not fail. A new command needs its name added above and the count raised.
    for (const CommandEntry& e : program_commands()) {
        EXPECT_TRUE(known.contains(e.name)) << e.name;
        EXPECT_TRUE(seen.insert(e.name).second) << "twice: " << e.name;
        EXPECT_NE(e.wrapper, nullptr) << e.name;
    }
}

}  // namespace
}  // namespace tarvels::commands
