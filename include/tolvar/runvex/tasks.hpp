#pragma once
// Tasks: each runs its test script in a task process of its own, forked
// from the fork server, with the task-stage hooks around it. Several may
// run at once, started from one thread of the job process or from many.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/results/context.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/task_process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::module {
enum class Stage;
}
namespace tolvar::reporter {
class ReportClient;
}

namespace tolvar::runvex {

class TaskManager;

/// What a task process tells its owner, beside its result: messages
/// posted with register_message reach the job process's log.
class TOLVAR_API TaskMessages {
 public:
  void register_message(const std::string& message);
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  friend class TaskManager;
  std::vector<std::string> messages_;
  int fd_ = -1;  // pipe to the job process, in the task process; not owned
};

class TOLVAR_API Task : public StageObject {
 public:
  Task(std::string taskid, std::string testscript, Dict kwargs);
  std::string type_name() const override { return "Task"; }
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;
  std::string str() const override { return taskid; }
  std::string repr() const override;
  /// The task process's pid once started (-1 before, and for a task that
  /// did not run).
  pid_t pid() const noexcept { return process_.pid(); }

  std::string taskid;
  std::string testscript;
  Dict kwargs;
  results::TestableId uid;
  std::optional<results::Result> result;
  double runtime_seconds = 0;
  TaskMessages manager;

 private:
  friend class TaskManager;
  enum class State { created, running, done };
  State state_ = State::created;
  // The manager that made it, for the methods job files call.
  TaskManager* owner_ = nullptr;
  std::weak_ptr<Task> self_;
  TaskProcess process_;
  std::chrono::steady_clock::time_point started_{};
  // Its place among the tasks that ran, 1 for the first to start.
  std::int64_t number_ = 0;
  // Why the job process stopped it, if it did.
  std::optional<std::string> stopped_because_;
};

/// What the task engine needs of the run it serves; any may be empty.
struct TOLVAR_API TaskHooks {
  /// The run's report client, or null.
  std::function<reporter::ReportClient*()> report_client;
  /// The run directory, where task_log_path() puts a task's log.
  std::function<std::string()> directory;
  /// The job's testbed file, or empty.
  std::function<std::string()> testbed_file;
  /// The rerun plan, a mapping from task id, or null when every task runs.
  std::function<Value()> rerun_plan;
  /// Counts a finished task's result into the job's results.
  std::function<void(const results::Result&)> tally;
  /// Runs a task stage (pre_task, post_task) of every plugin, in the task
  /// process.
  std::function<void(Task&, module::Stage stage)> stage_runner;
};

/// The job process's side of the tasks. Every public call is safe from
/// several threads at once.
class TOLVAR_API TaskManager : public Object {
 public:
  TaskManager();
  ~TaskManager() override;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;
  std::string type_name() const override { return "TaskManager"; }
  Value getattr(std::string_view name) const override;

  /// Set before the first task starts.
  TaskHooks& hooks() { return hooks_; }

  /// A new task, not started. `taskid` defaults to "Task-N", N counting
  /// every task made, so a rerun that skips some finds the same ids. An id
  /// that cannot name a log file is a ValueError.
  std::shared_ptr<Task> create(std::string testscript, std::optional<std::string> taskid,
                               Dict kwargs);
  /// Starts a task made by create(). A task the rerun plan leaves out is
  /// skipped, not run. Before anything is forked or counted: ValueError
  /// for an id already started or a task started twice, KeyboardInterrupt
  /// while an interrupt is pending, RuntimeError once closed.
  void start(const std::shared_ptr<Task>& task);
  /// Waits for the task's end for at most `timeout` (none: no bound) and
  /// returns its result, or nullopt when the time ran out. An interrupt
  /// stops the task, records it aborted and throws KeyboardInterrupt (the
  /// signal stays noted, for the run to see).
  std::optional<results::Result> wait(const std::shared_ptr<Task>& task,
                                      std::optional<std::chrono::milliseconds> timeout = {});
  bool is_alive(const Task& task) const;
  /// The task's result so far, read safely while another thread ends it.
  std::optional<results::Result> result_of(const Task& task) const;
  /// Ends the task's whole process group (SIGTERM, a short bound, SIGKILL)
  /// and records it aborted with `reason`, unless it ended first.
  void terminate(const std::shared_ptr<Task>& task, const std::string& reason = "terminated");
  /// create, start and wait.
  results::Result run(std::string testscript, std::optional<std::string> taskid, Dict kwargs);

  /// Tasks started and not ended yet.
  std::vector<std::shared_ptr<Task>> unfinished() const;
  /// Waits for every unfinished task.
  void wait_all();
  /// Stops every unfinished task, as terminate() does, all at once.
  void terminate_all(const std::string& reason);
  /// No task starts after this; the fork server ends.
  void close();
  /// Started and not closed again: a task may start.
  bool accepting() const;

  /// The number of tasks that ran (skipped ones are not counted).
  std::int64_t count() const;
  /// Errors of tasks that could not run, one text each.
  std::vector<std::string> errors() const;
  std::string error_str() const;
  /// The tasks that ran, in the order they started.
  std::vector<std::shared_ptr<Task>> tasks() const;
  /// The ids the rerun plan names that no task started with.
  std::vector<std::string> unmatched_rerun_ids() const;

  /// Starts the fork server, the process tasks are forked from (before the
  /// job file's interpreter starts, so forking a task stays cheap). A task
  /// started without it starts it.
  void start_fork_server();
  /// Ends it; never throws.
  void stop_fork_server() noexcept;

 private:
  // The fork server, as the first task or start_fork_server() needs it.
  void start_server();
  int task_body(const Value& request, int message_fd);
  ObjectRef python_function(std::string_view name);
  results::Result finish(Task& task, const TaskEnd& end);
  results::Result finish_locked(Task& task, const TaskEnd& end);
  void log_info(const std::string& text) const;
  /// "[3] routing: routing.py", as the console names a task.
  static std::string console_name(const Task& task);

  TaskHooks hooks_;
  ForkServer server_;
  mutable std::mutex mutex_;
  std::int64_t made_ = 0;
  std::int64_t count_ = 0;
  bool closed_ = false;
  std::set<std::string, std::less<>> started_ids_;
  std::vector<std::string> errors_;
  std::vector<std::shared_ptr<Task>> tasks_;
  mutable ObjectRef task_function_, run_function_;
};

/// A task's log, "<directory>/TaskLog.<taskid>": joined as text, so a run
/// directory given with a trailing slash keeps it.
TOLVAR_API std::string task_log_path(std::string_view directory,
                                     std::string_view taskid);

}  // namespace tolvar::runvex
