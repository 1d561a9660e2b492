// The dialogs' options as the page sends them, each refusal with the page's text, and the
// completion of a name typed into a save dialog, all without a display.
#include "shell/dialog_options.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "testing/doubles/fault_injection.h"
#include "testing/temp_dir.h"

namespace tarvels::shell {
namespace {

using Json = nlohmann::ordered_json;

// Json::parse throws on malformed text, so `args` must be valid JSON; an error returned from here
// is read_dialog_options' own.
std::expected<DialogOptions, std::string> read(const char* args) {
    return read_dialog_options(kDialogOpen, Json::parse(args));
}

TEST(DialogOptions, AbsentOrNullOptionsAreTheDefaults) {
    // Null counts as absent, both for `options` as a whole and for a single option. Arguments that
    // are no object, like `[1]`, hold no options and so give the defaults too, whereas an
    // `options` value of the wrong type is refused.
    for (const char* args :
         {R"({})", R"({"options":null})", R"({"options":{"title":null}})", R"([1])"}) {
        auto o = read(args);
        ASSERT_TRUE(o.has_value()) << args << ": " << o.error();
        EXPECT_EQ(o->title, "") << args;
        EXPECT_FALSE(o->default_path.has_value()) << args;
        EXPECT_FALSE(o->directory || o->multiple) << args;
        EXPECT_TRUE(o->filters.empty()) << args;
    }
}

TEST(DialogOptions, EveryOptionIsRead) {
    // A key that is not known, like `unknown`, is passed over and does not fail the call.
    auto o = read(R"({"options":{"title":"Importer","defaultPath":"/d/a.tarvel",
        "directory":true,"multiple":true,"unknown":{"x":1},
        "filters":[{"name":"Profil","extensions":["tarvel","zip"]},
                   {"name":"Tout","extensions":[]}]}})");
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->title, "Importer");
    EXPECT_EQ(o->default_path, "/d/a.tarvel");
    EXPECT_TRUE(o->directory);
    EXPECT_TRUE(o->multiple);
    ASSERT_EQ(o->filters.size(), 2u);
    EXPECT_EQ(o->filters[0].name, "Profil");
    // The order counts: with_filter_extension appends the first extension of the list.
    EXPECT_EQ(o->filters[0].extensions, (std::vector<std::string>{"tarvel", "zip"}));
    EXPECT_EQ(o->filters[1].name, "Tout");
    EXPECT_TRUE(o->filters[1].extensions.empty());
}

TEST(DialogOptions, EachRefusalSaysWhatIsWrong) {
    struct Case {
        const char* options;
        const char* reason;
    };
    // One text covers a filter that is no object and one whose `name` or `extensions` is missing
    // or of the wrong type; a bad entry inside a proper list has its own.
    const char* needs = "a filter needs a `name` and a list of `extensions`";
    for (const Case& c : {
             // The raw string's delimiters are R"( and )", so this case holds a quoted x: a JSON
             // string, not an object.
             Case{R"("x")", "expected an object"},
             Case{R"([])", "expected an object"},
             Case{R"({"title":1})", "`title` must be a string"},
             Case{R"({"defaultPath":false})", "`defaultPath` must be a string"},
             Case{R"({"directory":"yes"})", "`directory` must be a boolean"},
             Case{R"({"multiple":1})", "`multiple` must be a boolean"},
             Case{R"({"filters":{}})", "`filters` must be an array"},
             Case{R"({"filters":["ini"]})", needs},
             Case{R"({"filters":[{"name":"n"}]})", needs},
             Case{R"({"filters":[{"extensions":[]}]})", needs},
             Case{R"({"filters":[{"name":1,"extensions":[]}]})", needs},
             Case{R"({"filters":[{"name":"n","extensions":"ini"}]})", needs},
             Case{R"({"filters":[{"name":"n","extensions":["ini",1]}]})",
                  "an extension must be a string"},
             // A good option before a bad one does not save the call.
             Case{R"({"title":"t","multiple":"no"})", "`multiple` must be a boolean"},
         }) {
        auto args = Json{{"options", Json::parse(c.options)}};
        auto o = read_dialog_options(kDialogSave, args);
        ASSERT_FALSE(o.has_value()) << c.options;
        EXPECT_EQ(o.error(), "invalid args `options` for command `plugin:dialog|save`: " +
                                 std::string(c.reason))
            << c.options;
    }
}

TEST(DialogOptions, FilterPatternsMatchEitherCase) {
    struct Case {
        const char* extension;
        const char* pattern;
    };
    // Each ASCII letter turns into a bracket pair, lower case first whatever case came in, so INI
    // gives [iI][nN][iI]. Digits, dots and the bytes of é stay as they are; an empty extension
    // leaves only the `*.` prefix.
    for (const Case& c : {Case{"exe", "*.[eE][xX][eE]"}, Case{"INI", "*.[iI][nN][iI]"},
                          Case{"tar.gz", "*.[tT][aA][rR].[gG][zZ]"}, Case{"7z", "*.7[zZ]"},
                          Case{"", "*."}, Case{"\xC3\xA9", "*.\xC3\xA9"}}) {
        EXPECT_EQ(case_insensitive_pattern(c.extension), c.pattern) << c.extension;
    }
}

TEST(DialogOptions, ABareNameGainsTheOnlyFiltersExtension) {
    const DialogOptions one{.filters = {{"Profil", {"tarvel", "zip"}}}};
    const DialogOptions two{.filters = {{"Profil", {"tarvel"}}, {"Archive", {"zip"}}}};
    const DialogOptions no_extension{.filters = {{"Tout", {}}}};
    const DialogOptions none{};
    struct Case {
        const DialogOptions* options;
        const char* chosen;
        const char* saved;
    };
    // An extension is added only when there is exactly one filter and it has an extension; with
    // two filters the right one cannot be told from the name. Only the last path component is
    // looked at, so the dot in `/d.x` does not count, `.2` in `v1.2` does, and `/d/` has no name
    // to complete.
    for (const Case& c : {
             Case{&one, "/d/alpha", "/d/alpha.tarvel"},  // the first extension
             Case{&one, "/d/alpha.tarvel", "/d/alpha.tarvel"},
             Case{&one, "/d/alpha.zip", "/d/alpha.zip"},
             Case{&one, "/d/alpha.txt", "/d/alpha.txt"},  // any extension is the user's
             Case{&one, "/d/v1.2", "/d/v1.2"},
             Case{&one, "/d/alpha.", "/d/alpha."},
             Case{&one, "/d/.hidden", "/d/.hidden.tarvel"},  // a leading dot is no extension
             Case{&one, "/d.x/alpha", "/d.x/alpha.tarvel"},
             Case{&one, "/d/", "/d/"},
             Case{&two, "/d/alpha", "/d/alpha"},
             Case{&no_extension, "/d/alpha", "/d/alpha"},
             Case{&none, "/d/alpha", "/d/alpha"},
         }) {
        EXPECT_EQ(with_filter_extension(c.chosen, *c.options), c.saved) << c.chosen;
    }
}

TEST(DialogOptions, APathIsTakenByAnyEntryOrWhenItCannotBeProbed) {
    testing::TempDir dir;
    testing::write_file(dir / "file", "x");
    std::filesystem::create_directory(dir / "folder");
    // The link's target is never created. A check that follows links, such as
    // std::filesystem::exists, would report this name as free.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(path_taken(dir / "missing"));
    EXPECT_TRUE(path_taken(dir / "file"));
    EXPECT_TRUE(path_taken(dir / "folder"));
    EXPECT_TRUE(path_taken(dir / "dangling"));  // replacing it would write through the link

    platform::FaultInjectingPlatform faults(platform::native());
    // Declared after `faults`, so it is destroyed first, while the platform it was given still
    // exists.
    platform::ScopedPlatform installed(faults);
    // The first EntryKind call fails with EACCES. `missing` was free a moment ago, so only the
    // failed probe can turn the answer to taken.
    faults.fail_nth(platform::Op::EntryKind, 1, EACCES);
    EXPECT_TRUE(path_taken(dir / "missing"));
}

}  // namespace
}  // namespace tarvels::shell
