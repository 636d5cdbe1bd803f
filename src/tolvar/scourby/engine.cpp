/*
 * Runs the configured cleaners over testbed devices, group by group, and gathers the failures into
 * one CleanError. from_cleandefs() turns definitions into entries, each holding the device names
 * it covers and its cleaner; clean_testbed() picks the devices that some entry names and passes
 * them to clean(), which calls clean_device() for each. Per-device clean data travels separately:
 * update_testbed() stores it in a process-wide table keyed by device address, and clean_device()
 * reads it from there, so it has to be stored before cleaning starts.
 */
#include "tolvar/scourby/engine.hpp"

#include <map>

#include "tolvar/log/logging.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/scourby/cleaners.hpp"
#include "tolvar/scourby/command.hpp"
#include "tolvar/topology/testbed.hpp"

namespace tolvar::scourby::engine {
namespace {

using pytext::str_repr;
using topology::Device;
using topology::Testbed;

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.scourby.engine");
  return instance;
}

// The clean data given to a testbed's devices, as if set on them: kept
// beside the devices, which are immutable, and dropped with them.
struct CleanData {
  // The weak pointer does not keep the device alive; it lets a lookup tell whether the address
  // used as key still belongs to the same object.
  std::weak_ptr<const Device> device;
  Dict data;
};

std::map<const Device*, CleanData>& clean_data_table() {
  // The table is allocated once and never freed, so it stays usable while other static objects are
  // destroyed at exit.
  static auto* table = new std::map<const Device*, CleanData>;
  return *table;
}

// Returns a reference into the table, or to a shared empty Dict when the device has no data. A
// reference into the table ends with its entry, which update_testbed() may erase or replace.
const Dict& clean_data_of(const Device& device) {
  static const Dict none;
  auto& table = clean_data_table();
  auto found = table.find(&device);
  if (found == table.end()) return none;
  // A new device at the address of a dropped one has no data.
  if (found->second.device.lock().get() != &device) {
    table.erase(found);
    return none;
  }
  return found->second.data;
}

using topology::testbed_of;

}  // namespace

struct ScourbyEngine::Entry {
  std::string label;
  std::vector<std::string> devices;
  std::unique_ptr<cleaners::Cleaner> cleaner;

  bool names(const std::string& device) const {
    for (const std::string& name : devices)
      if (name == device) return true;
    return false;
  }
};

// All values are checked before the table is touched, so a TypeError leaves the earlier clean data
// in place.
void ScourbyEngine::update_testbed(const Value& testbed, const Dict& devices) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Value& data = devices.value_at(i);
    if (!data.is_null() && !data.is_dict()) {
      throw TypeError("the clean data of device " +
                      str_repr(devices.key_at(i).str()) +
                      " must be a mapping, not " + data.type_name());
    }
  }
  std::shared_ptr<Testbed> tb = testbed_of(testbed);
  if (!tb) return;
  auto& table = clean_data_table();
  // Entries of devices that no longer exist are swept out here, so the table does not grow with
  // each testbed that comes and goes.
  for (auto it = table.begin(); it != table.end();)
    it = it->second.device.expired() ? table.erase(it) : std::next(it);
  // Old data of every device in this testbed goes first, even of devices the new mapping leaves
  // out: a second call replaces the first instead of adding to it.
  for (const topology::DevicePtr& device : tb->devices())
    table.erase(device.get());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string name = devices.key_at(i).str();
    // A name match wins; aliases are tried only when no device has that name. A key that matches
    // neither is warned about and skipped, and the other devices still get their data.
    topology::DevicePtr device = tb->device(name);
    for (std::size_t d = 0; !device && d < tb->devices().size(); ++d)
      if (tb->devices()[d]->alias() == name) device = tb->devices()[d];
    if (!device) {
      logger().warning("The clean file has clean data for device " +
                       str_repr(name) + ", which the testbed " +
                       str_repr(tb->name()) + " does not have.");
      continue;
    }
    const Value& data = devices.value_at(i);
    table[device.get()] = {device, data.is_dict() ? data.as_dict() : Dict()};
  }
}

ScourbyEngine ScourbyEngine::from_cleandefs(const List& cleandefs, bool debug,
                                            runvex::PluginReporter* reporter,
                                            cleaners::RunPaths run) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < cleandefs.size(); ++i) {
    // Definitions are numbered from 1 in messages, so the first with class "command" is labelled
    // "cleaner 1 (command)".
    const std::string number = std::to_string(i + 1);
    const Value& definition = cleandefs[i];
    if (!definition.is_dict()) {
      throw ValueError("cleaner definition " + number +
                       " must be a mapping, not " + definition.type_name());
    }
    const Value kind = definition.as_dict().get("class");
    if (!kind.is_text()) {
      throw ValueError("cleaner definition " + number +
                       " needs a 'class' naming a cleaner");
    }
    std::string label = "cleaner " + number + " (" + kind.as_text() + ")";
    Entry entry;
    entry.devices = detail::words_of(definition.as_dict().get("devices"),
                                     label + ": 'devices'");
    // The cleaner is built while label is still intact, because the next statement moves it away.
    // Any ValueError from the factory ends the whole build, so no engine exists with only part of
    // its cleaners.
    entry.cleaner = cleaners::make(kind.as_text(), label, definition.as_dict());
    entry.label = std::move(label);
    entries.push_back(std::move(entry));
  }
  return ScourbyEngine(std::move(entries), debug, reporter, std::move(run));
}

ScourbyEngine::ScourbyEngine(std::vector<Entry> entries, bool debug,
                             runvex::PluginReporter* reporter,
                             cleaners::RunPaths run)
    : entries_(std::move(entries)),
      debug_(debug),
      reporter_(reporter),
      run_(std::move(run)) {}
// The move operations and the destructor are defaulted here, not in the class, because they need
// the complete Entry type, which is defined in this source file.
ScourbyEngine::ScourbyEngine(ScourbyEngine&&) noexcept = default;
ScourbyEngine& ScourbyEngine::operator=(ScourbyEngine&&) noexcept = default;
ScourbyEngine::~ScourbyEngine() = default;

// Returns the reason of the failure, or an empty string when the cleaners went through, whether or
// not they acted. A cleaner's std::exception is turned into that text and not passed on, which
// lets clean() go on to the next device.
std::string ScourbyEngine::clean_device(const Device& device,
                                        const std::string& taskid,
                                        log::Logger& lcl_logger) {
  const std::string& name = device.name();
  bool acted = false;
  auto run_cleaners = [&]() -> std::string {
    bool named = false;
    // Cleaners run in definition order and the first failure ends the loop, so later cleaners
    // never see a device left half done by an earlier one.
    for (Entry& entry : entries_) {
      if (!entry.names(name)) continue;
      named = true;
      cleaners::CleanRequest request{device, clean_data_of(device), taskid,
                                     lcl_logger, debug_, run_};
      try {
        if (entry.cleaner->clean(request) == cleaners::Outcome::cleaned)
          acted = true;
      } catch (const std::exception&) {
        return text_of(std::current_exception());
      }
    }
    // A device that no cleaner names counts as failed, unlike one whose cleaners ran and did
    // nothing.
    if (!named) return "no cleaner names device " + name;
    return {};
  };

  // The device's end line says how it went; this one is for tracing.
  lcl_logger.debug("Cleaning device " + name);
  std::string reason;
  if (reporter_ != nullptr) {
    std::unique_ptr<runvex::PluginContext> section = reporter_->report(name);
    runvex::with_context(*section, [&](runvex::PluginContext& context) {
      reason = run_cleaners();
      // The reason is tested before acted, since both can be set: one cleaner may have acted
      // before the next one failed.
      if (!reason.empty()) {
        context.failed(reason);
      } else if (!acted) {
        context.skipped("no cleaner acted on device " + name);
      }
    });
  } else {
    reason = run_cleaners();
  }
  if (!reason.empty()) {
    lcl_logger.error("Clean of device " + name + " failed: " + reason);
  } else if (acted) {
    lcl_logger.info("Device " + name + " is clean.");
  } else {
    lcl_logger.info("Nothing was done to device " + name + ".");
  }
  return reason;
}

// A failure does not stop the other devices of its group, but it does stop the groups after it.
// With the groups {R1, R2} and {R3}, a failure on R1 still lets R2 be cleaned, while R3 is left
// alone and the CleanError names R1.
void ScourbyEngine::clean(const DeviceGroups& devices, const runvex::Task* task,
                          log::Logger& lcl_logger) {
  std::size_t total = 0;
  for (const auto& group : devices) total += group.size();
  if (total == 0) {
    lcl_logger.warning(
        "Nothing to clean: none of the selected devices is in the testbed.");
    return;
  }
  const std::string taskid = task ? task->taskid : std::string();
  std::vector<std::string> failed;
  std::vector<std::string> reasons;
  for (std::size_t g = 0; g < devices.size(); ++g) {
    for (const topology::DevicePtr& device : devices[g]) {
      std::string reason = clean_device(*device, taskid, lcl_logger);
      if (reason.empty()) continue;
      failed.push_back(device->name());
      // Each reason carries its device name, so the message for a single failure can use the first
      // reason alone: "Clean failed on device R1: ...".
      reasons.push_back(device->name() + ": " + reason);
    }
    if (!failed.empty()) {
      if (g + 1 < devices.size()) {
        lcl_logger.error("The remaining device groups are not cleaned: group " +
                         std::to_string(g + 1) + " has a failed device.");
      }
      break;
    }
  }
  if (failed.empty()) return;
  if (failed.size() == 1) {
    throw CleanError("Clean failed on device " + reasons.front(), failed);
  }
  throw CleanError("Clean failed on devices " + pytext::join(failed, ", ") +
                       " (" + pytext::join(reasons, "; ") + ")",
                   failed);
}

void ScourbyEngine::clean_testbed(const Value& testbed,
                                  const runvex::Task* task,
                                  log::Logger& lcl_logger) {
  std::shared_ptr<Testbed> tb = testbed_of(testbed);
  std::vector<topology::DevicePtr> group;
  if (tb) {
    for (const topology::DevicePtr& device : tb->devices()) {
      // The break adds a device once even when several cleaners name it; clean_device() runs all
      // of those cleaners itself. Entries are matched by device name here, not by alias.
      for (const Entry& entry : entries_) {
        if (entry.names(device->name())) {
          group.push_back(device);
          break;
        }
      }
    }
  }
  if (group.empty()) {
    lcl_logger.warning(
        "Nothing to clean: no cleaner names a device of the testbed" +
        (tb ? " " + str_repr(tb->name()) : std::string()) + ".");
    return;
  }
  // All devices form a single group, so each one is tried even after another has failed.
  clean(DeviceGroups{std::move(group)}, task, lcl_logger);
}

}  // namespace tolvar::scourby::engine
