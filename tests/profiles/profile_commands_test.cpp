// The four profile commands through the program's dispatcher, on a real database: the
// replies as the page receives them, the error payloads, and the plain-text rejections of
// unreadable arguments (whose bodies never run).
#include "commands/profile_commands.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "profile_fixture.h"
#include "testing/invoke.h"
#include "testing/keys.h"

namespace tarvels {
namespace {

using commands::InvokeCall;
using commands::InvokeReply;
using Json = nlohmann::ordered_json;
using proftest::Workspace;
using testing::keys;

struct Answer {
    bool ok;
    Json value;
};

Answer call(const Workspace& w, std::string name, Json args) {
    std::optional<InvokeReply> reply =
        testing::invoke_command(&w.state, std::move(name), std::move(args));
    if (!reply) throw std::runtime_error("no reply");
    return {reply->ok, Json::parse(reply->json)};
}

Json input(std::string name) {
    return Json{{"name", std::move(name)},
                {"notes", "my notes"},
                {"serverLabel", nullptr},
                {"serverTarget", "https://cfx.re/join/AbC123"},
                {"pureMode", 1},
                {"gameBuild", 3095},
                {"restorePolicy", "keep_profile"},
                {"favorite", true}};
}

TEST(ProfileCommands, CreateUpdateDuplicateDelete) {
    Workspace w;
    const Answer created = call(w, "create_profile", Json{{"input", input(" Alpha ")}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const Json& a = created.value;
    EXPECT_EQ(keys(a),
              (std::vector<std::string>{"id", "name", "slug", "coverAssetId", "serverLabel",
                                        "serverTarget", "pureMode", "gameBuild", "restorePolicy",
                                        "favorite", "lastUsedAt", "status"}));
    EXPECT_EQ(a["name"], "Alpha");
    EXPECT_EQ(a["slug"], "alpha");
    EXPECT_EQ(a["serverLabel"], "Serveur");
    EXPECT_EQ(a["serverTarget"], "abc123");
    EXPECT_EQ(a["pureMode"], 1);
    EXPECT_EQ(a["gameBuild"], 3095);
    EXPECT_EQ(a["restorePolicy"], "keep_profile");
    EXPECT_EQ(a["favorite"], true);
    EXPECT_EQ(a["status"], "ready");
    const std::string id = a["id"];

    Json edit = input("Alpha");
    edit["serverTarget"] = nullptr;
    edit["favorite"] = false;
    const Answer updated = call(w, "update_profile", Json{{"profileId", id}, {"input", edit}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(updated.value["serverTarget"], nullptr);
    EXPECT_EQ(updated.value["favorite"], false);
    edit["serverTarget"] = "play.example.org";
    ASSERT_TRUE(call(w, "update_profile", Json{{"profileId", id}, {"input", edit}}).ok);

    // The copy keeps the target, not the notes, cover or components.
    w.exec("UPDATE profiles SET cover_asset_id = 'cover'");
    w.add_component(id, "citizenfx", "ready");
    const Answer copied = call(w, "duplicate_profile", Json{{"profileId", id}});
    ASSERT_TRUE(copied.ok) << copied.value.dump();
    EXPECT_EQ(copied.value["name"], "Alpha \u2014 copie");
    EXPECT_EQ(copied.value["serverTarget"], "play.example.org:30120");
    EXPECT_EQ(copied.value["coverAssetId"], nullptr);
    const std::string copy_id = copied.value["id"];
    EXPECT_EQ(w.texts("SELECT notes FROM profiles WHERE id = '" + copy_id + "'"),
              std::vector<std::string>{""});
    EXPECT_EQ(w.texts("SELECT COUNT(*) || '' FROM profile_components WHERE profile_id = '" +
                      copy_id + "'"),
              std::vector<std::string>{"0"});

    const Answer deleted = call(w, "delete_profile", Json{{"profileId", copy_id}});
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.value, nullptr);
    const Answer again = call(w, "delete_profile", Json{{"profileId", copy_id}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value["code"], "VALIDATION_ERROR");
    EXPECT_EQ(again.value["message"], "Profil introuvable.");
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Characters made of several code points, which a cut must keep whole or leave out whole.
constexpr std::string_view kAcuteE = "e\u0301";  // e and a combining acute: 2 code points
constexpr std::string_view kFlag = "\U0001F1EB\U0001F1F7";  // two regional indicators: 2
constexpr std::string_view kFamily =                        // woman, ZWJ, woman, ZWJ, girl: 5
    "\U0001F469\u200D\U0001F469\u200D\U0001F467";

// A copy's name is its source's followed by " — copie" (8 characters): a source of up to 56
// characters keeps its name whole; a longer one is cut at the last boundary between two
// characters as a reader sees them that leaves room for the suffix, and the copy is made.
TEST(ProfileCommands, DuplicateOfALongNameIsCutToFit) {
    struct Case {
        const char* label;
        std::string source;
        std::string copy_base;
    };
    const std::string a54 = repeat("a", 54);
    const Case cases[] = {
        {"54", a54, a54},
        {"55", repeat("a", 55), repeat("a", 55)},
        {"56", repeat("a", 56), repeat("a", 56)},
        {"57, e and its accent across the cut", repeat("a", 55) + std::string(kAcuteE),
         repeat("a", 55)},
        {"57, a flag ending at the cut", repeat("a", 54) + std::string(kFlag) + "b",
         repeat("a", 54) + std::string(kFlag)},
        {"63, an emoji sequence across the cut", a54 + std::string(kFamily) + "bbbb", a54},
        {"64, a flag across the cut", repeat("a", 55) + std::string(kFlag) + repeat("c", 7),
         repeat("a", 55)},
        {"64, the cut leaves a space at the end", a54 + " " + std::string(kAcuteE) + "ddddddd",
         a54},
        // An override whose closing mark the cut drops is closed before the suffix, the
        // closing mark taking the place of one more letter.
        {"64, a right-to-left override across the cut", "\u202E" + repeat("a", 62) + "\u202C",
         "\u202E" + a54 + "\u202C"},
        {"an isolate left open by the user", "\u2067abc", "\u2067abc\u2069"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Workspace w;
        const Answer source = call(w, "create_profile", Json{{"input", input(c.source)}});
        ASSERT_TRUE(source.ok) << source.value.dump();
        ASSERT_EQ(source.value["name"], c.source);
        const Answer copied = call(w, "duplicate_profile", Json{{"profileId", source.value["id"]}});
        ASSERT_TRUE(copied.ok) << copied.value.dump();
        EXPECT_EQ(copied.value["name"], c.copy_base + " \u2014 copie");
        // Copies of copies stay within the limit too, each with its own slug.
        const Answer again = call(w, "duplicate_profile", Json{{"profileId", copied.value["id"]}});
        ASSERT_TRUE(again.ok) << again.value.dump();
        EXPECT_NE(again.value["slug"], copied.value["slug"]);
    }
}

// The page has no notes field: its edits send null notes, which must keep what is stored
// (an imported profile's notes, for one); a text still replaces them.
TEST(ProfileCommands, NullNotesKeepTheStoredNotes) {
    Workspace w;
    const std::string id = call(w, "create_profile", Json{{"input", input("A")}}).value["id"];
    const auto notes = [&] {
        return w.texts("SELECT notes FROM profiles WHERE id = '" + id + "'");
    };

    Json edit = input("B");
    edit["notes"] = nullptr;
    const Answer kept = call(w, "update_profile", Json{{"profileId", id}, {"input", edit}});
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value["name"], "B");
    EXPECT_EQ(notes(), std::vector<std::string>{"my notes"});

    edit["notes"] = " other ";
    ASSERT_TRUE(call(w, "update_profile", Json{{"profileId", id}, {"input", edit}}).ok);
    EXPECT_EQ(notes(), std::vector<std::string>{"other"});
    edit["notes"] = "";
    ASSERT_TRUE(call(w, "update_profile", Json{{"profileId", id}, {"input", edit}}).ok);
    EXPECT_EQ(notes(), std::vector<std::string>{""});

    // A creation without notes stores the empty text.
    Json fresh = input("C");
    fresh["notes"] = nullptr;
    const std::string created = call(w, "create_profile", Json{{"input", fresh}}).value["id"];
    EXPECT_EQ(w.texts("SELECT notes FROM profiles WHERE id = '" + created + "'"),
              std::vector<std::string>{""});
}

TEST(ProfileCommands, DeleteRefusedInSessionAndDuringRecoveryButNotWhenApplied) {
    Workspace w;
    const std::string id = call(w, "create_profile", Json{{"input", input("A")}}).value["id"];
    w.add_transaction("t1", id, "session_active", "2026-01-01T00:00:00+00:00");
    Answer refused = call(w, "delete_profile", Json{{"profileId", id}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "VALIDATION_ERROR");
    EXPECT_EQ(refused.value["message"],
              "Un profil actif ou en r\u00e9cup\u00e9ration ne peut pas \u00eatre supprim\u00e9.");

    w.set_transaction_status("t1", "rollback_required");
    EXPECT_FALSE(call(w, "delete_profile", Json{{"profileId", id}}).ok);

    // An applied profile (status "active") may go; its history stays without it.
    w.set_transaction_status("t1", "applied");
    EXPECT_TRUE(call(w, "delete_profile", Json{{"profileId", id}}).ok);
    EXPECT_EQ(w.count("profiles"), 0);
    EXPECT_EQ(w.count("transactions"), 1);
}

TEST(ProfileCommands, ErrorsAndUnreadableArguments) {
    Workspace w;
    // A body's refusal is an error payload...
    Answer invalid = call(w, "create_profile", Json{{"input", input("a|b")}});
    EXPECT_FALSE(invalid.ok);
    EXPECT_EQ(invalid.value["code"], "VALIDATION_ERROR");
    EXPECT_EQ(invalid.value["message"], "Le nom contient un caract\u00e8re interdit.");
    Answer bad_target = call(w, "create_profile", Json{{"input", [] {
                                                            Json i = input("A");
                                                            i["serverTarget"] = "https://user@h/";
                                                            return i;
                                                        }()}});
    EXPECT_EQ(bad_target.value["message"],
              "L\u2019URL serveur ne doit contenir ni identifiant ni mot de passe.");

    // ...an unreadable argument a plain text naming the key, and the body does not run.
    Json no_notes = input("A");
    no_notes.erase("notes");
    for (const auto& [name, args, key] : std::vector<std::tuple<std::string, Json, std::string>>{
             {"create_profile", Json{{"input", no_notes}}, "input"},
             {"create_profile", Json{{"input", "A"}}, "input"},
             {"update_profile", Json{{"input", input("A")}}, "profileId"},
             {"update_profile", Json{{"profileId", "x"}}, "input"},
             {"duplicate_profile", Json{{"profileId", 1}}, "profileId"},
             {"delete_profile", Json{{"profile_id", "x"}}, "profileId"},
         }) {
        Answer rejected = call(w, name, args);
        EXPECT_FALSE(rejected.ok);
        ASSERT_TRUE(rejected.value.is_string()) << rejected.value.dump();
        const std::string text = rejected.value;
        EXPECT_NE(text.find("`" + key + "`"), std::string::npos) << text;
        EXPECT_NE(text.find(name), std::string::npos) << text;
    }
    EXPECT_EQ(w.count("profiles"), 0);

    EXPECT_EQ(call(w, "update_profile", Json{{"profileId", "nobody"}, {"input", input("A")}})
                  .value["message"],
              "Profil introuvable.");
}

}  // namespace
}  // namespace tarvels
