#pragma once
// The logging plugins of a run: warnings into the log, the job log, one
// task log per task, and the live log viewer ("tolvar logs view") beside
// the run or in place of its process at exit.
//
// Log files, fixed here for the whole system:
//   job log   os::path::join(runtime.directory, "JobLog." + job.name)
//   task log  task_log_path(runtime.directory, task.taskid)
// Other parts learn the file being written from
// log::managed_handlers::tasklog()->logfile().

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
}
namespace tolvar::log {
class Logger;
class ManagedFileHandler;
class TaskLogHandler;
}  // namespace tolvar::log
namespace tolvar::os {
class Process;
}

namespace tolvar::runvex {
class Job;
class Task;
}  // namespace tolvar::runvex

namespace tolvar::runvex::plugins {

/// Shows deprecation warnings and sends warnings to the log, for the job
/// process and every task process forked after it.
class TOLVAR_API LogWarnings : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  void pre_job();
};

/// The job log: the job process's root logger writes it through the
/// managed handler; in each task process the runner's logger
/// "tolvar.runvex" (and every logger below it) writes it and the console
/// instead of the task log. Every hook throws what the logging calls throw;
/// a hook whose set-up (pre_job, or pre_task for post_task) did not
/// happen throws AttributeError.
class TOLVAR_API JobLogPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  ~JobLogPlugin() override;

  void pre_job(Job& job);
  void pre_task(Task& task);
  void post_task(Task& task);
  void post_job(Job& job);

  /// The job log path, set by pre_job and inherited by task processes.
  const std::optional<std::string>& joblog() const { return joblog_; }

  /// joblog (AttributeError until pre_job set it); the rest as BasePlugin.
  Value getattr(std::string_view name) const override;

 private:
  std::optional<std::string> joblog_;
  std::shared_ptr<log::ManagedFileHandler> tasklog_handler_;
  log::Logger* module_logger_ = nullptr;
  std::shared_ptr<log::TaskLogHandler> task_handler_;
};

/// One task log per task, written by the task's own process through the
/// managed handler in forked mode (the task's own children get files of
/// their own).
class TOLVAR_API TaskLogPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  ~TaskLogPlugin() override;

  void pre_task(Task& task);
  /// Takes the managed handler out of forked mode and off the root logger,
  /// without closing it. AttributeError when pre_task did not set it.
  void post_task(Task& task);

 private:
  std::shared_ptr<log::ManagedFileHandler> tasklog_handler_;
};

/// The live log viewer: with --liveview, "tolvar logs view" (found on the
/// search path) serves the run-information directory while the job runs;
/// with --liveview-keepalive the job process becomes the viewer of the
/// run's archive at exit; otherwise a tip naming the viewer is printed at
/// exit.
class TOLVAR_API LiveviewPlugin : public BasePlugin {
 public:
  /// The viewer child finds the callback token here rather than in its
  /// argument list, which other local users can read.
  static constexpr std::string_view kTokenVariable =
      "TOLVAR_LIVEVIEW_CALLBACK_TOKEN";
  static constexpr std::string_view kTip =
      "\nPro Tip\n-------\n"
      "   Try the following command to view your logs:\n"
      "       tolvar logs view\n\n";

  using BasePlugin::BasePlugin;
  ~LiveviewPlugin() override;

  /// Adds the group "Liveview".
  static void configure_parser(cli::ArgumentParser& parser, bool legacy_cli);

  /// Starts the viewer child when --liveview is given (picking a free port
  /// first when keepalive needs one and none is given). Throws when the
  /// port cannot be picked or the program cannot be found or started; no
  /// child is left then.
  void pre_job();
  /// Stops and reaps the viewer child within a bounded wait, then
  /// registers the exit handler: the process replacement with keepalive
  /// (after every other exit handler), the tip otherwise. Also when
  /// pre_job failed.
  void post_job();

  /// Writes kTip to standard output.
  static void print_tip();
  /// Prints the run's exit status and where its logs are served, flushes
  /// standard I/O and the log handlers, and replaces the process by the
  /// viewer of runtime.archive on the host and port of the options.
  /// Returns only by throwing: ValueError when the run has no archive,
  /// FileNotFoundError when "tolvar" is not on the search path, OSError
  /// when the replacement fails.
  static void hijack_main(const Runtime& runtime);

  /// The viewer child while it runs; null otherwise.
  const os::Process* liveview_process() const {
    return liveview_process_.get();
  }

  /// liveview_process (its pid, or None); the rest as BasePlugin.
  Value getattr(std::string_view name) const override;

 private:
  std::unique_ptr<os::Process> liveview_process_;
};

}  // namespace tolvar::runvex::plugins
