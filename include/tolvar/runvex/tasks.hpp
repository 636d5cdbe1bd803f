#pragma once
// Tasks: each runs its test script in a process forked from the job
// process, with the task-stage hooks around it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/results/context.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::os {
struct ExitStatus;
}

namespace tolvar::runvex {

class Runtime;
class TaskManager;

/// What a task process tells its manager, beside its result: messages
/// posted with register_message reach the job process's log.
class TOLVAR_API TaskMessages {
 public:
  void register_message(const std::string& message);
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  friend class TaskManager;
  std::vector<std::string> messages_;
  int fd_ = -1;  // pipe to the job process, in the task process
};

class TOLVAR_API Task : public StageObject {
 public:
  Task(std::string taskid, std::string testscript, Dict kwargs);
  std::string type_name() const override { return "Task"; }
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;
  std::string str() const override { return taskid; }

  std::string taskid;
  std::string testscript;
  Dict kwargs;
  results::TestableId uid;
  std::optional<results::Result> result;
  double runtime_seconds = 0;
  TaskMessages manager;
};

class TOLVAR_API TaskManager {
 public:
  explicit TaskManager(Runtime& runtime);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;
  /// Runs one task to its end and returns its result. `taskid` defaults
  /// to "Task-N".
  results::Result run(std::string testscript, std::optional<std::string> taskid,
                      Dict kwargs);
  /// The number of tasks run so far.
  std::int64_t count() const { return count_; }
  /// Errors of tasks that could not run, one text each.
  const std::vector<std::string>& errors() const { return errors_; }
  std::string error_str() const;
  const std::vector<std::shared_ptr<Task>>& tasks() const { return tasks_; }

  /// Runs a task stage ("pre_task", "post_task") of every plugin, in the
  /// task process; set by the run sequence.
  std::function<void(Task&, std::string_view stage)> stage_runner;

  /// Starts the process tasks are forked from (before the job file's
  /// interpreter starts, so forking a task stays cheap); tasks run by
  /// forking this process when there is none.
  void start_fork_server();
  /// Ends it after its current task; never throws.
  void stop_fork_server() noexcept;

 private:
  struct ForkServer;
  int task_body(Task& task, int message_fd);
  int serve_tasks(int fd);
  os::ExitStatus launch(Task& task, bool& interrupted);

  Runtime& runtime_;
  std::unique_ptr<ForkServer> server_;
  std::int64_t count_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace tolvar::runvex
