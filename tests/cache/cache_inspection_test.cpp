// Cache inspection on real FiveM folders: sizes, the three categories in order, and
// the refusals of links and special entries anywhere on the way, which fail the whole
// inspection without reading anything under a link's target.
#include "cache/cache_inspection.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cache_fixture.h"
#include "settings/discovery.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels::cache {
namespace {

using cachetest::err;
using cachetest::make_fifo;
using cachetest::make_link;
using cachetest::make_sparse;
using cachetest::ok;
namespace fs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds the value a test expects, with each category given as a size followed by its exists flag.
// The total is passed in rather than summed here, so a test can state a capped total that plain
// addition would not give.
CacheInspection inspection(std::uint64_t cache, bool cache_exists, std::uint64_t server,
                           bool server_exists, std::uint64_t priv, bool priv_exists,
                           std::uint64_t total) {
    return CacheInspection{total,
                           {{"cache", "Cache principal", cache, cache_exists},
                            {"server_cache", "Cache serveur", server, server_exists},
                            {"server_cache_private", "Cache serveur privé", priv, priv_exists}}};
}

TEST(CacheInspection, MeasuresTheThreeCategoriesInTableOrder) {
    cachetest::Workspace w;
    // The fixture creates only FiveM.app/data, so none of the three category folders exists yet.
    // Each still appears in the result, with size 0 and exists false, and nothing fails.
    EXPECT_EQ(ok(inspect_categories(w.fivem)), inspection(0, false, 0, false, 0, false, 0));

    // 1000 bytes at the top plus 24 bytes two folders down must give 1024, which holds only if the
    // walk descends into subfolders.
    testing::write_file(w.category("cache") / "a.bin", std::string(1000, 'a'));
    testing::write_file(w.category("cache") / "db" / "deep" / "b.bin", std::string(24, 'b'));
    // Folders themselves add no bytes: this category must read as 0 with exists true, which
    // differs from the missing category above.
    fs::create_directories(w.category("server-cache") / "empty" / "emptier");
    make_sparse(w.category("server-cache-priv") / "sparse", 5'000'000);  // listed length

    const CacheInspection got = ok(inspect_categories(w.fivem));
    EXPECT_EQ(got, inspection(1024, true, 0, true, 5'000'000, true, 5'001'024));
    // Pins the exact text of the reply, including key order, camel-case names and the unescaped
    // accent. The total is 1,024 + 0 + 5,000,000 = 5,001,024.
    EXPECT_EQ(to_reply_json(got).dump(),
              R"({"totalSizeBytes":5001024,"categories":[)"
              R"({"id":"cache","label":"Cache principal","sizeBytes":1024,"exists":true},)"
              R"({"id":"server_cache","label":"Cache serveur","sizeBytes":0,"exists":true},)"
              R"({"id":"server_cache_private","label":"Cache serveur privé",)"
              R"("sizeBytes":5000000,"exists":true}]})");
}

// Each case puts one bad entry in an otherwise empty workspace and expects an error for the whole
// inspection, not a partial result that leaves out the bad category.
TEST(CacheInspection, AnyLinkOrSpecialEntryFailsTheWholeInspection) {
    struct Case {
        const char* name;
        std::function<void(const cachetest::Workspace&, const fs::path& outside)> arrange;
        AppError want;
    };
    // The error depends on where the entry sits. Anything but a real folder at the category path
    // itself is unmanaged, even a link or a FIFO; below it, links and other special entries each
    // have their own error.
    const AppError unmanaged = AppError::path(kCacheUnmanagedTarget);
    const AppError link = AppError::path(kCacheLinkRefused);
    const AppError reparse = AppError::path(kCacheReparseRefused);
    const std::vector<Case> cases = {
        {"file at a category path",
         [](auto& w, auto&) { testing::write_file(w.category("cache"), "not a folder"); },
         unmanaged},
        {"category folder is a junction to a folder",
         [](auto& w, auto& outside) { make_link(outside, w.category("server-cache")); }, unmanaged},
        {"category folder is a relative link to a folder",
         [](auto& w, auto&) {
             fs::create_directories(w.app / "elsewhere");
             // A relative target is resolved from the folder holding the link, so this leads from
             // FiveM.app/data to FiveM.app/elsewhere. That folder must exist, because a dangling
             // category link counts as missing instead of refused.
             make_link("../elsewhere", w.category("server-cache-priv"));
         },
         unmanaged},
        {"FIFO at a category path", [](auto& w, auto&) { make_fifo(w.category("cache")); },
         unmanaged},
        {"junction below a category folder",
         [](auto& w, auto& outside) {
             fs::create_directories(w.category("cache") / "sub");
             make_link(outside, w.category("cache") / "sub" / "j");
         },
         link},
        {"link to a big file below a category folder",
         [](auto& w, auto& outside) {
             fs::create_directories(w.category("server-cache"));
             make_link(outside / "big", w.category("server-cache") / "big");
         },
         link},
        {"link loop below a category folder",
         [](auto& w, auto&) {
             fs::create_directories(w.category("cache"));
             // The link names itself, so following it could never reach a file. Getting the link
             // error here means the entry was judged as a link and not by its target.
             make_link("loop", w.category("cache") / "loop");
         },
         link},
        {"FIFO below a category folder",
         [](auto& w, auto&) {
             fs::create_directories(w.category("server-cache-priv") / "x");
             make_fifo(w.category("server-cache-priv") / "x" / "pipe");
         },
         reparse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cachetest::Workspace w;
        const fs::path outside = w.tmp / "outside";
        fs::create_directories(outside);
        // 4 GiB, or 4,294,967,296 bytes. The shift has to be done on off_t, since shifting a
        // 32-bit int by 32 is undefined.
        make_sparse(outside / "big", off_t{1} << 32);
        // Anything read under the outside folder would be a link followed.
        platform::FaultInjectingPlatform spy(platform::native());
        int touched_outside = 0;
        spy.before(platform::Op::OpenDir, [&](platform::Op, const fs::path& p, int) {
            if (p.native().starts_with(outside.native())) ++touched_outside;
        });
        // The tree is arranged before the spy is installed, so the folder openings it sees come
        // from the inspection and not from the setup.
        c.arrange(w, outside);
        platform::ScopedPlatform installed(spy);
        EXPECT_EQ(err(inspect_categories(w.fivem)), c.want);
        EXPECT_EQ(touched_outside, 0);
    }
}

// The counterpart of the refused category links: when the target does not exist, the category is
// reported as absent and the inspection succeeds.
TEST(CacheInspection, DanglingCategoryLinkReadsAsMissing) {
    cachetest::Workspace w;
    make_link(w.tmp / "gone", w.category("cache"));
    EXPECT_EQ(ok(inspect_categories(w.fivem)), inspection(0, false, 0, false, 0, false, 0));
}

TEST(CacheInspection, ApplicationFolderChecks) {
    cachetest::Workspace w;
    testing::write_file(w.tmp / "file", "x");
    fs::create_directories(w.tmp / "empty");
    const AppError missing = AppError::validation(kCacheDataFolderMissing);
    // A bare relative name, a path that does not exist and a regular file all get the same answer.
    // An existing folder without the FiveM markers gets a different one.
    EXPECT_EQ(err(cache_application_folder("FiveM")), missing);
    EXPECT_EQ(err(cache_application_folder(w.tmp / "nowhere")), missing);
    EXPECT_EQ(err(cache_application_folder(w.tmp / "file")), missing);
    EXPECT_EQ(err(cache_application_folder(w.tmp / "empty")),
              AppError::validation(kFivemMarkersMissing));
    // Either form of the setting gives the canonical FiveM.app.
    EXPECT_EQ(ok(cache_application_folder(w.app / "data" / ".." / "..")), w.app);
    // The comparison with w.app is exact because the fixture canonicalises the FiveM folder first;
    // a temporary folder reached through a link would otherwise differ in text.
    EXPECT_EQ(ok(cache_application_folder(w.app)), w.app);

    platform::FaultInjectingPlatform faults(platform::native());
    platform::ScopedPlatform installed(faults);
    // A disk error while resolving the path must stay an Io error. Reporting it as a missing
    // folder would send the user to change a setting that is correct.
    faults.fail_nth(platform::Op::Canonical, 1, EIO);
    EXPECT_EQ(err(cache_application_folder(w.fivem)).kind, ErrorKind::Io);
}

// Runs two checks on the same entries to show where they differ: a regular file passes the link
// check but is no plain directory, and only the real folder passes both.
TEST(CacheInspection, PlainEntryChecks) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "dir");
    testing::write_file(tmp / "file", "x");
    make_link(tmp / "dir", tmp / "junction");
    // One link has an absolute target and this one a relative target; both must be refused alike.
    make_link("dir", tmp / "symlink");
    make_fifo(tmp / "fifo");
    const AppError unmanaged = AppError::path(kCacheUnmanagedTarget);
    const AppError link = AppError::path(kCacheLinkRefused);
    const AppError reparse = AppError::path(kCacheReparseRefused);
    struct Case {
        const char* name;
        // An empty optional means the check accepts the entry.
        std::optional<AppError> reject;   // reject_link_or_reparse
        std::optional<AppError> require;  // require_plain_directory
    };
    for (const Case& c : std::initializer_list<Case>{
             {"dir", std::nullopt, std::nullopt},
             {"file", std::nullopt, unmanaged},
             {"junction", link, unmanaged},
             {"symlink", link, unmanaged},
             {"fifo", reparse, unmanaged},
         }) {
        SCOPED_TRACE(c.name);
        const Status rejected = reject_link_or_reparse(tmp / c.name);
        const Status required = require_plain_directory(tmp / c.name);
        EXPECT_EQ(rejected ? std::nullopt : std::optional(rejected.error()), c.reject);
        EXPECT_EQ(required ? std::nullopt : std::optional(required.error()), c.require);
    }
    // A path that is not there is an Io error from both checks, so callers can tell it from an
    // entry that exists and is refused.
    EXPECT_EQ(err(reject_link_or_reparse(tmp / "missing")).kind, ErrorKind::Io);
    EXPECT_EQ(err(require_plain_directory(tmp / "missing")).kind, ErrorKind::Io);
}

// Lists every regular file with a huge length, to add past the largest value.
class HugeFiles : public platform::FaultInjectingPlatform {
  public:
    using FaultInjectingPlatform::FaultInjectingPlatform;
    // Wraps the real reader so that only the reported sizes change. The call goes through the base
    // class, and a failed opening is passed on as it is.
    platform::SysResult<std::unique_ptr<platform::DirReader>> open_dir(
        const fs::path& p) const override {
        auto inner = FaultInjectingPlatform::open_dir(p);
        if (!inner) return inner;
        return std::make_unique<Inflating>(std::move(*inner));
    }

  private:
    struct Inflating : platform::DirReader {
        explicit Inflating(std::unique_ptr<platform::DirReader> inner) : inner(std::move(inner)) {}
        platform::SysResult<std::optional<platform::DirEntry>> next() override {
            auto e = inner->next();
            // Three conditions in order: the read succeeded, it gave an entry rather than the end
            // of the listing, and the entry is a regular file. Dereferencing before the first two
            // hold would be undefined.
            if (e && *e && (*e)->kind == platform::EntryKind::RegularFile) {
                (*e)->size = kMax / 2 + 1;
            }
            return e;
        }
        std::unique_ptr<platform::DirReader> inner;
    };
};

// With the largest value at 2^64 - 1, each file counts as 2^63 bytes. The two files in cache add
// up to 2^64, which would wrap to 0, so the category must stop at the largest value.
TEST(CacheInspection, SizesSaturateInsteadOfWrapping) {
    cachetest::Workspace w;
    testing::write_file(w.category("cache") / "a", "a");
    testing::write_file(w.category("cache") / "b", "b");
    testing::write_file(w.category("server-cache") / "c", "c");
    HugeFiles huge(platform::native());
    platform::ScopedPlatform installed(huge);
    // The single file in server-cache stays at 2^63, showing that values within range are left
    // alone. Adding it to the already full cache size must cap the total as well.
    EXPECT_EQ(ok(inspect_categories(w.fivem)),
              inspection(kMax, true, kMax / 2 + 1, true, 0, false, kMax));
}

TEST(CacheInspection, AFailedListingFailsWithIo) {
    cachetest::Workspace w;
    testing::write_file(w.category("cache") / "sub" / "a", "a");
    platform::FaultInjectingPlatform faults(platform::native());
    platform::ScopedPlatform installed(faults);
    // The first opening succeeds and the second fails, so the error comes in the middle of the
    // walk. Sizes gathered up to then must be dropped, not returned as a result that is too small.
    faults.fail_nth(platform::Op::OpenDir, 2, EIO);
    const AppError e = err(inspect_categories(w.fivem));
    EXPECT_EQ(e.kind, ErrorKind::Io);
    EXPECT_EQ(e.code, EIO);
}

}  // namespace
}  // namespace tarvels::cache
