/*
 * Gives plugins their common behaviour: taking options from the command line, finding the hook for
 * a stage and recording failures. The run overloads lead to run_enabled, which sets the identity,
 * calls the hook and passes standard exceptions to error_handler instead of letting them reach the
 * caller. Errors live in a dictionary obtained from the runtime's synchro(), written and queried
 * under the key fmt_stage_name builds. The process's argument words are shared too, and parsing by
 * one plugin changes what the next one sees.
 */
#include "tolvar/runvex/plugins/bases.hpp"

#include <unistd.h>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/utils.hpp"

namespace tolvar::runvex::plugins {

namespace {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.runvex.plugins.bases");
  return instance;
}

std::string capitalized(std::string_view text) {
  std::string out(text);
  // Changes ASCII letters only, independent of the locale: "job" becomes "Job", and empty text
  // stays empty.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] -= 'a' - 'A';
  return out;
}

}  // namespace

// Returns a mutable reference to one list for the whole process, filled from the real command line
// on first use. parse_args writes to it.
std::vector<std::string>& process_argv() {
  static std::vector<std::string> argv = os::command_line();
  return argv;
}

BasePlugin::BasePlugin(Runtime& runtime)
    : Component(runtime),
      index_(static_cast<std::int64_t>(runtime.plugins().size()) + 1),
      errors_(this->runtime().synchro().dict()) {}

BasePlugin::~BasePlugin() = default;

void BasePlugin::set_parser(std::unique_ptr<cli::ArgumentParser> parser) {
  parser_ = std::move(parser);
}

// Task stages carry the process id, as in 4711- followed by the stage value, so tasks in different
// processes do not overwrite each other's errors. A has_errors query for a task stage therefore
// sees only the calling process's entry.
std::string BasePlugin::fmt_stage_name(const PluginStage& stage) {
  if (stage.scope() == Scope::task) {
    return std::to_string(::getpid()) + "-" + std::string(stage.value());
  }
  return std::string(stage.value());
}

bool BasePlugin::has_errors() const { return !errors_.empty(); }

bool BasePlugin::has_errors(const PluginStage& stage) const {
  return errors_.get(fmt_stage_name(stage), Value()).truthy();
}

void BasePlugin::error_handler(const PluginStage& stage,
                               std::exception_ptr error) {
  const std::string key = fmt_stage_name(stage);
  // One entry is kept per key, so a later failure at the same stage in the same process replaces
  // the earlier one.
  errors_.set(key, Value(utils::filter_exception(error)));
  logger().error("Caught error in plugin '" + name() + "':\n\n" +
                 errors_.get(key, Value("")).str());
}

void BasePlugin::parse_args() {
  if (!parser_) return;
  std::vector<std::string>& argv = process_argv();
  std::vector<std::string> words;
  // The program name is kept out of the parsing and put back in front afterwards.
  if (!argv.empty()) words.assign(argv.begin() + 1, argv.end());
  cli::KnownArgs known = parser_->parse_known_args(words);
  std::vector<std::string> rest;
  if (!argv.empty()) rest.push_back(argv.front());
  rest.insert(rest.end(), known.extras.begin(), known.extras.end());
  args_ = std::move(known.args);
  // Leaves only the words this plugin did not recognize. If it knows --mine, then prog --mine 1
  // --other becomes prog --other, and a later plugin cannot read --mine again. When parsing
  // throws, the shared list is unchanged.
  argv = std::move(rest);
}

void BasePlugin::run(Object& obj, std::string_view stage,
                     PluginReporter& reporter) {
  // Checked before the stage text is converted, so a disabled plugin skips without interpreting
  // it.
  if (!enabled_) {
    logger().debug("Plugin " + repr() + " disabled - skipping " +
                   std::string(stage));
    return;
  }
  run_enabled(obj, PluginStage::from(stage), reporter);
}

void BasePlugin::run(Object& obj, module::Stage stage,
                     PluginReporter& reporter) {
  run(obj, PluginStage::from(stage), reporter);
}

void BasePlugin::run(Object& obj, const PluginStage& stage,
                     PluginReporter& reporter) {
  if (!enabled_) {
    logger().debug("Plugin " + repr() + " disabled - skipping " +
                   std::string(stage.name()));
    return;
  }
  run_enabled(obj, stage, reporter);
}

void BasePlugin::run_enabled(Object& obj, const PluginStage& stage,
                             PluginReporter& reporter) {
  // A pre stage with scope text "task" gives PreTaskPlugin, and index 2 makes the identity
  // PreTaskPlugin-2.
  std::string context_type = std::string(stage.is_pre() ? "Pre" : "Post") +
                             capitalized(stage.scope().value()) + "Plugin";
  std::string identity = context_type + "-" + std::to_string(index_);
  // A task's text form is its id.
  results::TestableId uid =
      stage.scope() == Scope::task
          ? results::TestableId(std::move(identity),
                                results::TestableId(obj.str()))
          : results::TestableId(std::move(identity));
  // Set before the hook lookup, so the identity follows the current stage even when the plugin has
  // no hook for it.
  set_identity(std::move(context_type), std::move(uid));

  // An object built outside the registry has no hook table: no hooks.
  const module::ClassSpec* spec = class_spec();
  std::optional<module::Stage> hook_stage =
      module::stage_from_name(stage.value());
  if (spec == nullptr || !hook_stage || !spec->has_hook(*hook_stage)) return;
  const module::Hook& hook = spec->hook(*hook_stage);

  const std::string stage_name(stage.name());
  logger().debug("Running plugin " + repr() + ": " + stage_name);
  // What leaves the guarded call: an interrupt or exit request, or a
  // failure of error_handler itself. It waits until the reporter is
  // stopped.
  std::exception_ptr passing;
  try {
    // The inner try records standard exceptions as plugin errors. The outer one holds back
    // whatever else gets out, so the reporter can be stopped before it travels on.
    try {
      auto* stage_obj = dynamic_cast<StageObject*>(&obj);
      // Raised inside the guarded call so that a wrong object type is recorded like a failing
      // hook.
      if (stage_obj == nullptr) {
        throw TypeError("hook " + name() + "." + stage_name +
                        " takes the job or a task, not a '" + obj.type_name() +
                        "' object");
      }
      hook(*this, *stage_obj, reporter);
    } catch (const std::exception&) {
      error_handler(stage, std::current_exception());
    }
  } catch (...) {
    passing = std::current_exception();
  }
  // A reporter that was never started is left alone. Stopping comes before the rethrow, which
  // would otherwise leave a started report open.
  if (reporter.started()) reporter.stop();
  if (passing) std::rethrow_exception(passing);
  logger().debug("Finished running plugin " + repr() + ": " + stage_name);
}

Value BasePlugin::getattr(std::string_view name) const {
  if (name == "index") return index_;
  if (name == "enabled") return enabled_;
  if (name == "name") return this->name();
  if (name == "errors") return errors_.items();
  // Until the first enabled run sets the identity, context_type and uid fall through to Component.
  if (name == "context_type" && !context_type().empty()) return context_type();
  if (name == "uid" && uid()) return uid()->str();
  return Component::getattr(name);
}

void BasePlugin::setattr(std::string_view name, Value value) {
  // Accepts any value and judges it by truthiness, so 0 or empty text disables the plugin; run
  // reads the flag on its next call.
  if (name == "enabled") {
    enabled_ = value.truthy();
    return;
  }
  Component::setattr(name, std::move(value));
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.bases") {
  m.attribute("__runvex_infra__", true);
}
