// The tree walk on real trees: links are reported and never entered, special entries are
// never opened, the order is depth first with each folder before its contents, and the
// number of open listings stays within its bound however deep the tree.
#include "cache/tree_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cache_fixture.h"
#include "testing/doubles/fault_injection.h"

namespace tarvels::cache {
namespace {

using cachetest::make_fifo;
using cachetest::make_link;
using cachetest::make_sparse;
using platform::EntryKind;
namespace fs = std::filesystem;

std::vector<WalkEntry> walk_all(const fs::path& root, std::size_t max_open = kMaxOpenListings) {
    TreeWalker walker(root, max_open);
    std::vector<WalkEntry> out;
    for (;;) {
        auto e = walker.next();
        if (!e) throw std::runtime_error(e.error().text());
        if (!*e) return out;
        out.push_back(std::move(**e));
    }
}

// Depth first, each folder before its contents: every entry's parent is the entry just
// before it or one of that entry's ancestors; the depth counts components below the root.
void expect_preorder(const std::vector<WalkEntry>& walk) {
    for (std::size_t i = 1; i < walk.size(); ++i) {
        const fs::path rel = walk[i - 1].path.lexically_relative(walk[i].path.parent_path());
        EXPECT_TRUE(!rel.empty() && *rel.begin() != "..")
            << walk[i].path << " follows " << walk[i - 1].path;
        const fs::path below = walk[i].path.lexically_relative(walk[0].path);
        EXPECT_EQ(walk[i].depth,
                  static_cast<std::size_t>(std::distance(below.begin(), below.end())));
    }
}

TEST(TreeWalker, ReportsLinksAndSpecialEntriesWithoutFollowingThem) {
    testing::TempDir tmp;
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside / "deep");
    make_sparse(outside / "big.bin", off_t{1} << 32);  // 4 GiB that must never be counted
    testing::write_file(outside / "deep" / "secret", "never listed");

    const fs::path root = tmp / "root";
    fs::create_directories(root / "sub");
    testing::write_file(root / "a.txt", "12345");
    testing::write_file(root / "sub" / "b.txt", "xy");
    make_link(outside / "big.bin", root / "big-link");  // absolute: a junction here
    make_link("../../outside", root / "sub" / "dir-link");
    make_link("loop", root / "loop");      // points at itself
    make_link(root, root / "sub" / "up");  // a loop back to the root
    make_fifo(root / "pipe");              // opening it would block

    const auto walk = walk_all(root);
    std::map<std::string, WalkEntry> by_name;
    for (const WalkEntry& e : walk) by_name[e.path.lexically_relative(tmp.path()).string()] = e;

    ASSERT_EQ(walk.size(), 9u);
    EXPECT_EQ(walk[0].path, root);
    EXPECT_EQ(walk[0].kind, EntryKind::Directory);
    EXPECT_EQ(walk[0].depth, 0u);
    expect_preorder(walk);

    struct Want {
        const char* name;
        EntryKind kind;
        std::uint64_t size;
        std::size_t depth;
    };
    for (const Want& w : std::initializer_list<Want>{
             {"root/a.txt", EntryKind::RegularFile, 5, 1},
             {"root/sub", EntryKind::Directory, 0, 1},
             {"root/sub/b.txt", EntryKind::RegularFile, 2, 2},
             {"root/big-link", EntryKind::AbsoluteLink, 0, 1},
             {"root/sub/dir-link", EntryKind::RelativeLink, 0, 2},
             {"root/loop", EntryKind::RelativeLink, 0, 1},
             {"root/sub/up", EntryKind::AbsoluteLink, 0, 2},
             {"root/pipe", EntryKind::Other, 0, 1},
         }) {
        ASSERT_TRUE(by_name.contains(w.name)) << w.name;
        const WalkEntry& got = by_name[w.name];
        EXPECT_EQ(got.kind, w.kind) << w.name;
        EXPECT_EQ(got.size, w.size) << w.name;
        EXPECT_EQ(got.depth, w.depth) << w.name;
    }
}

// Counts the listings open at once through the platform seam.
class ListingCounter : public platform::FaultInjectingPlatform {
  public:
    using FaultInjectingPlatform::FaultInjectingPlatform;

    platform::SysResult<std::unique_ptr<platform::DirReader>> open_dir(
        const fs::path& p) const override {
        auto inner = FaultInjectingPlatform::open_dir(p);
        if (!inner) return inner;
        peak = std::max(peak, ++open);
        return std::make_unique<Counted>(std::move(*inner), open);
    }

    mutable int open = 0;
    mutable int peak = 0;

  private:
    class Counted : public platform::DirReader {
      public:
        Counted(std::unique_ptr<platform::DirReader> inner, int& open)
            : inner_(std::move(inner)), open_(open) {}
        ~Counted() override { --open_; }
        platform::SysResult<std::optional<platform::DirEntry>> next() override {
            return inner_->next();
        }

      private:
        std::unique_ptr<platform::DirReader> inner_;
        int& open_;
    };
};

TEST(TreeWalker, KeepsAtMostTheBoundOfListingsOpenAndStillReportsEverything) {
    testing::TempDir tmp;
    const fs::path root = tmp / "root";
    // A chain 25 folders deep; every level also holds files and small sibling folders, so
    // that a listing drained into memory still has entries left to report.
    std::set<fs::path> expected{root};
    std::uint64_t expected_bytes = 0;
    fs::path level = root;
    for (int depth = 0; depth < 25; ++depth) {
        fs::create_directories(level);
        for (int k = 0; k < 3; ++k) {
            const fs::path file = level / ("f" + std::to_string(k));
            testing::write_file(file, std::string(static_cast<std::size_t>(depth + k), 'x'));
            expected_bytes += static_cast<std::uint64_t>(depth + k);
            const fs::path side = level / ("s" + std::to_string(k));
            testing::write_file(side / "g", "g");
            expected_bytes += 1;
            expected.insert({file, side, side / "g"});
        }
        level /= "d" + std::to_string(depth);
        expected.insert(level);
    }
    fs::create_directories(level);

    for (std::size_t bound : {std::size_t{1}, std::size_t{3}, kMaxOpenListings}) {
        ListingCounter counter(platform::native());
        platform::ScopedPlatform installed(counter);
        const auto walk = walk_all(root, bound);

        std::set<fs::path> reported;
        std::uint64_t bytes = 0;
        for (const WalkEntry& e : walk) {
            EXPECT_TRUE(reported.insert(e.path).second) << "twice: " << e.path;
            bytes += e.size;
        }
        EXPECT_EQ(reported, expected) << "bound " << bound;
        EXPECT_EQ(bytes, expected_bytes);
        expect_preorder(walk);
        EXPECT_EQ(counter.peak, static_cast<int>(bound)) << "bound " << bound;
        EXPECT_EQ(counter.open, 0) << "every listing is closed at the end";
        EXPECT_EQ(counter.calls(platform::Op::OpenDir), 1 + 25 + 25 * 3);
    }
}

TEST(TreeWalker, StopsAtTheFirstListingOrStatusFailure) {
    testing::TempDir tmp;
    const fs::path root = tmp / "root";
    testing::write_file(root / "sub" / "x", "x");
    testing::write_file(root / "sub" / "y", "y");

    {
        platform::FaultInjectingPlatform faults(platform::native());
        platform::ScopedPlatform installed(faults);
        faults.fail_nth(platform::Op::OpenDir, 2, EACCES);  // the listing of "sub"
        TreeWalker walker(root);
        std::optional<platform::SysError> failure;
        for (int i = 0; i < 10 && !failure; ++i) {
            auto e = walker.next();
            if (!e) failure = e.error();
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->err, EACCES);
        auto after = walker.next();
        ASSERT_TRUE(after.has_value());
        EXPECT_FALSE(after->has_value()) << "the walk is over after an error";
    }
    {
        // An entry removed between its listing and its status read: the names of a small
        // folder come in one batch, so the second one is listed after it is gone.
        platform::FaultInjectingPlatform faults(platform::native());
        platform::ScopedPlatform installed(faults);
        const fs::path sub = root / "sub";
        int reads_in_sub = 0;
        faults.before(platform::Op::ReadDir, [&](platform::Op, const fs::path& dir, int) {
            if (dir == sub && ++reads_in_sub == 2) {
                fs::remove(sub / "x");
                fs::remove(sub / "y");
            }
        });
        TreeWalker walker(root);
        std::optional<platform::SysError> failure;
        for (int i = 0; i < 10 && !failure; ++i) {
            auto e = walker.next();
            if (!e) failure = e.error();
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->err, ENOENT);
    }
}

}  // namespace
}  // namespace tarvels::cache
