// Runs of the tolvar program that end otherwise than by their job file's
// return: a signal to the job process, sys.exit() in the job file. Every
// process of a run carries a marker in its environment, so what a run left
// behind is found by looking at every process on the machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/processes.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using tolvar::test_support::kDemo;

using tolvar::test_support::proc_file;
using tolvar::test_support::wait_until;

// The pids of the processes, not yet ended, whose environment holds `entry`.
std::vector<std::string> processes_with(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& process : tolvar::test_support::live_processes()) {
    const fs::path dir = "/proc/" + std::to_string(process.pid);
    std::string env = proc_file(dir / "environ");
    if (env.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
        env.rfind(entry + '\0', 0) != 0)
      continue;
    std::string words = proc_file(dir / "cmdline");
    for (char& c : words)
      if (c == '\0') c = ' ';
    found.push_back(std::to_string(process.pid) + " " + words);
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class SignalRun : public tolvar::test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    marker_ = "TOLVAR_TEST_RUN=" + dir().filename().string();
  }
  void TearDown() override {
    // Whatever a failed test left is not left for the next one.
    for (const std::string& line : processes_with(marker_))
      ::kill(std::stoi(line.substr(0, line.find(' '))), SIGKILL);
  }

  fs::path job(const std::string& body) { return write("job.py", body); }

  // The program with the run's marker, its output into out.txt.
  tolvar::os::SpawnOptions marked(const std::vector<std::string>& words) const {
    tolvar::os::SpawnOptions options = spawn_options(words);
    options.env_update[marker_.substr(0, marker_.find('='))] = marker_.substr(marker_.find('=') + 1);
    options.std_in = tolvar::os::Redirect::null();
    options.std_out = tolvar::os::Redirect::append(dir() / "out.txt");
    options.std_err = tolvar::os::Redirect::to_stdout();
    return options;
  }

  tolvar::os::Process start(const fs::path& jobfile, std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"run", "job", jobfile.string(), "--configuration",
                                      (kDemo / "configuration.yaml").string(), "--keepsake-dir",
                                      run_dir().string(), "--archive-dir",
                                      (dir() / "archive").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return tolvar::os::spawn(marked(words));
  }
  std::string output() const { return tolvar::os::fs::read_text(dir() / "out.txt"); }

  // Waits for a file the script writes when it got going.
  bool appears(const fs::path& file, milliseconds bound = seconds(30)) const {
    return wait_until([&] { return fs::exists(file) && fs::file_size(file) > 0; }, bound);
  }

  // A run of one task whose script has a child of its own and never ends,
  // once the script has started.
  tolvar::os::Process start_victim() {
    fs::remove(dir() / "started");
    std::string victim = script("victim.sh",
                                "echo 1..1\nsleep 300 &\necho $$ > \"" + (dir() / "started").string() +
                                    "\"\nsleep 300\necho 'ok 1 - never'\n");
    tolvar::os::Process run = start(job("from tolvar.runvex import run\n"
                                        "def main(runtime):\n"
                                        "    run('" + victim + "', taskid='victim')\n"));
    EXPECT_TRUE(appears(dir() / "started")) << output();
    return run;
  }

  // What is left of the run a short while after its job process ended.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> left;
    wait_until([&] {
      left = processes_with(marker_);
      return left.empty();
    });
    return left;
  }

  std::string marker_;
};

// A task whose script has a child of its own, stopped by a signal to the
// job process while it runs.
struct Row {
  int signal;
  int status;  // the program's exit status
};

TEST_F(SignalRun, ASignalDuringATaskTidiesUpAndLeavesNoProcess) {
  for (Row row : {Row{SIGINT, 130}, Row{SIGTERM, 143}, Row{SIGHUP, 129}}) {
    SCOPED_TRACE(row.signal);
    fs::remove_all(run_dir());
    fs::remove(dir() / "out.txt");
    tolvar::os::Process run = start_victim();
    run.send_signal(row.signal);
    auto status = run.wait(seconds(60));
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(status->code, row.status) << output();
    EXPECT_TRUE(left_behind().empty()) << joined(left_behind());

    // post_job ran in full: the result files are there, the job's link and
    // the task-results folder are gone, and the archive is made.
    EXPECT_TRUE(fs::exists(run_dir() / "rerun.results")) << output();
    EXPECT_FALSE(fs::exists(run_dir() / "taskresults"));
    EXPECT_FALSE(fs::is_symlink(dir() / "job"));
    EXPECT_TRUE(fs::exists(dir() / "archive")) << output();
    tolvar::Value r = report();
    const auto& task = r.as_dict().at("tasks").as_list().at(0).as_dict();
    EXPECT_EQ(task.at("result").as_text(), "aborted");
    EXPECT_NE(task.get("reason").str().find("interrupted by"), std::string::npos)
        << task.get("reason").str();
  }
}

// "tolvar run manifest" runs the job through bash: a signal to the
// launcher reaches the job, which tidies up, and the launcher waits for it
// and removes its script folder.
TEST_F(SignalRun, TheManifestLauncherPassesASignalOnAndWaitsForTheJob) {
  for (Row row : {Row{SIGTERM, 143}, Row{SIGINT, 130}}) {
    SCOPED_TRACE(row.signal);
    fs::remove_all(run_dir());
    fs::remove_all(dir() / "tmp");
    fs::create_directories(dir() / "tmp");
    fs::remove(dir() / "started");
    std::string victim = script("victim.sh", "echo 1..1\nsleep 300 &\necho $$ > \"" +
                                                 (dir() / "started").string() + "\"\nsleep 300\n");
    tolvar::os::fs::write_text(dir() / "m.py", "from tolvar.runvex import run\n"
                                               "def main(runtime):\n"
                                               "    run('" + victim + "', taskid='victim')\n");
    tolvar::os::fs::write_text(
        dir() / "m.yaml",
        "name: m\ntype: job\narguments:\n  configuration: " +
            (kDemo / "configuration.yaml").string() + "\n  keepsake-dir: " +
            run_dir().string() + "\n  no-archive: true\n");
    tolvar::os::SpawnOptions options = marked({"run", "manifest", (dir() / "m.yaml").string()});
    options.env_update["TMPDIR"] = (dir() / "tmp").string();
    options.env_update["PATH"] = tolvar::test_support::path_with_program();
    tolvar::os::Process launcher = tolvar::os::spawn(options);
    ASSERT_TRUE(appears(dir() / "started")) << output();
    launcher.send_signal(row.signal);
    auto status = launcher.wait(seconds(60));
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(status->code, row.status) << output();
    EXPECT_TRUE(left_behind().empty()) << joined(left_behind());
    EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
    EXPECT_TRUE(fs::exists(run_dir() / "rerun.results")) << output();
  }
}

TEST_F(SignalRun, SigkillOfTheJobProcessLeavesNoProcessOfTheRun) {
  tolvar::os::Process run = start_victim();
  // The fork server, the task process, the spare, the script and its child.
  EXPECT_GE(processes_with(marker_).size(), 6u) << joined(processes_with(marker_));
  run.kill();
  ASSERT_TRUE(run.wait(seconds(10)));
  EXPECT_TRUE(left_behind().empty()) << joined(left_behind());
}

TEST_F(SignalRun, AJobFileBusyInPythonIsInterruptedAtOnce) {
  // Neither job file would end by itself within the test's bounds.
  for (const char* work : {"while True:\n        pass\n", "time.sleep(3000)\n"}) {
    SCOPED_TRACE(work);
    fs::remove(dir() / "started");
    tolvar::os::Process run =
        start(job("import time\n"
                  "def main(runtime):\n"
                  "    open('" + (dir() / "started").string() + "', 'w').write('1')\n"
                  "    " + work),
              {"--no-archive"});
    ASSERT_TRUE(appears(dir() / "started")) << output();
    run.send_signal(SIGINT);
    auto status = run.wait(seconds(60));
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(status->code, 130) << output();
    EXPECT_NE(output().find("Interrupted by SIGINT."), std::string::npos) << output();
  }
}

TEST_F(SignalRun, SysExitEndsTheJobLikeAReturnWithoutHidingAFailure) {
  std::string bad = script("bad.sh", "echo 1..1\necho 'not ok 1 - broken'\n");
  struct Row {
    const char* exit;
    int status;
  };
  for (Row row : {Row{"sys.exit(0)", 1}, Row{"sys.exit()", 1}, Row{"sys.exit(3)", 3}}) {
    SCOPED_TRACE(row.exit);
    fs::remove_all(dir() / "archive");
    fs::remove(dir() / "out.txt");
    tolvar::os::Process run = start(job("import sys\n"
                                        "from tolvar.runvex import run\n"
                                        "def main(runtime):\n"
                                        "    run('" + bad + "', taskid='bad')\n"
                                        "    " + row.exit + "\n"));
    auto status = run.wait(seconds(60));
    ASSERT_TRUE(status) << output();
    EXPECT_EQ(status->code, row.status) << output();
    EXPECT_NE(output().find("Results: 1 failed"), std::string::npos) << output();
    EXPECT_TRUE(fs::exists(dir() / "archive")) << output();
  }
}

TEST_F(SignalRun, ATaskProcessKilledBySignalIsErroredWithItsCauseInTheReport) {
  std::string kills = script("kills.sh", "echo 1..2\necho 'ok 1 - first'\nkill -9 $PPID\nsleep 300\n");
  tolvar::os::Process run = start(job("from tolvar.runvex import run\n"
                                      "def main(runtime):\n"
                                      "    run('" + kills + "', taskid='kills')\n"),
                                  {"--no-archive"});
  auto status = run.wait(seconds(60));
  ASSERT_TRUE(status) << output();
  EXPECT_EQ(status->code, 1) << output();
  tolvar::Value r = report();
  const auto& task = r.as_dict().at("tasks").as_list().at(0).as_dict();
  EXPECT_EQ(task.at("result").as_text(), "errored");
  EXPECT_EQ(task.get("reason").str().rfind("task process killed by signal 9", 0), 0u)
      << task.get("reason").str();
  EXPECT_TRUE(left_behind().empty()) << joined(left_behind());
}

}  // namespace
