/*
 * Checks a run-information component that works in a temporary directory of its own: where it puts
 * the run directory and the archive, and what it leaves behind. The constructor makes the
 * temporary directory and settles the names from arguments, options or defaults; create() makes
 * the directories, make_archive() packs the run, and cleanup() removes what is no longer needed.
 * The tests follow that order and then look at the disk and the log. The rule behind the cleanup
 * cases is that the only copy of a run's results must survive, even after the component is
 * destroyed.
 */
#include "tolvar/runvex/keepsake/buildhall.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/support.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogEntry;

// The logger that LogCapture listens to. Tests compare its whole list of entries, so an extra
// message fails them as well as a missing one.
constexpr std::string_view kLogger = "tolvar.runvex.keepsake.buildhall";

// Every temporary directory the component makes lands in the test's own
// $TMPDIR, so the test sees exactly what it left behind.
class BuildhallTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    // The options must exist, if only as null: the constructor raises AttributeError when it has
    // to read one that is missing.
    for (const char* dest : {"archive_dir", "keepsake_dir", "archive_file"})
      runtime_.args().set(dest, Value());
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path tmp() const { return dir() / "tmp"; }
  // Lists only the top level of the redirected TMPDIR, so one component shows up as one entry,
  // whatever it holds.
  std::vector<fs::path> temp_dirs() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp()))
      out.push_back(entry.path());
    return out;
  }

  /// A finished run's directory with one result file.
  static void fill_run(BuildhallKeepsake& keepsake) {
    // create() has to come first, because it makes the directory the log file is written into.
    keepsake.create("nightly");
    std::ofstream(fs::path(keepsake.keepsake_dir) / "JobLog.nightly") << "log";
  }

  Runtime runtime_;

 private:
  std::optional<std::string> old_tmpdir_;
};

TEST_F(BuildhallTest, DefaultsLieInANewPrivateTemporaryDirectory) {
  // Goes through the module registry by name and not through the constructor, so the registration
  // is tested along with the class.
  const module::ClassSpec& spec = module::find_class(
      "tolvar.runvex.keepsake.buildhall", "BuildhallKeepsake");
  std::unique_ptr<Component> made = spec.construct(runtime_);
  // Gives null if the registry built some other class; the assertion below then stops the test
  // before the pointer is used.
  auto* keepsake = dynamic_cast<BuildhallKeepsake*>(made.get());
  ASSERT_NE(keepsake, nullptr);

  ASSERT_EQ(temp_dirs().size(), 1u);
  fs::path temp = temp_dirs()[0];
  EXPECT_EQ(keepsake->tempdir(), temp);
  EXPECT_EQ(temp.filename().string().rfind("runvex_", 0), 0u) << temp;
  // Masked to the permission bits, the mode must be exactly 0700: full access for the owner and
  // none for group or others.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(keepsake->getattr("tempdir"), Value(temp.string()));
  EXPECT_EQ(keepsake->archive_dir, (temp / "archive").string());
  EXPECT_TRUE(keepsake->archive_file.is_null());
  // The base makes the directories; the constructor only names them.
  EXPECT_FALSE(fs::exists(temp / "archive"));
  EXPECT_FALSE(fs::exists(temp / "keepsake"));
  keepsake->create("nightly");
  EXPECT_EQ(keepsake->keepsake_dir, (temp / "keepsake").string());
  EXPECT_EQ(runtime_.directory(), keepsake->keepsake_dir);
}

TEST_F(BuildhallTest,
       EachValueComesFromTheArgumentThenTheOptionThenTheDefault) {
  struct Row {
    const char* name;
    Value argument;
    Value option;
    std::optional<std::string> expected;  // nullopt: the default
  };
  const std::string opt = (dir() / "opt").string();
  const std::string arg = (dir() / "arg").string();
  const Row rows[] = {
      {"neither", Value(), Value(), std::nullopt},
      {"option only", Value(), opt, opt},
      {"argument wins", arg, opt, arg},
      {"empty argument falls through", "", opt, opt},
      {"empty option falls through", Value(), "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* dest : {"archive_dir", "keepsake_dir", "archive_file"})
      runtime_.args().set(dest, row.option);
    // All three arguments get the same value, as do the three options above, so each row tests the
    // order of choice for every setting at once.
    BuildhallKeepsake keepsake(runtime_, {.archive_file = row.argument,
                                          .archive_dir = row.argument,
                                          .keepsake_dir = row.argument});
    // Before the base's create(), which names an archive when none is.
    EXPECT_EQ(keepsake.archive_file.repr(),
              row.expected ? Value(*row.expected).repr() : "None");
    keepsake.create("nightly");
    fs::path temp = keepsake.tempdir();
    // Only the two directories have a default inside the temporary directory. The archive file has
    // none, which is why it was expected to be None before create().
    EXPECT_EQ(keepsake.archive_dir,
              row.expected.value_or((temp / "archive").string()));
    EXPECT_EQ(keepsake.keepsake_dir,
              row.expected.value_or((temp / "keepsake").string()));
  }
}

TEST_F(BuildhallTest, AMissingOptionFailsAndTheDirectoryGoesWithIt) {
  struct Row {
    const char* missing;
    BuildhallOptions options;
  };
  const std::string named = (dir() / "named").string();
  // Each row passes arguments for the settings listed before the missing one but none for the
  // missing one itself, so that option has to be read.
  const Row rows[] = {
      {"archive_dir", {}},
      {"keepsake_dir", {.archive_dir = named}},
      {"archive_file", {.archive_dir = named, .keepsake_dir = named}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.missing);
    runtime_.args().erase(row.missing);
    try {
      BuildhallKeepsake keepsake(runtime_, row.options);
      ADD_FAILURE() << "no error";
    } catch (const AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), "'Namespace' object has no attribute '" +
                                           std::string(row.missing) + "'");
    }
    // The throw leaves no keepsake object to call cleanup() on, so the failed construction itself
    // must have removed its temporary directory.
    EXPECT_EQ(temp_dirs(), std::vector<fs::path>{});
    // Put back as null, so the next row lacks only its own option.
    runtime_.args().set(row.missing, Value());
  }
  // An argument that decides means the option is never read.
  runtime_.args().erase("archive_dir");
  runtime_.args().erase("keepsake_dir");
  runtime_.args().erase("archive_file");
  // With all three options erased, construction can succeed only if a given argument keeps its
  // option from being looked up.
  BuildhallKeepsake keepsake(runtime_, {.archive_file = named + "/a.zip",
                                        .archive_dir = named,
                                        .keepsake_dir = named});
  EXPECT_EQ(keepsake.archive_file, Value(named + "/a.zip"));
}

TEST_F(BuildhallTest, TheArchiveFileOptionJoinsTheBaseGroup) {
  struct Row {
    const char* name;
    bool legacy;
    std::string option, other;
  };
  // Each style accepts its own spelling and must reject the other's, so every row carries both.
  const Row rows[] = {{"current", false, "--archive-file", "-archive_file"},
                      {"legacy", true, "-archive_file", "--archive-file"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    cli::ArgumentContainer& group =
        BuildhallKeepsake::configure_parser(parser, row.legacy);
    // Added through the returned reference to show in the help text which group that is: it must
    // follow the component's own option in the same section.
    group.add_argument({"--after"}, {.help = "added to the group returned"});

    EXPECT_EQ(parser.parse_args({}).get("archive_file"), Value());
    EXPECT_EQ(
        parser.parse_args({row.option, "/ci/run.zip"}).get("archive_file"),
        Value("/ci/run.zip"));
    EXPECT_THROW(parser.parse_args({row.other, "/ci/run.zip"}),
                 cli::UsageError);

    std::string help = parser.format_help();
    std::size_t group_at = help.find("Run information:");
    std::size_t base_last = help.find(
        row.legacy ? "\n  -keepsake_dir" : "\n  --keepsake-dir", group_at);
    // The trailing space makes the search match the whole option name, not a longer one that
    // starts the same way.
    std::size_t ours = help.find("\n  " + row.option + " ", group_at);
    std::size_t after = help.find("\n  --after", group_at);
    ASSERT_NE(group_at, std::string::npos) << help;
    EXPECT_LT(group_at, base_last) << help;
    EXPECT_LT(base_last, ours) << help;
    EXPECT_LT(ours, after) << help;
    // A blank line ends a group in the help. The first one after the heading is also the first one
    // after --after, so nothing between them starts another group.
    EXPECT_EQ(help.find("\n\n", group_at), help.find("\n\n", after)) << help;
    // Two spaces right after the option mean its help column follows at once, with no placeholder
    // for the value.
    EXPECT_NE(help.find("\n  " + row.option + "  ", group_at),
              std::string::npos)
        << "a metavar is shown:\n"
        << help;
    EXPECT_NE(help.find("specific path/file to store archive as"),
              std::string::npos);
  }
}

TEST_F(BuildhallTest,
       CleanupRemovesTheTemporaryDirectoryWhenTheArchiveIsElsewhere) {
  struct Row {
    const char* name;
    bool named_dirs;  // both directories named by options, outside
  };
  const Row rows[] = {{"default directories", false},
                      {"named directories", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path out = dir() / row.name;
    // Lies outside the temporary directory in both rows, so once the archive is made nothing in
    // there is needed.
    runtime_.args().set("archive_file", (out / "ci" / "run.zip").string());
    if (row.named_dirs) {
      runtime_.args().set("archive_dir", (out / "archives").string());
      runtime_.args().set("keepsake_dir", (out / "runinfo").string());
    }
    LogCapture log(kLogger);
    BuildhallKeepsake keepsake(runtime_);
    fill_run(keepsake);
    ASSERT_EQ(keepsake.make_archive(), (out / "ci" / "run.zip").string());

    keepsake.cleanup();
    EXPECT_EQ(temp_dirs(), std::vector<fs::path>{});
    EXPECT_TRUE(fs::is_regular_file(out / "ci" / "run.zip"));
    // With default directories the run directory was inside the temporary one and is gone, its
    // results living on in the archive. A directory named by option belongs to the user and keeps
    // its files.
    EXPECT_EQ(fs::exists(out / "runinfo" / "JobLog.nightly"), row.named_dirs);
    keepsake.cleanup();  // nothing left to do, and no failure
    // Neither cleanup has anything to say, since the results are where the options asked for them.
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
    // Both rows share runtime_, so the options are cleared to keep one row's paths out of the
    // next.
    for (const char* dest : {"archive_dir", "keepsake_dir", "archive_file"})
      runtime_.args().set(dest, Value());
  }
}

TEST_F(BuildhallTest, CleanupKeepsTheOnlyArchiveWhereTheRunReportedIt) {
  std::string archive;
  fs::path temp;
  {
    LogCapture log(kLogger);
    BuildhallKeepsake keepsake(runtime_);
    temp = keepsake.tempdir();
    fill_run(keepsake);
    archive = keepsake.make_archive();
    // No option names a place, so the archive lands inside the temporary directory that cleanup()
    // would otherwise delete.
    ASSERT_EQ(archive.rfind((temp / "archive").string() + "/", 0), 0u)
        << archive;

    keepsake.cleanup();
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{
                  {log::kInfo, "The run's archive is kept at " + archive}}));
    // The unpacked run directory can go, as the archive holds the results; only the archive's part
    // of the temporary directory stays.
    EXPECT_FALSE(fs::exists(temp / "keepsake"));
  }
  // Also once the component is gone.
  EXPECT_TRUE(fs::is_regular_file(archive));
  std::vector<fs::path> left;
  // Directories are skipped because the archive still needs its parents; among the files, it must
  // be the only one left.
  for (const auto& entry : fs::recursive_directory_iterator(temp))
    if (!entry.is_directory()) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{archive});
}

TEST_F(BuildhallTest, WithoutAnArchiveTheRunDirectoryIsKept) {
  struct Row {
    const char* name;
    bool no_archive;
    int level;
    std::string message;
  };
  // Neither row calls make_archive(). With archiving switched off that is expected and logged as
  // info; otherwise an archive should have been there, and the message is a warning.
  const Row rows[] = {
      {"archiving off", true, log::kInfo,
       "No archive is made: the run's results are kept in "},
      {"the archive was never made", false, log::kWarning,
       "The run has no archive: its results are kept in "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_.args().set("no_archive", row.no_archive);
    std::string run_dir;
    {
      LogCapture log(kLogger);
      BuildhallKeepsake keepsake(runtime_);
      fill_run(keepsake);
      run_dir = keepsake.keepsake_dir;
      keepsake.cleanup();
      EXPECT_EQ(log.entries(),
                (std::vector<LogEntry>{{row.level, row.message + run_dir}}));
      EXPECT_EQ(os::fs::read_text(fs::path(run_dir) / "JobLog.nightly"), "log");
    }
    // Read again outside the block, because the destructor must spare the results just as
    // cleanup() did.
    EXPECT_EQ(os::fs::read_text(fs::path(run_dir) / "JobLog.nightly"), "log");
    // The run directory is the keepsake folder inside the temporary directory, so its parent is
    // the whole directory the component left; the test removes it itself.
    fs::remove_all(fs::path(run_dir).parent_path());
  }
}

TEST_F(BuildhallTest,
       WithoutAnArchiveAndANamedRunDirectoryTheDirectoryGoesAtTheEnd) {
  runtime_.args().set("no_archive", true);
  runtime_.args().set("keepsake_dir", (dir() / "runinfo").string());
  {
    LogCapture log(kLogger);
    BuildhallKeepsake keepsake(runtime_);
    fill_run(keepsake);
    keepsake.cleanup();
    // cleanup() finds no archive and leaves the temporary directory in place without a message. It
    // is the destructor, at the end of this block, that removes it, which is safe for the results
    // because they lie in the named directory.
    EXPECT_EQ(temp_dirs(), std::vector<fs::path>{keepsake.tempdir()});
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
  }
  EXPECT_EQ(temp_dirs(), std::vector<fs::path>{});
  EXPECT_TRUE(fs::exists(dir() / "runinfo" / "JobLog.nightly"));
}

}  // namespace
}  // namespace tolvar::runvex
