// Whole runs of the demo job through the tolvar program: the rerun file it
// leaves, and reruns from that file, from the run's archive and from task
// specifications, each running only the selected tasks and sections.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const std::string kDemo = test_support::kDemo.string();
const std::string kGolden = std::string(TOLVAR_SOURCE_DIR) +
                            "/tests/tolvar/runvex/plugins/rerun_golden";

// Of the optional plugins only this module's (and no mail): the run
// depends on nothing else being built.
constexpr std::string_view kConfiguration =
    "plugins:\n"
    "  LogWarnings: null\n"
    "  KeepsakeSymlinkPlugin: null\n"
    "  CopyJobfileToKeepsake: null\n"
    "  CopyManifestFileToKeepsake: null\n"
    "  LiveviewPlugin: null\n"
    "  JobLogPlugin: null\n"
    "  TaskLogPlugin: null\n"
    "  ArchiveConfigPlugin: null\n"
    "  TestbedPlugin: null\n"
    "  EnvironmentDebugPlugin: null\n"
    "  ScourbyPlugin: null\n"
    "  TaskResultsPlugin: null\n"
    "  LedgexPlugin: null\n"
    "  ViewsheafPlugin: null\n"
    "  ReplayPlugin: null\n"
    "components:\n"
    "  mailbot: null\n";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again: replacing "a" by "aa" in "aba" gives "aabaa". The searched text must not be
// empty, since an empty match is found at each new position and the loop would not end.
std::string replace_all(std::string text, std::string_view from,
                        std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

/// Task id -> its section ids and results, in run order, from report.json.
using Ran = std::map<std::string, std::vector<std::string>>;
Ran what_ran(const fs::path& run_dir) {
  Value report = from_json(os::fs::read_text(run_dir / "report.json"));
  Ran ran;
  for (const Value& task : report.as_dict().at("tasks").as_list()) {
    // Indexing creates the entry, so a task without sections still appears, with an empty list.
    // Comparisons with a whole Ran therefore also catch tasks that should not have been reported.
    std::vector<std::string>& sections = ran[task.getitem("id").str()];
    const Value task_sections = task.getitem("sections");
    // The named task_sections keeps the list's owner alive for the whole loop. Entries take the
    // form "bgp_neighbors failed".
    for (const Value& s : task_sections.as_list())
      sections.push_back(s.getitem("id").str() + " " +
                         s.getitem("result").str());
  }
  return ran;
}

// Each test gets its own complete earlier run, with results in "first" and an archive in
// "archive", before its body starts. Reruns write to other directories, so the earlier results
// stay available as input.
class RerunRunTest : public test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The configuration has to exist before the first call of tolvar(), which passes its path on
    // each command line.
    write("configuration.yaml", kConfiguration);
    // The earlier run: routing's bgp_neighbors fails, the rest passes.
    os::RunResult first =
        tolvar({"--keepsake-dir", path("first"), "--archive-dir",
                path("archive"), "--no-archive-subdir"});
    // Exit status 1 is the expected outcome here, because bgp_neighbors fails. A fatal failure in
    // SetUp makes GoogleTest skip the test body, so no test goes on with a missing rerun file.
    ASSERT_EQ(first.status.code, 1) << first.out << first.err;
  }

  std::string path(std::string_view name) const { return at(name).string(); }

  // Runs the job with the caller's options placed after the fixed ones. The legacy flag changes
  // both the spelling of the configuration option and TOLVAR_CLI_STYLE, but leaves the caller's
  // words alone, so those must already be in the matching form. Standard error is merged into the
  // output, which is why the tests look for warnings in out.
  os::RunResult tolvar(Words words, bool legacy = false) const {
    Words job = {"run",
                 "job",
                 jobfile_,
                 legacy ? "-configuration" : "--configuration",
                 path("configuration.yaml")};
    words.insert(words.begin(), job.begin(), job.end());
    return ProgramTest::tolvar(
        words, {.cwd = dir(),
                .env_update = {{"TOLVAR_CLI_STYLE",
                                legacy ? std::optional<std::string>("legacy")
                                       : std::nullopt}},
                .merge_stderr = true});
  }

  // A test may point this at another job file, but SetUp has already run the demo job by then, so
  // "first" does not belong to the new file.
  std::string jobfile_ = kDemo + "/job.py";
};

TEST_F(RerunRunTest, TheRerunFileOfTheDemoJob) {
  std::string text = os::fs::read_text(path("first") + "/rerun.results");
  // Script paths depend on where the sources lie, so the golden file has @SCRIPTS@ in their place.
  EXPECT_EQ(text, replace_all(os::fs::read_text(kGolden + "/demo.results"),
                              "@SCRIPTS@", kDemo + "/scripts"));
  // Python's YAML package reads it back and writes the same body.
  os::RunResult python =
      os::run({"/usr/bin/python3", "-I", "-c",
               "import sys, yaml\n"
               "text = open(sys.argv[1]).read()\n"
               "header = ''.join(text.splitlines(True)[:4])\n"
               "sys.stdout.write(header + yaml.dump(yaml.safe_load(text)))\n",
               path("first") + "/rerun.results"});
  ASSERT_EQ(python.status.code, 0) << python.err;
  // The script copies the first four lines unchanged, as loading and dumping keeps only the data,
  // and writes the rest anew. Equality therefore covers key order, indentation and quoting of the
  // body, not just its meaning.
  EXPECT_EQ(python.out, text);
}

TEST_F(RerunRunTest, ARerunRunsOnlyTheFailedTestcaseWithCommonSetupAndCleanup) {
  struct Row {
    const char* name;
    std::string rerun_file;
  };
  // The archive lies directly in the archive directory because SetUp passes --no-archive-subdir.
  const Row rows[] = {
      {"from the rerun file", path("first") + "/rerun.results"},
      {"from the run's archive", path("archive") + "/first.zip"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fs::is_regular_file(row.rerun_file));
    std::string run_dir = path(row.name);
    os::RunResult rerun = tolvar({"--rerun-file", row.rerun_file,
                                  "--keepsake-dir", run_dir, "--no-archive"});
    EXPECT_EQ(rerun.status.code, 1) << rerun.out;
    // Comparing the whole map shows that ospf_neighbors was left out and that no other task was
    // reported.
    EXPECT_EQ(what_ran(run_dir),
              (Ran{{"routing",
                    {"common_setup passed", "bgp_neighbors failed",
                     "common_cleanup passed"}}}));
    EXPECT_NE(rerun.out.find("routing: routing.py started"), std::string::npos)
        << rerun.out;
    // The output is searched as well, to show that the unselected scripts were not started, rather
    // than merely left out of the report.
    EXPECT_EQ(rerun.out.find("interfaces.sh started"), std::string::npos)
        << rerun.out;
    EXPECT_EQ(rerun.out.find("ping.sh started"), std::string::npos)
        << rerun.out;
    // The plan line counts three points, while a whole run of routing has four sections. The
    // script itself thus ran the smaller selection; the report was not just filtered afterwards.
    EXPECT_NE(os::fs::read_text(run_dir + "/TaskLog.routing").find("\n1..3\n"),
              std::string::npos);

    // Its own rerun file holds what it ran, so reruns can be chained.
    std::string golden = os::fs::read_text(kGolden + "/demo.results");
    // The header is whatever precedes the first task entry in the golden file.
    std::string header = golden.substr(0, golden.find("interfaces:\n"));
    // Keys are in alphabetical order, so commonCleanup stands before commonSetup although the
    // setup ran first.
    EXPECT_EQ(os::fs::read_text(run_dir + "/rerun.results"),
              header +
                  "routing:\n"
                  "  commonCleanup:\n"
                  "    name: common_cleanup\n"
                  "    result: PASSED\n"
                  "  commonSetup:\n"
                  "    name: common_setup\n"
                  "    result: PASSED\n"
                  "  testcases:\n"
                  "  - name: bgp_neighbors\n"
                  "    result: FAILED\n"
                  "  testscript: " +
                  kDemo + "/scripts/routing.py\n");
  }
}

TEST_F(RerunRunTest, ATaskSpecificationInEitherOptionForm) {
  struct Row {
    const char* name;
    bool legacy;
    Words words;
  };
  const std::string routing = kDemo + "/scripts/routing.py";
  // The option is followed by the task id, the script path and the sections to run. Each row's
  // name is also its keepsake directory, which what_ran reads below, so the two must agree.
  const Row rows[] = {
      {"current",
       false,
       {"--rerun-task", "routing", routing, "ospf_neighbors", "--keepsake-dir",
        path("current"), "--no-archive"}},
      {"legacy",
       true,
       {"-rerun_task", "routing", routing, "ospf_neighbors", "-keepsake_dir",
        path("legacy"), "-no_archive"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    os::RunResult rerun = tolvar(row.words, row.legacy);
    // The run passes because the failing bgp_neighbors is not among the selected sections.
    EXPECT_EQ(rerun.status.code, 0) << rerun.out;
    EXPECT_EQ(what_ran(path(row.name)),
              (Ran{{"routing",
                    {"common_setup passed", "ospf_neighbors passed",
                     "common_cleanup passed"}}}));
  }
}

// A refused condition does not fall back to a narrower selection: all three tasks run, routing
// with its four sections, and bgp_neighbors fails again.
TEST_F(RerunRunTest, ARefusedConditionIsOneErrorAndEveryTaskRunsWhole) {
  os::RunResult rerun = tolvar({"--rerun-file", path("first") + "/rerun.results",
                                "--rerun-condition", "PASSED", "--keepsake-dir",
                                path("refused"), "--no-archive"});
  EXPECT_EQ(rerun.status.code, 1) << rerun.out;
  const std::string refusal = "is not an allowed result type";
  const auto first = rerun.out.find(refusal);
  EXPECT_NE(first, std::string::npos) << rerun.out;
  // The second search starts one character after the first match, so a repeated message would be
  // found. Had the first search failed, npos + 1 wraps to 0 and this merely searches from the
  // start.
  EXPECT_EQ(rerun.out.find(refusal, first + 1), std::string::npos) << rerun.out;
  EXPECT_EQ(rerun.out.find("AttributeError"), std::string::npos) << rerun.out;
  const Ran ran = what_ran(path("refused"));
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran.at("routing").size(), 4u);
}

TEST_F(RerunRunTest, AScriptThatIgnoresTheSelectionIsOneWarning) {
  // interfaces.sh prints every point whatever TOLVAR_UIDS says.
  os::RunResult rerun =
      tolvar({"--rerun-task", "interfaces", kDemo + "/scripts/interfaces.sh",
              "interface_counters", "--keepsake-dir", path("ignored"),
              "--no-archive"});
  // The extra section brings a warning only; the exit status stays 0.
  EXPECT_EQ(rerun.status.code, 0) << rerun.out;
  const std::string warning =
      "WARNING: interfaces: test script " + kDemo +
      "/scripts/interfaces.sh ran 'interface_status', which the rerun did not "
      "select: the script ignores the selection in TOLVAR_UIDS\n";
  const auto first = rerun.out.find(warning);
  EXPECT_NE(first, std::string::npos) << rerun.out;
  // This looks for a shorter phrase behind the complete warning, so a second one about another
  // section or task would be caught too.
  EXPECT_EQ(rerun.out.find("ignores the selection", first + warning.size()),
            std::string::npos)
      << rerun.out;

  // A script that honours it is not warned about.
  rerun = tolvar({"--rerun-task", "routing", kDemo + "/scripts/routing.py",
                  "ospf_neighbors", "--keepsake-dir", path("honoured"),
                  "--no-archive"});
  EXPECT_EQ(rerun.out.find("ignores the selection"), std::string::npos)
      << rerun.out;
}

// With no section named after the script path, the task is not narrowed, so the failing
// bgp_neighbors runs as well and the status is 1.
TEST_F(RerunRunTest, AWholeTaskRerunRunsEverySection) {
  os::RunResult rerun =
      tolvar({"--rerun-task", "routing", kDemo + "/scripts/routing.py",
              "--keepsake-dir", path("whole"), "--no-archive"});
  EXPECT_EQ(rerun.status.code, 1) << rerun.out;
  EXPECT_EQ(what_ran(path("whole")),
            (Ran{{"routing",
                  {"common_setup passed", "bgp_neighbors failed",
                   "ospf_neighbors passed", "common_cleanup passed"}}}));
}

}  // namespace
}  // namespace tolvar::runvex::plugins

namespace tolvar::runvex::plugins {
namespace {

TEST_F(RerunRunTest, ARerunOfATaskWithADefaultIdFindsIt) {
  // The demo's tasks without ids: the failing one is Task-2, also when the
  // rerun skips Task-1.
  jobfile_ = path("default_ids.py");
  // Both runs below use this job file, as ids that come from a task's position match only if the
  // order of the run() calls is the same.
  os::fs::write_text(jobfile_,
                     "from tolvar.runvex import run\n"
                     "def main(runtime):\n"
                     "    run('" + kDemo + "/scripts/interfaces.sh', device='R1')\n"
                     "    run('" + kDemo + "/scripts/routing.py', neighbors=2)\n"
                     "    run('" + kDemo + "/scripts/ping.sh')\n");
  os::RunResult first = tolvar({"--keepsake-dir", path("ids"), "--no-archive"});
  ASSERT_EQ(first.status.code, 1) << first.out;
  os::RunResult rerun = tolvar({"--rerun-file", path("ids") + "/rerun.results",
                                "--keepsake-dir", path("ids_rerun"), "--no-archive"});
  EXPECT_EQ(rerun.status.code, 1) << rerun.out;
  // The routing script is the second run() call. If skipped tasks were not counted, it would
  // become Task-1 in the rerun and the entry saved for Task-2 would not match it.
  EXPECT_EQ(what_ran(path("ids_rerun")),
            (Ran{{"Task-2",
                  {"common_setup passed", "bgp_neighbors failed", "common_cleanup passed"}}}));
}

// The script path is that of a real demo task, but no task has the id "ghost", so a matching path
// alone selects nothing. A run that executes no task counts as a failure, which keeps a mistyped
// id from looking like success.
TEST_F(RerunRunTest, APlanWhoseTasksDidNotRunIsAWarningAndAFailure) {
  os::RunResult rerun =
      tolvar({"--rerun-task", "ghost", kDemo + "/scripts/ping.sh", "--keepsake-dir",
              path("ghost"), "--no-archive"});
  EXPECT_EQ(rerun.status.code, 1) << rerun.out;
  EXPECT_NE(rerun.out.find("WARNING: The rerun plan names tasks that did not run: ghost"),
            std::string::npos)
      << rerun.out;
  EXPECT_NE(rerun.out.find("no task ran"), std::string::npos) << rerun.out;
}

}  // namespace
}  // namespace tolvar::runvex::plugins
