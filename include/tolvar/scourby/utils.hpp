#pragma once
// Helpers of the device-clean framework: image assignments from the
// command line, cleaner definitions aligned with a testbed, device
// selections, and file-name parts made from run names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::scourby::utils {

/// Clean images given on the command line, as collected from the options;
/// ScourbyFileLoader::load splits the assignments with its separator and
/// applies them to the devices.
struct ImageSets {
  /// "name<separator>image" words, in command-line order.
  std::vector<std::string> by_device{};
  std::vector<std::string> by_os{};
  std::vector<std::string> by_group{};
  std::vector<std::string> by_platform{};
  /// Parsed "--clean-image-json" values: {"device"|"os"|"group"|"platform":
  /// {name: image or [images]}}.
  std::vector<Dict> json{};

  bool empty() const noexcept {
    return by_device.empty() && by_os.empty() && by_group.empty() &&
           by_platform.empty() && json.empty();
  }
};

/// Collects the image options of the options namespace: device_image and
/// the deprecated device_image_deprecated (by device), os_image and
/// os_image_deprecated (by OS), group_image, platform_image, image_set.
/// Absent or null destinations count as not given. Throws ValueError
/// naming "--clean-image-json" for a text that is not a JSON object of
/// that shape, TypeError for a destination that holds no list of words.
TOLVAR_API ImageSets get_image_sets(const Namespace& args);

/// Rewrites, in place, the "devices" of each cleaner definition (a
/// mapping) to the testbed's device names: an entry that is a device's
/// alias becomes that device's name. An entry that is neither is kept and
/// logged as a WARNING; a null testbed changes nothing.
TOLVAR_API void update_cleandefs_with_actual_device_names(const Value& testbed,
                                                          List& cleandefs);

/// The device groups of a selection text, to be cleaned one group after
/// the other:
///   "R1 R2" or "R1, R2"         one group  [[R1, R2]]
///   "[[R1, R2], R3]"            two groups [[R1, R2], [R3]]
///   "[['R1', 'R2'], 'R3']"      the same (Python's text of a nested list)
/// An empty selection logs a WARNING and gives nullopt (nothing to clean).
/// Throws ValueError naming the selection for unbalanced brackets, an
/// empty group or a group nested deeper than one level.
TOLVAR_API std::optional<std::vector<std::vector<std::string>>>
validate_clean_devices(std::string_view selection);

/// `text` made safe as a part of a file name: os::path::safe_name ("/",
/// NUL and control characters become "_", "" gives "_"), and no ".." is
/// left ("a/../b" gives "a____b").
TOLVAR_API std::string safe_file_part(std::string_view text);

}  // namespace tolvar::scourby::utils
