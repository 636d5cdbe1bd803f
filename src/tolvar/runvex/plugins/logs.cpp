/*
 * Sends log records to files around a job and around each of its tasks. JobLogPlugin points the
 * managed task log handler at a JobLog file for the job, then, for a task, gives the runner's own
 * logger a handler on that same file and the screen handler. TaskLogPlugin points the managed
 * handler at the task's own file. The post hooks detach what the pre hooks attached and throw when
 * the handler was never set, so a pre hook must come first on the same object.
 */
#include "tolvar/runvex/plugins/logs.hpp"

#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/log/warnings.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex::plugins {

namespace {

constexpr std::string_view kRunnerLogger = "tolvar.runvex";

// A post hook whose pre hook never got as far as setting `what` up.
[[noreturn]] void not_set_up(std::string_view hook, std::string_view what,
                             std::string_view by) {
  throw AttributeError(std::string(hook) + ": no " + std::string(what) +
                       " to undo: " + std::string(by) + " did not set it up");
}

}  // namespace

void LogWarnings::pre_job() {
  log::warnings::enable_deprecation_warnings();
  log::warnings::enable_warnings_to_log();
}

JobLogPlugin::~JobLogPlugin() = default;

void JobLogPlugin::pre_job(Job& job) {
  // A job named "nightly" gets the file JobLog.nightly in the run directory. pre_task needs this
  // path, so it must be set before the first task starts.
  joblog_ = os::path::join(runtime().directory(), "JobLog." + job.name);
  tasklog_handler_ = log::managed_handlers::tasklog();
  tasklog_handler_->changeFile(*joblog_);
  log::get_logger().add_handler(tasklog_handler_);
}

void JobLogPlugin::pre_task(Task& task) {
  module_logger_ = &log::get_logger(kRunnerLogger);
  if (!joblog_) {
    throw AttributeError("JobLogPlugin.pre_task: task " + task.taskid +
                         " has no job log to write: pre_job did not set its "
                         "path");
  }
  // Appends: the job process and every running task write this file.
  task_handler_ = std::make_shared<log::TaskLogHandler>(*joblog_);
  module_logger_->add_handler(task_handler_);
  module_logger_->add_handler(log::managed_handlers::screen());
  // With propagation on, the runner's records would also climb to the parent loggers and the
  // handlers held there, the task log among them.
  module_logger_->propagate = false;
}

void JobLogPlugin::post_task(Task&) {
  // pre_task stores module_logger_ ahead of task_handler_, so a handler that is present also means
  // the logger pointer used below is set.
  if (!task_handler_) {
    not_set_up("JobLogPlugin.post_task", "job log handler",
               "JobLogPlugin.pre_task");
  }
  task_handler_->close();
  module_logger_->remove_handler(task_handler_);
  module_logger_->remove_handler(log::managed_handlers::screen());
  // propagate stays false: the runner's records never reach the task log
  // for the rest of the task process.
}

void JobLogPlugin::post_job(Job&) {
  if (!tasklog_handler_) {
    not_set_up("JobLogPlugin.post_job", "job log handler",
               "JobLogPlugin.pre_job");
  }
  tasklog_handler_->close();
  log::get_logger().remove_handler(tasklog_handler_);
}

Value JobLogPlugin::getattr(std::string_view name) const {
  if (name == "joblog") {
    // Until pre_job has set the path, the lookup fails as for an unknown name instead of giving
    // null.
    if (!joblog_) {
      throw AttributeError("'JobLogPlugin' object has no attribute 'joblog'");
    }
    return *joblog_;
  }
  return BasePlugin::getattr(name);
}

TaskLogPlugin::~TaskLogPlugin() = default;

void TaskLogPlugin::pre_task(Task& task) {
  tasklog_handler_ = log::managed_handlers::tasklog();
  tasklog_handler_->changeFile(
      task_log_path(runtime().directory(), task.taskid));
  // Forked mode lasts from here until post_task turns it off. Like the file, it is set before the
  // handler is attached here.
  tasklog_handler_->enableForked();
  // Already held when the job log put it there before the fork: held once.
  log::get_logger().add_handler(tasklog_handler_);
}

void TaskLogPlugin::post_task(Task&) {
  if (!tasklog_handler_) {
    not_set_up("TaskLogPlugin.post_task", "task log handler",
               "TaskLogPlugin.pre_task");
  }
  tasklog_handler_->disableForked();
  log::get_logger().remove_handler(tasklog_handler_);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.logs") {
  using namespace tolvar::runvex::plugins;
  m.add_class<LogWarnings>("LogWarnings");
  m.add_class<JobLogPlugin>("JobLogPlugin");
  m.add_class<TaskLogPlugin>("TaskLogPlugin");
  m.add_class<LiveviewPlugin>("LiveviewPlugin");
}
