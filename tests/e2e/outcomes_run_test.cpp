// Whatever happens to a task reaches every result of a whole run through
// the tolvar program, with its cause: the console, report.json,
// ledgex.xml, the HTML log page and rerun.results; a rerun from that file
// runs exactly the tasks that went wrong. And what the job file itself
// does (warnings, a traceback) reaches the job log.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/html.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

using test_support::kDemo;

// One task per way of ending badly, and one that passes. `section` is the
// section that says what happened.
struct BadEnd {
  // Serves as the taskid and, with ".sh" added, as the script's file name. It must therefore be
  // unique in the table, and it goes unescaped into a Python string and a regex, so plain letters
  // are expected.
  const char* task;
  const char* script;  // nullptr: the script does not exist
  bool executable;
  const char* result;
  const char* section;
  // Compared in full wherever the cause appears. Only the two not_started rows carry the
  // placeholder, since the test directory is not known until the test runs; reason_of() fills it
  // in.
  std::string reason;  // "{script}" stands for the script's path
};

// Row order counts: tasks run in this order and ledgex.xml numbers its suites from 1, so the rows
// become "1_crash.sh" to "8_missing.sh". A death by signal also mentions the plan when it was not
// kept: the first row plans 3 points and prints one, hence "planned 3 test points, saw 1" after
// the signal.
const BadEnd kEnds[] = {
    {"crash", "echo 1..3\necho 'ok 1 - first'\nkill -SEGV $$\n", true,
     "errored", "killed",
     "killed by signal 11 (SIGSEGV); planned 3 test points, saw 1"},
    {"killed", "echo 1..2\necho 'ok 1 - first'\nkill -KILL $$\n", true,
     "errored", "killed",
     "killed by signal 9 (SIGKILL); planned 2 test points, saw 1"},
    {"bail", "echo 1..3\necho 'ok 1 - first'\necho 'Bail out! database gone'\n",
     true, "aborted", "bail_out", "bail out: database gone"},
    {"noplan", "echo 'ok 1 - first'\necho 'ok 2 - second'\n", true, "errored",
     "no_plan", "no plan"},
    {"wrongplan", "echo 1..3\necho 'ok 1 - first'\n", true, "errored",
     "plan_mismatch", "planned 3 test points, saw 1"},
    {"exitbad", "echo 1..1\necho 'ok 1 - first'\nexit 3\n", true, "errored",
     "exit_status", "exit status 3 though no test point failed"},
    {"noexec", "echo 1..1\necho 'ok 1 - first'\n", false, "errored",
     "not_started", "test script {script} is not executable"},
    {"missing", nullptr, true, "errored", "not_started",
     "test script {script} does not exist"},
};

// Builds scripts and job files in the test's own directory, runs them through the base class's
// tolvar() and reads the outcome back with its report() and task(). The helpers are const because
// they keep nothing between calls; all state is in files below dir().
class OutcomesRun : public test_support::ProgramTest {
 protected:
  // Only forms the path. The row without a script relies on that: the job file names a path at
  // which nothing was created.
  std::string script(const std::string& task) const {
    return (dir() / (task + ".sh")).string();
  }

  void write_script(const std::string& task, const std::string& body,
                    bool executable = true) const {
    // The shebang is added here, so bodies hold just the commands. The permissions call replaces
    // the whole mode: 0700 for a script that can be started, 0600 for the one that must be
    // refused.
    os::fs::write_text(script(task), "#!/bin/sh\n" + body);
    fs::permissions(script(task), executable ? fs::perms::owner_all
                                             : fs::perms::owner_read |
                                                   fs::perms::owner_write);
  }

  std::string reason_of(const BadEnd& end) const {
    // The braces are escaped because a bare { starts a repeat count in this regex syntax. A reason
    // without the placeholder comes back unchanged.
    return std::regex_replace(end.reason, std::regex(R"(\{script\})"),
                              script(end.task));
  }

  // "tolvar run job" with the built-in configuration, no mail, no archive.
  os::RunResult run_job(const fs::path& jobfile, const fs::path& rundir,
                        Words extra = {}) const {
    Words words = {"run",         "job",          jobfile.string(), "--keepsake-dir",
                   rundir.string(), "--no-archive", "--no-mail"};
    // Extra words go last, after the options that each run needs, so a caller can end with a bare
    // option such as "--html-logs" without it taking a following word as its value.
    words.insert(words.end(), extra.begin(), extra.end());
    return tolvar(words);
  }

  // The report of a rerun of job.py from the rerun file `first` left; the
  // rerun fails again.
  Value rerun_from(const fs::path& first) const {
    // The directory name is fixed, so a test can call this once; a second call would report into
    // the same place. It differs from the first run's directory, whose rerun file is still being
    // read.
    const fs::path second = dir() / "second";
    os::RunResult rerun =
        run_job(dir() / "job.py", second,
                {"--rerun-file", (first / "rerun.results").string()});
    // EXPECT and not ASSERT, because the fatal macros return without a value and so compile only
    // in functions returning void.
    EXPECT_FALSE(rerun.timed_out);
    EXPECT_EQ(rerun.status.code, 1) << rerun.out << rerun.err;
    return report(second);
  }

  // Returns a set so that one equality check catches both a task that is missing and one that
  // should not have run. Order and repeats are lost.
  static std::set<std::string> task_ids(const Value& report) {
    std::set<std::string> ids;
    for (const Value& t : report.as_dict().at("tasks").as_list())
      ids.insert(t.as_dict().at("id").as_text());
    return ids;
  }
};

// The error or failure a JUnit reader sees for each test case, by suite.
std::map<std::string, std::vector<std::string>> junit_problems(
    const fs::path& file) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  // A file that does not parse is recorded as a failure but does not stop here; the map then stays
  // empty, and the caller's check that a suite exists fails next.
  EXPECT_TRUE(parsed) << file << ": " << parsed.description();
  std::map<std::string, std::vector<std::string>> out;
  for (pugi::xml_node suite : doc.child("testsuites").children("testsuite")) {
    // Indexing creates the entry before any problem is seen, so a suite in which all passed is
    // present with an empty list. The test tells that apart from a suite that is absent.
    auto& problems = out[suite.attribute("name").value()];
    for (pugi::xml_node test_case : suite.children("testcase")) {
      for (const char* kind : {"failure", "error"}) {
        // child() gives an empty node, which tests false, when there is no such element, so passed
        // test cases add nothing. An entry reads like "002_killed error: Test errored: ...".
        if (pugi::xml_node info = test_case.child(kind)) {
          problems.push_back(std::string(test_case.attribute("name").value()) +
                             " " + kind + ": " +
                             info.attribute("message").value());
        }
      }
    }
  }
  return out;
}

// One run holds all the bad ends plus a passing task, which shows that a crash or an abort does
// not keep later tasks from running. Each row is then looked up in every output by the same reason
// text.
TEST_F(OutcomesRun, EveryBadEndOfATaskReachesEveryResultWithItsCause) {
  std::string job =
      "import os\nfrom tolvar.runvex import run\n\n"
      "def main(runtime):\n";
  for (const BadEnd& end : kEnds) {
    // A null script writes no file, yet the run() line below is still added, so the job does ask
    // for the missing script.
    if (end.script) write_script(end.task, end.script, end.executable);
    job += "    run('" + script(end.task) + "', taskid='" + end.task + "')\n";
  }
  // Added after the table's rows, so its suite number is one more than the last row's.
  write_script("good", "echo 1..2\necho 'ok 1 - a'\necho 'ok 2 - b'\n");
  job += "    run('" + script("good") + "', taskid='good')\n";
  os::fs::write_text(dir() / "job.py", job);

  const fs::path first = dir() / "first";
  // Both options are given without a directory, so ledgex.xml and TaskLog.job.html are read from
  // the run directory itself.
  os::RunResult result =
      run_job(dir() / "job.py", first, {"--ledgex", "--html-logs"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, 1) << result.out << result.err;

  const Value r = report(first);
  const auto junit = junit_problems(first / "ledgex.xml");
  const std::string page = os::fs::read_text(first / "TaskLog.job.html");
  const std::size_t list =
      result.out.find("The following tasks and testcases did not pass:\n");
  const std::size_t results = result.out.find("\nResults: ");
  // These two must be fatal: substr() below throws when its start is npos.
  ASSERT_NE(list, std::string::npos) << result.out;
  ASSERT_NE(results, std::string::npos) << result.out;
  EXPECT_LT(list, results);
  // Cutting out the list matters, because the console also has a line for each task as it ends. A
  // search in the whole output could find a task there and hide that the list lacks it.
  const std::string failures = result.out.substr(list, results - list);
  int number = 0;
  for (const BadEnd& end : kEnds) {
    SCOPED_TRACE(end.task);
    // Raised before use, so the first row gets 1, as in the suite names.
    ++number;
    const std::string reason = reason_of(end);
    const std::string result_text = end.result;
    // The console: the task's line and the list before "Results:".
    EXPECT_TRUE(std::regex_search(
        result.out,
        std::regex(std::string(end.task) + ": " + end.task + "\\.sh " +
                   end.result + " \\(\\d+\\.\\d\\d s\\): ")))
        << result.out;
    // Searched as plain text and apart from the regex above, because reasons contain parentheses,
    // as in "(SIGSEGV)", that a regex would take for a group.
    EXPECT_NE(result.out.find(" s): " + reason + "\n"), std::string::npos)
        << result.out;
    // For the crash row this looks for a tab, "crash (errored): killed by signal 11 ...", then an
    // indented "killed (errored)" on the very next line. A passed section listed between the two
    // would break the match.
    EXPECT_NE(failures.find("\t" + std::string(end.task) + " (" + result_text +
                            "): " + reason + "\n\t    " + end.section + " (" +
                            result_text + ")\n"),
              std::string::npos)
        << failures;
    // report.json: the task and the section that says why.
    const Dict& task = ProgramTest::task(r, end.task);
    EXPECT_EQ(task.get("result"), Value(end.result));
    EXPECT_EQ(task.get("reason"), Value(reason));
    const List& sections = task.at("sections").as_list();
    // Fatal because back() on an empty list is undefined.
    ASSERT_FALSE(sections.empty());
    // The section that explains the ending is expected after those of the test points that were
    // read, so it is the last one.
    const Dict& last = sections.back().as_dict();
    EXPECT_EQ(last.get("id"), Value(end.section));
    EXPECT_EQ(last.get("type"), Value("CommonSetup"));
    EXPECT_EQ(last.get("result"), Value(end.result));
    EXPECT_EQ(last.get("reason"), Value(reason));
    // ledgex.xml, as a JUnit reader sees it.
    const std::string suite = std::to_string(number) + "_" + end.task + ".sh";
    // Checked first because at() below throws for an unknown suite.
    ASSERT_TRUE(junit.count(suite)) << suite;
    // Only "failed" maps to a JUnit failure. The table has errored and aborted rows alone, so each
    // expects an error.
    const std::string kind = result_text == "failed" ? "failure" : "error";
    // Test case names start with the section's position padded to three digits: a second section
    // gives "002_", a twelfth "012_". The padding here holds up to 99 sections.
    const std::string expected = (sections.size() < 10 ? "00" : "0") +
                                 std::to_string(sections.size()) + "_" +
                                 end.section + " " + kind + ": Test " +
                                 result_text + ": " + reason;
    // Comparing the whole list also proves that the sections before the last one show no problem.
    EXPECT_EQ(junit.at(suite), (std::vector<std::string>{expected}));
    // The HTML page.
    EXPECT_NE(
        page.find("<span class=\"reason\">" + html::escape(reason) + "</span>"),
        std::string::npos);
  }
  EXPECT_EQ(task(r, "good").get("result"), Value("passed"));
  // The loop left number at the last row, so the passing task is the next suite. It must exist,
  // since at() throws otherwise, and have no problems.
  EXPECT_EQ(junit.at(std::to_string(number + 1) + "_good.sh"),
            std::vector<std::string>{});
  // This holds only while no row's name, section or reason contains "good".
  EXPECT_EQ(failures.find("good"), std::string::npos) << failures;

  // A rerun from the file runs the bad tasks, and only them.
  std::set<std::string> bad;
  for (const BadEnd& end : kEnds) bad.insert(end.task);
  EXPECT_EQ(task_ids(rerun_from(first)), bad);
}

// The same script is run twice without a taskid, so neither its path nor a given name can identify
// a task; only the position in the job does.
TEST_F(OutcomesRun, ARerunOfAJobWithDefaultTaskIdsFindsItsFailedTask) {
  write_script("pass", "echo 1..1\necho 'ok 1 - fine'\n");
  // The plan is kept and a test point fails, so the result is "failed" and not "errored" as in the
  // table above.
  write_script("fail", "echo 1..1\necho 'not ok 1 - broken'\n");
  os::fs::write_text(dir() / "job.py",
                     "from tolvar.runvex import run\n\n"
                     "def main(runtime):\n"
                     "    run('" +
                         script("pass") +
                         "')\n"
                         "    run('" +
                         script("fail") +
                         "')\n"
                         "    run('" +
                         script("pass") + "')\n");
  const fs::path first = dir() / "first";
  os::RunResult result = run_job(dir() / "job.py", first);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, 1) << result.out << result.err;
  EXPECT_EQ(task_ids(report(first)),
            (std::set<std::string>{"Task-1", "Task-2", "Task-3"}));

  const Value again = rerun_from(first);
  // The failed task runs alone this time but must keep its number. Were ids counted over the tasks
  // that really run, it would come back as Task-1.
  EXPECT_EQ(task_ids(again), std::set<std::string>{"Task-2"});
  EXPECT_EQ(task(again, "Task-2").get("result"), Value("failed"));
}

// The job starts no task at all, so whatever the log holds comes from the job file's own code. The
// line numbers 5 and 6 expected below are positions in this Python text; adding a line to it
// shifts them.
TEST_F(OutcomesRun, TheJobLogHoldsTheJobFilesWarningsAndTraceback) {
  os::fs::write_text(dir() / "job.py",
                     "import warnings\n\n"
                     "def main(runtime):\n"
                     "    for _ in range(3):\n"
                     "        warnings.warn('careful')\n"
                     "    warnings.warn('old way', DeprecationWarning)\n"
                     "    raise ValueError('bad value')\n");
  const fs::path run = dir() / "run";
  os::RunResult result = run_job(dir() / "job.py", run);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, 1) << result.out << result.err;
  const std::string log = os::fs::read_text(run / "JobLog.job");
  auto count = [&](const std::string& text) {
    // The search resumes one character after each hit and stops at npos, so a text that is absent
    // counts 0.
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1))
      ++n;
    return n;
  };
  const std::string job = (dir() / "job.py").string();
  // One record each, in the logging format (time, then %LEVEL).
  EXPECT_TRUE(std::regex_search(
      log, std::regex(": %WARNING: " + job + ":5: UserWarning: careful\n")))
      << log;
  // The loop warns three times from one line, and Python's default filter shows a repeated warning
  // from the same place once.
  EXPECT_EQ(count("UserWarning: careful"), 1u) << log;
  // Python's default filters drop a DeprecationWarning raised outside __main__, so its presence
  // shows that the job file's own deprecations are let through.
  EXPECT_EQ(count(job + ":6: DeprecationWarning: old way"), 1u) << log;
  EXPECT_EQ(count("The run failed:\nTraceback (most recent call last):"), 1u)
      << log;
  // Once and not twice: the exception must not be logged again by an outer layer.
  EXPECT_EQ(count("ValueError: bad value"), 1u) << log;
  // Python's own display of a warning is not there besides.
  EXPECT_EQ(result.err.find("UserWarning"), std::string::npos) << result.err;
}

// The uid given on the command line must turn up as the report's top-level id and as the job_id of
// each plugin record. The demo's testbed and clean file are passed along with --invoke-clean, and
// the run must still exit 0.
TEST_F(OutcomesRun, JobUidIsTheSuitesIdAndThePluginRecordsJobId) {
  const fs::path demo = kDemo;
  write_script("pass", "echo 1..1\necho 'ok 1 - fine'\n");
  os::fs::write_text(dir() / "job.py",
                     "from tolvar.runvex import run\n\n"
                     "def main(runtime):\n"
                     "    run('" +
                         script("pass") + "')\n");
  const fs::path run = dir() / "run";
  os::RunResult result =
      run_job(dir() / "job.py", run,
              {"--job-uid", "nightly-42", "--testbed-file",
               (demo / "testbed.yaml").string(), "--clean-file",
               (demo / "clean.yaml").string(), "--invoke-clean"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, 0) << result.out << result.err;
  const Value r = report(run);
  EXPECT_EQ(r.as_dict().get("id"), Value("nightly-42"));
  const List& plugins = r.as_dict().at("plugins").as_list();
  // Without this an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(plugins.empty()) << to_json(r, 2);
  for (const Value& plugin : plugins)
    EXPECT_EQ(plugin.as_dict().get("job_id"), Value("nightly-42"));
}

}  // namespace
}  // namespace tolvar
