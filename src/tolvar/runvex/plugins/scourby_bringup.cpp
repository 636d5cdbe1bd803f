// Dynamic-topology bring-up of a clean run, and its teardown.

#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/utils.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/scourby.hpp"
#include "tolvar/runvex/plugins/scourby_support.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/scourby/bringup.hpp"
#include "tolvar/scourby/loader.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/utils/dicts.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

using scourby_detail::logger;

// The value of the first entry of the "bringup" section, in Python's
// terms: config["bringup"] then next(iter(section.keys())).
Value first_bringup_settings(const Value& config) {
  // The three exception types thrown in this function are the ones do_bringup_if_required catches,
  // so a configuration of the wrong shape ends as empty settings and not as a failed run. Another
  // type thrown here would escape those handlers.
  if (!config.is_dict())
    throw TypeError("'" + config.type_name() + "' object is not subscriptable");
  const Value& section = config.as_dict().at("bringup");
  if (section.is_null())
    throw TypeError("'NoneType' object is not subscriptable");
  if (!section.is_dict()) {
    throw AttributeError("'" + section.type_name() +
                         "' object has no attribute 'keys'");
  }
  // An empty section has no first key.
  if (section.as_dict().empty()) throw KeyError(std::string("bringup"));
  // Position decides, not the name: {"bringup": {"a": {...}, "b": {...}}} yields the value of "a".
  // The key itself is dropped and later entries are ignored.
  return section.as_dict().value_at(0);
}

// A single text becomes one entry and a list gives the text of each element. Anything else, null
// included, gives no entries and no error.
std::vector<std::string> entries_of(const Value& clean_files) {
  std::vector<std::string> entries;
  if (clean_files.is_text()) return {clean_files.as_text()};
  if (clean_files.is_list())
    for (const Value& entry : clean_files.as_list())
      entries.push_back(entry.str());
  return entries;
}

}  // namespace

// Needs the members that prepare_clean fills: the logical testbed file, the clean files and the
// loaded clean configuration. The order is fixed: start the bring-up, load its topology as the
// job's testbed, write that topology to a file, then merge what the bring-up reports into the
// clean configuration. Both early returns come before bringup_ is assigned.
void ScourbyPlugin::do_bringup_if_required(Task* task) {
  // An unset member and a null or empty value take the same way out below.
  const Value logical =
      logical_testbed_file_ ? *logical_testbed_file_ : Value();
  if (!logical.truthy()) {
    logger().debug(
        "Skipping dynamic bringup since no logical testbed has been "
        "specified.");
    return;
  }
  if (!scourby::testbed_config_contains_logical_routers(logical.str())) {
    logger().debug(
        "Skipping dynamic bringup since the logical testbed contains no "
        "logical devices.");
    return;
  }
  const Value taskid = task ? Value(task->taskid) : Value();

  // Set to an empty dictionary first, so each handler below only has to log: a throw leaves the
  // assignment undone.
  Value settings = Dict();
  try {
    settings = first_bringup_settings(clean_config_);
  } catch (const KeyError&) {
    logger().debug("Could not find bringup configuration.");
  } catch (const TypeError&) {
    logger().debug("Could not find bringup configuration.");
  } catch (const AttributeError&) {
    logger().debug("Could not find bringup configuration.");
  }

  Job& job = runtime().require_job();
  Dict core;
  core.set("taskid", taskid);
  core.set("runvex", true);
  core.set("bringup_clean_config", settings);
  core.set("clean_config", clean_config_);
  // Still the testbed file from before the launch; keep_launched_testbed replaces it further down.
  core.set("testbed_file", job.testbed_file);
  core.set("logical_testbed_file", logical);
  core.set("keepsake_dir", runtime().directory());
  core.set("debug", debug_);

  // The task's own overrides receive the core keywords, as given.
  Dict no_overrides;
  // Points either at the local empty dictionary or into the task's own keywords, so the merge
  // below works in place on whichever it is. Both outlive the use of bringup_kwargs.
  Dict* overrides = &no_overrides;
  if (task) {
    if (Value* given = task->kwargs.find("bringup_override_kwargs")) {
      if (!given->is_dict()) {
        throw TypeError(
            "task keyword bringup_override_kwargs must be a "
            "mapping, not " +
            given->type_name());
      }
      overrides = &given->as_dict();
    }
  }
  const Dict& bringup_kwargs = utils::dicts::recursive_update(*overrides, core);

  // The object is stored before enter() runs, so undo_bringup_if_required still reaches it with
  // exit() when enter() throws.
  bringup_ = std::make_unique<scourby::BringUp>(bringup_kwargs);
  bringup_->enter();
  // Must follow enter(), since it reads the launched topology, and must precede the merge below,
  // whose loader is given the new job.testbed.
  load_actual_testbed_configuration();
  keep_launched_testbed(job, task);

  const Value& jit = bringup_->output_clean_config();
  if (!jit.truthy()) return;
  logger().info("Just-in-time clean configuration detected.  Merging ...");
  // The merge starts from the clean files' own content, read again here, because clean_config_
  // already holds a loader's result and load_mapping wants its input.
  Dict jit_cleaninfo = scourby::ScourbyFileLoader::read(
      entries_of(clean_files_ ? *clean_files_ : Value()));
  // A failed merge, write or load is logged and the run goes on. clean_config_ is assigned only
  // once load_mapping has returned, so until then the configuration from prepare_clean stays in
  // force.
  try {
    utils::dicts::recursive_update(jit_cleaninfo, jit.as_dict());
    // Tasks of one run share this file: each write replaces it whole.
    os::fs::write_atomic(os::path::join(runtime().directory(), kJitCleanFile),
                         yaml::dump(Value(jit_cleaninfo)), 0600);
    scourby::ScourbyFileLoader loader(
        job.testbed, runtime().args().get("invoke_clean").truthy());
    clean_config_ = Value(loader.load_mapping(jit_cleaninfo, kJitCleanFile));
    logger().debug(log::utils::banner("Merged Clean Information"));
    logger().debug(scourby_detail::pretty(clean_config_) + "\n");
  } catch (const std::exception&) {
    logger().exception(
        "Just-in-time clean configuration could not be merged : " +
        text_of(std::current_exception()) + ".");
  }
}

// The tasks that run against the launched topology get it as their testbed
// file, as they get the static one otherwise: it holds credentials, so it
// is private, and it appears whole.
void ScourbyPlugin::keep_launched_testbed(Job& job, const Task* task) {
  // The task id in the name keeps a task's launched testbed apart from the job-wide one, which has
  // a fixed name.
  const std::string name =
      task ? "testbed_" + os::path::safe_name(task->taskid) + ".launched.yaml"
           : std::string(kLaunchedTestbedFile);
  const std::string path = os::path::join(runtime().directory(), name);
  os::fs::write_atomic(path, yaml::dump(Value(bringup_->topology_config())),
                       0600);
  // Set after the write, so the job never points at a file that is not there yet. The absolute
  // form still holds if the working directory changes.
  job.testbed_file = os::path::abspath(path);
}

void ScourbyPlugin::load_actual_testbed_configuration() {
  logger().debug("Bringup phase complete. Now loading testbed config.");
  // Replaces the job's testbed as a whole. The loader also gets the logical file's stem, "lab" for
  // "/x/lab.yaml", or "testbed" when no file is set.
  runtime().require_job().testbed =
      Value(topology::loader::load_mapping(
          bringup_->topology_config(),
          os::path::stem(logical_testbed_file_ ? logical_testbed_file_->str()
                                               : std::string("testbed")),
          "the launched topology"));
}

// Does nothing if no bring-up was ever created, as after the early returns of
// do_bringup_if_required. The post hooks call it for the scope that matches clean_scope.
void ScourbyPlugin::undo_bringup_if_required() {
  if (bringup_) bringup_->exit();
}

}  // namespace tolvar::runvex::plugins
