#include "tolvar/runvex/plugins/keepsake.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/plugins/support.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogEntry;

constexpr std::string_view kModule = "tolvar.runvex.plugins.keepsake";
constexpr std::string_view kLogger = "tolvar.runvex.plugins.keepsake";

const std::string kCreating = "Caught error creating keepsake symlink:";
const std::string kRemoving = "Caught error removing keepsake symlink:";
const std::string kNotABigDeal = "Not a big deal...";

class KeepsakePluginTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    keepsake_.keepsake_dir = (dir() / "demo.2015Aug31_10:47:31").string();
    fs::create_directories(keepsake_.keepsake_dir);
    runtime_.set_keepsake(&keepsake_);
    runtime_.set_directory(keepsake_.keepsake_dir);
  }

  fs::path link_path() const { return dir() / "demo"; }

  /// The stored error of `stage`, if any.
  static std::optional<std::string> error_of(const BasePlugin& plugin,
                                             std::string_view stage) {
    Value text = plugin.errors().get(std::string(stage), Value());
    if (text.is_null()) return std::nullopt;
    return text.str();
  }

  /// The three DEBUG lines of a swallowed failure, the traceback's last
  /// line being `error_line`.
  static void expect_swallowed(const std::vector<LogEntry>& entries,
                               const std::string& first,
                               const std::string& error_line) {
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (LogEntry{log::kDebug, first}));
    EXPECT_EQ(entries[1].level, log::kDebug);
    EXPECT_EQ(entries[1].message,
              "Traceback (most recent call last):\n" + error_line);
    EXPECT_EQ(entries[2], (LogEntry{log::kDebug, kNotABigDeal}));
  }

  Keepsake keepsake_{runtime_};
};

TEST_F(KeepsakePluginTest, LinksTheJobNameToTheRunDirectoryWhileTheJobRuns) {
  struct Row {
    const char* name;
    std::optional<std::string> old_target;  // a link there before the run
  };
  const Row rows[] = {
      {"nothing there", std::nullopt},
      {"link to an earlier run", (dir() / "demo.2015Aug30_09:00:00").string()},
      {"dangling link", (dir() / "gone").string()},
  };
  fs::create_directories(dir() / "demo.2015Aug30_09:00:00");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.old_target) fs::create_symlink(*row.old_target, link_path());
    LogCapture log(kLogger);
    BasePlugin& plugin = build(kModule, "KeepsakeSymlinkPlugin");

    plugin.run(job_, "pre_job", reporter_);
    EXPECT_TRUE(fs::is_symlink(link_path()));
    EXPECT_EQ(fs::read_symlink(link_path()).string(), keepsake_.keepsake_dir);
    EXPECT_EQ(plugin.getattr("keepsake_symlink"), Value(link_path().string()));

    plugin.run(job_, "post_job", reporter_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_path())));
    EXPECT_TRUE(fs::is_directory(keepsake_.keepsake_dir));
    if (row.old_target && fs::exists(*row.old_target)) {
      EXPECT_TRUE(fs::is_directory(*row.old_target));
    }
    EXPECT_FALSE(plugin.has_errors());
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
  }
}

TEST_F(KeepsakePluginTest, AnEntryThatIsNoLinkIsNeverReplaced) {
  struct Row {
    const char* name;
    bool is_directory;
  };
  const Row rows[] = {{"regular file", false}, {"directory", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.is_directory) {
      fs::create_directory(link_path());
      std::ofstream(link_path() / "inside") << "kept";
    } else {
      std::ofstream(link_path()) << "kept";
    }
    LogCapture log(kLogger);
    BasePlugin& plugin = build(kModule, "KeepsakeSymlinkPlugin");

    plugin.run(job_, "pre_job", reporter_);
    expect_swallowed(
        log.entries(), kCreating,
        "FileExistsError: [Errno 17] symlink failed: File exists: '" +
            link_path().string() + "'");
    log.clear();
    plugin.run(job_, "post_job", reporter_);
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});

    EXPECT_FALSE(fs::is_symlink(link_path()));
    fs::path kept = row.is_directory ? link_path() / "inside" : link_path();
    EXPECT_EQ(os::fs::read_text(kept), "kept");
    EXPECT_FALSE(plugin.has_errors());
    fs::remove_all(link_path());
  }
}

TEST_F(KeepsakePluginTest, WhereTheLinkPathLands) {
  struct Row {
    const char* name;
    std::string keepsake_dir;  // relative to the test's directory
    std::string job_name;
    std::string link;  // relative to the test's directory
    bool made;
  };
  const Row rows[] = {
      // The job name is the run directory's own name: the link path is
      // the run directory itself, which stays.
      {"job named like its directory", "run/demo", "demo", "run/demo", false},
      {"trailing slash", "run/nightly/", "demo", "run/nightly/demo", true},
      {"no slash", "nightly", "demo", "demo", true},
      {"directory not made yet", "later/demo.1", "demo", "later/demo", true},
  };
  fs::path cwd = fs::current_path();
  fs::current_path(dir());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories("run/demo");
    fs::create_directories("run/nightly");
    fs::create_directories("later");
    keepsake_.keepsake_dir = row.keepsake_dir;
    job_.name = row.job_name;
    LogCapture log(kLogger);
    BasePlugin& plugin = build(kModule, "KeepsakeSymlinkPlugin");

    plugin.run(job_, "pre_job", reporter_);
    EXPECT_EQ(plugin.getattr("keepsake_symlink"), Value(row.link));
    if (row.made) {
      EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
      EXPECT_EQ(fs::read_symlink(row.link).string(), row.keepsake_dir);
    } else {
      EXPECT_EQ(log.entries().size(), 3u);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(row.link)));
    }
    log.clear();
    plugin.run(job_, "post_job", reporter_);
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
    EXPECT_EQ(fs::exists(fs::symlink_status(row.link)), !row.made);
    EXPECT_FALSE(plugin.has_errors());
  }
  fs::current_path(cwd);
}

TEST_F(KeepsakePluginTest, RemovingWithoutAPathIsSwallowed) {
  LogCapture log(kLogger);
  BasePlugin& plugin = build(kModule, "KeepsakeSymlinkPlugin");
  plugin.run(job_, "post_job", reporter_);
  expect_swallowed(log.entries(), kRemoving,
                   "AttributeError: 'KeepsakeSymlinkPlugin' object has no "
                   "attribute 'keepsake_symlink'");
  EXPECT_FALSE(plugin.has_errors());
  EXPECT_THROW(plugin.getattr("keepsake_symlink"), AttributeError);
}

TEST_F(KeepsakePluginTest, AnUncomputableLinkPathIsTheStageError) {
  struct Row {
    const char* name;
    bool has_keepsake;
    std::string keepsake_dir;
    std::string job_name;
    std::string error;
  };
  const Row rows[] = {
      {"no run-information component", false, "", "demo",
       "AttributeError: the runtime has no run-information component "
       "(keepsake)"},
      {"no run-information directory", true, "", "demo",
       "ValueError: the run-information directory is not set: no place for "
       "the keepsake symlink"},
      {"job without a name", true, "/tmp/x/demo.1", "",
       "ValueError: the job has no name to give the keepsake symlink"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_.set_keepsake(row.has_keepsake ? &keepsake_ : nullptr);
    keepsake_.keepsake_dir = row.keepsake_dir;
    job_.name = row.job_name;
    BasePlugin& plugin = build(kModule, "KeepsakeSymlinkPlugin");
    plugin.run(job_, "pre_job", reporter_);
    EXPECT_EQ(error_of(plugin, "pre_job"),
              "Traceback (most recent call last):\n" + row.error + "\n");

    // post_job after it finds no path: noted, not stored.
    LogCapture log(kLogger);
    plugin.run(job_, "post_job", reporter_);
    ASSERT_EQ(log.entries().size(), 3u);
    EXPECT_EQ(log.entries()[0].message, kRemoving);
    EXPECT_EQ(error_of(plugin, "post_job"), std::nullopt);
  }
}

TEST_F(KeepsakePluginTest, TaskResultsFolderLastsForTheJob) {
  fs::path folder = fs::path(keepsake_.keepsake_dir) / "taskresults";
  fs::path outside = dir() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target.txt") << "stays";

  LogCapture log(kLogger);
  BasePlugin& plugin = build(kModule, "TaskResultsPlugin");
  plugin.run(job_, "pre_job", reporter_);
  ASSERT_TRUE(fs::is_directory(folder));

  fs::create_directories(folder / "Task-1" / "deep");
  std::ofstream(folder / "Task-1" / "deep" / "out.txt") << "x";
  std::ofstream(folder / "summary.txt") << "x";
  fs::create_symlink(outside, folder / "dir-link");
  fs::create_symlink(outside / "target.txt", folder / "file-link");

  plugin.run(job_, "post_job", reporter_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(os::fs::read_text(outside / "target.txt"), "stays");
  EXPECT_TRUE(fs::is_directory(keepsake_.keepsake_dir));
  EXPECT_FALSE(plugin.has_errors());
  EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
}

TEST_F(KeepsakePluginTest, TaskResultsLeavesWhatIsNoFolderAlone) {
  struct Row {
    const char* name;
    bool make_file;
  };
  const Row rows[] = {{"removed by someone else", false},
                      {"a regular file", true}};
  fs::path folder = fs::path(keepsake_.keepsake_dir) / "taskresults";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.make_file) std::ofstream(folder) << "not a folder";
    LogCapture log(kLogger);
    BasePlugin& plugin = build(kModule, "TaskResultsPlugin");
    plugin.run(job_, "post_job", reporter_);
    EXPECT_FALSE(plugin.has_errors());
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
    EXPECT_EQ(fs::is_regular_file(folder), row.make_file);
  }
}

TEST_F(KeepsakePluginTest, TaskResultsFailuresAreTheStageErrors) {
  fs::path folder = fs::path(keepsake_.keepsake_dir) / "taskresults";
  {
    SCOPED_TRACE("a file where the folder goes");
    std::ofstream(folder) << "in the way";
    BasePlugin& plugin = build(kModule, "TaskResultsPlugin");
    plugin.run(job_, "pre_job", reporter_);
    EXPECT_EQ(
        error_of(plugin, "pre_job"),
        "Traceback (most recent call last):\n"
        "NotADirectoryError: [Errno 20] makedirs failed: Not a directory: '" +
            folder.string() + "'\n");
    fs::remove(folder);
  }
  {
    SCOPED_TRACE("a link to a folder: refused, nothing deleted");
    fs::path elsewhere = dir() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.txt") << "stays";
    fs::create_directory_symlink(elsewhere, folder);
    BasePlugin& plugin = build(kModule, "TaskResultsPlugin");
    plugin.run(job_, "post_job", reporter_);
    std::optional<std::string> error = error_of(plugin, "post_job");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("Cannot call rmtree on a symbolic link"),
              std::string::npos)
        << *error;
    EXPECT_EQ(os::fs::read_text(elsewhere / "keep.txt"), "stays");
  }
}

}  // namespace
}  // namespace tolvar::runvex::plugins
