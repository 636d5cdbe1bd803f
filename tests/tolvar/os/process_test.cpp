/*
 * Runs real child processes and compares what they print, how they end and what they leave behind
 * with exact expected values. The spawn tests fill a SpawnOptions, start a helper program whose
 * arguments are small commands carried out in turn, and read the outcome through a pipe, a file or
 * an ExitStatus. Loops over kStartPaths repeat the same checks for both ways of starting a child.
 * The fork_child tests run a lambda in a copy of the test process, which reports through its exit
 * code or a file because memory is no longer shared. Process-wide settings such as signal handling
 * are changed and put back along the way.
 */
#include "tolvar/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::os {
namespace {

using test_support::error_line;
using test_support::TempDirTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The small program these tests start (child_program.cpp).
std::string child_program() { return TOLVAR_BUILD_DIR "/tests/os_test_child"; }

// Puts the helper's path in front, so it becomes argv[0]. Callers that set no options.program rely
// on spawn() taking the program from there.
std::vector<std::string> child(std::vector<std::string> commands) {
  commands.insert(commands.begin(), child_program());
  return commands;
}


// Reads one line from a pipe end (the child says it is ready).
std::string read_line(Fd& fd) {
  std::string line;
  // Reading one byte at a time leaves whatever follows the newline in the pipe. End of file or an
  // error also ends the loop, so a child that dies early yields a short or empty line instead of a
  // hang.
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Both ways to start a child must behave alike where they overlap.
struct StartPath {
  // Shown in the failure trace, and also used as a suffix for file names so that the two rounds of
  // a loop do not share output.
  const char* name;
  // This option is what selects the start path: with it set, a failed start is reported as "execv"
  // instead of "posix_spawn".
  bool die_with_parent;
};
const StartPath kStartPaths[] = {{"posix_spawn", false}, {"fork+exec", true}};

class Processes : public TempDirTest {};

TEST_F(Processes, SpawnPassesArgvCwdAndEnvironment) {
  for (const StartPath& start : kStartPaths) {
    SCOPED_TRACE(start.name);
    SpawnOptions options;
    // The file to run and argv[0] are set apart here, so the child must report "shown-name"
    // although another path was started.
    options.program = child_program();
    options.argv = {"shown-name", "args", "cwd", "env", "KEPT",
                    "env",        "SET",  "env", "GONE"};
    options.cwd = dir();
    // env replaces the inherited environment, then env_update is applied on top: SET goes from
    // "old" to "new", and the nullopt for GONE removes it, while KEPT passes through untouched.
    options.env = Environment{{"KEPT", "k"}, {"GONE", "g"}, {"SET", "old"}};
    options.env_update = {{"SET", "new"}, {"GONE", std::nullopt}};
    options.std_out = Redirect::pipe();
    options.die_with_parent = start.die_with_parent;
    Process p = spawn(options);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Drains the pipe to end of file before waiting. In the other order, a child with more output
    // than the pipe holds would block on its write and not exit.
    while ((n = ::read(p.stdout_pipe().get(), buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(p.wait(seconds(30)), (ExitStatus{0, 0}));
    EXPECT_EQ(out, "shown-name\nargs\ncwd\nenv\nKEPT\nenv\nSET\nenv\nGONE\n" +
                       dir().string() + "\nKEPT=k\nSET=new\nGONE unset\n");
  }
}

TEST_F(Processes, InheritedEnvironmentGetsUpdatesAndProgramIsFoundOnPath) {
  ::setenv("TOLVAR_OS_TEST_PARENT", "from parent", 1);
  std::string bin =
      std::filesystem::path(child_program()).parent_path().string();
  RunOptions options;
  // The program is named without a slash and this process keeps its own PATH, so the lookup has to
  // use the PATH from env_update. With env left unset, TOLVAR_OS_TEST_PARENT arrives by
  // inheritance.
  options.env_update = {{"PATH", bin}, {"EXTRA", "x"}};
  RunResult r = run(
      {"os_test_child", "env", "TOLVAR_OS_TEST_PARENT", "env", "EXTRA", "args"},
      options);
  ::unsetenv("TOLVAR_OS_TEST_PARENT");
  EXPECT_EQ(r.status, (ExitStatus{0, 0})) << r.err;
  EXPECT_EQ(r.out,
            "TOLVAR_OS_TEST_PARENT=from parent\nEXTRA=x\nos_test_child\nenv\n"
            "TOLVAR_OS_TEST_PARENT\nenv\nEXTRA\nargs\n");
}

TEST_F(Processes, ExitCodesAndSignalsAreReported) {
  struct Row {
    const char* name;
    std::vector<std::string> commands;
    ExitStatus status;
    // The code a shell would show: the exit code itself, or 128 plus the signal number, as in 128
    // + 9 = 137 for SIGKILL.
    int shell;
  } rows[] = {
      {"success", {"exit", "0"}, {0, 0}, 0},
      {"code", {"exit", "3"}, {3, 0}, 3},
      {"high code", {"exit", "255"}, {255, 0}, 255},
      {"killed", {"signal", "9"}, {0, 9}, 137},
      {"terminated", {"signal", "15"}, {0, 15}, 143},
      {"aborted", {"signal", "6"}, {0, 6}, 134},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = run(child(row.commands));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.status.to_shell(), row.shell);
    // A signal number of 0 marks a normal exit, so exited() and signaled() are opposites in these
    // rows.
    EXPECT_EQ(r.status.exited(), row.status.signal == 0);
    EXPECT_EQ(r.status.signaled(), row.status.signal != 0);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_F(Processes, WaitTimesOutAsAValueThenStopEscalatesToKill) {
  for (const StartPath& start : kStartPaths) {
    SCOPED_TRACE(start.name);
    SpawnOptions options;
    // The order of commands matters: "ready" is printed after SIGTERM is being ignored. Once the
    // parent has read that line, terminate() cannot arrive too early and end the child.
    options.argv = child({"ignore-term", "out", "ready", "sleep", "60000"});
    options.std_out = Redirect::pipe();
    options.die_with_parent = start.die_with_parent;
    Process p = spawn(options);
    ASSERT_EQ(read_line(p.stdout_pipe()), "ready");
    // An empty optional means the child is still running; poll() returns at once, while wait()
    // with a limit returns the same value when the time is up.
    EXPECT_EQ(p.poll(), std::nullopt);
    EXPECT_EQ(p.wait(milliseconds(50)), std::nullopt);
    p.terminate();  // ignored
    EXPECT_EQ(p.wait(milliseconds(100)), std::nullopt);
    // stop() sends SIGTERM first, and as the child ignores it for the 100 ms of terminate_wait,
    // SIGKILL follows. The final status therefore names SIGKILL, and kill_wait bounds the wait for
    // that second step.
    EXPECT_EQ(
        p.stop({.terminate_wait = milliseconds(100), .kill_wait = seconds(10)}),
        (ExitStatus{0, SIGKILL}));
    EXPECT_EQ(p.status(), (ExitStatus{0, SIGKILL}));
    EXPECT_EQ(p.wait(), (ExitStatus{0, SIGKILL}));  // kept once reaped
    p.kill();                                       // no-op once reaped
  }
  // A child that leaves SIGTERM alone ends at the first step, so the default stop() reports
  // SIGTERM and no kill is needed.
  SpawnOptions polite;
  polite.argv = child({"sleep", "60000"});
  Process p = spawn(polite);
  EXPECT_EQ(p.stop(), (ExitStatus{0, SIGTERM}));
}

TEST_F(Processes, DestructorReapsARunningChild) {
  // Declared outside the block because the number is needed after the Process that held it is
  // gone.
  pid_t pid;
  {
    SpawnOptions options;
    // No ready line is awaited, so SIGTERM may land before or after the child starts to ignore it.
    // The destructor has to leave no child in either case.
    options.argv = child({"ignore-term", "sleep", "60000"});
    Process p = spawn(options);
    pid = p.pid();
  }
  // Signal 0 delivers nothing and just asks whether the pid exists. A killed but unreaped child
  // would still count as existing, so ESRCH proves that the destructor also waited for it.
  EXPECT_EQ(::kill(pid, 0), -1);  // no zombie left either
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Processes, AForkedCopyOfAnOwnerDoesNotStopTheChild) {
  SpawnOptions options;
  options.argv = child({"sleep", "60000"});
  Process p = spawn(options);
  // The lambda gets a pointer so that it can move from the forked child's own copy of p. The
  // parent's p lives in separate memory after the fork and stays the owner.
  Process* shared = &p;
  Process forked = fork_child([shared] {
    Process taken = std::move(*shared);  // destroyed here, in the forked child
    return 0;
  });
  ASSERT_EQ(forked.wait(seconds(30)), (ExitStatus{0, 0}));
  // Still running after the forked copy ran its destructor; the stop() below then shows that p can
  // signal and reap the child as before.
  EXPECT_EQ(p.poll(), std::nullopt);
  EXPECT_EQ(p.stop(), (ExitStatus{0, SIGTERM}));
}

TEST_F(Processes, ReleaseLeavesTheChildToTheCaller) {
  SpawnOptions options;
  options.argv = child({"exit", "4"});
  Process p = spawn(options);
  // From here on p's destructor leaves the child alone, and whoever holds the number must reap it.
  pid_t pid = p.release();
  EXPECT_FALSE(p.owns());
  // Building a Process from a bare pid takes over the duty to reap. The wait works because the pid
  // is still a child of this process, and code 4 shows that release() neither killed nor reaped
  // it.
  Process adopted(pid);
  EXPECT_EQ(adopted.wait(seconds(30)), (ExitStatus{4, 0}));
}

TEST_F(Processes, ProgramsThatCannotStartRaiseTheFittingError) {
  // Mode 0644 has no execute bit, so starting the file fails with "Permission denied" even though
  // it opens with a script line.
  fs::write_text(at("not-executable"), "#!/bin/sh\n", 0644);
  std::string ne = at("not-executable").string();
  for (const StartPath& start : kStartPaths) {
    SCOPED_TRACE(start.name);
    // The error text names the call that failed, which differs between the two start paths; the
    // rest of the message must be the same.
    std::string call = start.die_with_parent ? "execv" : "posix_spawn";
    struct Row {
      const char* name;
      std::vector<std::string> argv;
      // Left empty when the row is about the program. The chdir rows use a program that does
      // exist, so the directory is the one thing that can fail.
      std::string cwd;
      std::string error;
    } rows[] = {
        {"not on PATH",
         {"no-such-program-zq"},
         "",
         "FileNotFoundError: [Errno 2] " + call +
             " failed: No such file or directory: 'no-such-program-zq'"},
        {"missing path",
         {"/no/such/dir/prog"},
         "",
         "FileNotFoundError: [Errno 2] " + call +
             " failed: No such file or directory: '/no/such/dir/prog'"},
        {"not executable",
         {ne},
         "",
         "PermissionError: [Errno 13] " + call +
             " failed: Permission denied: '" + ne + "'"},
        {"missing cwd",
         {child_program()},
         "/no/such/dir",
         "FileNotFoundError: [Errno 2] chdir failed: No such file or "
         "directory: '/no/such/dir'"},
        {"cwd is a file",
         {child_program()},
         ne,
         "NotADirectoryError: [Errno 20] chdir failed: Not a directory: '" +
             ne + "'"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SpawnOptions options;
      options.argv = row.argv;
      options.cwd = row.cwd;
      options.die_with_parent = start.die_with_parent;
      // The error must surface as an exception from spawn() in the parent, even when the failing
      // step, such as chdir or execv, happens on the child's side.
      EXPECT_EQ(error_line([&] { spawn(options); }), row.error);
    }
  }
  // With ECHILD this process has no children at all, neither running nor waiting to be reaped, so
  // each failed start above has cleaned up after itself.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left behind
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(error_line([] { spawn({}); }),
            "ValueError: spawn: argv is empty; it needs at least argv[0]");
}

TEST_F(Processes, ChildInheritsOnlyStandardAndPassedDescriptors) {
  // One leaky descriptor below the passed one and one above, since the
  // ranges around a passed descriptor are closed by different steps.
  int cloexec = ::open(dir().c_str(), O_RDONLY | O_CLOEXEC);
  int leaky_low =
      ::open(dir().c_str(), O_RDONLY);  // as a careless library would
  // Opened close-on-exec on purpose: the child sees it open only if spawn() lifts that flag for
  // it.
  int passed = ::open(dir().c_str(), O_RDONLY | O_CLOEXEC);
  int leaky = ::open(dir().c_str(), O_RDONLY);
  // Numbers 0 to 2 are the standard streams. The three checks guard the layout that the test
  // depends on: leaky_low, then passed, then leaky.
  ASSERT_GE(cloexec, 3);
  ASSERT_LT(leaky_low, passed);
  ASSERT_GT(leaky, passed);
  auto number = [](int fd) { return std::to_string(fd); };
  for (const StartPath& start : kStartPaths) {
    SCOPED_TRACE(start.name);
    SpawnOptions options;
    // Each "fd N" pair makes the child report whether it finds that descriptor open or closed.
    options.argv = child({"fd", number(cloexec), "fd", number(leaky_low), "fd",
                          number(leaky), "fd", number(passed), "fd", "0", "fd",
                          "1", "fd", "2"});
    options.pass_fds = {passed};
    options.std_out = Redirect::append(at(std::string("out-") + start.name));
    options.die_with_parent = start.die_with_parent;
    EXPECT_EQ(spawn(options).wait(seconds(30)), (ExitStatus{0, 0}));
    EXPECT_EQ(fs::read_bytes(at(std::string("out-") + start.name)),
              "fd " + number(cloexec) + " closed\nfd " + number(leaky_low) +
                  " closed\nfd " + number(leaky) + " closed\nfd " +
                  number(passed) + " open\nfd 0 open\nfd 1 open\nfd 2 open\n");
  }
  // Reading the flag back shows that lifting close-on-exec took place for the child alone;
  // otherwise later children of this process would inherit the descriptor too.
  EXPECT_EQ(::fcntl(passed, F_GETFD),
            FD_CLOEXEC);  // the parent's copy is unchanged
  for (int fd : {cloexec, leaky_low, passed, leaky}) ::close(fd);
  SpawnOptions bad;
  bad.argv = child({});
  // Descriptor 1 is open, yet it is refused: the standard streams are governed by std_in, std_out
  // and std_err, and pass_fds takes numbers above 2.
  bad.pass_fds = {1};
  EXPECT_EQ(
      error_line([&] { spawn(bad); }),
      "ValueError: spawn: pass_fds entry 1 is not an open descriptor above 2");
}

TEST_F(Processes, RedirectionsGoWhereAsked) {
  for (const StartPath& start : kStartPaths) {
    SCOPED_TRACE(start.name);
    std::string tag = start.name;
    fs::write_text(at("log-" + tag), "before\n");
    // The child receives this descriptor as both stdout and stderr. The two then share one file
    // offset, so the lines follow each other instead of overwriting from the start.
    int file =
        ::open(at("fd-" + tag).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    struct Row {
      const char* name;
      Redirect out, err;
      std::string file;  // which file to read afterwards
      std::string expected;
    } rows[] = {
        {"append both", Redirect::append(at("log-" + tag)),
         Redirect::to_stdout(), "log-" + tag, "before\no1\ne1\no2\n"},
        {"append again", Redirect::append(at("log-" + tag)), Redirect::null(),
         "log-" + tag, "before\no1\ne1\no2\no1\no2\n"},
        {"to a descriptor", Redirect::to_fd(file), Redirect::to_fd(file),
         "fd-" + tag, "o1\ne1\no2\n"},
    };
    // The rows build on each other: the second appends to the log that the first has written. It
    // adds o1 and o2 but no e1, because its stderr goes to the null device.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SpawnOptions options;
      options.argv = child({"out", "o1", "err", "e1", "out", "o2"});
      options.std_in = Redirect::null();
      options.std_out = row.out;
      options.std_err = row.err;
      options.die_with_parent = start.die_with_parent;
      EXPECT_EQ(spawn(options).wait(seconds(30)), (ExitStatus{0, 0}));
      EXPECT_EQ(fs::read_bytes(at(row.file)), row.expected);
    }
    ::close(file);
  }
  // Stdout pointing at itself has no target, so this is refused as a ValueError before a file or
  // program comes into play.
  SpawnOptions wrong;
  wrong.argv = child({});
  wrong.std_out = Redirect::to_stdout();
  EXPECT_EQ(error_line([&] { spawn(wrong); }),
            "ValueError: spawn: stdout cannot be redirected to stdout; only "
            "stderr can");
  // Append creates a missing file but not its directories; the error carries the redirect's path,
  // not the program's.
  wrong.std_out = Redirect::append(at("no/such/file"));
  EXPECT_EQ(
      error_line([&] { spawn(wrong); }),
      "FileNotFoundError: [Errno 2] open failed: No such file or directory: '" +
          at("no/such/file").string() + "'");
}

TEST_F(Processes, RunFeedsInputAndCapturesBothStreams) {
  std::string big(3 << 20, 'x');  // far beyond a pipe's buffer, both ways
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  // cat sends data back while run() is still feeding it. Writing all input first and reading
  // afterwards would leave both sides blocked on full pipes.
  RunResult echoed = run(child({"cat", "err", "done"}), {.input = big});
  EXPECT_EQ(echoed.status, (ExitStatus{0, 0}));
  EXPECT_EQ(echoed.out.size(), big.size());
  // Compared as a bool, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(echoed.out == big);
  EXPECT_EQ(echoed.err, "done\n");

  // With merge_stderr both streams share one pipe, which keeps the order of writing: a, b, c. Two
  // separate pipes could not show that b came between the others.
  RunResult merged =
      run(child({"out", "a", "err", "b", "out", "c"}), {.merge_stderr = true});
  EXPECT_EQ(merged.out, "a\nb\nc\n");
  EXPECT_EQ(merged.err, "");

  // stdin is /dev/null unless input is given: cat ends at once.
  RunResult no_input = run(child({"cat", "out", "end"}));
  EXPECT_EQ(no_input.out, "end\n");

  // A child that stops reading early does not kill us with SIGPIPE.
  RunResult ignores = run(child({"exit", "0"}), {.input = big});
  EXPECT_EQ(ignores.status, (ExitStatus{0, 0}));
}

TEST_F(Processes, RunTimeoutStopsTheChildAndKeepsItsOutput) {
  // "started" is printed before the long sleep, so it must survive in the result although the run
  // is cut short after 300 ms.
  RunResult r = run(child({"out", "started", "sleep", "60000"}),
                    {.timeout = milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, (ExitStatus{0, SIGTERM}));
  EXPECT_EQ(r.out, "started\n");
  RunResult in_time =
      run(child({"sleep", "10", "exit", "2"}), {.timeout = seconds(30)});
  EXPECT_FALSE(in_time.timed_out);
  EXPECT_EQ(in_time.status, (ExitStatus{2, 0}));
}

TEST_F(Processes, RunIsAnInterruptCheckPointButWaitLeavesTheFlag) {
  SpawnOptions options;
  options.argv = child({"sleep", "60000"});
  Process p = spawn(options);
  // With the flag already up, wait() still runs out its 50 ms and returns empty instead of
  // throwing, and stop() further down works as usual.
  interrupt::raise_flag();
  EXPECT_EQ(p.wait(milliseconds(50)), std::nullopt);
  EXPECT_TRUE(interrupt::pending());  // for the caller to act on
  EXPECT_EQ(p.stop(), (ExitStatus{0, SIGTERM}));

  // Lowers the flag again, so that the KeyboardInterrupt expected below can come from the real
  // signal alone.
  interrupt::clear();

  // A real SIGINT while run() waits: the child sends it to us.
  struct sigaction old {};
  ::sigaction(SIGINT, nullptr, &old);
  // The previous SIGINT handling is saved just above and put back after the run, since it applies
  // to the whole process.
  interrupt::install();
  std::string pid_file = at("pid").string();
  // The shell records its pid before it signals its parent, which is this test. exec keeps that
  // pid, so the file names the process that goes on sleeping when run() throws.
  EXPECT_THROW(
      run({"/bin/sh", "-c",
           "echo $$ > " + pid_file + "; kill -INT $PPID; exec sleep 60"},
          {.timeout = seconds(30)}),
      KeyboardInterrupt);
  ::sigaction(SIGINT, &old, nullptr);
  // Throwing consumes the flag; left raised, it would interrupt the next check point as well.
  EXPECT_FALSE(interrupt::pending());
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_EQ(::kill(std::stoi(fs::read_bytes(pid_file)), 0),
            -1);  // stopped and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Processes, NewProcessGroupAndGroupSignals) {
  for (const StartPath& start : kStartPaths) {
    SCOPED_TRACE(start.name);
    for (bool group : {false, true}) {
      SpawnOptions options;
      options.argv = child({"pgid", "sleep", "60000"});
      options.std_out = Redirect::pipe();
      options.new_process_group = group;
      options.die_with_parent = start.die_with_parent;
      Process p = spawn(options);
      EXPECT_EQ(read_line(p.stdout_pipe()), group ? "leader" : "member");
      // A member shares the group of the test process itself, so the group-wide stop is tried on a
      // leader. In the other round p's destructor ends the child.
      if (group) {
        EXPECT_EQ(p.stop({.whole_group = true}), (ExitStatus{0, SIGTERM}));
      }
    }
  }
}

TEST_F(Processes, DieWithParentEndsTheChildWhenItsParentGoes) {
  // This test process becomes the reaper of orphans, so it can wait for
  // the grandchild once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pid_file = at("grandchild").string();
  // Three processes take part: this test, middle, and the grandchild that middle starts. The end
  // of middle is the event that must bring the grandchild down.
  Process middle = fork_child([pid_file] {
    SpawnOptions options;
    options.argv = child({"sleep", "60000"});
    options.die_with_parent = true;
    Process grandchild = spawn(options);
    // release() keeps middle's destructor from stopping the grandchild, so its end can be credited
    // to die_with_parent. The file carries the pid back to the test.
    fs::write_text(pid_file, std::to_string(grandchild.release()));
    return 0;
  });
  ASSERT_EQ(middle.wait(seconds(30)), (ExitStatus{0, 0}));
  // A process can wait for its own children only; this works because the orphan has been handed to
  // the test process. Its sleep outlasts the 30-second limit, so a grandchild left alone would
  // make the check fail.
  Process grandchild(std::stoi(fs::read_bytes(pid_file)));
  EXPECT_EQ(grandchild.wait(seconds(30)), (ExitStatus{0, SIGTERM}));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Processes, ForkChildExitsWithTheBodysResult) {
  std::string err_file = at("stderr").string();
  // Runs inside the forked child, so the test's own stderr stays where it was.
  auto to_file = [err_file] {
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  };
  struct Row {
    const char* name;
    std::function<int()> body;
    ExitStatus status;
    std::string err;
  } rows[] = {
      {"returns", [] { return 7; }, {7, 0}, ""},
      {"throws",
       [to_file]() -> int {
         to_file();
         // An exception that leaves the body becomes exit code 1 and a Python-style traceback on
         // stderr.
         throw ValueError("body failed");
       },
       {1, 0},
       "Traceback (most recent call last):\nValueError: body failed\n"},
      {"exits",
       [to_file]() -> int {
         to_file();
         // SystemExit is a request to end, not a failure: its number becomes the exit code and
         // nothing is printed.
         throw SystemExit(5);
       },
       {5, 0},
       ""},
      {"killed", [] { return ::raise(SIGKILL); }, {0, SIGKILL}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Emptied for each row, so that rows which write nothing are not compared with the text of the
    // row before.
    fs::write_text(err_file, "");
    EXPECT_EQ(fork_child(row.body).wait(seconds(30)), row.status);
    EXPECT_EQ(fs::read_bytes(err_file), row.err);
  }
}

TEST_F(Processes, ForkChildWritesNothingOfTheParentsBuffersTwice) {
  std::FILE* file = std::fopen(at("buffered").c_str(), "we");
  ASSERT_NE(file, nullptr);
  std::fputs("parent text, still in the buffer\n", file);
  // The fork copies the stdio buffer too. If the parent's line were still in it, the child would
  // write it on exit and fclose() here would write it again. The line must therefore reach the
  // file before the fork, which also puts it ahead of the child's text.
  Process child = fork_child([file] {
    std::fputs("child text\n", file);
    return 0;
  });
  ASSERT_EQ(child.wait(seconds(30)), (ExitStatus{0, 0}));
  std::fclose(file);
  EXPECT_EQ(fs::read_bytes(at("buffered")),
            "parent text, still in the buffer\nchild text\n");
}

TEST_F(Processes, ForkChildResetsSignalsAndRunsTheForkHooks) {
  // Hooks stay registered for the life of the process: register them once
  // and let them act only while this test points them somewhere.
  static std::vector<std::string>* trail = nullptr;
  static std::string child_file;
  // A static initialiser runs once, so repeating the test in one process does not register the
  // hooks a second time.
  static const bool registered = [] {
    register_at_fork({.before =
                          [] {
                            if (trail) trail->push_back("before 1");
                          },
                      .after_parent =
                          [] {
                            if (trail) trail->push_back("parent 1");
                          },
                      .after_child =
                          [] {
                            // The child's memory is a copy, so an entry pushed onto the trail
                            // there would not be seen by the test; a file is.
                            if (trail) fs::write_text(child_file, "child 1\n");
                          }});
    // This second set has no after_child, which shows that a hook may be left out.
    register_at_fork({.before =
                          [] {
                            if (trail) trail->push_back("before 2");
                          },
                      .after_parent =
                          [] {
                            if (trail) trail->push_back("parent 2");
                          }});
    return true;
  }();
  ASSERT_TRUE(registered);
  std::vector<std::string> seen;
  trail = &seen;
  child_file = at("child-hook").string();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGUSR1, &ignore, &old);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  // The exit code tells the two faults apart: 10 if SIGUSR1 is still ignored, 20 if SIGUSR2 is
  // still blocked, 30 for both, and 0 when the child starts with both reset.
  Process p = fork_child([] {
    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return (now.sa_handler == SIG_DFL ? 0 : 10) +
           (sigismember(&mask, SIGUSR2) ? 20 : 0);
  });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(p.wait(seconds(30)), (ExitStatus{0, 0}));
  // Must happen before seen goes out of scope, because the hooks outlive this test and would
  // otherwise write to a dead vector on the next fork.
  trail = nullptr;
  // The before hooks run in reverse order of registration and the parent hooks in order, so the
  // first set wraps closest around the fork.
  EXPECT_EQ(seen, (std::vector<std::string>{"before 2", "before 1", "parent 1",
                                            "parent 2"}));
  EXPECT_EQ(fs::read_bytes(child_file), "child 1\n");
}

TEST_F(Processes, ExecReplaceRunsTheProgramUnderTheGivenName) {
  std::string out = at("out").string();
  std::string program = child_program();
  // exec_replace() does not return on success, so it needs a process to give up. The body has no
  // return statement, hence the explicit int.
  Process p = fork_child([out, program]() -> int {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    exec_replace(program, {"replaced", "args"});
  });
  EXPECT_EQ(p.wait(seconds(30)), (ExitStatus{0, 0}));
  EXPECT_EQ(fs::read_bytes(at("out")), "replaced\nargs\n");
  // On failure it throws to the caller and leaves the process running, which is why this call can
  // be made in the test itself.
  EXPECT_EQ(
      error_line([] { exec_replace("/no/such/program", {"x"}); }),
      "FileNotFoundError: [Errno 2] execv failed: No such file or directory: "
      "'/no/such/program'");
}

TEST_F(Processes, IdentityMatchesPython) {
  // run() starts Python directly, so os.getppid() there is the pid of this test process.
  RunResult python = run({"/usr/bin/python3", "-c",
                          "import os, pwd, socket\n"
                          "print(pwd.getpwuid(os.geteuid()).pw_name)\n"
                          "print(socket.gethostname())\nprint(os.getppid())"});
  EXPECT_EQ(python.out, login_name() + "\n" + hostname() + "\n" +
                            std::to_string(getpid()) + "\n");
}

// The run's report and plugins show the command line as the kernel has
// it, word for word.
TEST_F(Processes, CommandLineIsThisProcesssWordsAsPythonReadsThem) {
  // The kernel ends each word with a zero byte, so splitting leaves an empty piece at the end,
  // which [:-1] drops.
  RunResult python = run(
      {"/usr/bin/python3", "-c",
       "import os\n"
       "words = open(f'/proc/{os.getppid()}/cmdline', 'rb').read().split(b'\\0')\n"
       "print(repr([w.decode() for w in words[:-1]]))"});
  // Builds the text of a Python list by hand, for example ['a', 'b']. This matches repr for plain
  // words without quotes, backslashes or control characters.
  std::string expected = "[";
  for (const std::string& word : command_line())
    expected += (expected.size() > 1 ? ", '" : "'") + word + "'";
  EXPECT_EQ(python.out, expected + "]\n");
  EXPECT_EQ(std::filesystem::path(command_line().at(0)).filename(), "os_test");
}

}  // namespace
}  // namespace tolvar::os
