#pragma once
// The runtime object every component and plugin is built with. It holds
// the run's services; the run sequence (main) owns and drives them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
}

namespace tolvar::runvex {

class Job;
class Keepsake;
class Plugin;
class Reporter;
class Synchro;
class TaskManager;

/// Facts of the process and host (runtime.env).
struct TOLVAR_API Env {
  std::vector<std::string> argv;  // the run's full command line
  std::string user;               // login name
  std::string prefix;             // installation prefix
  std::string host_name, host_distro, host_architecture;
  std::string python_name, python_version, python_architecture;
  /// The command line as one text, secret-looking values masked.
  std::string argv_all() const;
  static Env current(std::vector<std::string> argv);
};

class TOLVAR_API Runtime : public Object {
 public:
  Runtime();
  ~Runtime() override;
  std::string type_name() const override { return "RunvexRuntime"; }
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;

  /// Performs the whole job run for the job command's words and returns
  /// its exit status: the run sequence (run.hpp), defined beside it.
  std::optional<int> main(std::vector<std::string> argv);

  Namespace& args() { return args_; }
  const Namespace& args() const { return args_; }
  const std::string& directory() const { return directory_; }
  void set_directory(std::string directory) { directory_ = std::move(directory); }
  Keepsake* keepsake() const { return keepsake_; }
  Job* job() const { return job_; }
  /// The job, for the hooks that need one; AttributeError when the run has
  /// none (runtime.job is None).
  Job& require_job() const;
  /// The job's current testbed (job.testbed), or null.
  Value testbed() const;
  /// The configuration the run read as it started (DEFAULT_CONFIGURATION,
  /// then the user's file over it); null before that.
  const Value& configuration() const { return configuration_; }
  void set_configuration(Value configuration) { configuration_ = std::move(configuration); }
  const std::string& archive() const { return archive_; }
  void set_archive(std::string path) { archive_ = std::move(path); }
  Env& env() { return env_; }
  TaskManager& tasks();
  std::vector<Plugin*>& plugins() { return plugins_; }
  Synchro& synchro();
  Reporter* reporter() const { return reporter_; }
  Value& mail_report() { return mail_report_; }
  cli::ArgumentParser* parser() const { return parser_; }
  /// The words of the command line the job command did not know, in their
  /// order: the job file's own options, its sys.argv after its path.
  std::vector<std::string>& job_file_words() { return job_file_words_; }
  void set_parser(cli::ArgumentParser* parser) { parser_ = parser; }

  // Wiring done by the run sequence (and by tests that build a run by hand).
  void set_keepsake(Keepsake* keepsake) { keepsake_ = keepsake; }
  void set_job(Job* job) { job_ = job; }
  void set_reporter(Reporter* reporter) { reporter_ = reporter; }
  void set_synchro(std::shared_ptr<Synchro> synchro);

 private:
  Namespace args_;
  std::string directory_;
  Keepsake* keepsake_ = nullptr;
  Job* job_ = nullptr;
  Reporter* reporter_ = nullptr;
  std::string archive_;
  Value configuration_;
  Env env_;
  std::unique_ptr<TaskManager> tasks_;
  std::vector<Plugin*> plugins_;
  std::shared_ptr<Synchro> synchro_;
  std::vector<std::shared_ptr<Synchro>> retired_synchros_;
  Value mail_report_;
  cli::ArgumentParser* parser_ = nullptr;
  std::vector<std::string> job_file_words_;
};

using RunvexRuntime = Runtime;

/// The package-level runtime object (tolvar.runvex.runtime); replaceable.
TOLVAR_API Runtime& global_runtime();
TOLVAR_API void set_global_runtime(std::shared_ptr<Runtime> runtime);

}  // namespace tolvar::runvex
