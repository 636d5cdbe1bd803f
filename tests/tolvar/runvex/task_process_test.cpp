// The fork server and the owners of its task processes, without the task
// engine: each task body is a small function of the test, run in a real
// task process forked from a real fork server forked from this process.
// The test process stays single-threaded.

#include "tolvar/runvex/task_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/processes.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::runvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::expect_error;

// Set in a spare task process by the warm-up, read there by its task.
int warmed_in_this_process = 0;

void say(int fd, const std::string& line) { os::write_all(fd, line); }

// What the test's tasks do, chosen by the request's "do".
int body(const Value& request, int fd) {
  const std::string what = request.as_dict().at("do").str();
  if (what == "report") {
    say(fd, "one\ntwo\n");
    say(fd, std::string(1, ForkServer::kResultMark) +
                to_json_compact(Value(Dict{{"echo", request.as_dict().at("n")},
                                           {"warmed", warmed_in_this_process}})) +
                "\n");
    return 0;
  }
  if (what == "exit") return 3;
  if (what == "kill itself") ::raise(SIGKILL);
  if (what == "half a line, then killed") {
    say(fd, "half a li");
    ::raise(SIGKILL);
  }
  if (what == "ends at SIGTERM") {
    say(fd, "waiting\n");
    while (!interrupt::pending()) ::pause();
    return 7;
  }
  if (what == "ignores SIGTERM") {
    say(fd, "waiting\n");
    for (;;) ::pause();
  }
  if (what == "tells its parent") {
    say(fd, std::to_string(::getppid()) + "\n");
    for (;;) ::pause();
  }
  return 99;
}

class TaskProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(body); }
  void TearDown() override {
    server_.stop();
    interrupt::clear();
  }

  TaskProcess launch(const std::string& what, int n = 0) {
    return server_.launch(Value(Dict{{"do", what}, {"n", n}}));
  }
  // Waits (bounded) until the task has said `count` message lines.
  std::vector<std::string> first_messages(TaskProcess& task, std::size_t count) {
    std::vector<std::string> said;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (said.size() < count && std::chrono::steady_clock::now() < deadline &&
           !task.wait(milliseconds(50), [&](const std::string& line) { said.push_back(line); })) {
    }
    return said;
  }

  ForkServer server_;
};

TEST_F(TaskProcessTest, HowATaskProcessEndsIsWhatItsOwnerLearns) {
  struct Row {
    const char* what;
    std::vector<std::string> messages;
    std::optional<Value> report;
    std::optional<os::ExitStatus> status;
  };
  const Row rows[] = {
      {"report", {"one", "two"}, Value(Dict{{"echo", 5}, {"warmed", 0}}), std::nullopt},
      {"exit", {}, std::nullopt, os::ExitStatus{3, 0}},
      {"kill itself", {}, std::nullopt, os::ExitStatus{0, SIGKILL}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TaskProcess task = launch(row.what, 5);
    ASSERT_TRUE(task.owns());
    EXPECT_GT(task.pid(), 0);
    std::vector<std::string> said;
    std::optional<TaskEnd> end =
        task.wait(seconds(30), [&](const std::string& line) { said.push_back(line); });
    ASSERT_TRUE(end);
    EXPECT_EQ(said, row.messages);
    EXPECT_EQ(end->report, row.report);
    EXPECT_EQ(end->status, row.status);
    EXPECT_TRUE(task.ended());
    ASSERT_TRUE(task.end());
    EXPECT_EQ(task.end()->report, row.report);
    EXPECT_EQ(task.end()->status, row.status);
  }
}

// Message lines are whole lines of the task's own; a kill in the middle of
// one leaves a fragment, and the status the fork server adds after it must
// still be read as the end.
TEST_F(TaskProcessTest, AKillInTheMiddleOfAMessageLineStillTellsTheSignal) {
  TaskProcess task = launch("half a line, then killed");
  std::vector<std::string> said;
  std::optional<TaskEnd> end =
      task.wait(seconds(30), [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(end);
  EXPECT_EQ(said, std::vector<std::string>{"half a li"});
  EXPECT_EQ(end->report, std::nullopt);
  EXPECT_EQ(end->status, (os::ExitStatus{0, SIGKILL}));
}

TEST_F(TaskProcessTest, TheWarmUpRunsInTheSpareBeforeItsTaskAndItsErrorsAreIgnored) {
  struct Row {
    const char* name;
    ForkServer::Warm warm;
    int warmed;
  };
  const Row rows[] = {
      {"warm-up", [] { warmed_in_this_process = 1; }, 1},
      {"throwing warm-up",
       [] {
         warmed_in_this_process = 2;
         throw ValueError("not today");
       },
       2},
      {"none", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForkServer server;
    server.start(body, row.warm);
    TaskProcess task = server.launch(Value(Dict{{"do", "report"}, {"n", 1}}));
    std::optional<TaskEnd> end = task.wait(seconds(30));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->report, Value(Dict{{"echo", 1}, {"warmed", row.warmed}}));
    server.stop();
  }
  // The test process itself never ran a warm-up.
  EXPECT_EQ(warmed_in_this_process, 0);
}

TEST_F(TaskProcessTest, AWaitThatTimesOutLeavesTheTaskRunning) {
  TaskProcess task = launch("ends at SIGTERM");
  EXPECT_EQ(first_messages(task, 1), std::vector<std::string>{"waiting"});
  EXPECT_EQ(task.wait(milliseconds(50)), std::nullopt);
  EXPECT_FALSE(task.ended());
  EXPECT_EQ(task.end(), std::nullopt);
  ASSERT_TRUE(test_support::live_process(task.pid()));
  task.signal(SIGTERM);
  std::optional<TaskEnd> end = task.wait(seconds(30));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, (os::ExitStatus{7, 0}));
}

// stop(): SIGTERM first, SIGKILL only for a task that outlives the grace.
TEST_F(TaskProcessTest, StopTerminatesThenKillsWhatIgnoresIt) {
  struct Row {
    const char* what;
    os::ExitStatus status;
  };
  const Row rows[] = {
      {"ends at SIGTERM", {7, 0}},
      {"ignores SIGTERM", {0, SIGKILL}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TaskProcess task = launch(row.what);
    ASSERT_EQ(first_messages(task, 1), std::vector<std::string>{"waiting"});
    TaskEnd end = task.stop(milliseconds(200), seconds(30));
    EXPECT_EQ(end.report, std::nullopt);
    EXPECT_EQ(end.status, row.status);
    EXPECT_TRUE(task.ended());
    // A second stop only tells the end again.
    EXPECT_EQ(task.stop().status, row.status);
  }
}

TEST_F(TaskProcessTest, AnInterruptEndsTheWaitButNotTheTask) {
  TaskProcess task = launch("ends at SIGTERM");
  ASSERT_EQ(first_messages(task, 1), std::vector<std::string>{"waiting"});
  interrupt::install();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(task.wait(std::nullopt), std::nullopt);
  EXPECT_FALSE(task.ended());
  interrupt::clear();
  EXPECT_EQ(task.stop(seconds(30)).status, (os::ExitStatus{7, 0}));
}

TEST_F(TaskProcessTest, StoppingTheServerEndsItsRunningTasks) {
  TaskProcess polite = launch("ends at SIGTERM");
  ASSERT_EQ(first_messages(polite, 1), std::vector<std::string>{"waiting"});
  server_.stop();
  EXPECT_FALSE(server_.running());
  std::optional<TaskEnd> end = polite.wait(seconds(30));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, (os::ExitStatus{7, 0}));
  expect_error([&] { launch("report"); }, "RuntimeError", "the task fork server is not running");
}

// The fork server is killed while a task runs: the task dies with it, its
// owner learns that nothing is known of its end, and the next launch finds
// the server gone.
TEST_F(TaskProcessTest, WhenTheServerDiesItsTasksEndUnknownAndLaunchesFail) {
  TaskProcess task = launch("tells its parent");
  std::vector<std::string> said = first_messages(task, 1);
  ASSERT_EQ(said.size(), 1u);
  const pid_t server = std::stoi(said[0]);
  ASSERT_GT(server, 1);
  ASSERT_NE(server, ::getpid());
  const pid_t pid = task.pid();
  ASSERT_EQ(::kill(server, SIGKILL), 0);

  std::optional<TaskEnd> end = task.wait(seconds(30));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->report, std::nullopt);
  EXPECT_EQ(end->status, std::nullopt);
  EXPECT_FALSE(test_support::still_there(pid, seconds(30)));
  // Signalling a task of a server that is gone is no error.
  task.signal(SIGTERM);
  expect_error([&] { launch("report"); }, "RuntimeError", "the task fork server has gone");
  EXPECT_FALSE(server_.running());
}

TEST(TaskProcessOwner, AnEmptyOwnerHasNothingToWaitForOrStop) {
  TaskProcess none;
  EXPECT_FALSE(none.owns());
  EXPECT_EQ(none.pid(), -1);
  EXPECT_TRUE(none.ended());
  EXPECT_EQ(none.end(), std::nullopt);
  none.signal(SIGTERM);
  TaskEnd end = none.stop();
  EXPECT_EQ(end.report, std::nullopt);
  EXPECT_EQ(end.status, std::nullopt);
  expect_error([&] { none.wait(seconds(1)); }, "ValueError",
               "wait: this TaskProcess owns no task process");
}

TEST(TaskProcessOwner, ALaunchBeforeTheServerStartsIsRefused) {
  ForkServer server;
  EXPECT_FALSE(server.running());
  expect_error([&] { server.launch(Value(Dict{{"do", "report"}})); }, "RuntimeError",
               "the task fork server is not running");
}

TEST_F(TaskProcessTest, MovingAnOwnerMovesTheTaskAndStopsWhatItReplaces) {
  TaskProcess first = launch("ends at SIGTERM");
  ASSERT_EQ(first_messages(first, 1), std::vector<std::string>{"waiting"});
  const pid_t replaced = first.pid();
  TaskProcess moved = std::move(first);
  EXPECT_EQ(moved.pid(), replaced);
  EXPECT_FALSE(first.owns());  // NOLINT(bugprone-use-after-move): moved-from is empty
  TaskProcess other = launch("report", 2);
  moved = std::move(other);
  EXPECT_FALSE(test_support::still_there(replaced, seconds(30)));
  std::optional<TaskEnd> end = moved.wait(seconds(30));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->report, Value(Dict{{"echo", 2}, {"warmed", 0}}));
}

}  // namespace
}  // namespace tolvar::runvex
