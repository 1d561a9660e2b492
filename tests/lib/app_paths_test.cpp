/*
 * Runs build_app_paths on temporary folders: it creates the data folders, returns their paths
 * together with that of a database it does not create, and reports an Io error when a folder
 * cannot be made.
 */
#include "lib/app_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarvels {
namespace {

namespace fs = std::filesystem;

TEST(AppPaths, FreshRootGetsEightFoldersAndNoFile) {
    testing::TempDir tmp;
    const auto root = tmp / "dev.brannoq.tarvels";
    auto paths = build_app_paths(root);
    ASSERT_TRUE(paths) << debug_text(paths.error());
    EXPECT_EQ(paths->database, root / "tarvels.sqlite");
    EXPECT_EQ(paths->objects, root / "objects" / "sha256");
    for (const char* name :
         {"objects/sha256", "manifests", "covers", "recovery", "quarantine", "exports", "logs"}) {
        EXPECT_TRUE(fs::is_directory(root / name)) << name;
    }
    EXPECT_FALSE(fs::exists(paths->database));
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be 0700, so group and others have no
    // access to the root.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second build over existing folders changes nothing.
    EXPECT_TRUE(build_app_paths(root));
}

TEST(AppPaths, FileWhereLogsBelongsFailsAfterTheEarlierFolders) {
    testing::TempDir tmp;
    const auto root = tmp / "data";
    // A plain file holds the name of the folder made after the six below. They remain after the
    // failure, so nothing is rolled back.
    testing::write_file(root / "logs", "not a folder");
    auto paths = build_app_paths(root);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().kind, ErrorKind::Io);
    for (const char* name :
         {"objects/sha256", "manifests", "covers", "recovery", "quarantine", "exports"}) {
        EXPECT_TRUE(fs::is_directory(root / name)) << name;
    }
}

}  // namespace
}  // namespace tarvels
