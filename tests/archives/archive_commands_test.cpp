// The dispatcher arms of export_profile and import_profile: arguments read by key, replies
// written with their keys in order, errors sent as the error payload.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.h"
#include "db/app_state.h"
#include "db/database.h"
#include "lib/app_paths.h"
#include "profiles/profile_store.h"
#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the export and import of profiles through the command dispatcher, against a real database
// opened in a temporary folder. The fixture builds the application state, and its call() turns one
// invocation into an Answer holding either the parsed JSON or the plain text of a rejection. Each
// test inserts a profile straight into the store, exports it to an archive file, then imports that
// file into the same database, so the original and its copy live side by side.
struct Answer {
    bool ok;
    Json value;
};

class ArchiveCommands : public ::testing::Test {
  protected:
    testing::TempDir tmp;
    // Built after tmp, which is declared first because the folder must exist by then. The database
    // is opened before paths is moved into the state, since the move may empty paths.database.
    AppState state = [&] {
        AppPaths paths = *build_app_paths(tmp / "data");
        DatabaseFile database = *open_database(paths.database);
        return AppState{std::move(paths), std::move(database)};
    }();

    Answer call(std::string name, Json args) {
        std::optional<commands::InvokeReply> reply;
        commands::InvokeCall c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.state = &state;
        // The lambda writes to a local by reference, so the reply has to arrive before
        // invoke_handler returns; a command that has not answered by then ends in the throw below.
        c.reply = [&](commands::InvokeReply r) { reply = std::move(r); };
        EXPECT_TRUE(commands::invoke_handler(std::move(c)));
        if (!reply) throw std::runtime_error("no reply");
        // A rejection that does not start with a brace is bare text and Json::parse would throw on
        // it, so it is wrapped as a JSON string.
        if (!reply->ok && reply->json.front() != '{') return {false, Json(reply->json)};
        return {reply->ok, Json::parse(reply->json)};
    }
};

TEST_F(ArchiveCommands, ExportThenImportThroughTheDispatcher) {
    const Profile p = *insert_profile(
        state.database, ProfileInput{.name = "Alpha", .notes = "", .favorite = false});
    // The upper-case extension is deliberate: the export must accept it and give the path back
    // spelled the same way.
    const std::string destination = (tmp / "Alpha.TARVEL").string();

    const Answer exported =
        call("export_profile", {{"profileId", p.id}, {"destination", destination}});
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    // Comparing the dumped text, not the values, also pins the order of the keys.
    EXPECT_EQ(exported.value.dump(), R"({"path":")" + destination + R"(","sizeBytes":)" +
                                         std::to_string(fs::file_size(destination)) + "}");

    const Answer imported = call("import_profile", {{"source", destination}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    ASSERT_EQ(imported.value.size(), 2u);
    EXPECT_EQ(imported.value.begin().key(), "profile");
    EXPECT_EQ(imported.value["profile"]["name"], "Alpha \u2014 importé");
    EXPECT_EQ(imported.value["warnings"], Json::array());

    const Answer refused = call("import_profile", {{"source", (tmp / "absent").string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "IMPORT_ERROR");
    EXPECT_EQ(refused.value["message"], "L’archive de profil est introuvable.");

    // The extra slash makes the path start with two, the form of a network path. The profile
    // exists, so only the destination can be refused.
    const Answer network =
        call("export_profile",
             {{"profileId", p.id}, {"destination", "/" + tmp.path().string() + "/x.tarvel"}});
    EXPECT_EQ(network.value["code"], "UNSAFE_PATH");

    // A missing argument is the shell's plain-text rejection, before any work.
    const Answer unread = call("export_profile", {{"profileId", p.id}});
    EXPECT_FALSE(unread.ok);
    EXPECT_TRUE(unread.value.is_string());
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A profile always comes back from its own archive: the imported name is the archived one
// followed by " — importé" (10 characters), the archived name cut, when the two would pass
// 64 characters, at the last boundary between two characters as a reader sees them (an
// accented letter built of two code points, a flag, an emoji sequence) that leaves room.
TEST_F(ArchiveCommands, ImportOfItsOwnExportFitsALongName) {
    const std::string acute_e = "e\u0301";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";
    struct Case {
        const char* label;
        std::string name;
        std::string imported_base;
    };
    // The suffix takes 10 of the 64 characters, which leaves 54 code points for the base. With 53
    // letters, an e and its accent, the 54th falls between e and accent, so the cut goes back to
    // 53. The family is five code points after 52 letters, so it goes whole. In the last row the
    // closing isolate is kept and counted: 1 + 52 + 1 = 54.
    const Case cases[] = {
        {"54", repeat("a", 54), repeat("a", 54)},
        {"55, e and its accent across the cut", repeat("a", 53) + acute_e, repeat("a", 53)},
        {"56, a flag ending at the cut", repeat("a", 52) + flag + "xx", repeat("a", 52) + flag},
        {"57, an emoji sequence across the cut", repeat("a", 52) + family, repeat("a", 52)},
        {"63", repeat("a", 63), repeat("a", 54)},
        {"64, the cut leaves a space at the end", repeat("a", 53) + " " + acute_e + repeat("z", 8),
         repeat("a", 53)},
        {"64, a right-to-left isolate across the cut", "\u2067" + repeat("a", 62) + "\u2069",
         "\u2067" + repeat("a", 52) + "\u2069"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Profile p = *insert_profile(
            state.database, ProfileInput{.name = c.name, .notes = "", .favorite = false});
        // The store must keep the name whole, or the shortening checked below could have happened
        // before the export.
        ASSERT_EQ(p.name, c.name);
        const std::string destination = (tmp / (std::to_string(++n) + ".tarvel")).string();
        const Answer exported =
            call("export_profile", {{"profileId", p.id}, {"destination", destination}});
        ASSERT_TRUE(exported.ok) << exported.value.dump();

        const Answer imported = call("import_profile", {{"source", destination}});
        ASSERT_TRUE(imported.ok) << imported.value.dump();
        EXPECT_EQ(imported.value["profile"]["name"], c.imported_base + " \u2014 importé");
    }
}

}  // namespace
}  // namespace tarvels
