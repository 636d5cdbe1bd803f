// The README's examples and claims, run as a reader would run them: its
// job file, test scripts and testbed with the real program; its plugin
// built against a temporary install; its manifest through bash. The
// examples are read from README.md itself (the fenced block after a
// "<!-- file: NAME -->" or "<!-- shell: WHAT -->" line), so the two cannot
// drift apart.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/value_path.hpp"
#include "support/wait.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace {

namespace fs = std::filesystem;
using tolvar::List;
using tolvar::Value;
using tolvar::os::ExitStatus;
using tolvar::os::RunResult;

using tolvar::test_support::at_path;
using tolvar::test_support::kProgram;
using tolvar::test_support::kSource;
using tolvar::test_support::wait_until;
// The build tree this test was compiled in, given by the build as a macro; the plugin test
// installs from it.
const fs::path kBuild = TOLVAR_BUILD_DIR;

// The marked blocks of the README, by the text after "file: " or "shell: ".
std::map<std::string, std::string> readme_blocks() {
  // For "<!-- file: job.py -->" the mark is "file: job.py": the five characters of "<!-- " are
  // skipped and the text ends before " -->". The key becomes what follows the colon and space,
  // "job.py", so a file and a shell block must not share a name.
  const std::string text = tolvar::os::fs::read_text(kSource / "README.md");
  std::map<std::string, std::string> blocks;
  std::size_t at = 0;
  while ((at = text.find("<!-- ", at)) != std::string::npos) {
    std::size_t end = text.find(" -->\n", at);
    std::string mark = text.substr(at + 5, end - at - 5);
    std::size_t colon = mark.find(": ");
    // Starts after the newline that ends the opening fence, so a language word behind the
    // backticks is not part of the block.
    std::size_t open = text.find('\n', text.find("```", end)) + 1;
    // The closing fence has to stand alone at the start of a line. Backticks inside a line of the
    // example do not end it.
    std::size_t close = text.find("\n```\n", open);
    // The extra character keeps the newline of the last line, so the text written to disk ends
    // like a normal file. A comment without ": " is not stored.
    if (colon != std::string::npos)
      blocks[mark.substr(colon + 2)] = text.substr(open, close + 1 - open);
    // Continuing from the closing fence keeps a "<!-- " inside an example from being read as a
    // mark.
    at = close;
  }
  return blocks;
}

// "id=result" of each section (steps in brackets), and the reason of the
// sections that have one.
std::string sections_of(const Value& node) {
  // Puts a whole tree into one string, so a test compares results, reasons and nesting in a single
  // check. A section with steps reads "interfaces=passed [admin_up=passed, oper_up=passx (the link
  // is known to flap)]".
  std::string out;
  for (const Value& s : at_path(node, {"sections"}).as_list()) {
    if (!out.empty()) out += ", ";
    out += at_path(s, {"id"}).str() + "=" + at_path(s, {"result"}).str();
    // find() gives null for an absent key, and an empty reason is not truthy; in both cases no
    // parentheses are written.
    if (const Value* reason = s.as_dict().find("reason"))
      if (reason->truthy()) out += " (" + reason->str() + ")";
    // Recurses with the section as the new node, so steps inside steps get brackets within
    // brackets. A leaf, with no list or an empty one, gets none.
    if (const Value* steps = s.as_dict().find("sections"))
      if (!steps->as_list().empty()) out += " [" + sections_of(s) + "]";
  }
  return out;
}

// Each test writes the README blocks it needs into its own directory and runs the real program
// there, so relative names in the examples resolve as they would for a reader. The methods
// tolvar() and report() hide the base's versions, which they call by qualified name; tolvar::os
// still means the namespace, since a name before :: ignores functions.
class Readme : public tolvar::test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    blocks_ = readme_blocks();
  }

  // Writes the README's block `name` into the test directory.
  void example(const std::string& name, mode_t mode = 0644) const {
    // ASSERT leaves only this function. The test itself goes on with the failure recorded, but
    // without the file.
    ASSERT_TRUE(blocks_.count(name)) << "README has no block " << name;
    // The block's name is the file name too, so examples refer to each other as the README writes
    // them.
    write(name, blocks_.at(name), mode);
  }
  void examples_of_a_job() const {
    example("job.py");
    // Needs the execute bit because it is started directly; the .py script in the next line is
    // written without it.
    example("check.sh", 0755);
    example("counters.py");
    example("testbed.yaml");
  }

  // The program, in the test directory; stderr joins stdout.
  RunResult tolvar(const std::vector<std::string>& words,
                   std::map<std::string, std::optional<std::string>> env = {},
                   const fs::path& program = kProgram) const {
    // With stderr merged, a test can find a traceback in out, and a failure message prints both
    // streams in order. The program is a parameter so that the installed copy can be run in the
    // same way.
    return ProgramTest::tolvar(
        words, {.cwd = dir(), .env_update = std::move(env), .merge_stderr = true}, program);
  }
  RunResult run_job(const std::string& jobfile,
                    std::vector<std::string> extra = {},
                    const std::string& rundir = "run") const {
    std::vector<std::string> words = {"run",
                                      "job",
                                      jobfile,
                                      "--no-mail",
                                      "--no-archive",
                                      "--keepsake-dir",
                                      at(rundir).string()};
    // Appended last, so each test's own options follow the common ones. The run directory is a
    // name below the test directory, which lets one test keep several runs apart.
    words.insert(words.end(), extra.begin(), extra.end());
    return tolvar(words);
  }

  Value report(const std::string& rundir = "run") const {
    // Takes the same short name as run_job(), so the defaults of the two go together.
    return ProgramTest::report(at(rundir));
  }

  // Filled anew before each test by SetUp(). Tests that edit a block change their own copy.
  std::map<std::string, std::string> blocks_;
};

TEST_F(Readme, TheJobFileAndItsScriptsRunAsDescribed) {
  examples_of_a_job();
  RunResult result = run_job("job.py", {"--testbed-file", "testbed.yaml"});
  EXPECT_EQ(result.status, (ExitStatus{0, 0})) << result.out;
  // The newlines on both sides require a whole line, not a part of a longer log record.
  EXPECT_NE(result.out.find("\ncheck: passed\n"), std::string::npos)
      << result.out;

  Value r = report();
  const Value check = task(r, "check");
  EXPECT_EQ(at_path(check, {"result"}), Value("passed"));
  // Shows how results roll up: a passx step leaves its section passed, and a skipped section
  // leaves the task passed.
  EXPECT_EQ(sections_of(check),
            "common_setup=passed, interfaces=passed [admin_up=passed, "
            "oper_up=passx (the link is known to flap)], bgp=skipped (no "
            "BGP on this testbed), common_cleanup=passed");
  // The second task, unnamed, is Task-2; a plain .py ran with python3.
  const Value counters = task(r, "Task-2");
  EXPECT_EQ(at_path(counters, {"result"}), Value("passed"));
  EXPECT_EQ(sections_of(counters), "Gi1=passed, Gi2=passed");
  // Task logs are named after the task id, so the unnamed task's log carries its numbered id.
  for (const char* log : {"TaskLog.check", "TaskLog.Task-2", "JobLog.job"})
    EXPECT_TRUE(fs::exists(dir() / "run" / log)) << log;
}

// All three tasks run the same script, so only their ids keep the reports and logs apart.
TEST_F(Readme, TasksStartedTogetherEachEndWithTheirResult) {
  example("at_once.py");
  example("check.sh", 0755);
  RunResult result = run_job("at_once.py");
  EXPECT_EQ(result.status, (ExitStatus{0, 0})) << result.out;
  // A Python list as printed by the job, so the job itself got each result back and not just the
  // report.
  EXPECT_NE(result.out.find("\n['passed', 'passed', 'passed']\n"),
            std::string::npos)
      << result.out;
  Value r = report();
  for (const char* id : {"check-R1", "check-R2", "check-R3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(task(r, id).at("result"), Value("passed"));
    // The last line of the script's output must be in each task's own log, which shows that no
    // task was cut off and none wrote into another's log.
    EXPECT_NE(read(fs::path("run") / ("TaskLog." + std::string(id)))
                  .find("ok 4 - common_cleanup\n"),
              std::string::npos);
  }
}

TEST_F(Readme, ScriptsGetTheVariablesOfTheTable) {
  example("testbed.yaml");
  // The script prints each variable through eval: for TASKID the loop builds "echo
  // TASKID=${TOLVAR_TASKID-unset}" and then runs it. The form with a plain dash gives "unset" only
  // when the variable does not exist; an empty one would print nothing.
  fs::create_directory(dir() / "scripts");
  // It changes directory first: the paths it is handed still work.
  tolvar::os::fs::write_text(
      dir() / "scripts/env.sh",
      "#!/bin/sh\ncd /\nfor v in KWARGS TASKID TESTBED_FILE RUNINFO_DIR "
      "UIDS; do eval \"echo $v=\\${TOLVAR_$v-unset}\"; done\n"
      "echo 1..1\necho ok 1 - env\n",
      0755);
  // The same job serves both runs below, because runtime.testbed is false when no testbed was
  // given and the print is then skipped.
  tolvar::os::fs::write_text(
      dir() / "env_job.py",
      "from tolvar.runvex import run\n"
      "def main(runtime):\n"
      "    if runtime.testbed:\n"
      "        print('os of R1:', runtime.testbed.devices['R1'].os)\n"
      "    run('scripts/env.sh', taskid='env', device='R1', count=2)\n");
  RunResult with = run_job("env_job.py", {"--testbed-file", "testbed.yaml"});
  EXPECT_EQ(with.status, (ExitStatus{0, 0})) << with.out;
  EXPECT_NE(with.out.find("\nos of R1: iosxe\n"), std::string::npos)
      << with.out;
  // The arguments arrive as JSON in the order of the call, without taskid, which is the task's
  // own. Paths given relative on the command line must be absolute here, since the script has
  // moved to the root directory. UIDS is unset because this is not a rerun.
  EXPECT_NE(read("run/TaskLog.env")
                .find("KWARGS={\"device\": \"R1\", \"count\": 2}\nTASKID=env\n"
                      "TESTBED_FILE=" +
                      (dir() / "testbed.yaml").string() + "\nRUNINFO_DIR=" +
                      (dir() / "run").string() + "\nUIDS=unset\n"),
            std::string::npos)
      << read("run/TaskLog.env");
  RunResult without = run_job("env_job.py", {}, "bare");
  EXPECT_EQ(without.status, (ExitStatus{0, 0})) << without.out;
  // Without a testbed the variable must be absent, not set to an empty path.
  EXPECT_NE(read("bare/TaskLog.env").find("\nTESTBED_FILE=unset\n"),
            std::string::npos)
      << read("bare/TaskLog.env");
}

TEST_F(Readme, EachTapOutcomeBecomesTheResultOfTheTable) {
  struct Row {
    // Only labels a failure; the task's id comes from the row's position.
    const char* name;
    const char* script;  // after "#!/bin/sh"
    const char* sections;
    const char* result;
  };
  // The rows for scripts without TAP name their section after the file, so t9, t10 and t11 are
  // their positions in this table. Inserting a row before them means changing those names. In the
  // "bail out" row the point printed after "Bail out!" must leave no section.
  const Row rows[] = {
      {"ok", "echo 1..1; echo ok 1 - a", "a=passed", "passed"},
      {"not ok", "echo 1..1; echo not ok 1 - a", "a=failed", "failed"},
      {"skip",
       "echo 1..2; echo 'ok 1 - a # SKIP off'; echo 'not ok 2 - b # skip'",
       "a=skipped (off), b=skipped", "skipped"},
      {"todo", "echo 1..1; echo 'not ok 1 - a # TODO later'", "a=passx (later)",
       "passx"},
      {"bail out",
       "echo 1..2; echo ok 1 - a; echo 'Bail out! lab down'; echo ok 2 - b",
       "a=passed, bail_out=aborted (bail out: lab down)", "aborted"},
      {"no plan", "echo ok 1 - a", "a=passed, no_plan=errored (no plan)",
       "errored"},
      {"plan not kept", "echo 1..2; echo ok 1 - a",
       "a=passed, plan_mismatch=errored (planned 2 test points, saw 1)",
       "errored"},
      {"exit status", "echo 1..1; echo ok 1 - a; exit 3",
       "a=passed, exit_status=errored (exit status 3 though no test point "
       "failed)",
       "errored"},
      {"signal", "echo 1..1; echo ok 1 - a; kill -9 $$",
       "a=passed, killed=errored (killed by signal 9 (SIGKILL))", "errored"},
      {"no TAP, exit 0", "echo hello", "t9=passed", "passed"},
      {"no TAP, exit 1", "exit 1", "t10=failed (exit status 1)", "failed"},
      {"no TAP, signal", "kill -9 $$",
       "t11=errored (killed by signal 9 (SIGKILL))", "errored"},
  };
  std::string job =
      "import os\nfrom tolvar.runvex import run\n"
      "def main(runtime):\n";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // A script without TAP is named after its file: t9.sh is t9.
    std::string id = "t" + std::to_string(i);
    tolvar::os::fs::write_text(
        dir() / (id + ".sh"),
        "#!/bin/sh\n" + std::string(rows[i].script) + "\n", 0755);
    // The job makes the path absolute from its working directory, which is the test directory
    // where the scripts were just written.
    job += "    run(os.path.abspath('" + id + ".sh'), taskid='" + id + "')\n";
  }
  tolvar::os::fs::write_text(dir() / "outcomes.py", job);
  RunResult result = run_job("outcomes.py");
  // One run holds good and bad rows together, so the run as a whole exits 1.
  EXPECT_EQ(result.status, (ExitStatus{1, 0})) << result.out;
  Value r = report();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Value t = task(r, "t" + std::to_string(i));
    // Compares the full text, so an extra section fails as surely as a wrong result.
    EXPECT_EQ(sections_of(t), rows[i].sections);
    EXPECT_EQ(at_path(t, {"result"}), Value(rows[i].result));
  }
}

// Two runs of one job: the first shows which files come without being asked for and that
// report.xml can be turned off, the second what the two options add.
TEST_F(Readme, ResultFilesAndTheirOptions) {
  examples_of_a_job();
  RunResult plain = run_job("job.py", {"--no-xml-report"}, "plain");
  EXPECT_EQ(plain.status, (ExitStatus{0, 0})) << plain.out;
  for (const char* file : {"JobLog.job", "TaskLog.check", "report.json",
                           "results_summary.xml", "rerun.results"})
    EXPECT_TRUE(fs::exists(dir() / "plain" / file)) << file;
  // The first is absent because of --no-xml-report, the others because their options were not
  // given.
  for (const char* file : {"report.xml", "ledgex.xml", "TaskLog.job.html"})
    EXPECT_FALSE(fs::exists(dir() / "plain" / file)) << file;

  // Each option is given a directory this time. The files are expected in the run directory as
  // well as in the named one.
  RunResult asked =
      run_job("job.py", {"--ledgex", "junit", "--html-logs", "html"}, "asked");
  EXPECT_EQ(asked.status, (ExitStatus{0, 0})) << asked.out;
  for (const char* file :
       {"asked/report.xml", "asked/ledgex.xml", "asked/report.html",
        "asked/TaskLog.job.html", "junit/ledgex.xml", "junit/report.html",
        "html/TaskLog.job.html"})
    EXPECT_TRUE(fs::exists(dir() / file)) << file;
  const std::string junit = read("junit/ledgex.xml");
  EXPECT_NE(junit.find("<testsuite "), std::string::npos) << junit;
  // The number counts the task's top-level sections: common_setup, interfaces, then bgp as the
  // third. The steps inside interfaces do not count.
  EXPECT_NE(junit.find("<testcase name=\"003_bgp\">"), std::string::npos)
      << junit;
}

TEST_F(Readme, ARerunRunsWhatDidNotPass) {
  tolvar::os::fs::write_text(dir() / "pass.sh",
                             "#!/bin/sh\necho 1..1\necho ok 1 - fine\n", 0755);
  // The script prints the uids it was handed but always reports the same four points. It fails in
  // each rerun as well, whichever sections were asked for.
  tolvar::os::fs::write_text(
      dir() / "mixed.sh",
      "#!/bin/sh\necho \"uids: ${TOLVAR_UIDS-unset}\"\necho 1..4\n"
      "echo ok 1 - common_setup\necho not ok 2 - broken\necho ok 3 - fine\n"
      "echo ok 4 - common_cleanup\n",
      0755);
  tolvar::os::fs::write_text(
      dir() / "two.py",
      "import os\nfrom tolvar.runvex import run\n"
      "def main(runtime):\n"
      "    run(os.path.abspath('pass.sh'), taskid='p')\n"
      "    run(os.path.abspath('mixed.sh'), taskid='m')\n");
  // Calls tolvar() itself because run_job() passes --no-archive, and this test needs the archive
  // as a second source for the rerun.
  RunResult first =
      tolvar({"run", "job", "two.py", "--no-mail", "--keepsake-dir",
              (dir() / "first").string(), "--archive-dir",
              (dir() / "archive").string(), "--no-archive-subdir"});
  EXPECT_EQ(first.status, (ExitStatus{1, 0})) << first.out;
  // The archive takes the name of the run directory, "first", and lies directly in the archive
  // directory because of --no-archive-subdir.
  const fs::path archive = dir() / "archive/first.zip";
  ASSERT_TRUE(fs::exists(archive)) << first.out;
  for (const std::string& from :
       {(dir() / "first/rerun.results").string(), archive.string()}) {
    SCOPED_TRACE(from);
    // Both passes use the same directory. Clearing it makes sure that the checks below see this
    // rerun's files and not those of the pass before.
    fs::remove_all(dir() / "again");
    RunResult again = run_job("two.py", {"--rerun-file", from}, "again");
    EXPECT_EQ(again.status, (ExitStatus{1, 0})) << again.out;
    // The task that passed must not be started again, so it has no log.
    EXPECT_FALSE(fs::exists(dir() / "again/TaskLog.p")) << again.out;
    // The failed section is asked for together with the setup and cleanup, although both passed,
    // because it may depend on them. "fine" passed and is left out.
    EXPECT_NE(read("again/TaskLog.m")
                  .find("uids: [\"broken\", \"common_setup\", "
                        "\"common_cleanup\"]\n"),
              std::string::npos)
        << read("again/TaskLog.m");
  }
}

// Covers 0 for a passing job, 1 for a failed task or an exception in the job file, 2 for a command
// line that cannot be used, and 130 for an interrupt.
TEST_F(Readme, ExitStatuses) {
  examples_of_a_job();
  tolvar::os::fs::write_text(dir() / "fails.sh",
                             "#!/bin/sh\necho 1..1\necho not ok 1 - a\n", 0755);
  tolvar::os::fs::write_text(
      dir() / "fails.py",
      "import os\nfrom tolvar.runvex import run\n"
      "def main(runtime):\n    run(os.path.abspath('fails.sh'))\n");
  tolvar::os::fs::write_text(dir() / "raises.py",
                             "def main(runtime):\n    raise ValueError('x')\n");
  // The job file must stay the third word, because the trace below reads it from there.
  struct Row {
    std::vector<std::string> words;
    int status;
  } rows[] = {
      {{"run", "job", "job.py", "--no-mail", "--no-archive"}, 0},
      {{"run", "job", "fails.py", "--no-mail", "--no-archive"}, 1},
      {{"run", "job", "raises.py", "--no-mail", "--no-archive"}, 1},
      {{"run", "job", "job.py", "--loglevel"}, 2},
      {{"run", "job", "missing.py"}, 2},
  };
  for (const Row& row : rows) {
    // The last word is added because two rows use job.py and would otherwise look alike.
    SCOPED_TRACE(row.words[2] + " " + row.words.back());
    RunResult result = tolvar(row.words);
    EXPECT_EQ(result.status, (ExitStatus{row.status, 0})) << result.out;
  }

  // Ctrl-C while a task runs.
  tolvar::os::fs::write_text(
      dir() / "slow.sh",
      "#!/bin/sh\necho 1..1\n: > started\nsleep 60\necho ok 1\n", 0755);
  tolvar::os::fs::write_text(
      dir() / "slow.py",
      "import os\nfrom tolvar.runvex import run\n"
      "def main(runtime):\n    run(os.path.abspath('slow.sh'))\n");
  // Started with spawn() and not tolvar(), which returns only after the program has ended; here a
  // signal must be sent while it runs.
  tolvar::os::SpawnOptions options =
      spawn_options({"run", "job", "slow.py", "--no-mail", "--no-archive"});
  options.cwd = dir();
  // With all streams on the null device there is no pipe that the test would have to empty while
  // it waits.
  options.std_in = tolvar::os::Redirect::null();
  options.std_out = tolvar::os::Redirect::null();
  options.std_err = tolvar::os::Redirect::null();
  tolvar::os::Process job = tolvar::os::spawn(options);
  // The script creates this file once it is running. Sending the signal earlier could hit the
  // program during its start and test something else.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir() / "started"); }, std::chrono::seconds(60)));
  job.send_signal(SIGINT);
  std::optional<ExitStatus> ended = job.wait(std::chrono::seconds(60));
  // The wait gives no value when the time runs out, so this must hold before the value is read.
  ASSERT_TRUE(ended.has_value());
  // 130 is 128 plus 2, the number of SIGINT. It is an exit code, so the program handled the signal
  // and ended by itself.
  EXPECT_EQ(*ended, (ExitStatus{130, 0}));
}

// Follows a plugin author's path: install, build with the README's commands, run the installed
// program. It then does so again with a hook that throws.
TEST_F(Readme, APluginBuiltAgainstTheInstalledTreeRuns) {
  const fs::path prefix = dir() / "prefix";
  // Installs below the test directory, so the plugin is built against what an installation
  // provides and nothing outside the test is changed.
  RunResult installed = tolvar::os::run(
      {TOLVAR_CMAKE_COMMAND, "--install", kBuild.string(), "--prefix",
       prefix.string()},
      {.timeout = std::chrono::minutes(2), .merge_stderr = true});
  ASSERT_EQ(installed.status.code, 0) << installed.out;

  examples_of_a_job();
  example("hello.cpp");
  example("plugins.yaml");
  std::string build = blocks_.at("build the plugin");
  const std::string kPrefix = "PREFIX=/opt/tolvar\n";
  // The README's block must begin with exactly this line, because the next statement cuts it off
  // by length and puts the temporary prefix in its place.
  ASSERT_EQ(build.find(kPrefix), 0u) << build;
  // "set -e" makes bash stop at the first command that fails, so an early error is not hidden by a
  // later command that succeeds.
  build =
      "set -e\nPREFIX=" + prefix.string() + "\n" + build.substr(kPrefix.size());
  RunResult built = tolvar::os::run({"bash", "-c", build},
                                    {.cwd = dir(),
                                     .timeout = std::chrono::minutes(5),
                                     .merge_stderr = true});
  ASSERT_EQ(built.status.code, 0) << built.out;

  const fs::path program = prefix / "bin/tolvar";
  // Runs the installed program, not the one in the build tree, and points TOLVAR_PATH at the
  // directory in which the plugin was built.
  RunResult result = tolvar(
      {"run", "job", "job.py", "--configuration", "plugins.yaml", "--no-mail",
       "--no-archive", "--keepsake-dir", (dir() / "run").string()},
      {{"TOLVAR_PATH", dir().string()}}, program);
  EXPECT_EQ(result.status, (ExitStatus{0, 0})) << result.out;
  // pre_job in the job process, post_task in each task's.
  EXPECT_NE(read("run/JobLog.job").find("hello from job\n"), std::string::npos)
      << read("run/JobLog.job");
  EXPECT_NE(read("run/TaskLog.check").find("task check ended\n"),
            std::string::npos)
      << read("run/TaskLog.check");
  // The reverse check: the task hook's message must not appear in the job's log.
  EXPECT_EQ(read("run/JobLog.job").find("task check ended"), std::string::npos);

  // A hook that throws: logged with its traceback, and the run fails.
  std::string hello = blocks_.at("hello.cpp");
  const std::string kHook = "{ log().info(\"hello from \" + job.name); }";
  // Fatal because replace() throws when its position is npos. The hook's text has to match the
  // README to the letter, so rewording the example there means changing it here.
  ASSERT_NE(hello.find(kHook), std::string::npos);
  hello.replace(hello.find(kHook), kHook.size(),
                "{ throw tolvar::ValueError(\"no hello for \" + job.name); }");
  // The replaced hook needs the header that declares ValueError, so its include is put before the
  // example's own. Writing to the same name lets the same build commands replace the plugin.
  tolvar::os::fs::write_text(dir() / "hello.cpp",
                             "#include \"tolvar/errors.hpp\"\n" + hello);
  built = tolvar::os::run({"bash", "-c", build},
                          {.cwd = dir(),
                           .timeout = std::chrono::minutes(5),
                           .merge_stderr = true});
  ASSERT_EQ(built.status.code, 0) << built.out;
  // Uses a run directory of its own, so the logs of the good run cannot satisfy the checks below.
  result = tolvar(
      {"run", "job", "job.py", "--configuration", "plugins.yaml", "--no-mail",
       "--no-archive", "--keepsake-dir", (dir() / "broken").string()},
      {{"TOLVAR_PATH", dir().string()}}, program);
  EXPECT_EQ(result.status, (ExitStatus{1, 0})) << result.out;
  EXPECT_NE(result.out.find("Traceback"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("ValueError: no hello for job"), std::string::npos)
      << result.out;
  // The failing job hook makes the run fail but does not stop it: the task still runs and its own
  // hook is still called.
  EXPECT_NE(read("broken/TaskLog.check").find("task check ended\n"),
            std::string::npos);
}

// Runs the nightly manifest in place of a job command, and checks both the command it builds and
// the environment the job gets.
TEST_F(Readme, TheManifestRunsTheJobWithItsEnvironment) {
  examples_of_a_job();
  example("nightly.yaml");
  // The manifest's command names nightly.py, so the README's job is copied under that name.
  fs::copy_file(dir() / "job.py", dir() / "nightly.py");
  tolvar::os::fs::write_text(dir() / "lab-env.sh", "export LAB=sourced\n");
  // Words after "--" are added to the end of the command that the manifest yields. That command
  // calls tolvar by name, so the directory of the program under test comes first in PATH;
  // LD_LIBRARY_PATH is given no value, so that the test's own environment cannot alter the result.
  RunResult result =
      tolvar({"run", "manifest", "nightly.yaml", "--", "--no-archive"},
             {{"LD_LIBRARY_PATH", std::nullopt},
              {"PATH", kProgram.parent_path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(result.status, (ExitStatus{0, 0})) << result.out;
  EXPECT_NE(result.out.find("Executing: tolvar run job nightly.py "
                            "--testbed-file testbed.yaml --no-mail "
                            "--suite-name nightly --no-archive\n"),
            std::string::npos)
      << result.out;
  // No run directory is given, so the run is looked for in the default place below the home
  // directory that lies in the test directory.
  const fs::path runinfo = dir() / "home/.tolvar/runinfo";
  ASSERT_TRUE(fs::is_directory(runinfo)) << result.out;
  std::string env;
  // The name of the run's directory is not known here, so it is found by listing. With one run
  // there is one entry; with more, the last one read would count.
  for (const auto& entry : fs::directory_iterator(runinfo))
    env = tolvar::os::fs::read_text(entry.path() / "env.txt");
  // The newline right after the colon pins the end of the value: the manifest's path, the
  // separator, and nothing inherited behind it.
  EXPECT_NE(env.find("LD_LIBRARY_PATH=/opt/lab/lib:\n"), std::string::npos)
      << env;
  // The value exists only in lab-env.sh, so finding it shows that the file was sourced before the
  // job started.
  EXPECT_NE(env.find("LAB=sourced\n"), std::string::npos) << env;
}

}  // namespace
