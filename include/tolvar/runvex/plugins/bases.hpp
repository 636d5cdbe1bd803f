#pragma once
// BasePlugin: the base of every plugin. It keeps the plugin's per-run state
// (its place among the plugins, the enabled flag, the process-shared error
// store, its reporting type and identity for the stage being run) and is
// the one guard through which the plugin manager calls a plugin's hooks.
//
// A plugin derives from it, declares any of the hooks pre_job, post_job,
// pre_task, post_task as public member functions taking (), (obj) or
// (obj, PluginReporter&), and registers with m.add_class<P>("P"); the
// registry reads each hook's form from its parameters.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/results/context.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/plugins/stages.hpp"
#include "tolvar/runvex/synchro.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
}

namespace tolvar::runvex::plugins {

/// The process argument list (Python's sys.argv), shared by everything in
/// the process. Filled from /proc/self/cmdline on first use; a plugin's
/// parse_args() removes the words its own parser recognised.
TOLVAR_API std::vector<std::string>& process_argv();

class TOLVAR_API BasePlugin : public Component, public Plugin {
 public:
  /// index = size of runtime.plugins() + 1; errors = a new mapping from
  /// runtime.synchro().dict(). Throws what those throw (no synchro, the
  /// manager not reachable); then no plugin is built.
  explicit BasePlugin(Runtime& runtime);
  ~BasePlugin() override;

  /// Runs one stage: sets context_type and uid, calls the hook in the form
  /// it declares, stores and logs an ordinary error of the hook instead of
  /// throwing it, and stops the reporter afterwards if the hook started
  /// it. A text that names no stage throws ValueError; an interrupt or
  /// exit request passes through after the reporter is stopped.
  void run(Object& obj, std::string_view stage, PluginReporter& reporter);
  void run(Object& obj, const PluginStage& stage, PluginReporter& reporter);
  void run(Object& obj, module::Stage stage, PluginReporter& reporter) override;

  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  /// Whether any stage, in any process, stored an error.
  bool has_errors() const override;
  /// Whether `stage` stored a non-empty text under its key; for a task
  /// stage that is the asking process's key only.
  bool has_errors(const PluginStage& stage) const;
  Component& component() override { return *this; }

  /// 1 for the first plugin built.
  std::int64_t index() const { return index_; }
  /// Stage key -> traceback text; shared with every process of the run.
  const SharedDict& errors() const { return errors_; }
  std::string name() const override { return type_name(); }
  /// What the plugin's own parser recognised; empty until parse_args()
  /// ran with a parser.
  const std::optional<Namespace>& args() const { return args_; }

  /// The errors key of a stage: "{pid}-{stage}" for a task stage (this
  /// process's id), the stage value for a job stage.
  static std::string fmt_stage_name(const PluginStage& stage);

  /// Stores the traceback text of `error` under the stage's key and logs
  /// it at ERROR. Plugins may replace it to handle their errors otherwise.
  virtual void error_handler(const PluginStage& stage,
                             std::exception_ptr error);

  /// With a parser of its own (set_parser), parses the process argument
  /// list after its first word with parse_known_args, keeps the result as
  /// args() and leaves the first word and the unrecognised words in
  /// process_argv(). Without a parser it does nothing. A parser failure
  /// propagates and leaves the list unchanged.
  void parse_args();

  /// index, enabled, context_type, uid (its text), name, errors (a copy);
  /// context_type and uid are AttributeErrors until the first run.
  Value getattr(std::string_view name) const override;
  /// enabled (by truth); anything else as Component.
  void setattr(std::string_view name, Value value) override;

 protected:
  cli::ArgumentParser* parser() const { return parser_.get(); }
  void set_parser(std::unique_ptr<cli::ArgumentParser> parser);

 private:
  void run_enabled(Object& obj, const PluginStage& stage,
                   PluginReporter& reporter);

  std::int64_t index_;
  bool enabled_ = true;
  SharedDict errors_;
  std::optional<Namespace> args_;
  std::unique_ptr<cli::ArgumentParser> parser_;
};

}  // namespace tolvar::runvex::plugins
