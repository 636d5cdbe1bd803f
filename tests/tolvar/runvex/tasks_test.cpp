// The task engine on real task processes: a fork server forked from the
// test process, shell scripts as tests, their task logs in a per-test
// directory.

#include "tolvar/runvex/tasks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "support/fd_capture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/server.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test_support::live_processes;
using test_support::ProcessEntry;
using test_support::still_there;
using test_support::wait_until;

pid_t read_pid(const fs::path& file, milliseconds bound = seconds(10)) {
  pid_t pid = 0;
  bool read = wait_until(
      [&] {
        std::ifstream in(file);
        return in >> pid && pid > 0;
      },
      bound);
  return read ? pid : -1;
}

// The parent of a process that has not ended, or -1.
pid_t parent_of(pid_t pid) {
  auto process = test_support::live_process(pid);
  return process ? process->ppid : -1;
}

class Tasks : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    manager_.hooks().directory = [this] { return dir().string(); };
  }
  void TearDown() override {
    manager_.close();
    interrupt::clear();
  }

  // A task `id` of a new script "<id>.sh" with `body`, started.
  std::shared_ptr<Task> started(const std::string& id, const std::string& body) {
    auto task = manager_.create(script(id + ".sh", body), id, {});
    manager_.start(task);
    return task;
  }
  std::string log_of(const std::string& taskid) const { return read("TaskLog." + taskid); }

  TaskManager manager_;
};

TEST_F(Tasks, EightTasksRunAtOnceEachWithItsOwnLogAndResult) {
  // Each script notes when it started and ended; all eight intervals
  // overlap only if they ran side by side.
  std::string body =
      "date +%s%N > \"$TOLVAR_RUNINFO_DIR/$TOLVAR_TASKID.begin\"\n"
      "echo 1..1\necho \"mark of $TOLVAR_TASKID\"\nsleep 1\n"
      "date +%s%N > \"$TOLVAR_RUNINFO_DIR/$TOLVAR_TASKID.end\"\n";
  std::string ok = script("ok.sh", body + "echo 'ok 1 - fine'\n");
  std::string bad = script("bad.sh", body + "echo 'not ok 1 - broken'\n");
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(manager_.create(i % 2 ? bad : ok, "t" + std::to_string(i), {}));
    manager_.start(tasks.back());
  }
  for (const auto& t : tasks) ASSERT_TRUE(manager_.wait(t));

  long long latest_begin = 0, earliest_end = LLONG_MAX;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "t" + std::to_string(i);
    EXPECT_EQ(tasks[i]->result->kind(),
              i % 2 ? results::ResultKind::failed : results::ResultKind::passed);
    std::string log = log_of(id);
    EXPECT_NE(log.find("mark of " + id), std::string::npos) << log;
    for (int j = 0; j < 8; ++j) {
      if (j == i) continue;
      EXPECT_EQ(log.find("mark of t" + std::to_string(j)), std::string::npos);
    }
    latest_begin = std::max(latest_begin, std::stoll(os::fs::read_text(at(id + ".begin"))));
    earliest_end = std::min(earliest_end, std::stoll(os::fs::read_text(at(id + ".end"))));
  }
  EXPECT_LT(latest_begin, earliest_end);
  EXPECT_EQ(manager_.count(), 8);
}

TEST_F(Tasks, ThreadsCallingRunGetEachTheirOwnResult) {
  std::string ok = script("ok.sh", "echo 1..1\nsleep 0.3\necho 'ok 1 - fine'\n");
  std::string bad = script("bad.sh", "echo 1..1\nsleep 0.3\necho 'not ok 1 - broken'\n");
  std::vector<results::Result> got(4, results::Errored);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      got[i] = manager_.run(i % 2 ? bad : ok, "th" + std::to_string(i), {});
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind(), i % 2 ? results::ResultKind::failed : results::ResultKind::passed)
        << got[i].reason().value_or("") << "\n" << log_of("th" + std::to_string(i));
    EXPECT_NE(log_of("th" + std::to_string(i)).find(i % 2 ? "not ok 1" : "ok 1 - fine"),
              std::string::npos);
  }
  EXPECT_EQ(manager_.count(), 4);
}

// The fork server keeps a spare task process ready; one that dies while it
// waits is not the next task's end.
TEST_F(Tasks, ASpareTaskProcessThatEndsBeforeItsTaskIsReplaced) {
  auto first = started("first",
                       "echo 1..1\ncut -d' ' -f4 /proc/$PPID/stat > \"$TOLVAR_RUNINFO_DIR/server\"\n"
                       "echo 'ok 1 - fine'\n");
  ASSERT_EQ(manager_.wait(first)->kind(), results::ResultKind::passed);
  const pid_t server = read_pid(at("server"));
  ASSERT_GT(server, 0);
  pid_t spare = -1;
  wait_until([&] {
    for (const ProcessEntry& p : live_processes())
      if (p.ppid == server && p.pid != first->pid()) spare = p.pid;
    return spare > 0;
  });
  ASSERT_GT(spare, 0);
  ASSERT_EQ(::kill(spare, SIGKILL), 0);
  ASSERT_FALSE(still_there(spare));
  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  EXPECT_EQ(manager_.run(ok, "second", {}).kind(), results::ResultKind::passed)
      << log_of("second");
  EXPECT_EQ(manager_.count(), 2);
}

TEST_F(Tasks, ADuplicateIdIsRefusedBeforeAnythingRunsOrIsCounted) {
  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  EXPECT_EQ(manager_.run(ok, "x", {}).kind(), results::ResultKind::passed);
  auto again = manager_.create(ok, "x", {});
  EXPECT_THROW(manager_.start(again), ValueError);
  EXPECT_EQ(again->pid(), -1);
  EXPECT_FALSE(again->result);
  EXPECT_EQ(manager_.count(), 1);
  EXPECT_EQ(manager_.tasks().size(), 1u);
  // A task started twice is the same mistake.
  auto once = manager_.create(ok, "y", {});
  manager_.start(once);
  EXPECT_THROW(manager_.start(once), ValueError);
  EXPECT_EQ(manager_.wait(once)->kind(), results::ResultKind::passed);
}

TEST_F(Tasks, DefaultIdsCountEveryTaskSoARerunFindsTheSameOnes) {
  manager_.hooks().rerun_plan = [] { return Value(Dict{{"Task-2", Dict{}}, {"gone", Dict{}}}); };
  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  std::vector<std::string> ids;
  std::vector<results::ResultKind> kinds;
  for (int i = 0; i < 3; ++i) {
    auto task = manager_.create(ok, std::nullopt, {});
    manager_.start(task);
    ids.push_back(task->taskid);
    kinds.push_back(manager_.wait(task)->kind());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"Task-1", "Task-2", "Task-3"}));
  EXPECT_EQ(kinds, (std::vector<results::ResultKind>{results::ResultKind::skipped,
                                                      results::ResultKind::passed,
                                                      results::ResultKind::skipped}));
  EXPECT_EQ(manager_.count(), 1);
  EXPECT_EQ(manager_.unmatched_rerun_ids(), std::vector<std::string>{"gone"});
}

TEST_F(Tasks, WaitWithATimeoutLeavesTheTaskRunning) {
  auto task = started("slow", "echo 1..1\nsleep 1\necho 'ok 1 - late'\n");
  EXPECT_FALSE(manager_.wait(task, milliseconds(50)));
  EXPECT_TRUE(manager_.is_alive(*task));
  EXPECT_EQ(manager_.wait(task)->kind(), results::ResultKind::passed);
  EXPECT_FALSE(manager_.is_alive(*task));
  EXPECT_EQ(manager_.wait(task, milliseconds(0))->kind(), results::ResultKind::passed);
}

TEST_F(Tasks, TerminateEndsTheWholeGroupAndTheTaskIsAborted) {
  auto task = started("stuck",
                      "echo 1..1\nsleep 300 &\necho $! > \"$TOLVAR_RUNINFO_DIR/child\"\n"
                      "echo $$ > \"$TOLVAR_RUNINFO_DIR/script\"\nwait\n");
  pid_t child = read_pid(at("child")), self = read_pid(at("script"));
  ASSERT_GT(child, 0);
  ASSERT_GT(self, 0);
  EXPECT_EQ(::getpgid(self), task->pid());  // the script is in its task's group
  const pid_t group = task->pid();
  manager_.terminate(task);
  ASSERT_TRUE(task->result);
  EXPECT_EQ(task->result->kind(), results::ResultKind::aborted);
  EXPECT_EQ(task->result->reason().value_or(""), "terminated");
  EXPECT_FALSE(still_there(child));
  EXPECT_FALSE(still_there(self));
  EXPECT_FALSE(still_there(-group));
  EXPECT_FALSE(still_there(group));
}

TEST_F(Tasks, WhatAScriptLeavesRunningDoesNotOutliveItsTask) {
  auto task = started("leaves",
                      "sleep 300 > /dev/null 2>&1 &\necho $! > \"$TOLVAR_RUNINFO_DIR/child\"\n"
                      "echo 1..1\necho 'ok 1 - done'\n");
  EXPECT_EQ(manager_.wait(task)->kind(), results::ResultKind::passed);
  pid_t child = read_pid(at("child"));
  ASSERT_GT(child, 0);
  EXPECT_FALSE(still_there(child));
}

TEST_F(Tasks, ATaskProcessKilledBySignalIsErroredWithThatCause) {
  auto task = started("kills",
                      "echo 1..2\necho 'ok 1 - first'\nsleep 300 &\n"
                      "echo $! > \"$TOLVAR_RUNINFO_DIR/child\"\nkill -9 $PPID\nsleep 300\n");
  results::Result result = *manager_.wait(task);
  EXPECT_EQ(result.kind(), results::ResultKind::errored);
  EXPECT_EQ(result.reason().value_or(""),
            "task process killed by signal 9 (SIGKILL)");
  // The fork server ends what the dead task process could not.
  pid_t child = read_pid(at("child"));
  ASSERT_GT(child, 0);
  EXPECT_FALSE(still_there(child));
  EXPECT_FALSE(still_there(-task->pid()));
}

TEST_F(Tasks, AnInterruptStopsTheAwaitedTaskAndNoTaskStartsAfterIt) {
  auto task = started("long", "echo 1..1\necho $$ > \"$TOLVAR_RUNINFO_DIR/script\"\nsleep 300\n");
  pid_t self = read_pid(at("script"));
  ASSERT_GT(self, 0);
  std::thread signaller([] {
    std::this_thread::sleep_for(milliseconds(100));
    interrupt::raise_flag(SIGTERM);
  });
  EXPECT_THROW(manager_.wait(task), KeyboardInterrupt);
  signaller.join();
  ASSERT_TRUE(task->result);
  EXPECT_EQ(task->result->kind(), results::ResultKind::aborted);
  EXPECT_EQ(task->result->reason().value_or(""), "interrupted by signal 15 (SIGTERM)");
  EXPECT_FALSE(still_there(self));
  auto later = manager_.create(script("ok.sh", "echo 1..0\n"), "later", {});
  EXPECT_THROW(manager_.start(later), KeyboardInterrupt);
  EXPECT_EQ(manager_.count(), 1);
}

// As the run has it: a report server, one client in forked mode that the
// task processes inherit.
TEST_F(Tasks, ATaskWhoseProcessCouldNotSayHowItEndedHasASectionThatDoes) {
  reporter::ReportServer server(dir());
  server.start_server();
  reporter::ReportClient client(server.socketpath());
  client.connect();
  client.enable_forked();
  client.start_testsuite(Dict{{"name", "tasks-test"}});
  manager_.hooks().report_client = [&] { return &client; };
  auto killed = started("kills",
                        "echo 1..2\necho 'ok 1 - first'\necho more\nsleep 0.5\n"
                        "kill -9 $PPID\n");
  manager_.wait(killed);
  auto stuck = started("stuck", "echo 1..1\nsleep 300\n");
  manager_.terminate(stuck, "terminated by the job file");
  // A stopped task's process reports its script's section, stopped too,
  // unless the stop sequence ended it first: then the tree's section says
  // why. Either way no section is worse than the task.
  struct Row {
    const char* task;
    std::string result;
    std::set<std::string> reasons;
  } rows[] = {
      {"kills", "errored", {"task process killed by signal 9 (SIGKILL)"}},
      {"stuck", "aborted", {"interrupted", "terminated by the job file"}},
  };
  const Value report = client.get_report();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.task);
    const Dict* task = nullptr;
    for (const Value& t : report.as_dict().at("tasks").as_list())
      if (t.as_dict().at("id") == Value(row.task)) task = &t.as_dict();
    ASSERT_TRUE(task);
    const Dict& last = task->at("sections").as_list().back().as_dict();
    EXPECT_EQ(last.at("result").str(), row.result);
    EXPECT_TRUE(row.reasons.count(last.get("reason").str()))
        << last.get("reason").str();
  }
  const Dict& kills = report.as_dict().at("tasks").as_list()[0].as_dict();
  EXPECT_EQ(kills.at("sections").as_list().back().as_dict().at("id"),
            Value("killed"));
  manager_.close();
  client.close();
  server.stop_server();
}

TEST_F(Tasks, TerminateAllStopsEveryRunningTaskAtOnce) {
  std::string stuck = script("stuck.sh", "echo 1..1\nsleep 300\n");
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(manager_.create(stuck, "s" + std::to_string(i), {}));
    manager_.start(tasks.back());
  }
  EXPECT_EQ(manager_.unfinished().size(), 3u);
  manager_.terminate_all("interrupted by signal 2 (SIGINT)");
  for (const auto& t : tasks) {
    SCOPED_TRACE(t->taskid);
    ASSERT_TRUE(t->result);
    EXPECT_EQ(t->result->kind(), results::ResultKind::aborted);
    EXPECT_EQ(t->result->reason().value_or(""), "interrupted by signal 2 (SIGINT)");
    EXPECT_FALSE(still_there(-t->pid()));
  }
  EXPECT_TRUE(manager_.unfinished().empty());
}

TEST_F(Tasks, NoTaskStartsOnceClosed) {
  manager_.close();
  auto task = manager_.create(script("ok.sh", "echo 1..0\n"), "late", {});
  EXPECT_THROW(manager_.start(task), RuntimeError);
  EXPECT_EQ(manager_.count(), 0);
}

TEST_F(Tasks, AnIdThatCannotNameALogFileIsRefusedAtCreation) {
  const std::string rules =
      ": a task id names its log file, so it may not be empty, '.', '..' or contain '/'";
  const std::pair<std::string, std::string> rows[] = {
      {"", "''"}, {".", "'.'"}, {"..", "'..'"}, {"a/b", "'a/b'"},
      {"../TaskLog.x", "'../TaskLog.x'"}, {std::string("a\0b", 3), "'a\\x00b'"}};
  for (const auto& [id, shown] : rows) {
    SCOPED_TRACE(shown);
    test_support::expect_error([&] { manager_.create("x.sh", id, {}); }, "ValueError",
                               "invalid task id " + shown + rules);
  }
  EXPECT_EQ(manager_.count(), 0);
  // A refused id does not use up a default id.
  EXPECT_EQ(manager_.create("x.sh", std::nullopt, {})->taskid, "Task-1");
  // Every file named after the task fits a file name, the longest
  // "testbed_<id>.clean.extended.yaml".
  const std::string longest(227, 'x');
  EXPECT_NO_THROW(manager_.create("x.sh", longest, {}));
  const std::string longer(300, 'x');
  try {
    manager_.create("x.sh", longer, {});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "task id '" + longer +
                  "' is too long: 300 bytes, more than the 227 that leave room in a file "
                  "name for the files named after it (TaskLog.<id>, "
                  "testbed_<id>.clean.extended.yaml)");
  }
}

// However a script ends, the harness's verdict is the task's result, and
// its cause the reason, through the task process to the job process.
TEST_F(Tasks, HowAScriptEndsIsTheTasksResultAndReason) {
  struct Row {
    const char* id;
    const char* body;  // nullptr: no script at all
    results::ResultKind kind;
    std::string reason;  // "{script}" stands for the script's path
  };
  using enum results::ResultKind;
  const Row rows[] = {
      {"plain-0", "echo hello\nexit 0\n", passed, ""},
      {"plain-3", "echo hello\nexit 3\n", failed, "exit status 3"},
      {"plain-killed", "echo hello\nkill -USR1 $$\n", errored, "killed by signal 10 (SIGUSR1)"},
      {"tap-ok", "echo 1..2\necho 'ok 1 - a'\necho 'ok 2 - b'\n", passed, ""},
      {"tap-not-ok", "echo 1..2\necho 'ok 1 - a'\necho 'not ok 2 - b'\n", failed, ""},
      {"tap-not-ok-exit-1", "echo 1..1\necho 'not ok 1 - a'\nexit 1\n", failed, ""},
      {"tap-ok-exit-3", "echo 1..1\necho 'ok 1 - a'\nexit 3\n", errored,
       "exit status 3 though no test point failed"},
      {"tap-todo", "echo 1..1\necho 'not ok 1 - a # TODO later'\n", passx, "later"},
      {"tap-skip-all", "echo '1..0 # SKIP nothing here'\n", skipped, "nothing here"},
      {"bail-out", "echo 1..3\necho 'ok 1 - a'\necho 'Bail out! db gone'\n", aborted,
       "bail out: db gone"},
      {"segv", "echo 1..2\necho 'ok 1 - a'\nkill -SEGV $$\n", errored,
       "killed by signal 11 (SIGSEGV); planned 2 test points, saw 1"},
      {"missing", nullptr, errored, "test script {script} does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string path = at(std::string(row.id) + ".sh").string();
    if (row.body) script(std::string(row.id) + ".sh", row.body);
    std::string reason = row.reason;
    if (auto at = reason.find("{script}"); at != std::string::npos)
      reason.replace(at, 8, path);
    results::Result result = manager_.run(path, std::string(row.id), {});
    EXPECT_EQ(result.kind(), row.kind) << results::to_text(result);
    EXPECT_EQ(result.reason().value_or(""), reason);
  }
  EXPECT_EQ(manager_.count(), static_cast<std::int64_t>(std::size(rows)));
}

// A task process that ends before it sent its result (its own exit, or a
// signal) leaves the job only its exit status, which is then the cause.
TEST_F(Tasks, ATaskProcessThatEndsWithoutAResultIsErroredWithItsExitStatus) {
  // Runs in the task process, before the script: the kwarg "end" says how
  // that process ends.
  manager_.hooks().stage_runner = [](Task& task, module::Stage stage) {
    if (stage != module::Stage::pre_task) return;
    const std::string end = task.kwargs.get("end").str();
    if (end == "exit") ::_exit(3);
    if (end == "signal") ::raise(SIGUSR1);
  };
  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  struct Row {
    const char* end;
    std::string reason;
  } rows[] = {
      {"exit", "task process exited with status 3 without a result"},
      {"signal", "task process killed by signal 10 (SIGUSR1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.end);
    results::Result result = manager_.run(ok, std::string(row.end), Dict{{"end", row.end}});
    EXPECT_EQ(result.kind(), results::ResultKind::errored);
    EXPECT_EQ(result.reason().value_or(""), row.reason);
  }
  EXPECT_EQ(manager_.run(ok, "normal", {}).kind(), results::ResultKind::passed);
}

TEST_F(Tasks, ATaskTheRerunPlanLeavesOutIsSkippedWithoutAProcess) {
  manager_.hooks().rerun_plan = [] { return Value(Dict{{"wanted", Dict{}}}); };
  // A task that ran would leave this file.
  std::string marks = script("marks.sh", "touch \"$TOLVAR_RUNINFO_DIR/ran.$TOLVAR_TASKID\"\n"
                                         "echo 1..1\necho 'ok 1 - fine'\n");
  auto left_out = manager_.create(marks, "left-out", {});
  manager_.start(left_out);
  EXPECT_EQ(left_out->pid(), -1);
  EXPECT_FALSE(manager_.is_alive(*left_out));
  ASSERT_TRUE(left_out->result);
  EXPECT_EQ(left_out->result->kind(), results::ResultKind::skipped);
  EXPECT_EQ(left_out->result->reason().value_or(""), "not in the rerun plan");
  EXPECT_EQ(manager_.wait(left_out)->kind(), results::ResultKind::skipped);
  // Its id is taken all the same: a second task of that id is the
  // job file's mistake, plan or not.
  test_support::expect_error([&] { manager_.start(manager_.create(marks, "left-out", {})); },
                             "ValueError",
                             "task id 'left-out' is taken by a task started before; give each "
                             "task its own id");

  EXPECT_EQ(manager_.run(marks, "wanted", {}).kind(), results::ResultKind::passed);
  EXPECT_TRUE(fs::exists(at("ran.wanted")));
  EXPECT_FALSE(fs::exists(at("ran.left-out")));
  EXPECT_EQ(manager_.count(), 1);
  ASSERT_EQ(manager_.tasks().size(), 1u);
  EXPECT_EQ(manager_.tasks()[0]->taskid, "wanted");
  EXPECT_TRUE(manager_.unmatched_rerun_ids().empty());
}

// The fork server is killed while a task runs: the job process learns it
// from the task's pipe, records the task errored, and goes on; the first
// start after that finds the server gone, and the next starts a new one.
TEST_F(Tasks, WhenTheForkServerDiesTheJobGoesOnWithoutIt) {
  auto stuck = started("stuck",
                       "echo 1..1\nsleep 300 &\necho $! > \"$TOLVAR_RUNINFO_DIR/child\"\n"
                       "echo $$ > \"$TOLVAR_RUNINFO_DIR/script\"\nwait\n");
  const pid_t child = read_pid(at("child")), self = read_pid(at("script"));
  ASSERT_GT(child, 0);
  ASSERT_GT(self, 0);
  const pid_t server = parent_of(stuck->pid());
  ASSERT_GT(server, 1);
  ASSERT_NE(server, ::getpid());
  ASSERT_EQ(::kill(server, SIGKILL), 0);

  std::optional<results::Result> ended = manager_.wait(stuck, seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind(), results::ResultKind::errored);
  EXPECT_EQ(ended->reason().value_or(""), "task process ended without a result");
  EXPECT_FALSE(manager_.is_alive(*stuck));
  // What the script left is no longer anybody's to end.
  ::kill(self, SIGKILL);
  ::kill(child, SIGKILL);

  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  results::Result first = manager_.run(ok, "first", {});
  EXPECT_EQ(first.kind(), results::ResultKind::errored);
  EXPECT_EQ(first.reason().value_or(""),
            "could not start: RuntimeError: the task fork server has gone");
  EXPECT_EQ(manager_.errors(),
            std::vector<std::string>{
                "task first: could not start: RuntimeError: the task fork server has gone"});
  EXPECT_EQ(manager_.run(ok, "second", {}).kind(), results::ResultKind::passed);
  EXPECT_NE(log_of("second").find("ok 1 - fine"), std::string::npos);
  EXPECT_EQ(manager_.count(), 3);
}
// The job may close the engine right after a start, before the fork
// server has offered the next spare: the server then ends quietly.
TEST_F(Tasks, ClosingRightAfterAStartEndsTheForkServerQuietly) {
  std::string ok = script("ok.sh", "echo 1..1\necho 'ok 1 - fine'\n");
  test_support::FdCapture err(STDERR_FILENO, at("stderr"));
  for (int i = 0; i < 30; ++i) {
    TaskManager engine;
    engine.hooks().directory = [this] { return dir().string(); };
    engine.start(engine.create(ok, "t" + std::to_string(i), {}));
    engine.close();
  }
  EXPECT_EQ(err.finish(), "");
}

// Closing returns once no task process (nor its script) is left; the fork
// server's own exit may come after, and is reaped when it is stopped.
TEST_F(Tasks, ClosingReturnsOnceNoTaskProcessIsLeft) {
  auto task = started("long", "echo 1..1\necho $$ > \"$TOLVAR_RUNINFO_DIR/script\"\nsleep 300\n");
  const pid_t script = read_pid(at("script"));
  ASSERT_GT(script, 0);
  const pid_t process = task->pid();
  const pid_t server = parent_of(process);
  ASSERT_GT(server, 1);
  manager_.close();
  // Looked at once: they are gone already.
  EXPECT_FALSE(still_there(process, milliseconds(0)));
  EXPECT_FALSE(still_there(-process, milliseconds(0)));
  EXPECT_FALSE(still_there(script, milliseconds(0)));
  manager_.stop_fork_server();
  EXPECT_FALSE(still_there(server, milliseconds(0)));
}

// One name for the log plugin, the task's record and the script's output;
// a run directory given with a trailing slash keeps it, as it was given.
TEST(TaskLogPath, IsTheRunDirectoryThenTaskLogAndTheId) {
  struct Row {
    const char* directory;
    const char* taskid;
    const char* expected;
  };
  const Row rows[] = {
      {"/runs/r1", "Task-1", "/runs/r1/TaskLog.Task-1"},
      {"/runs/r1/", "t", "/runs/r1//TaskLog.t"},
      {"r1", "t", "r1/TaskLog.t"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.directory);
    EXPECT_EQ(task_log_path(row.directory, row.taskid), row.expected);
  }
}

}  // namespace
}  // namespace tolvar::runvex
