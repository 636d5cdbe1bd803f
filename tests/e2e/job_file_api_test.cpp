// What a job file can do through tolvar.runvex, run by the tolvar program:
// tasks at once from one thread or from several, its own options, the
// runtime's services and the helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace fs = std::filesystem;

namespace {

using tolvar::test_support::kDemo;

// Writes job files and task scripts on the spot, runs them through the program and checks what
// comes back. Each test puts script paths into the Python source of a job file and hands it to
// run_job(), which waits for the program to end. After that the test reads the merged output, the
// exit code, report() and the TaskLog files in run_dir(), so those reads have to follow the run.
// Asserts inside the Python source are checks too: a failing one raises out of main() and turns
// the exit code to 1.
class JobFileApi : public tolvar::test_support::ProgramTest {
 protected:
  // Runs a job file whose main() is `body` (indented by the caller).
  tolvar::os::RunResult run_job(const std::string& body, std::vector<std::string> extra = {}) {
    // The body becomes the whole file, so it brings its own imports and its "def main(runtime):"
    // line.
    fs::path jobfile = write("job.py", body);
    // The run directory is fixed by --keepsake-dir because the tests open TaskLog files there by
    // name.
    std::vector<std::string> words = {"run", "job", jobfile.string(),
                                      "--configuration", (kDemo / "configuration.yaml").string(),
                                      "--keepsake-dir", run_dir().string(), "--no-archive"};
    // Extra words go after the known options, which is where a job file's own options are
    // expected.
    words.insert(words.end(), extra.begin(), extra.end());
    // With stderr merged, prints, warnings and tracebacks can be searched for in r.out alone.
    return tolvar(words, {.merge_stderr = true});
  }
};

// Overlap is proved by time stamps, separation by a "mark of" line that each task prints with its
// own id.
TEST_F(JobFileApi, EightTasksRunAtOnceEachWithItsOwnLogSectionsAndResult) {
  // Each script notes when it started and when it ended: if every start
  // comes before every end, the eight ran side by side.
  auto stamp = [&](const char* file) {
    // Seconds followed by nine digits of nanoseconds form one integer that fits a long long. The
    // line is appended, as eight tasks share each file.
    return "date +%s%N >> \"" + (dir() / file).string() + "\"\n";
  };
  // The second of sleep lies between the two stamps, so tasks started within that second overlap.
  // The "ok" line names the section after the task id, which is compared with the report below.
  std::string ok = script("ok.sh", stamp("begins") + "echo 1..1\necho \"mark of $TOLVAR_TASKID\"\n" +
                                       "sleep 1\necho \"ok 1 - $TOLVAR_TASKID\"\n" + stamp("ends"));
  // Starting and waiting are separate loops: waiting right after each start would run the tasks
  // one after another.
  tolvar::os::RunResult r = run_job(
      "from tolvar.runvex import Task\n"
      "def main(runtime):\n"
      "    tasks = [Task('" + ok + "', taskid='t%d' % i) for i in range(8)]\n"
      "    for t in tasks:\n"
      "        t.start()\n"
      "    results = [t.wait() for t in tasks]\n"
      "    assert results == ['passed'] * 8, results\n"
      "    assert [t.result for t in tasks] == results\n");
  // Stops here on failure, since the stamp files may be missing or incomplete.
  ASSERT_EQ(r.status.code, 0) << r.out;
  // Reads whole numbers until extraction fails, which is the end of the file when each line is a
  // plain stamp.
  auto stamps = [&](const char* file) {
    std::istringstream in(tolvar::os::fs::read_text(dir() / file));
    std::vector<long long> out;
    for (long long t; in >> t;) out.push_back(t);
    return out;
  };
  std::vector<long long> begins = stamps("begins"), ends = stamps("ends");
  // Both counts are asserted before the comparison, as max_element and min_element return end()
  // for an empty range and that must not be dereferenced.
  ASSERT_EQ(begins.size(), 8u);
  ASSERT_EQ(ends.size(), 8u);
  // The latest start has to precede the earliest end. Starts 10 and 12 with ends 20 and 21 pass,
  // as 12 < 20; run in turn, starts 10 and 21 with ends 20 and 31 fail, as 21 is not below 20.
  EXPECT_LT(*std::max_element(begins.begin(), begins.end()),
            *std::min_element(ends.begin(), ends.end()));
  tolvar::Value rep = report();
  for (int i = 0; i < 8; ++i) {
    const std::string id = "t" + std::to_string(i);
    SCOPED_TRACE(id);
    const tolvar::Dict& t = task(rep, id);
    EXPECT_EQ(t.at("result").as_text(), "passed");
    const auto& sections = t.at("sections").as_list();
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].as_dict().at("id").as_text(), id);
    std::string log = tolvar::os::fs::read_text(run_dir() / ("TaskLog." + id));
    EXPECT_NE(log.find("mark of " + id + "\n"), std::string::npos) << log;
    // Finding its own mark is not enough: the marks of the other seven tasks must be absent from
    // this log.
    for (int j = 0; j < 8; ++j) {
      if (j == i) continue;
      EXPECT_EQ(log.find("mark of t" + std::to_string(j) + "\n"), std::string::npos);
    }
  }
}

// Many task processes report and log at once: each task's sections are
// its own, and each section's slice of the log holds its own output only.
TEST_F(JobFileApi, ManyTasksAtOnceKeepTheirSectionsAndSlicesApart) {
  // Each point prints an output line, pauses 0.01 to 0.05 s and then reports ok, so the 24 tasks
  // interleave their reports. The section for point n should hold the output line printed just
  // before its "ok n".
  std::string points = script(
      "points.sh",
      "echo 1..5\nfor n in 1 2 3 4 5; do\n"
      "  echo \"output $n of $TOLVAR_TASKID\"\n  sleep 0.0$n\n"
      "  echo \"ok $n - $TOLVAR_TASKID.$n\"\ndone\n");
  tolvar::os::RunResult r = run_job(
      "from tolvar.runvex import Task\n"
      "def main(runtime):\n"
      "    tasks = [Task('" + points + "', taskid='m%d' % i) for i in range(24)]\n"
      "    for t in tasks:\n"
      "        t.start()\n"
      "    assert [t.wait() for t in tasks] == ['passed'] * 24\n");
  ASSERT_EQ(r.status.code, 0) << r.out;
  tolvar::Value rep = report();
  EXPECT_EQ(rep.as_dict().at("num_tasks").as_int(), 24);
  for (int i = 0; i < 24; ++i) {
    const std::string id = "m" + std::to_string(i);
    SCOPED_TRACE(id);
    const tolvar::Dict& t = task(rep, id);
    std::string log = tolvar::os::fs::read_text(run_dir() / ("TaskLog." + id));
    const auto& sections = t.at("sections").as_list();
    // The loop below indexes five sections, so a shorter list has to stop the test first.
    ASSERT_EQ(sections.size(), 5u);
    for (int n = 1; n <= 5; ++n) {
      // Points count from 1 and the list from 0, so point 3 of m7 is sections[2] with the id m7.3.
      const tolvar::Dict& section = sections[n - 1].as_dict();
      EXPECT_EQ(section.at("id").as_text(), id + "." + std::to_string(n));
      // log_begin and log_size are a byte offset and a length within this task's own log. substr
      // throws if the offset lies past the end and shortens a length that reaches beyond it.
      std::string slice = log.substr(static_cast<std::size_t>(section.at("log_begin").as_int()),
                                     static_cast<std::size_t>(section.at("log_size").as_int()));
      EXPECT_NE(slice.find("output " + std::to_string(n) + " of " + id + "\n"), std::string::npos)
          << slice;
      // Searches again from one character past the first "output"; a second hit means the slice
      // took in another point's output. With no first hit, npos + 1 wraps to 0 and the search
      // simply starts over.
      EXPECT_EQ(slice.find("output", slice.find("output") + 1), std::string::npos) << slice;
    }
  }
}

// Odd threads run the passing script and even ones the failing script, so a result handed to the
// wrong thread can show up.
TEST_F(JobFileApi, ThreadsCallingRunGetEachTheirOwnResult) {
  std::string ok = script("ok.sh", "echo 1..1\nsleep 0.5\necho 'ok 1 - fine'\n");
  std::string bad = script("bad.sh", "echo 1..1\nsleep 0.5\necho 'not ok 1 - broken'\n");
  // Each thread stores under its own key, and sorting the items makes the printed line independent
  // of which thread finishes first.
  tolvar::os::RunResult r = run_job(
      "import threading\n"
      "from tolvar.runvex import run\n"
      "got = {}\n"
      "def one(i):\n"
      "    got['th%d' % i] = run('" + ok + "' if i % 2 else '" + bad + "', taskid='th%d' % i)\n"
      "def main(runtime):\n"
      "    threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]\n"
      "    for t in threads:\n"
      "        t.start()\n"
      "    for t in threads:\n"
      "        t.join()\n"
      "    print('GOT', sorted(got.items()))\n");
  // Two of the four tasks fail, which makes the run's status 1.
  EXPECT_EQ(r.status.code, 1) << r.out;
  EXPECT_NE(r.out.find("GOT [('th0', 'failed'), ('th1', 'passed'), ('th2', 'failed'), "
                       "('th3', 'passed')]"),
            std::string::npos)
      << r.out;
  tolvar::Value rep = report();
  EXPECT_EQ(rep.as_dict().at("num_tasks").as_int(), 4);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "th" + std::to_string(i);
    EXPECT_EQ(task(rep, id).at("result").as_text(), i % 2 ? "passed" : "failed") << id;
  }
}

// argparse's parse_args() exits with an error on words it does not know, so this works only if
// --configuration, --keepsake-dir and the like are gone from sys.argv by then. They are still to
// be found in runtime.args.
TEST_F(JobFileApi, AJobFileReadsItsOwnOptionsAfterTheKnownOnes) {
  tolvar::os::RunResult r = run_job(
      "import argparse, sys\n"
      "def main(runtime):\n"
      "    parser = argparse.ArgumentParser()\n"
      "    parser.add_argument('--devices', type=int)\n"
      "    parser.add_argument('-v', action='store_true')\n"
      "    args = parser.parse_args(sys.argv[1:])\n"
      "    print('OWN', sys.argv[0].endswith('job.py'), args.devices, args.v,\n"
      "          runtime.args.keepsake_dir is not None)\n",
      {"--devices", "3", "-v"});
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_NE(r.out.find("OWN True 3 True True"), std::string::npos) << r.out;
}

// The names are imported when the job file loads, before main() is called, and must be the very
// objects that main() then receives.
TEST_F(JobFileApi, TheRuntimeItsServicesAndTheHelpersAreReachable) {
  fs::path summary = dir() / "summary.xml";
  // The spaces around 1 check that the summary's numbers are read despite surrounding blanks.
  tolvar::os::fs::write_text(summary, "<r><passed>3</passed><failed> 1 </failed></r>");
  // The regex matches this source in one place, the assert on len(runtime.plugins). The line that
  // holds the pattern does not match itself, because a backslash follows "assert" there instead of
  // a blank.
  tolvar::os::RunResult r = run_job(
      "import tolvar.runvex\n"
      "from tolvar.runvex import Task, run, runtime as package_runtime\n"
      "from tolvar.runvex import sundry\n"
      "from tolvar.runvex.sundry import get_results_summary\n"
      "def main(runtime):\n"
      "    assert tolvar.runvex.runtime is runtime and package_runtime is runtime\n"
      "    assert runtime.tasks.Task is Task and runtime.tasks.run is run\n"
      "    assert len(runtime.plugins) > 0\n"
      "    shared = runtime.synchro.dict()\n"
      "    shared['k'] = 'v'\n"
      "    assert shared['k'] == 'v' and len(shared) == 1 and shared.get('x', 0) == 0\n"
      "    summary = get_results_summary('" + summary.string() + "')\n"
      "    assert summary['passed'] == 3 and summary['failed'] == 1, summary\n"
      "    assert sundry.file_contains_str(__file__, 'sundry')\n"
      "    assert sundry.file_contains_regex(__file__, r'assert\\s+len', n_times=1)\n"
      "    print('REACHED')\n");
  EXPECT_EQ(r.status.code, 0) << r.out;
  // REACHED is printed last, so it shows that main() got past each assert.
  EXPECT_NE(r.out.find("REACHED"), std::string::npos) << r.out;
}

// The helpers are used here from a task's script instead of the job file, where
// sundry.reset_global_runvex() is expected to raise KeyError.
TEST_F(JobFileApi, APythonTestScriptImportsTheHelpersToo) {
  fs::path checked = dir() / "checked.log";
  tolvar::os::fs::write_text(checked, "ERROR: link down\nall fine\n");
  fs::path test = dir() / "uses_sundry.py";
  // The pattern's $ has to match at the end of the first line although a second line follows. One
  // line matches and the call must still return true, so n_times=0 does not demand the absence of
  // matches.
  tolvar::os::fs::write_text(
      test,
      "import sys\n"
      "from tolvar.runvex.sundry import file_contains_regex, file_contains_str\n"
      "from tolvar.runvex import sundry\n"
      "print('1..3')\n"
      "ok = file_contains_regex('" + checked.string() + "', r'^ERROR: \\w+ down$', n_times=0)\n"
      "print('ok 1 - anchors' if ok else 'not ok 1 - anchors')\n"
      "ok = file_contains_str('" + checked.string() + "', 'all fine')\n"
      "print('ok 2 - text' if ok else 'not ok 2 - text')\n"
      "try:\n"
      "    sundry.reset_global_runvex()\n"
      "    print('not ok 3 - no runner here')\n"
      "except KeyError:\n"
      "    print('ok 3 - no runner here')\n");
  tolvar::os::RunResult r = run_job("from tolvar.runvex import run\n"
                                    "def main(runtime):\n"
                                    "    run('" + test.string() + "', taskid='py')\n");
  // The script's points go to its task log, so the log is added to the message; it is read only
  // when the check fails.
  EXPECT_EQ(r.status.code, 0) << r.out << tolvar::os::fs::read_text(run_dir() / "TaskLog.py");
}

// A default id is given when the Task is made, not when it starts: first is Task-1 before start(),
// and the run() call in between becomes Task-2 although it runs earlier.
TEST_F(JobFileApi, TasksGetDefaultIdsAndADuplicateIdIsAValueErrorBeforeItRuns) {
  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  tolvar::os::RunResult r = run_job(
      "from tolvar.runvex import Task, run\n"
      "def main(runtime):\n"
      "    first = Task('" + ok + "')\n"
      "    assert first.taskid == 'Task-1', first.taskid\n"
      "    assert run('" + ok + "') == 'passed'\n"
      "    first.start()\n"
      "    assert first.wait() == 'passed'\n"
      "    try:\n"
      "        run('" + ok + "', taskid='Task-1')\n"
      "    except ValueError as e:\n"
      "        print('REFUSED', e)\n"
      "    print('COUNT', runtime.tasks.count)\n");
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_NE(r.out.find("REFUSED task id 'Task-1' is taken"), std::string::npos) << r.out;
  // The refused run() leaves the count at 2, as the report confirms with its num_tasks.
  EXPECT_NE(r.out.find("COUNT 2"), std::string::npos) << r.out;
  tolvar::Value rep = report();
  EXPECT_EQ(rep.as_dict().at("num_tasks").as_int(), 2);
  EXPECT_EQ(task(rep, "Task-2").at("result").as_text(), "passed");
}

// One task is left running when main() returns, the other is stopped by the job file itself.
TEST_F(JobFileApi, TasksLeftRunningAreWaitedForBeforePostJob) {
  std::string slow = script("slow.sh", "echo 1..1\nsleep 0.5\necho 'ok 1 - late'\n");
  // Sleeps far longer than the test should take, so this task ends through terminate().
  std::string stuck = script("stuck.sh", "echo 1..1\nsleep 300\n");
  // wait(timeout=0.1) gives None while the task still runs. Right after terminate() the task must
  // already be dead and have its result, with no further wait().
  tolvar::os::RunResult r = run_job(
      "from tolvar.runvex import Task\n"
      "def main(runtime):\n"
      "    Task('" + slow + "', taskid='late').start()\n"
      "    stopped = Task('" + stuck + "', taskid='stopped')\n"
      "    stopped.start()\n"
      "    assert stopped.is_alive() and stopped.wait(timeout=0.1) is None\n"
      "    stopped.terminate()\n"
      "    assert not stopped.is_alive() and stopped.result == 'aborted'\n");
  EXPECT_EQ(r.status.code, 1) << r.out;  // the stopped task is aborted
  // By the time main() returns, "stopped" is over, which leaves "late" as the task to wait for.
  EXPECT_NE(r.out.find("WARNING: The job file returned while tasks still ran; waiting for "
                       "them: late"),
            std::string::npos)
      << r.out;
  tolvar::Value rep = report();
  EXPECT_EQ(task(rep, "late").at("result").as_text(), "passed");
  EXPECT_EQ(task(rep, "stopped").at("result").as_text(), "aborted");
  EXPECT_EQ(task(rep, "stopped").get("reason").str(), "terminated");
}

}  // namespace
