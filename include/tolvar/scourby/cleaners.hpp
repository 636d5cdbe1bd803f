#pragma once
// The cleaner classes a clean file names under "class", in one registry.
// Built in:
//   noop     does nothing and says so (the device's result is "skipped")
//   command  runs `command` (a list of words, no shell) once per device,
//            within `timeout` seconds (default 300); its exit status is
//            the device's result. In each word "{device}", "{alias}",
//            "{os}", "{platform}" and "{taskid}" are replaced, and a word
//            that is exactly "{images}" becomes one word per image; any
//            other "{name}" is an error. The command's environment has
//            TOLVAR_TESTBED_FILE, TOLVAR_RUNINFO_DIR and TOLVAR_TASKID.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::log {
class Logger;
}
namespace tolvar::topology {
class Device;
}

namespace tolvar::scourby::cleaners {

/// Where the run keeps what a clean works with: the testbed file (absolute,
/// or a URL) and the run directory (absolute); empty when there is none.
struct RunPaths {
  std::string testbed_file{};
  std::string runinfo_dir{};
};

/// What a cleaner is given for one device.
struct CleanRequest {
  const topology::Device& device;
  /// The device's clean data from the clean file's "devices" ({} if none).
  const Dict& clean_data;
  /// The task's id; empty in job scope.
  std::string taskid;
  log::Logger& logger;
  bool debug = false;
  RunPaths run{};
};

enum class Outcome { cleaned, nothing_done };

class TOLVAR_API Cleaner {
 public:
  virtual ~Cleaner();
  /// Cleans one device. Failure is an exception whose text says what went
  /// wrong; the engine records it as the device's result.
  virtual Outcome clean(const CleanRequest& request) = 0;
};

/// Builds a cleaner from its definition; `label` names it in messages.
/// Throws ValueError naming the label for a definition it cannot use.
using Factory = std::function<std::unique_ptr<Cleaner>(const std::string& label,
                                                       const Dict& definition)>;

/// Adds a class. Throws ValueError for an empty or taken name.
TOLVAR_API void register_cleaner(std::string class_name, Factory factory);
TOLVAR_API bool is_registered(std::string_view class_name);
/// Sorted.
TOLVAR_API std::vector<std::string> registered_names();
/// Throws ValueError naming the class and the known ones when none has
/// that name, and what the factory throws.
TOLVAR_API std::unique_ptr<Cleaner> make(std::string_view class_name,
                                         const std::string& label,
                                         const Dict& definition);

}  // namespace tolvar::scourby::cleaners
