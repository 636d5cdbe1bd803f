// The run-information component the run sequence builds when the
// configuration names none: where a run's directory and archive go, with
// and without the options, in a HOME of the test's own.

#include "tolvar/runvex/keepsake/base.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "support/temp_dir.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;

// The current local year and month as two digits each, such as 24-01 for January 2024. It gives
// the subdirectory in which a default archive is expected.
std::string this_month() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y-%m", &tm);
  return buf;
}

class KeepsakeBase : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // HOME is saved before it is redirected. An empty saved_home_ means it was unset, and
    // TearDown() then removes it instead of giving it a value.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", at("home").c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  Runtime runtime_;

 private:
  std::optional<std::string> saved_home_;
};

TEST_F(KeepsakeBase, RunsGoUnderHomeUnlessNamed) {
  EXPECT_EQ(default_runinfo_dir(), at("home").string() + "/.tolvar/runinfo");
  ::unsetenv("HOME");
  // Without a home directory the default moves under /tmp and keeps the same .tolvar/runinfo tail.
  EXPECT_EQ(default_runinfo_dir(), "/tmp/.tolvar/runinfo");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_runinfo_dir(), "/tmp/.tolvar/runinfo");
}

// A run's own directory is private: it will hold the testbed copy.
TEST_F(KeepsakeBase, ADefaultRunDirectoryIsNamedAfterTheJobAndItsStart) {
  Keepsake first(runtime_);
  // The slash in the job name must not add a directory level: it becomes an underscore, and the
  // parent of the run directory is still runinfo.
  first.create("night/ly");
  const std::string runinfo = at("home/.tolvar/runinfo").string();
  const std::string name = fs::path(first.keepsake_dir).filename();
  EXPECT_EQ(fs::path(first.keepsake_dir).parent_path(), runinfo);
  // Matches names such as night_ly.2024Jan02_15:04:05: job name, year, month name, day and time of
  // the start.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(night_ly\.\d{4}[A-Z][a-z]{2}\d\d_\d\d:\d\d:\d\d)")))
      << name;
  EXPECT_EQ(mode_of(first.keepsake_dir), 0700u);
  // The parent that create() had to make on the way is as private as the run directory itself.
  EXPECT_EQ(mode_of(runinfo), 0700u);
  EXPECT_EQ(runtime_.directory(), first.keepsake_dir);
  EXPECT_EQ(first.log_url, "file://" + first.keepsake_dir);
  EXPECT_EQ(first.archive_dir, at("home/.tolvar/archive").string());
  // The archive takes the run directory's name plus .zip and is filed by month, for example
  // archive/24-01/<name>.zip.
  EXPECT_EQ(first.archive_file,
            Value(first.archive_dir + "/" + this_month() + "/" + name + ".zip"));

  // Two runs of one job in the same second each get a directory.
  Keepsake second(runtime_);
  second.create("night/ly");
  EXPECT_NE(second.keepsake_dir, first.keepsake_dir);
  EXPECT_TRUE(fs::is_directory(second.keepsake_dir));
}

TEST_F(KeepsakeBase, ANamedDirectoryKeepsItsModeAndTheOptionsChooseTheArchive) {
  fs::create_directories(at("mine"));
  // Set explicitly because the mode from create_directories() depends on the umask. 0755 differs
  // from the 0700 of directories create() makes, so a change of mode would show.
  fs::permissions(at("mine"), fs::perms(0755));
  runtime_.args().set("keepsake_dir", at("mine").string());
  runtime_.args().set("archive_dir", at("archives").string());
  runtime_.args().set("archive_name", "ci.zip");
  // Drops the month directory, so the archive is archives/ci.zip with nothing in between.
  runtime_.args().set("no_archive_subdir", true);
  Keepsake keepsake(runtime_);
  keepsake.create("nightly");
  EXPECT_EQ(keepsake.keepsake_dir, at("mine").string());
  EXPECT_EQ(mode_of(at("mine")), 0755u);
  EXPECT_EQ(keepsake.archive_file, Value(at("archives/ci.zip").string()));

  // This path does not exist yet, so unlike the directory above both of its levels are made by
  // create() and must be private.
  runtime_.args().set("keepsake_dir", at("new/run").string());
  Keepsake made(runtime_);
  made.create("nightly");
  EXPECT_EQ(mode_of(at("new/run")), 0700u);
  EXPECT_EQ(mode_of(at("new")), 0700u);
}

TEST_F(KeepsakeBase, NoArchiveChoosesNoneAndMakesNone) {
  runtime_.args().set("keepsake_dir", at("run").string());
  runtime_.args().set("no_archive", true);
  Keepsake keepsake(runtime_);
  keepsake.create("nightly");
  // Even after create(), which otherwise picks an archive name, the value stays null.
  // make_archive() then makes nothing, not even the archive directory under HOME.
  EXPECT_TRUE(keepsake.archive_file.is_null());
  EXPECT_EQ(keepsake.make_archive(), "");
  EXPECT_FALSE(fs::exists(at("home/.tolvar/archive")));
}

}  // namespace
}  // namespace tolvar::runvex
