/*
 * Exercises handlers whose file is chosen while the program runs. A test attaches the handler to a
 * logger, names a file with changeFile, logs, and reads the result back through masked_lines,
 * since the time in each line varies. Forked children test which file a handler uses after a fork;
 * they report through their exit status, as a failed check inside a child would not reach the
 * parent's test result.
 */
#include "tolvar/log/managed_handlers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/fd_capture.hpp"
#include "support/lines.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/support.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::log {
namespace {

using testing::Attached;
using test_support::FdCapture;
using test_support::lines_of;

class ManagedHandlersTest : public test_support::TempDirTest {};

// The file layout with the time masked: "T: %INFO: message".
std::vector<std::string> masked_lines(const std::filesystem::path& path) {
  // Static, so the pattern is compiled once. It turns "2026-12-19T04:31:02: %INFO: hello" into "T:
  // %INFO: hello"; a line without a time at its start is left alone.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: )");
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(os::fs::read_bytes(path))) {
    lines.push_back(std::regex_replace(line, stamp, "T: "));
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST_F(ManagedHandlersTest, ChangeFileLogfileAndClose) {
  Logger& logger = get_logger("managed.change");
  logger.set_level(kInfo);
  auto h = std::make_shared<ManagedFileHandler>();
  Attached attached(logger, h);
  // Without a file the handler takes records and drops them, with no error.
  EXPECT_EQ(h->logfile(), std::nullopt);
  logger.info("no file yet: dropped");

  // The file has content beforehand to show that changeFile appends.
  auto a = dir() / "a.log";
  { std::ofstream(a) << "earlier\n"; }
  h->changeFile(a);
  logger.info("into a");
  std::string b_text = dir().string() + "/./sub/../b.log";
  // The directory must exist before the file is opened, because the system resolves "sub/.." step
  // by step.
  std::filesystem::create_directory(dir() / "sub");
  h->changeFile(b_text);
  EXPECT_EQ(h->logfile()->native(), b_text) << "kept exactly as given";
  logger.warning("into b");

  // A failed change must leave the handler as it was, still writing to b.log.
  auto missing = dir() / "no" / "c.log";
  try {
    h->changeFile(missing);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.what(), "[Errno 2] open failed: No such file or directory: '" +
                            missing.string() + "'");
  }
  EXPECT_EQ(h->logfile()->native(), b_text);
  logger.info("still into b");

  h->close();
  EXPECT_EQ(h->logfile(), std::nullopt);
  logger.info("closed: dropped");

  EXPECT_EQ(masked_lines(a), (Lines{"earlier", "T: %INFO: into a"}));
  EXPECT_EQ(masked_lines(dir() / "b.log"),
            (Lines{"T: %WARNING: into b", "T: %INFO: still into b"}));
}

TEST_F(ManagedHandlersTest, TasklogIsOneHandlerPerProcess) {
  const auto& tasklog = managed_handlers::tasklog();
  ASSERT_NE(tasklog, nullptr);
  EXPECT_EQ(tasklog.get(), managed_handlers::tasklog().get());
  EXPECT_EQ(managed_handlers::screen().get(), managed_handlers::screen().get());

  Logger& logger = get_logger("managed.singleton");
  logger.set_level(kInfo);
  Attached attached(logger, tasklog);
  tasklog->changeFile(dir() / "task.log");
  logger.info("hello");
  // The handler outlives this test, so it must let go of the file in the test's directory.
  tasklog->close();
  EXPECT_EQ(masked_lines(dir() / "task.log"), Lines{"T: %INFO: hello"});
}

// Runs `body` in a forked child and returns the child's pid once it has
// exited with status 0.
template <typename Body>
pid_t run_child(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The body may call _exit itself with another status to report a failure, which the parent
    // then sees in the check below.
    body();
    ::_exit(0);
  }
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status;
  return pid;
}

TEST_F(ManagedHandlersTest, ForkedModeGivesEachChildItsOwnFile) {
  Logger& logger = get_logger("managed.forked");
  logger.set_level(kInfo);
  auto h = std::make_shared<ManagedFileHandler>();
  Attached attached(logger, h);
  auto job = dir() / "job.log";
  h->changeFile(job);
  // From here on a forked process that logs moves to a file named after its parent's file and its
  // own pid. If the child were 100 and its own child 120, they would write to job.log.100 and
  // job.log.100.120, while the parent stays on job.log.
  h->enableForked();
  EXPECT_TRUE(h->is_forked());
  logger.info("parent before");

  pid_t grandchild = 0;
  // The grandchild's pid is known only in the child's memory, so it comes back through a pipe. It
  // fits in the pipe's buffer, so the child can write it and exit before the parent reads.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = run_child([&] {
    logger.info("child one");
    logger.info("child two");
    pid_t own = ::getpid();
    // Checked after logging, and with the child's own pid, which the parent could not know
    // beforehand.
    bool right_name =
        h->logfile() ==
        std::filesystem::path(job.native() + "." + std::to_string(own));
    pid_t g = ::fork();
    if (g == 0) {
      logger.info("grandchild");
      ::_exit(0);
    }
    int status = -1;
    ::waitpid(g, &status, 0);
    ::write(report[1], &g, sizeof g);
    // Turns a wrong name or a failed grandchild into exit status 1 for run_child.
    if (!right_name || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ::_exit(1);
  });
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            ssize_t(sizeof grandchild));
  ::close(report[0]);
  ::close(report[1]);
  logger.info("parent after");

  // With the mode off, a child writes to the same job.log as its parent.
  h->disableForked();
  run_child([&] { logger.info("child, not forked mode"); });
  h->close();

  std::string child_log = job.native() + "." + std::to_string(child);
  EXPECT_EQ(masked_lines(job),
            (Lines{"T: %INFO: parent before", "T: %INFO: parent after",
                   "T: %INFO: child, not forked mode"}));
  EXPECT_EQ(masked_lines(child_log),
            (Lines{"T: %INFO: child one", "T: %INFO: child two"}));
  EXPECT_EQ(masked_lines(child_log + "." + std::to_string(grandchild)),
            Lines{"T: %INFO: grandchild"});
}

TEST_F(ManagedHandlersTest, TaskLogHandlerAppends) {
  auto path = dir() / "job.log";
  { std::ofstream(path) << "T: %INFO: job line\n"; }
  Logger& logger = get_logger("managed.tasklogfile");
  logger.set_level(kInfo);
  {
    auto h = std::make_shared<TaskLogHandler>(path);
    Attached attached(logger, h);
    logger.error("task line");
  }
  EXPECT_EQ(masked_lines(path),
            (Lines{"T: %INFO: job line", "T: %ERROR: task line"}));
}

TEST_F(ManagedHandlersTest, BasicConfigPutsTheScreenOnTheRoot) {
  Logger& root = get_logger();
  basic_config(kInfo);
  // The second call changes the level but must not add the screen again, or each message would
  // appear twice.
  basic_config(kDebug);
  EXPECT_EQ(
      root.handlers(),
      (std::vector<std::shared_ptr<Handler>>{managed_handlers::screen()}));
  EXPECT_EQ(root.level(), kDebug);

  FdCapture out(STDOUT_FILENO, dir() / "stdout");
  get_logger("managed.screen").info("hello");
  get_logger("managed.screen").warning("careful");
  // Ends the capture before the checks, so a failure report goes to the real stdout.
  std::string text = out.finish();
  // The root is shared by the whole process, so its handler and level are put back.
  root.remove_handler(managed_handlers::screen());
  root.set_level(kWarning);
  EXPECT_EQ(text, "hello\nWARNING: careful\n");
}

}  // namespace
}  // namespace tolvar::log
