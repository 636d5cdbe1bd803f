// Run directories and archives of whole runs of the tolvar program: many
// runs of one job at once, names given with a trailing slash, archives that
// exist already, and the modes of what a run leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace fs = std::filesystem;
using tolvar::test_support::mode_of;

namespace {

using tolvar::test_support::kProgram;

// The line "Run directory: ..." or "Archive: ..." of a run's console.
std::string console_value(const std::string& out, const std::string& label) {
  // The newline in front ties the label to the start of a line, so the same words in the middle of
  // a message are not taken for it. A missing label gives an empty string.
  auto at = out.find("\n" + label + ": ");
  if (at == std::string::npos) return {};
  // The 3 stands for the newline, the colon and the space. For "\nArchive: /a.zip" the label has 7
  // letters, so 10 characters are skipped and the value starts at the slash.
  at += label.size() + 3;
  return out.substr(at, out.find('\n', at) - at);
}

class RunDirectory : public tolvar::test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The script prints RUN_INDEX into its task log, which lets a test tell which run wrote a
    // given directory.
    script("say.sh", "echo \"run $RUN_INDEX\"\necho 1..1\necho 'ok 1 - said'\n");
    write("job.py",
          "from tolvar.runvex import run\n"
          "def main(runtime):\n"
          "    run('" + at("say.sh").string() + "', taskid='say')\n");
  }

  // Kept apart from run_job because two tests need the words alone, one to spawn the program
  // without waiting and one to build a shell command.
  std::vector<std::string> job_words(std::vector<std::string> extra) const {
    std::vector<std::string> words = {"run", "job", at("job.py").string(), "--no-mail"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  tolvar::os::RunResult run_job(std::vector<std::string> extra,
                                tolvar::os::RunOptions options = {}) const {
    return tolvar(job_words(std::move(extra)), std::move(options));
  }
};

TEST_F(RunDirectory, RunsOfOneJobStartedAtOnceEachHaveTheirOwnDirectoryReportAndArchive) {
  constexpr int kRuns = 24;
  // All runs are spawned before the first wait, so that they overlap and compete for names.
  std::vector<tolvar::os::Process> runs;
  for (int i = 0; i < kRuns; ++i) {
    tolvar::os::SpawnOptions options = spawn_options(job_words({}));
    options.env_update["RUN_INDEX"] = std::to_string(i);
    options.std_in = tolvar::os::Redirect::null();
    // Each run writes to a file of its own instead of a pipe; nobody reads while the others are
    // being started, and a full pipe would block its writer.
    options.std_out = tolvar::os::Redirect::append(dir() / ("out." + std::to_string(i)));
    options.std_err = tolvar::os::Redirect::to_stdout();
    runs.push_back(tolvar::os::spawn(options));
  }
  std::map<std::string, int> run_of_directory;
  std::set<std::string> archives;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    auto status = runs[i].wait(std::chrono::minutes(3));
    std::string out = tolvar::os::fs::read_text(dir() / ("out." + std::to_string(i)));
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(status->code, 0) << out;
    std::string run_dir = console_value(out, "Run directory");
    ASSERT_FALSE(run_dir.empty()) << out;
    // emplace refuses a directory that is already in the map and keeps the earlier entry, so the
    // message can name the run that had it first.
    EXPECT_TRUE(run_of_directory.emplace(run_dir, i).second)
        << run_dir << " is also the directory of run " << run_of_directory[run_dir];
    archives.insert(console_value(out, "Archive"));

    // Only this run wrote into its directory.
    EXPECT_EQ(tolvar::os::fs::read_text(fs::path(run_dir) / "TaskLog.say")
                  .find("run " + std::to_string(i) + "\n") != std::string::npos,
              true);
    std::string job_log = tolvar::os::fs::read_text(fs::path(run_dir) / "JobLog.job");
    // The first and the last match are at the same place only if the line does not occur twice, as
    // it would if two runs shared this log.
    EXPECT_EQ(job_log.find("say: say.sh started"), job_log.rfind("say: say.sh started"))
        << job_log;
    const tolvar::Value rep = report(run_dir);
    EXPECT_EQ(rep.as_dict().at("num_tasks").as_int(), 1);
    EXPECT_EQ(rep.as_dict().at("archivefile").str(), console_value(out, "Archive"));
  }
  EXPECT_EQ(run_of_directory.size(), static_cast<std::size_t>(kRuns));
  // Two runs with the same archive would collapse into one entry of the set and leave fewer than
  // 24.
  EXPECT_EQ(archives.size(), static_cast<std::size_t>(kRuns));
  for (const std::string& archive : archives)
    EXPECT_TRUE(fs::is_regular_file(archive)) << archive;
}

TEST_F(RunDirectory, AnArchiveIsNamedAfterItsDirectoryAndNeverReplacesAnother) {
  // One set of options used for two runs in a row, with the archive each of them must make.
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string first, second;  // archive paths, relative to dir()
  };
  // With a trailing slash the path's last component is empty in std::filesystem, yet the archive
  // must still be called nightly.zip. The number for the second goes before the extension: ci.zip,
  // then ci.2.zip.
  const Row rows[] = {
      {"directory with a trailing slash",
       {"--keepsake-dir", (dir() / "runs" / "nightly").string() + "/", "--archive-dir",
        (dir() / "a1").string(), "--no-archive-subdir"},
       "a1/nightly.zip",
       "a1/nightly.2.zip"},
      {"archive name given",
       {"--keepsake-dir", (dir() / "runs" / "other").string(), "--archive-dir",
        (dir() / "a2").string(), "--no-archive-subdir", "--archive-name", "ci.zip"},
       "a2/ci.zip",
       "a2/ci.2.zip"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = run_job(row.options);
    ASSERT_EQ(first.status.code, 0) << first.out << first.err;
    EXPECT_EQ(console_value(first.out, "Archive"), (dir() / row.first).string());
    // Kept so that the check after the second run can prove the first archive unchanged, not
    // merely present.
    std::string first_bytes = tolvar::os::fs::read_bytes(dir() / row.first);

    auto second = run_job(row.options);
    ASSERT_EQ(second.status.code, 0) << second.out << second.err;
    EXPECT_EQ(console_value(second.out, "Archive"), (dir() / row.second).string());
    EXPECT_EQ(tolvar::os::fs::read_bytes(dir() / row.first), first_bytes);
    EXPECT_TRUE(fs::is_regular_file(dir() / row.second));
  }
}

TEST_F(RunDirectory, AnArchiveThatAppearsDuringTheRunIsKept) {
  // The name is chosen at the start; a file put there meanwhile stays.
  fs::path archives = dir() / "archives";
  fs::create_directories(archives);
  // Replaces the job file from SetUp. The job itself puts a file at the archive path chosen for
  // its run, so the name is taken by the time the archive is made.
  tolvar::os::fs::write_text(
      dir() / "job.py",
      "from tolvar.runvex import run\n"
      "def main(runtime):\n"
      "    open(runtime.keepsake.archive_file, 'w').write('not ours')\n"
      "    run('" + (dir() / "say.sh").string() + "', taskid='say')\n");
  auto result = run_job({"--keepsake-dir", run_dir().string(), "--archive-dir",
                         archives.string(), "--no-archive-subdir"});
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;
  EXPECT_EQ(tolvar::os::fs::read_text(archives / "run.zip"), "not ours");
  // The console must give the name really used, not the one chosen at the start.
  EXPECT_EQ(console_value(result.out, "Archive"), (archives / "run.2.zip").string());
  EXPECT_NE(result.out.find("WARNING: Archive " + (archives / "run.zip").string() +
                            " exists already; this run's archive is " +
                            (archives / "run.2.zip").string()),
            std::string::npos)
      << result.out;
}

TEST_F(RunDirectory, ARunDirectoryNamedRelativelyIsMadeInTheWorkingDirectory) {
  // The nested name also needs its parent directory made.
  for (const char* name : {"run", "runs/nested"}) {
    SCOPED_TRACE(name);
    auto result = run_job({"--keepsake-dir", name, "--no-archive"}, {.cwd = dir()});
    EXPECT_EQ(result.status.code, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(dir() / name / "report.json"));
  }
}

TEST_F(RunDirectory, WhatARunLeavesIsPrivateWhateverTheUmask) {
  fs::path run = dir() / "runs" / "private";
  fs::path archives = dir() / "archives";
  // A umask of 000 masks no bits, so the modes found below are the ones the program set itself. It
  // is changed in a shell to leave the test process alone, and exec makes the program's status
  // that of the command.
  std::string command = "umask 000 && exec '" + kProgram.string() + "'";
  // Single quotes keep the shell from splitting or expanding a word, which holds as long as no
  // word contains a single quote.
  for (const std::string& word :
       job_words({"--keepsake-dir", run.string(), "--archive-dir", archives.string()}))
    command += " '" + word + "'";
  auto result = tolvar({"-c", command}, {}, "/bin/sh");
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;

  fs::path archive = console_value(result.out, "Archive");
  struct Row {
    fs::path path;
    mode_t mode;
  };
  // Directories must be 0700 and files 0600. The parents are listed too, because the run has to
  // create them as well and they must be no more open than what they hold.
  const Row rows[] = {
      {run, 0700},
      {run.parent_path(), 0700},
      {archive.parent_path(), 0700},
      {archives, 0700},
      {archive, 0600},
      {run / "report.json", 0600},
      {run / "report.xml", 0600},
      {run / "results_summary.xml", 0600},
      {run / "JobLog.job", 0600},
      {run / "TaskLog.say", 0600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(mode_of(row.path), row.mode);
  }
}

}  // namespace
