// The asset scheme serves the covers folder and nothing else: decoded paths, links
// leading out, "..", other file kinds.
#include "shell/schemes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarvels::shell {
namespace {

using testing::TempDir;
using testing::write_file;

// The request path WebKit hands over: everything after the host, still percent-encoded.
std::string request_path(const std::filesystem::path& p) {
    // Cuts the 17 characters of scheme and host. `/data/a.webp` gives `/%2Fdata%2Fa.webp`: the
    // URL's own slash, then the encoded absolute path with its slash.
    return asset_url(p).substr(std::string("asset://localhost").size());
}

// Builds a fresh tree for each test: files the scheme may serve, and beside them files, links and
// a FIFO that it must refuse.
class CoverSchemeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "covers" / "sub");
        std::filesystem::create_directories(dir_ / "exports");
        write_file(dir_ / "covers" / "a.webp", "cover-a");
        write_file(dir_ / "covers" / "sub" / "b.PNG", "cover-b");
        write_file(dir_ / "covers" / "name with space & é.jpg", "cover-c");
        // The body tells the files apart, so a leak shows as `outside`.
        write_file(dir_ / "exports" / "x.webp", "outside");
        // This path begins with the same characters as the covers folder's, so a plain text prefix
        // check would let it through.
        write_file(dir_ / "covers-evil.webp", "sibling");
        ::symlink((dir_ / "exports" / "x.webp").c_str(), (dir_ / "covers" / "out.webp").c_str());
        ::symlink((dir_ / "exports").c_str(), (dir_ / "covers" / "outdir").c_str());
        ::symlink("a.webp", (dir_ / "covers" / "alias.webp").c_str());
        ::mkfifo((dir_ / "covers" / "fifo.webp").c_str(), 0600);
    }

    SchemeResponse get(const std::string& path) { return serve_cover_file(dir_ / "covers", path); }

    TempDir dir_;
};

TEST_F(CoverSchemeTest, FilesBelowCoversAreServedWithTheirType) {
    struct Case {
        std::filesystem::path file;
        const char* mime;
        const char* body;
    };
    // `b.PNG` gets image/png, so an upper-case extension must be recognised too.
    for (const Case& c :
         {Case{dir_ / "covers" / "a.webp", "image/webp", "cover-a"},
          Case{dir_ / "covers" / "sub" / "b.PNG", "image/png", "cover-b"},
          Case{dir_ / "covers" / "name with space & é.jpg", "image/jpeg", "cover-c"},
          // A link inside covers to a file inside covers.
          Case{dir_ / "covers" / "alias.webp", "image/webp", "cover-a"}}) {
        SchemeResponse r = get(request_path(c.file));
        EXPECT_EQ(r.status, 200) << c.file;
        EXPECT_EQ(r.mime, c.mime);
        EXPECT_EQ(r.body, c.body);
    }
    // The path may also be written with plain slashes.
    EXPECT_EQ(get((dir_ / "covers" / "a.webp").string()).body, "cover-a");
}

TEST_F(CoverSchemeTest, EverythingElseIsForbidden) {
    const std::string covers = (dir_ / "covers").string();
    // Far larger than any cover of ours (sparse): refused, never held whole.
    write_file(dir_ / "covers" / "huge.webp", "");
    // 64ull shifted left by 30 is 64 GiB; the same shift on a plain int would overflow.
    std::filesystem::resize_file(dir_ / "covers" / "huge.webp", 64ull << 30);
    // operator/ does not resolve `..`, so it reaches serve_cover_file as written. `%00` decodes to
    // a NUL, at which a C string would end as `a.webp`, while `%zz` and a lone `%` are no valid
    // escapes. A blocking open of the FIFO would wait for a writer, so a mistake there shows as a
    // hang.
    for (const std::string& path : {
             request_path(dir_ / "exports" / "x.webp"),
             request_path(dir_ / "covers-evil.webp"),
             request_path(dir_ / "covers" / "out.webp"),
             request_path(dir_ / "covers" / "outdir" / "x.webp"),
             request_path(dir_ / "covers" / ".." / "exports" / "x.webp"),
             request_path(dir_ / "covers"),
             request_path(dir_ / "covers" / "sub"),
             request_path(dir_ / "covers" / "fifo.webp"),
             request_path(dir_ / "covers" / "missing.webp"),
             request_path(dir_ / "covers" / "huge.webp"),
             covers + "/a.webp%00.png",
             covers + "/%zz",
             covers + "/a.webp%",
             std::string("/covers/a.webp"),  // absolute, but not there
             std::string("/%2E%2E/etc/passwd"),
             std::string("/etc/passwd"),
         }) {
        SchemeResponse r = get(path);
        // A missing file gets the same 403 as a forbidden one, so the status does not tell which
        // names exist.
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_NE(r.body, "outside");
    }
}

TEST(AssetUrl, EncodesEveryByteButUnreservedOnes) {
    EXPECT_EQ(asset_url("/data/covers/a b.webp"),
              "asset://localhost/%2Fdata%2Fcovers%2Fa%20b.webp");
    // Encoding goes byte by byte with upper-case hex digits, so a name that is not UTF-8 survives
    // the round trip. A cut-off escape such as `%2` makes percent_decode return nothing rather
    // than the raw text.
    EXPECT_EQ(asset_url(std::filesystem::path("/x/\xff")), "asset://localhost/%2Fx%2F%FF");
    EXPECT_EQ(percent_decode("%2Fx%2F%FF"), std::optional<std::string>("/x/\xff"));
    EXPECT_EQ(percent_decode("%2"), std::nullopt);
}

}  // namespace
}  // namespace tarvels::shell
