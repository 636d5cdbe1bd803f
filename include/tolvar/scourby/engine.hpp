#pragma once
// ScourbyEngine: cleans devices with the cleaners of a clean file, group
// after group and device after device, each device reported as an ad-hoc
// section of the plugin's report with its result.

#include <memory>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/scourby/cleaners.hpp"
#include "tolvar/value.hpp"

namespace tolvar::log {
class Logger;
}
namespace tolvar::runvex {
class PluginReporter;
class Task;
}  // namespace tolvar::runvex
namespace tolvar::topology {
class Device;
}


namespace tolvar::scourby::engine {

/// Devices failed to clean: what() names each with its reason.
class TOLVAR_API CleanError : public Exception {
 public:
  CleanError(const std::string& message, std::vector<std::string> devices)
      : Exception(message), devices_(std::move(devices)) {}
  const char* kind() const noexcept override { return "CleanError"; }
  const std::vector<std::string>& failed_devices() const noexcept {
    return devices_;
  }

 private:
  std::vector<std::string> devices_;
};

using DeviceGroups =
    std::vector<std::vector<std::shared_ptr<topology::Device>>>;

class TOLVAR_API ScourbyEngine {
 public:
  /// Keeps each device's clean data (the clean file's "devices" entries,
  /// by name or alias) with the testbed's devices for the cleaners; a
  /// device left out gets none. A null testbed keeps nothing. Entries for
  /// devices the testbed lacks are logged as a WARNING. Throws TypeError
  /// for an entry that is not a mapping or a testbed that is no Testbed.
  static void update_testbed(const Value& testbed, const Dict& devices);

  /// Builds the cleaners of the definitions (mappings with "class" and
  /// "devices"). `reporter`, when given, must outlive the clean calls;
  /// `run` is handed to every cleaner. Throws ValueError for a definition
  /// it cannot use or an unknown class.
  static ScourbyEngine from_cleandefs(const List& cleandefs, bool debug,
                                      runvex::PluginReporter* reporter,
                                      cleaners::RunPaths run = {});

  ScourbyEngine(ScourbyEngine&&) noexcept;
  ScourbyEngine& operator=(ScourbyEngine&&) noexcept;
  ~ScourbyEngine();

  /// Cleans the groups in order; a device is cleaned by every cleaner that
  /// names it, in definition order. Every device of a group is cleaned;
  /// after a group with a failed device the remaining groups are not.
  /// A selected device that no cleaner names fails. Groups without
  /// devices are passed over; with no device at all a WARNING says that
  /// nothing was cleaned. Throws CleanError naming the failed devices.
  void clean(const DeviceGroups& devices, const runvex::Task* task,
             log::Logger& lcl_logger);
  /// Cleans, as one group in testbed order, the testbed's devices that a
  /// cleaner names. Throws as clean(), and TypeError for a testbed that is
  /// no Testbed.
  void clean_testbed(const Value& testbed, const runvex::Task* task,
                     log::Logger& lcl_logger);

 private:
  struct Entry;
  ScourbyEngine(std::vector<Entry> entries, bool debug,
                runvex::PluginReporter* reporter, cleaners::RunPaths run);
  /// The failure reason, or empty when the device is clean.
  std::string clean_device(const topology::Device& device,
                           const std::string& taskid, log::Logger& logger);

  std::vector<Entry> entries_;
  bool debug_;
  runvex::PluginReporter* reporter_;
  cleaners::RunPaths run_;
};

}  // namespace tolvar::scourby::engine
