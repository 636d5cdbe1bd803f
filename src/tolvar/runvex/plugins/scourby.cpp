/*
 * Brings up and cleans testbed devices before a job or before each task, as the clean scope option
 * decides; the pre hook of the other scope does no cleaning. The chosen hook prepares the
 * configuration, notes the log file and enters one shared routine. That routine calls the bring-up
 * step, puts actual device names into the cleaner definitions, updates the testbed and, only if
 * invoke_clean was given, builds the engine and cleans. These steps work on the same configuration
 * in place, so their order matters. An error from bring-up onwards triggers its teardown and is
 * then rethrown.
 */
#include "tolvar/runvex/plugins/scourby.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/scourby_support.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/scourby/bringup.hpp"
#include "tolvar/scourby/engine.hpp"
#include "tolvar/scourby/utils.hpp"
#include "tolvar/secrets.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"
#include "tolvar/utils/parser.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {

namespace scourby_detail {

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.scourby");
  return instance;
}

// Masking comes before either form is made, so the JSON fallback shows the same masked values as
// the YAML text.
std::string pretty(const Value& config) {
  const Value masked = secrets::mask_value(config);
  try {
    return yaml::dump(masked);
  } catch (const std::exception&) {
    // Only plain data has a YAML form.
    return to_json(masked, 4);
  }
}

}  // namespace scourby_detail

namespace {

using scourby_detail::logger;
using utils::parser::SUPPRESS;

// The shape look-ups of a clean run: a configuration that does not have
// them means "no cleaners", not an error.
template <class F>
bool has_shape(F&& lookup) {
  // The lookup hands its result out through its captures, so true also means the caller's pointer
  // is set. Only these three error types count as a missing shape; anything else goes on to the
  // caller.
  try {
    lookup();
    return true;
  } catch (const KeyError&) {
  } catch (const TypeError&) {
  } catch (const AttributeError&) {
  }
  logger().debug(
      "Skipping clean since no cleaners have been defined in the clean_file.");
  return false;
}

// Python's config["cleaners"].values(), on the configuration itself.
List& cleaner_definitions(Value& config) {
  // Hands out a reference into the configuration, not a copy, so the device names filled in later
  // are seen by whoever reads clean_config_. The reference must not outlive a replacement of that
  // value.
  if (!config.is_dict()) {
    throw TypeError("'" + config.type_name() + "' object is not subscriptable");
  }
  Value& cleaners = config.as_dict().at("cleaners");
  if (!cleaners.is_dict()) {
    throw AttributeError("'" + cleaners.type_name() +
                         "' object has no attribute 'values'");
  }
  return cleaners.as_dict().values();
}

const Dict& device_entries(const Value& config) {
  if (!config.is_dict()) {
    throw TypeError("'" + config.type_name() + "' object is not subscriptable");
  }
  const Value& devices = config.as_dict().at("devices");
  // A "devices" key holding null or a list ends here with a TypeError, which has_shape turns into
  // a skipped clean.
  if (!devices.is_dict()) {
    throw TypeError(
        "ScourbyEngine.update_testbed() argument after ** must be a mapping, "
        "not " +
        devices.type_name());
  }
  return devices.as_dict();
}

bool scope_is(const Runtime& runtime, std::string_view scope) {
  return runtime.args().get("clean_scope") == Value(scope);
}

}  // namespace

ScourbyPlugin::ScourbyPlugin(Runtime& runtime) : BasePlugin(runtime) {
  const std::vector<std::string>& argv = process_argv();
  // Either source is enough: the exact word "-pdb" among the process arguments, or a true pdb
  // option in the parsed ones.
  debug_ = std::find(argv.begin(), argv.end(), "-pdb") != argv.end() ||
           runtime.args().get("pdb", false).truthy();
}

ScourbyPlugin::~ScourbyPlugin() = default;

cli::ArgumentParser& ScourbyPlugin::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  // One spelling per option: "-clean_file" or "--clean-file".
  auto name = [legacy_cli](std::string words) {
    if (legacy_cli) return std::vector<std::string>{"-" + words};
    std::replace(words.begin(), words.end(), '_', '-');
    return std::vector<std::string>{"--" + words};
  };
  // Appending with one or more values per use gives a list of lists: "a b" in one use and "c" in
  // another become [[a, b], [c]]. The null default keeps an option that was never given apart from
  // one with values.
  auto images = [&](cli::ArgumentGroup& group, const char* option,
                    const char* dest, std::string help) {
    group.add_argument(name(option), {.dest = dest,
                                      .action = cli::Action::append,
                                      .nargs = cli::Nargs('+'),
                                      .default_value = Value(),
                                      .metavar = "",
                                      .help = std::move(help)});
  };

  cli::ArgumentGroup& clean = parser.add_argument_group("Clean");
  clean.add_argument(name("clean_file"),
                     {.dest = "clean_files",
                      .nargs = cli::Nargs('+'),
                      .metavar = "FILE",
                      .help = "Specify clean file location(s). Multiple clean "
                              "files can be specified by separating them with "
                              "spaces."});
  // Null when the option is not given, but an empty list when it is given without names.
  clean.add_argument(
      name("clean_devices"),
      {.dest = "clean_devices",
       .nargs = cli::Nargs('*'),
       .default_value = Value(),
       .metavar = "",
       .help = "Specify list of devices to clean, separated by spaces.  To "
               "clean groups of devices sequentially, specify as "
               "\"[[dev1, dev2], dev3]\"."});
  clean.add_argument(name("clean_scope"),
                     {.dest = "clean_scope",
                      .default_value = Value(kJobScope),
                      .choices = {Value(kJobScope), Value(kTaskScope)},
                      .help = "Specify whether clean runs before job or per "
                              "task"});
  clean.add_argument(name("invoke_clean"),
                     {.dest = "invoke_clean",
                      .action = cli::Action::store_true,
                      .default_value = Value(false),
                      .help = "Clean is only invoked if this parameter is "
                              "specified."});
  // The SUPPRESS help, as in argparse, keeps an option out of the help text while it is still
  // accepted.
  images(clean, "clean_image", "device_image_deprecated", SUPPRESS);
  images(clean, "clean_platform", "os_image_deprecated", SUPPRESS);
  clean.add_argument(name("clean_separator"), {.dest = "clean_separator",
                                               .default_value = Value(":"),
                                               .metavar = "",
                                               .help = SUPPRESS});
  images(clean, "clean_device_image", "device_image",
         "list of clean images per device in format device:/path/to/image.bin");
  images(clean, "clean_os_image", "os_image",
         "list of clean images per OS in format os:/path/to/image.bin");
  images(clean, "clean_group_image", "group_image",
         "list of clean images per group in format group:/path/to/image.bin");
  images(clean, "clean_platform_image", "platform_image",
         "list of clean images per platform in format "
         "platform:/path/to/image.bin");
  images(clean, "clean_image_json", "image_set",
         "dictionary of clean images in JSON string");

  cli::ArgumentGroup& bringup = parser.add_argument_group("Bringup");
  bringup.add_argument(name("logical_testbed_file"),
                       {.dest = "logical_testbed_file",
                        .metavar = "",
                        .help = "Specify logical testbed file location"});
  return parser;
}

void ScourbyPlugin::pre_job(Job& job, PluginReporter& reporter) {
  // Placed ahead of the scope check, so it also runs when cleaning is left to the tasks.
  scourby_detail::settle_package_probes();
  if (!scope_is(runtime(), kJobScope)) return;
  prepare_clean(&job, nullptr, &reporter);
  // The job log's base name: the report names the run's log files so.
  const auto& logfile = log::managed_handlers::tasklog()->logfile();
  // With no log file the name is an empty string and not unset, so reading "logfile" works
  // afterwards.
  logfile_ = logfile ? os::path::basename(logfile->string()) : std::string();
  do_bringup_clean_logic(nullptr, reporter);
}

void ScourbyPlugin::pre_task(Task& task, PluginReporter& reporter) {
  if (!scope_is(runtime(), kTaskScope)) return;
  prepare_clean(nullptr, &task, &reporter);
  const auto& logfile = log::managed_handlers::tasklog()->logfile();
  // Task scope keeps the full path, where pre_job keeps only the last part: /runs/j/log.T1 stays
  // whole here and would be log.T1 there.
  logfile_ = logfile ? logfile->string() : std::string();
  do_bringup_clean_logic(&task, reporter);
}

void ScourbyPlugin::do_bringup_clean_logic(Task* task,
                                           PluginReporter& reporter) {
  try {
    // Called whether or not a clean was asked for, and before the testbed is read below, so the
    // name update works on the testbed as this step leaves it.
    do_bringup_if_required(task);

    List* definitions = nullptr;
    // Missing cleaners end the routine as a normal return: the bring-up is not undone, and no
    // engine is built.
    if (!has_shape([&] { definitions = &cleaner_definitions(clean_config_); }))
      return;
    // Changes the definitions inside clean_config_. The engine is built from this same list
    // further down, so this has to come first.
    scourby::utils::update_cleandefs_with_actual_device_names(
        runtime().testbed(), *definitions);
    const Dict* devices = nullptr;
    if (!has_shape([&] { devices = &device_entries(clean_config_); })) return;
    scourby::engine::ScourbyEngine::update_testbed(runtime().testbed(),
                                                   *devices);

    // Checked only now, so the device names and the testbed update above take effect even when
    // nothing is to be cleaned.
    if (!runtime().args().get("invoke_clean").truthy()) {
      logger().debug(
          "Skipping clean since the -invoke_clean parameter was not "
          "specified.");
      return;
    }
    // Started after the skips, so a run that has nothing to clean never opens this report context
    // here.
    reporter.start();
    if (clean_files_ && clean_files_->truthy())
      reporter.client().add_extra(Dict{{"clean_files", *clean_files_}});
    // Kept in a member because do_clean works through engine_ and needs it set before it is
    // called.
    engine_ = std::make_unique<scourby::engine::ScourbyEngine>(
        scourby::engine::ScourbyEngine::from_cleandefs(
            *definitions, debug_, &reporter, run_paths()));
    do_clean(task);
  } catch (const std::exception&) {
    // Saved before the teardown, which may throw and catch an error of its own. The teardown
    // belongs to the failure path only; a finished clean does not pass through it.
    std::exception_ptr error = std::current_exception();
    try {
      undo_bringup_if_required();
    } catch (const std::exception&) {
      // The clean run's own error is what the stage records.
      logger().exception(
          "The bring-up could not be torn down after the clean run failed:");
    }
    std::rethrow_exception(error);
  }
}

scourby::cleaners::RunPaths ScourbyPlugin::run_paths() const {
  // A testbed file that is not text, such as null, is passed on as an empty path together with the
  // run directory.
  const Value& testbed_file =
      runtime().require_job().testbed_file;
  return {
      .testbed_file = topology::loader::location_for_children(
          testbed_file.is_text() ? testbed_file.as_text() : std::string(),
          runtime().directory()),
      .runinfo_dir = topology::loader::absolute_location(runtime().directory()),
  };
}

// Cleans the whole testbed when no device list was given, otherwise just the listed groups. A
// missing testbed is not an error: it logs a warning and returns.
void ScourbyPlugin::do_clean(Task* task) {
  const Value testbed = runtime().testbed();
  if (!testbed.truthy()) {
    logger().debug("Skipping clean since no testbed was found.");
    logger().warning(
        "Nothing was cleaned: -invoke_clean was given, but no testbed is "
        "loaded.");
    return;
  }
  if (!clean_devices_) {
    engine_->clean_testbed(testbed, task, logger());
    return;
  }
  // The command line splits a grouped list at its spaces, so "[[dev1, dev2], dev3]" may arrive as
  // the words "[[dev1,", "dev2]," and "dev3]". Joining them with spaces restores the text before
  // it is parsed.
  std::string joined;
  for (const std::string& word : *clean_devices_)
    joined += (joined.empty() ? "" : " ") + word;
  auto groups = scourby::utils::validate_clean_devices(joined);
  // No groups from the validation means nothing is cleaned; it does not fall back to the whole
  // testbed.
  if (!groups) return;

  std::shared_ptr<topology::Testbed> tb;
  if (testbed.is_object())
    tb = std::dynamic_pointer_cast<topology::Testbed>(testbed.as_object());
  // The cast leaves a null pointer for any other kind of object, so this one test covers both a
  // plain value and an object of the wrong class.
  if (!tb)
    throw TypeError("the testbed must be a Testbed, not " +
                    testbed.type_name());
  scourby::engine::DeviceGroups devices;
  for (const std::vector<std::string>& group : *groups) {
    std::vector<topology::DevicePtr> members;
    // Names the testbed does not have are left out. If it lacks devX, [[dev1, devX], [dev3]]
    // becomes [[dev1], [dev3]].
    for (const std::string& name : group)
      if (topology::DevicePtr device = tb->device(name))
        members.push_back(device);
    // A group is added even if it ended up empty, so the groups keep their number and order.
    devices.push_back(std::move(members));
  }
  engine_->clean(devices, task, logger());
}

Value ScourbyPlugin::getattr(std::string_view name) const {
  auto absent = [&]() -> Value {
    throw AttributeError("'ScourbyPlugin' object has no attribute '" +
                         std::string(name) + "'");
  };
  if (name == "debug") return debug_;
  if (name == "clean_config") return clean_config_;
  // Absent devices read as null, the case do_clean takes as the whole testbed, while the log file,
  // clean files and logical testbed file raise until they are set.
  if (name == "clean_devices") {
    if (!clean_devices_) return Value();
    return Value(List(clean_devices_->begin(), clean_devices_->end()));
  }
  if (name == "logfile") return logfile_ ? Value(*logfile_) : absent();
  if (name == "clean_files") return clean_files_ ? *clean_files_ : absent();
  if (name == "logical_testbed_file")
    return logical_testbed_file_ ? *logical_testbed_file_ : absent();
  return BasePlugin::getattr(name);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.scourby") {
  m.add_class<tolvar::runvex::plugins::ScourbyPlugin>("ScourbyPlugin");
}
