#pragma once
// The clean plugin: before the job (clean scope "job") or before each task
// (scope "task") it checks the clean files and the logical testbed file
// and keeps private copies in the run directory, loads the clean
// configuration, brings up a dynamic topology when the logical testbed has
// logical devices, aligns the cleaner definitions with the testbed and,
// with "-invoke_clean", cleans the selected device groups or the whole
// testbed with the device-clean framework (tolvar::scourby). After the job
// or the task it draws the topology when the optional grapher package
// mapsmith is installed and tears the bring-up down.
//
// Run-directory files ("_<task id>" after "testbed" in task scope; the id
// made safe for a file name): testbed.logical.yaml, testbed.clean.yaml or
// testbed.clean<N>.yaml, testbed.clean.extended.yaml, and, for every
// scope, testbed.jit_clean.yaml. All are private (0600): clean files may
// hold credentials.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"

namespace tolvar::cli {
class ArgumentParser;
}
namespace tolvar::scourby {
class BringUp;
namespace cleaners {
struct RunPaths;
}
namespace engine {
class ScourbyEngine;
}
}  // namespace tolvar::scourby

namespace tolvar::runvex {
class Job;
class Task;
class PluginReporter;
}  // namespace tolvar::runvex

namespace tolvar::runvex::plugins {

class TOLVAR_API ScourbyPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kJobScope = "job";
  static constexpr std::string_view kTaskScope = "task";
  static constexpr std::string_view kJitCleanFile = "testbed.jit_clean.yaml";
  /// The launched topology, in job scope; a task's is
  /// "testbed_<taskid>.launched.yaml".
  static constexpr std::string_view kLaunchedTestbedFile =
      "testbed.launched.yaml";

  /// debug is whether "-pdb" is one of the process's arguments or the
  /// option `pdb` is set.
  explicit ScourbyPlugin(Runtime& runtime);
  ~ScourbyPlugin() override;

  /// Adds the groups "Clean" and "Bringup"; returns `parser`.
  static cli::ArgumentParser& configure_parser(cli::ArgumentParser& parser,
                                               bool legacy_cli);

  /// In clean scope "job": prepares, brings up and cleans (see
  /// do_bringup_clean_logic); otherwise nothing.
  void pre_job(Job& job, PluginReporter& reporter);
  /// In clean scope "job": draws the topology (a failure is logged) and
  /// tears the bring-up down, whose failure is the stage's error.
  void post_job(Job& job);
  /// In clean scope "task": as pre_job, in the task's process.
  void pre_task(Task& task, PluginReporter& reporter);
  /// Hands the task to the optional clean telemetry; in clean scope
  /// "task" draws the topology and tears the task's bring-up down (a
  /// failure posts a task message, then is the stage's error).
  void post_task(Task& task);

  /// Picks, checks and copies the clean files and the logical testbed file
  /// (a task's keyword arguments win over the options), loads the clean
  /// configuration, writes the extended clean file and decides the device
  /// selection. `job` and `reporter` are not read. Throws
  /// FileNotFoundError or PermissionError for a file that cannot be used,
  /// and what the copies and the loader throw.
  void prepare_clean(Job* job, Task* task, PluginReporter* reporter);

  /// One clean run: bring-up, alignment and, with invoke_clean, the clean.
  /// A configuration without the shape of cleaners and devices is a DEBUG
  /// message and no clean; any other ordinary error tears the bring-up
  /// down and is thrown again (a failing teardown is logged and does not
  /// replace it).
  void do_bringup_clean_logic(Task* task, PluginReporter& reporter);
  /// Launches the dynamic topology when the logical testbed file has
  /// logical devices; replaces job.testbed and, with just-in-time clean
  /// data, the clean configuration.
  void do_bringup_if_required(Task* task);
  /// job.testbed becomes the launched topology's testbed.
  void load_actual_testbed_configuration();
  /// Draws job.testbed when mapsmith is installed; a failing grapher is a
  /// WARNING.
  void create_topology_graph(const std::string& taskid = "");
  /// Tears a launched topology down (again, if called again); nothing
  /// when none was launched.
  void undo_bringup_if_required();
  /// Cleans the selection, or the whole testbed when there is none.
  void do_clean(Task* task);

  /// logfile, clean_files, logical_testbed_file, clean_config,
  /// clean_devices, debug; those not yet set are AttributeErrors.
  Value getattr(std::string_view name) const override;

  bool debug() const noexcept { return debug_; }
  const Value& clean_config() const noexcept { return clean_config_; }
  const std::optional<std::vector<std::string>>& clean_devices()
      const noexcept {
    return clean_devices_;
  }
  scourby::BringUp* bringup() const noexcept { return bringup_.get(); }

 private:
  /// Writes the launched topology into the run directory and makes it the
  /// job's testbed file (in this process).
  void keep_launched_testbed(Job& job, const Task* task);
  /// The job's testbed file and the run directory, as cleaners get them.
  scourby::cleaners::RunPaths run_paths() const;

  std::unique_ptr<scourby::BringUp> bringup_;
  Value clean_config_;
  std::optional<std::vector<std::string>> clean_devices_;
  bool debug_ = false;
  std::optional<std::string> logfile_;
  std::optional<Value> clean_files_;
  std::optional<Value> logical_testbed_file_;
  std::unique_ptr<scourby::engine::ScourbyEngine> engine_;
};

}  // namespace tolvar::runvex::plugins
