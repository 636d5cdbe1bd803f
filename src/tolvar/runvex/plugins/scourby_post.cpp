// After the job or a task: the topology drawing, the teardown of the
// bring-up, and the optional clean telemetry.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/scourby.hpp"
#include "tolvar/runvex/plugins/scourby_support.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex::plugins {
namespace {

using scourby_detail::logger;

constexpr std::string_view kGrapherModule = "mapsmith";
constexpr std::string_view kGrapherClass = "TopologyGrapher";
constexpr std::string_view kTelemetryModule = "fablex.libs.marlet.telemetry";
constexpr std::string_view kTelemetryFunction = "add_clean_usage_data";

// An optional package a hook probes for.
struct Probe {
  std::string_view module;
  std::string_view name;
  std::optional<bool> on_path;    // settled in the job process before forks
  std::optional<bool> available;  // per process
};

Probe grapher{kGrapherModule, kGrapherClass, std::nullopt, std::nullopt};
Probe telemetry{kTelemetryModule, kTelemetryFunction, std::nullopt, std::nullopt};

// Whether `from module import name` works, found out once per process
// when first needed. Only an import error means "not installed": any other
// failure of the package propagates, every time.
bool available(Probe& probe) {
  if (!probe.available) {
    bool on_path = probe.on_path ? *probe.on_path : python::module_on_path(probe.module);
    probe.available = (python::is_started() || on_path) &&
                      python::try_import_attr(probe.module, probe.name).has_value();
  }
  return *probe.available;
}

bool grapher_available() { return available(grapher); }
bool telemetry_available() { return available(telemetry); }

bool scope_is(const Runtime& runtime, std::string_view scope) {
  return runtime.args().get("clean_scope") == Value(scope);
}

}  // namespace

// The search path a process without the interpreter judges by is the
// environment's and the built-in one, which forked task processes share.
void scourby_detail::settle_package_probes() {
  for (Probe* probe : {&grapher, &telemetry}) {
    if (!probe->on_path) probe->on_path = python::module_on_path(probe->module);
  }
}

void ScourbyPlugin::post_job(Job&) {
  if (!scope_is(runtime(), kJobScope)) return;
  try {
    create_topology_graph();
  } catch (const std::exception&) {
    logger().exception("!!! UNABLE TO MAP NETWORK TOPOLOGY !!!");
  }
  undo_bringup_if_required();
}

void ScourbyPlugin::post_task(Task& task) {
  if (telemetry_available()) {
    try {
      python::call_object(
          python::import_attr(kTelemetryModule, kTelemetryFunction),
          {Value::borrow(*this), Value::borrow(task)});
    } catch (const std::exception&) {
      logger().debug(
          "Encountered an unexpected error while adding clean telemetry "
          "data: " +
          text_of(std::current_exception()));
    }
  }

  if (scope_is(runtime(), kTaskScope)) {
    try {
      create_topology_graph(task.taskid);
    } catch (const std::exception&) {
      task.manager.register_message(
          "!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION " +
          text_of(std::current_exception()) + " !!!");
    }
  }

  try {
    if (scope_is(runtime(), kTaskScope)) undo_bringup_if_required();
  } catch (const std::exception&) {
    task.manager.register_message("!!! Bringup Teardown Failed !!!");
    throw;
  }
}

void ScourbyPlugin::create_topology_graph(const std::string& taskid) {
  if (!grapher_available()) return;
  try {
    const Value testbed = runtime().require_job().testbed;
    if (!testbed.truthy()) return;
    Value grapher = python::call_object(
        python::import_attr(kGrapherModule, kGrapherClass), {testbed},
        Dict{{"task_id", taskid},
             {"view_graph", false},
             {"save_dir", runtime().directory()},
             {"clean_dot", true},
             {"file_format", "pdf"}});
    python::call_object(grapher.getattr("topo_grapher"));
  } catch (const std::exception&) {
    const Value testbed = runtime().require_job().testbed;
    logger().warning(
        "The grapher has failed, if any files named " +
        os::path::join(runtime().directory(), testbed.getattr("name").str()) +
        " were created, they are corrupted");
  }
}

}  // namespace tolvar::runvex::plugins
