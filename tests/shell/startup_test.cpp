// The setup step on a real data folder: a first start creates the layout, the database
// and the day's log; a file in the way of a folder ends start-up with the error's English
// display text; no usable data folder is a failure of its own.
#include "shell/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarvels::shell {
namespace {

namespace fs = std::filesystem;

std::string utc_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Sets an environment variable for one test (tests run on one thread).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Setup, AFirstStartCreatesTheLayoutTheDatabaseAndTheDaysLog) {
    testing::TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", (dir / "share").c_str());
    std::optional<std::string> log_name;
    {
        auto started = run_setup();
        ASSERT_TRUE(started.has_value()) << setup_failure_message(started.error());
        const AppPaths& p = started->state.paths;
        const fs::path root = dir / "share" / "dev.brannoq.tarvels";
        EXPECT_EQ(p.root, root);
        for (const char* folder : {"", "objects/sha256", "manifests", "covers", "recovery",
                                   "quarantine", "exports", "logs"}) {
            EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
        }
        EXPECT_TRUE(fs::is_regular_file(root / "tarvels.sqlite"));
        EXPECT_EQ(started->state.database.path(), root / "tarvels.sqlite");
        log_name = "tarvels.log." + utc_date();
        EXPECT_TRUE(fs::is_regular_file(root / "logs" / *log_name));
        struct stat st {};
        ASSERT_EQ(::stat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is private to its user";
    }
    // A second start over the same folder succeeds and keeps what is there.
    testing::write_file(dir / "share" / "dev.brannoq.tarvels" / "covers" / "keep.webp", "x");
    auto again = run_setup();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(testing::read_file(dir / "share" / "dev.brannoq.tarvels" / "covers" / "keep.webp"),
              "x");
}

TEST(Setup, AFileWhereAFolderBelongsEndsStartUpWithTheDisplayText) {
    testing::TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    fs::create_directories(dir / "dev.brannoq.tarvels");
    testing::write_file(dir / "dev.brannoq.tarvels" / "logs", "not a folder");

    auto started = run_setup();
    ASSERT_FALSE(started.has_value());
    const SetupFailure& f = started.error();
    ASSERT_EQ(f.kind, SetupFailure::Kind::App);
    ASSERT_TRUE(f.error.has_value());
    EXPECT_EQ(f.error->kind, ErrorKind::Io);
    EXPECT_EQ(setup_failure_message(f), "Tarvels could not start: " + display_text(*f.error));
    EXPECT_TRUE(setup_failure_message(f).starts_with("Tarvels could not start: I/O error: "))
        << setup_failure_message(f);
    // Folders made before the failure stay; the database step was never reached.
    EXPECT_TRUE(fs::is_directory(dir / "dev.brannoq.tarvels" / "exports"));
    EXPECT_FALSE(fs::exists(dir / "dev.brannoq.tarvels" / "tarvels.sqlite"));
}

TEST(Setup, ADatabaseThatCannotBeOpenedEndsStartUp) {
    testing::TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    fs::create_directories(dir / "dev.brannoq.tarvels" / "tarvels.sqlite");

    auto started = run_setup();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, SetupFailure::Kind::App);
    EXPECT_FALSE(fs::exists(dir / "dev.brannoq.tarvels" / "logs" / ("tarvels.log." + utc_date())))
        << "the log starts after the database";
}

TEST(Setup, NoUsableDataFolderIsAFailureOfItsOwn) {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
    ScopedEnv home("HOME", nullptr);
    auto started = run_setup();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, SetupFailure::Kind::DataFolder);
    EXPECT_TRUE(setup_failure_message(started.error()).starts_with("Tarvels could not start: "));
}

}  // namespace
}  // namespace tarvels::shell
