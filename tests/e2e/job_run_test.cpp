// A job run through the tolvar program, as a user runs it: the bundled
// demo job, and a job whose task dies by a signal.

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/program.hpp"
#include "tolvar/info.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/sundry.hpp"
#include "tolvar/value.hpp"

namespace fs = std::filesystem;

namespace {

using tolvar::test_support::kDemo;

// Runs whole jobs through the program and checks the exit code, the output and the files left
// behind. Most tests call run_job(), which returns once the program has ended, and then read
// report(), the logs, the summary or the archive under dir(). The bad job file test builds its own
// command line, since one of its cases has no job file. The live viewer test spawns the program
// instead, because it has to read the output while the run is still going on.
class JobRun : public tolvar::test_support::ProgramTest {
 protected:
  // Runs "tolvar run job" with the demo's configuration.
  tolvar::os::RunResult run_job(const fs::path& jobfile, std::vector<std::string> extra = {}) {
    // The archive directory lies under dir(), so a test can look for an archive or for the lack of
    // one.
    std::vector<std::string> words = {"run", "job", jobfile.string(),
                                      "--configuration", (kDemo / "configuration.yaml").string(),
                                      "--keepsake-dir", run_dir().string(),
                                      "--archive-dir", (dir() / "archive").string()};
    // Extra words come last. UsageErrorsExitWithStatusTwo depends on it: its bare --loglevel must
    // have no word after it.
    words.insert(words.end(), extra.begin(), extra.end());
    return tolvar(words);
  }

  // Gives one "id=result" string for each top-level section in report order, such as
  // "bgp_neighbors=failed". Nested sections are not followed.
  static std::vector<std::string> section_results(const tolvar::Dict& task) {
    std::vector<std::string> out;
    for (const auto& s : task.at("sections").as_list())
      out.push_back(s.as_dict().at("id").as_text() + "=" + s.as_dict().at("result").str());
    return out;
  }
};

TEST_F(JobRun, DemoJobReportsItsTasksSectionsAndArchive) {
  auto result = run_job(kDemo / "job.py");
  ASSERT_EQ(result.status.code, 1) << result.out << result.err;  // one task fails
  // Each task's start and end lines carry its place in the run.
  for (const char* line :
       {"\n[1] interfaces: interfaces.sh started\n", "\n[1] interfaces: interfaces.sh passed (",
        "\n[2] routing: routing.py started\n", "\n[2] routing: routing.py failed (",
        "\n[3] ping: ping.sh started\n", "\n[3] ping: ping.sh passed ("})
    EXPECT_NE(("\n" + result.out).find(line), std::string::npos) << line << result.out;

  // Read after the exit code is asserted, as it is the finished run that leaves the report.
  tolvar::Value r = report();
  EXPECT_EQ(r.as_dict().at("name").as_text(), "job");
  EXPECT_EQ(r.as_dict().at("num_tasks").as_int(), 3);
  EXPECT_EQ(section_results(task(r, "interfaces")),
            (std::vector<std::string>{"common_setup=passed", "interface_counters=passed",
                                      "interface_status=passed", "common_cleanup=passed"}));
  // Index 2 is interface_status in the list compared above. Its two nested sections have to be
  // counted here because section_results() skips them.
  const auto& status = task(r, "interfaces").at("sections").as_list()[2];
  EXPECT_EQ(status.as_dict().at("sections").as_list().size(), 2u);
  EXPECT_EQ(section_results(task(r, "routing")),
            (std::vector<std::string>{"common_setup=passed", "bgp_neighbors=failed",
                                      "ospf_neighbors=passed", "common_cleanup=passed"}));
  EXPECT_EQ(task(r, "routing").at("result").as_text(), "failed");
  EXPECT_EQ(section_results(task(r, "ping")), (std::vector<std::string>{"ping=passed"}));

  // The XML summary must agree with the report's three tasks: 2 passed + 1 failed + 0 errored.
  tolvar::Dict summary = tolvar::runvex::get_results_summary(run_dir() / "results_summary.xml");
  EXPECT_EQ(summary.at("passed").as_int(), 2);
  EXPECT_EQ(summary.at("failed").as_int(), 1);
  EXPECT_EQ(summary.at("errored").as_int(), 0);

  // The archive holds the run directory's files at its top level.
  fs::path archive = r.as_dict().at("archivefile").as_text();
  ASSERT_TRUE(fs::exists(archive)) << archive;
  // The archive sits one directory below the archive directory, hence two steps up from the file
  // to reach it.
  EXPECT_EQ(archive.parent_path().parent_path(), dir() / "archive");
  int err = 0;
  // zip_open returns null on failure, and the calls below need a real handle.
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  // With flags 0 the full member name is compared, so a file stored under a subdirectory would not
  // be found. A missing name gives -1.
  for (const char* member : {"report.json", "results_summary.xml", "TaskLog.routing"})
    EXPECT_GE(zip_name_locate(z, member, 0), 0) << member;
  // Closes the archive and frees the handle without writing anything back.
  zip_discard(z);

  // A log slice points at the section's own output.
  const auto& bgp = task(r, "routing").at("sections").as_list()[1].as_dict();
  std::string log = tolvar::os::fs::read_text(run_dir() / "TaskLog.routing");
  // The two numbers are a byte offset and a length in TaskLog.routing.
  std::string slice = log.substr(static_cast<std::size_t>(bgp.at("log_begin").as_int()),
                                 static_cast<std::size_t>(bgp.at("log_size").as_int()));
  // The script's message and the result line after it both have to lie inside the slice.
  EXPECT_NE(slice.find("found 1 BGP neighbors, expected 2"), std::string::npos) << slice;
  EXPECT_NE(slice.find("not ok 2 - bgp_neighbors"), std::string::npos) << slice;
}

// A task's death must neither stop the job nor wipe out what the task had already reported.
TEST_F(JobRun, TaskKilledBySignalIsErroredAndTheOthersAreKept) {
  fs::path scripts = dir() / "scripts";
  fs::create_directories(scripts);
  tolvar::os::fs::write_text(scripts / "ok.sh", "#!/bin/sh\necho 1..1\necho 'ok 1 - fine'\n", 0755);
  // Announces two points, reports one and then kills its own shell; SIGKILL cannot be caught, so
  // the script has no chance to finish its report.
  tolvar::os::fs::write_text(scripts / "dies.sh",
                             "#!/bin/sh\necho 1..2\necho 'ok 1 - first'\nkill -KILL $$\n", 0755);
  // The same passing script runs before and after the one that dies, which shows that the job
  // carries on.
  tolvar::os::fs::write_text(
      dir() / "job.py",
      "from tolvar.runvex import run\n"
      "def main(runtime):\n"
      "    run('" + (scripts / "ok.sh").string() + "', taskid='before')\n"
      "    run('" + (scripts / "dies.sh").string() + "', taskid='dies')\n"
      "    run('" + (scripts / "ok.sh").string() + "', taskid='after')\n");
  auto result = run_job(dir() / "job.py", {"--no-archive"});
  EXPECT_EQ(result.status.code, 1) << result.out << result.err;

  tolvar::Value r = report();
  EXPECT_EQ(task(r, "before").at("result").as_text(), "passed");
  EXPECT_EQ(task(r, "dies").at("result").as_text(), "errored");
  // The point reported before the kill stays in the report as a passed section, although the task
  // as a whole is errored.
  EXPECT_EQ(section_results(task(r, "dies")).front(), "first=passed");
  EXPECT_EQ(task(r, "after").at("result").as_text(), "passed");
  // run_job() still passes --archive-dir, so --no-archive has to win over it.
  EXPECT_FALSE(fs::exists(dir() / "archive"));
}

TEST_F(JobRun, UsageErrorsExitWithStatusTwo) {
  // Words the command does not know are the job file's; a known option
  // used wrongly is the command's usage error.
  auto result = run_job(kDemo / "job.py", {"--loglevel"});
  EXPECT_EQ(result.status.code, 2);
  EXPECT_NE(result.err.find("argument --loglevel: expected one argument"), std::string::npos)
      << result.err;
}

// Each row gives the words in place of the job file and the exact error text.
TEST_F(JobRun, AJobFileThatCannotRunIsOneUsageLineAndLeavesNothing) {
  fs::create_directory(dir() / "jobs");
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    std::string err;
  } rows[] = {
      {"missing", {"nope.py"}, "the job file nope.py does not exist"},
      {"a directory", {(dir() / "jobs").string()},
       "the job file " + (dir() / "jobs").string() + " is a directory"},
      {"none given", {}, "no job file given"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> words = {"run", "job"};
    words.insert(words.end(), row.argv.begin(), row.argv.end());
    // In the row without a job file these options directly follow "run job", and their values must
    // not be mistaken for one.
    words.insert(words.end(), {"--keepsake-dir", run_dir().string(),
                               "--archive-dir", (dir() / "archive").string()});
    auto result = tolvar(words);
    EXPECT_EQ(result.status.code, 2);
    EXPECT_EQ(result.out, "");
    // Comparing the whole of stderr shows that the error is a single line with no usage text or
    // traceback around it.
    EXPECT_EQ(result.err, "tolvar run job: error: " + row.err + "\n");
    // The job file is checked before anything is created, be it the run directory, the archive or
    // the .tolvar directory in the home.
    EXPECT_FALSE(fs::exists(run_dir()));
    EXPECT_FALSE(fs::exists(dir() / "archive"));
    EXPECT_FALSE(fs::exists(home() / ".tolvar"));
  }
}

TEST_F(JobRun, TheLiveViewerSaysWhereItServes) {
  // The task holds the run open until the test has fetched the address
  // the run printed (bounded: it gives up after about 20 s).
  const fs::path fetched = dir() / "fetched";
  tolvar::os::fs::write_text(
      dir() / "wait.sh",
      "#!/bin/sh\n"
      "for i in $(seq 200); do [ -e '" + fetched.string() + "' ] && break; sleep 0.1; done\n"
      "echo 1..1\necho 'ok 1 - waited'\n",
      0755);
  tolvar::os::fs::write_text(dir() / "job.py",
                             "from tolvar.runvex import run\n"
                             "def main(runtime):\n"
                             "    run('" + (dir() / "wait.sh").string() +
                                 "', taskid='wait')\n");
  tolvar::os::SpawnOptions options =
      spawn_options({"run", "job", (dir() / "job.py").string(), "--keepsake-dir",
                     run_dir().string(), "--no-archive", "--no-mail", "--liveview"});
  options.env_update["PATH"] = tolvar::test_support::path_with_program();
  options.std_out = tolvar::os::Redirect::pipe();
  tolvar::os::Process run = tolvar::os::spawn(options);

  const std::string label = "Live log viewer: ";
  std::string out;
  char buffer[4096];
  while (out.find(label) == std::string::npos ||
         out.find('\n', out.find(label)) == std::string::npos) {
    ssize_t n = ::read(run.stdout_pipe().get(), buffer, sizeof buffer);
    // End of output or a read error. If the label has not come by then, the assertion after the
    // loop fails and shows what was read.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  const auto at = out.find(label);
  ASSERT_NE(at, std::string::npos) << out;
  // The label is 17 characters long: with the label at 0 and the newline at 39, 39 - 0 - 17 leaves
  // an address of 22 characters.
  const std::string url =
      out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  EXPECT_TRUE(url.starts_with("http://localhost:")) << url;
  // Fetches the page in a separate Python; -I keeps the environment's Python settings and the
  // user's own packages out of it.
  auto page = tolvar::os::run({"/usr/bin/python3", "-I", "-c",
                               "import sys, urllib.request\n"
                               "print(urllib.request.urlopen(sys.argv[1], timeout=10).status)",
                               url});
  EXPECT_EQ(page.out, "200\n") << page.err;
  // Creating the file lets the task end, so it has to come after the fetch; otherwise the run
  // could be over before the page is asked for.
  tolvar::os::fs::write_text(fetched, "");
  // 60 s leaves ample room after the task's own limit of about 20 s, and a run that hangs gives no
  // value instead of blocking the test.
  auto status = run.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << out;
}

// --version wins even after a valid job file: the version is the whole output and no run directory
// appears.
TEST_F(JobRun, VersionIsPrintedWithoutRunning) {
  auto result = run_job(kDemo / "job.py", {"--version"});
  EXPECT_EQ(result.status.code, 0) << result.err;
  EXPECT_EQ(result.out, std::string("tolvar ") + tolvar::info::version() + "\n");
  EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(JobRun, AJobFileThatRaisesEndsTheRunWithStatusOne) {
  tolvar::os::fs::write_text(dir() / "job.py", "def main(runtime):\n    raise ValueError('boom')\n");
  auto result = run_job(dir() / "job.py", {"--no-archive"});
  EXPECT_EQ(result.status.code, 1);
  // Both streams are searched, so the test does not depend on which of them carries the traceback.
  EXPECT_NE((result.out + result.err).find("ValueError: boom"), std::string::npos)
      << result.out << result.err;
  // The report is written even though main() raised.
  EXPECT_TRUE(fs::exists(run_dir() / "report.json"));
}

}  // namespace
