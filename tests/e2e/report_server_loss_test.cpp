// A run of the tolvar program whose report server is killed while the job
// runs: the run goes on without it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace fs = std::filesystem;

namespace {

// Finds the report server among the job process's children by the name
// it gives itself, and kills it.
constexpr const char* kKillReportServer = R"(
import os, signal

def kill_report_server():
    with open('/proc/self/task/%d/children' % os.getpid()) as f:
        children = f.read().split()
    for pid in children:
        try:
            with open('/proc/%s/comm' % pid) as c:
                name = c.read().strip()
        except OSError:
            continue
        if name == 'report server':
            os.kill(int(pid), signal.SIGKILL)
            os.waitpid(int(pid), 0)
            return
    raise RuntimeError('no report server among %s' % children)
)";

class ReportServerLoss : public tolvar::test_support::ProgramTest {};

TEST_F(ReportServerLoss, EveryTaskRunsAndTheRunEndsNonZeroWithWhatTheJobProcessKnows) {
  const fs::path& dir = this->dir();
  // Both scripts print TAP with a plan of one test and then exit 0, since their last command is an
  // echo. The "ok" or "not ok" line is thus what tells a passing task from a failing one. Mode
  // 0755 lets them be executed directly.
  tolvar::os::fs::write_text(dir / "ok.sh", "#!/bin/sh\necho 1..1\necho 'ok 1 - fine'\n",
                             0755);
  tolvar::os::fs::write_text(dir / "bad.sh", "#!/bin/sh\necho 1..1\necho 'not ok 1 - bad'\n",
                             0755);
  // The helper goes in front of main, so the job can kill its own child between two tasks. It
  // raises if no child bears the name, so a job that killed nothing cannot reach t3 to t6 and pass
  // for a good run.
  std::string job = std::string(kKillReportServer) +
                    "from tolvar.runvex import run\n"
                    "def main(runtime):\n"
                    "    run('" + (dir / "ok.sh").string() + "', taskid='t1')\n"
                    "    run('" + (dir / "ok.sh").string() + "', taskid='t2')\n"
                    "    kill_report_server()\n"
                    "    for n in range(3, 6):\n"
                    "        run('" + (dir / "ok.sh").string() + "', taskid='t%d' % n)\n"
                    "    run('" + (dir / "bad.sh").string() + "', taskid='t6')\n";
  tolvar::os::fs::write_text(dir / "job.py", job);

  auto result = tolvar({"run", "job", (dir / "job.py").string(), "--no-mail", "--keepsake-dir",
                        run_dir().string(), "--no-archive"});
  // Checked before the status, so a run that hangs on the dead server is told apart from one that
  // ends with the wrong code.
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code, 1) << result.out << result.err;

  const std::string& out = result.out;
  // The text stops at the opening parenthesis, which leaves the reason inside it free to vary.
  std::size_t said = out.find("ERROR: The report server is gone (");
  ASSERT_NE(said, std::string::npos) << out;
  // The search starts at the end of the error line, so that line's own mention of the server does
  // not count.
  EXPECT_EQ(out.find("report server", out.find('\n', said)), std::string::npos)
      << "said more than once:\n" << out;
  EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
  // These four tasks start after the kill, so their results cannot have come through the server.
  for (const char* line : {"t3: ok.sh passed", "t4: ok.sh passed", "t5: ok.sh passed",
                           "t6: bad.sh failed"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The five passes are t1 and t2 from before the kill and t3 to t5 from after it; t6 is the
  // failure.
  EXPECT_NE(out.find("\nResults: 5 passed, 1 failed\n"), std::string::npos) << out;
  for (int n = 1; n <= 6; ++n)
    EXPECT_TRUE(fs::exists(run_dir() / ("TaskLog.t" + std::to_string(n)))) << n;

  // The rerun file keeps what the job process knew: a later run of the
  // same tasks runs the failed one only.
  tolvar::os::fs::write_text(dir / "again.py",
                             "from tolvar.runvex import run\n"
                             "def main(runtime):\n"
                             "    for n in range(1, 6):\n"
                             "        run('" + (dir / "ok.sh").string() + "', taskid='t%d' % n)\n"
                             "    run('" + (dir / "bad.sh").string() + "', taskid='t6')\n");
  // The second run gets its own directory, which leaves the first run's rerun.results in place to
  // be read.
  auto again = tolvar({"run", "job", (dir / "again.py").string(), "--no-mail", "--keepsake-dir",
                       (dir / "again").string(), "--no-archive", "--rerun-file",
                       (run_dir() / "rerun.results").string()});
  EXPECT_EQ(again.status.code, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("t6: bad.sh failed"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Task t1 is not in the rerun plan: not run"), std::string::npos)
      << again.out;
  // Looks for the start line as well, because the notice alone would not prove that t1 stayed
  // idle.
  EXPECT_EQ(again.out.find("t1: ok.sh started"), std::string::npos) << again.out;
}

}  // namespace
