#pragma once
// The run sequence: what Runtime::main does with the job command's words.
// Configuration, classes, options, run directory, components and plugins,
// then the job file and its tasks, the archive, the mail and the exit
// status. Runtime::main is defined beside it, in run.cpp.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugin_manager.hpp"

namespace tolvar::runvex {

class Component;
class Job;
class Reporter;
class Runtime;

class TOLVAR_API RunSequence {
 public:
  explicit RunSequence(Runtime& runtime);
  ~RunSequence();
  RunSequence(const RunSequence&) = delete;
  RunSequence& operator=(const RunSequence&) = delete;

  /// Runs one job for the job command's words and returns the exit
  /// status: 0, 1 when anything failed, the job file's own sys.exit
  /// status, or 128 plus the signal that interrupted the run. A job file
  /// that cannot run is a cli::ParserExit (status 2) before anything of
  /// the run exists; a configuration that cannot be loaded throws before
  /// anything runs.
  int run(std::vector<std::string> argv);

 private:
  int own_status(bool failed, Reporter& reporter);
  void run_job(Reporter& reporter, Job& job);
  void end_tasks(std::exception_ptr& job_error);
  void note_signal(std::exception_ptr interrupt);
  void tidy_checkpoint();
  void log_while_the_job_log_is_open(const std::exception_ptr& job_error);
  std::string list_failures(Job& job);

  Runtime& rt_;
  PluginManager manager_;
  std::unique_ptr<Component> owned_keepsake_, owned_job_, owned_reporter_,
      owned_mailbot_;
  bool job_error_logged_ = false;
  std::string failures_;
  int signal_ = 0;
  bool cut_short_ = false;
  std::optional<int> exit_request_;
  std::vector<std::string> unmatched_rerun_;
};

}  // namespace tolvar::runvex
