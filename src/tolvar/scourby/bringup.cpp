/*
 * Launches a testbed's logical devices with a configured command and tears them down again. The
 * constructor checks and stores the settings; enter() merges the logical testbed over the given
 * one, launches device after device and marks each as no longer logical; exit() tears them down in
 * reverse order. launched_ ties the two together and also goes into the state file that
 * write_state() keeps. An object can be entered once, and exit() does nothing unless enter() got
 * as far as launching.
 */
#include "tolvar/scourby/bringup.hpp"

#include <exception>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/scourby/command.hpp"
#include "tolvar/scourby/utils.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"
#include "tolvar/utils/dicts.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::scourby {
namespace {

using pytext::str_repr;

// The error for an unknown setting spells these keys out again, so a new one has to be added there
// too.
constexpr std::string_view kSettingKeys[] = {"clean", "launch", "teardown",
                                             "timeout"};
// Arguments outside this list are not refused: the constructor keeps them in extra_.
constexpr std::string_view kKnownKwargs[] = {
    "taskid",       "runvex",       "bringup_clean_config",
    "clean_config", "testbed_file", "logical_testbed_file",
    "keepsake_dir", "debug"};

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.scourby.bringup");
  return instance;
}

// Called from the member initialisers, so a missing argument throws before any other setting is
// looked at.
std::string required_text(const Dict& kwargs, std::string_view name) {
  const Value value = kwargs.get(name, Value());
  if (!value.is_text() || value.as_text().empty()) {
    throw ValueError("BringUp: '" + std::string(name) +
                     "' must be a non-empty text, not " + value.repr());
  }
  return value.as_text();
}

bool contains(const auto& names, std::string_view name) {
  for (std::string_view known : names)
    if (known == name) return true;
  return false;
}

}  // namespace

bool testbed_config_contains_logical_routers(
    const std::filesystem::path& path) {
  const topology::TestbedPtr testbed = topology::loader::load_file(path);
  for (const topology::DevicePtr& device : testbed->devices()) {
    if (device->is_logical()) return true;
  }
  return false;
}

BringUp::BringUp(const Dict& kwargs)
    : logical_testbed_file_(required_text(kwargs, "logical_testbed_file")),
      keepsake_dir_(required_text(kwargs, "keepsake_dir")),
      debug_(kwargs.get("debug", false).truthy()) {
  const Value taskid = kwargs.get("taskid", Value());
  if (!taskid.is_null()) taskid_ = taskid.str();
  testbed_file_ = kwargs.get("testbed_file", Value());
  if (!testbed_file_.is_null() && !testbed_file_.is_text()) {
    throw ValueError("BringUp: 'testbed_file' must be a path or a URL, not " +
                     testbed_file_.repr());
  }

  const Value settings = kwargs.get("bringup_clean_config", Value());
  if (!settings.is_null() && !settings.is_dict()) {
    throw ValueError("BringUp: the bring-up settings must be a mapping, not " +
                     settings.type_name());
  }
  const Dict config = settings.is_dict() ? settings.as_dict() : Dict();
  // Unknown keys are refused so that a misspelt "teardown" is an error at once, not devices left
  // running at the end.
  for (const Value& key : config.keys()) {
    if (!key.is_text() || !contains(kSettingKeys, key.as_text())) {
      throw ValueError("bring-up settings: unknown key " + key.repr() +
                       " (known: clean, launch, teardown, timeout)");
    }
  }
  if (const Value launch = config.get("launch", Value()); !launch.is_null())
    launch_ = detail::words_of(launch, "bring-up settings: 'launch'");
  if (const Value teardown = config.get("teardown", Value());
      !teardown.is_null())
    teardown_ = detail::words_of(teardown, "bring-up settings: 'teardown'");
  timeout_ = detail::timeout_of(config.get("timeout", Value()),
                                "bring-up settings: 'timeout'", timeout_);
  jit_clean_ = config.get("clean", Value());
  if (!jit_clean_.is_null() && !jit_clean_.is_dict()) {
    throw ValueError(
        "bring-up settings: 'clean' must be clean-file content (a "
        "mapping), not " +
        jit_clean_.type_name());
  }

  for (std::size_t i = 0; i < kwargs.size(); ++i) {
    const Value& key = kwargs.key_at(i);
    if (!key.is_text() || !contains(kKnownKwargs, key.as_text()))
      extra_.set(key, kwargs.value_at(i));
  }
  // The task id keeps bring-ups of different tasks apart in one directory: without an id the file
  // is "bringup.state.yaml", with one the id follows "bringup_". It goes through safe_file_part()
  // because it may hold characters unfit for a file name.
  state_file_ = std::filesystem::path(keepsake_dir_) /
                ("bringup" +
                 (taskid_.empty() ? std::string()
                                  : "_" + utils::safe_file_part(taskid_)) +
                 ".state.yaml");
}

BringUp::~BringUp() = default;

std::vector<std::string> BringUp::expand(const std::vector<std::string>& words,
                                         const std::string& device) const {
  return detail::expand(words, {{"device", device},
                                {"taskid", taskid_},
                                {"keepsake_dir", keepsake_dir_}});
}

// Each call replaces the whole file. The launched list is what was ever launched: exit() does not
// shorten it, so it is still complete under "down", and devices whose teardown failed are listed
// separately.
void BringUp::write_state(std::string_view status,
                          const std::vector<std::string>& failed) const {
  Dict state;
  state.set("status", std::string(status));
  state.set("taskid", taskid_.empty() ? Value() : Value(taskid_));
  state.set("logical_testbed_file", logical_testbed_file_);
  state.set("launched", Value(List(launched_.begin(), launched_.end())));
  if (!failed.empty())
    state.set("teardown_failed", Value(List(failed.begin(), failed.end())));
  os::fs::write_atomic(state_file_, yaml::dump(Value(std::move(state))));
}

void BringUp::enter() {
  if (entered_) throw RuntimeError("the bring-up was entered already");
  // Set before anything can fail, so an enter() that threw cannot be repeated on the same object.
  entered_ = true;

  Value logical = yaml::load_file(logical_testbed_file_);
  if (!logical.is_dict()) {
    throw ValueError(logical_testbed_file_ +
                     ": a logical testbed file holds a mapping, not a " +
                     logical.type_name());
  }
  Dict merged;
  if (testbed_file_.truthy()) {
    const Value raw =
        topology::loader::load(testbed_file_.as_text())->raw_config();
    if (raw.is_dict()) merged = raw.as_dict();
  }
  // The logical file is applied second, so its values win where both files set the same key.
  tolvar::utils::dicts::recursive_update(merged, logical.as_dict());

  std::vector<std::string> logical_names;
  // Kept beside the names because a key need not be a text, and the name is just its text form.
  // The launches add and remove no devices, so the places stay valid.
  std::vector<std::size_t> logical_at;  // places in `devices`
  Value* devices = merged.find("devices");
  if (devices && devices->is_dict()) {
    const Dict& all = devices->as_dict();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Value& device = all.value_at(i);
      if (device.is_dict() && device.as_dict().get("logical", false).truthy()) {
        logical_names.push_back(all.key_at(i).str());
        logical_at.push_back(i);
      }
    }
  }
  // Checked before the first launch, so this error leaves nothing to tear down. A testbed without
  // logical devices needs no launch command.
  if (!logical_names.empty() && launch_.empty()) {
    throw ValueError("bring-up: the logical testbed " + logical_testbed_file_ +
                     " has logical devices (" +
                     pytext::join(logical_names, ", ") +
                     "), and the bring-up settings give no 'launch' command");
  }

  // Set before the first launch so that exit() can clean up after a failed one. If the third of
  // three devices fails, launched_ holds two and exit() tears those down; no teardown runs for the
  // third.
  is_up_ = true;
  for (std::size_t n = 0; n < logical_names.size(); ++n) {
    const std::string& name = logical_names[n];
    try {
      detail::run_command(expand(launch_, name), timeout_, logger(),
                          "the launch command of logical device " + name,
                          debug_);
    } catch (const std::exception&) {
      const std::string reason = text_of(std::current_exception());
      write_state("launch failed");
      throw RuntimeError("bring-up: launching logical device " + name +
                         " failed: " + reason);
    }
    launched_.push_back(name);
    Dict& device = devices->as_dict().value_at(logical_at[n]).as_dict();
    device.set("logical", false);
    // Indexing adds the entry when it is missing, and a value that is not a mapping gives way to
    // an empty one, so the two settings below have a place to go.
    Value& custom = device["custom"];
    if (!custom.is_dict()) custom = Dict();
    custom.as_dict().set("launched", true);
    custom.as_dict().set("launcher", "local");
    logger().info("Launched logical device " + name + ".");
  }
  // Handed over after the loop, so a failed launch leaves topology_config_ untouched. devices
  // points into merged and must not be used after this move.
  topology_config_ = std::move(merged);
  output_clean_config_ = jit_clean_;
  write_state("up");
}

void BringUp::exit() {
  if (!is_up_) return;
  // Cleared first, so a second exit() does nothing, even after a failed teardown.
  is_up_ = false;
  std::vector<std::string> failed;
  std::vector<std::string> reasons;
  // The last device launched goes first. A failure is noted and the loop goes on, so one bad
  // teardown does not keep the others from running.
  for (auto it = launched_.rbegin(); it != launched_.rend(); ++it) {
    const std::string& name = *it;
    if (teardown_.empty()) {
      logger().info("No teardown command is configured: device " + name +
                    " is left as its launch command left it.");
      continue;
    }
    try {
      detail::run_command(expand(teardown_, name), timeout_, logger(),
                          "the teardown command of device " + name, debug_);
      logger().info("Tore down device " + name + ".");
    } catch (const std::exception&) {
      failed.push_back(name);
      reasons.push_back(text_of(std::current_exception()));
    }
  }
  std::exception_ptr state_error;
  try {
    write_state(failed.empty() ? "down" : "teardown failed", failed);
  } catch (const std::exception&) {
    // Held back so that it cannot hide failed teardowns, which are thrown first and name their
    // devices. It goes out when all teardowns went through.
    state_error = std::current_exception();
  }
  if (!failed.empty()) {
    throw RuntimeError("bring-up teardown failed for " +
                       pytext::join(failed, ", ") + ": " +
                       pytext::join(reasons, "; "));
  }
  if (state_error) std::rethrow_exception(state_error);
}

}  // namespace tolvar::scourby
