#include "tolvar/log/warnings.hpp"

#include <unistd.h>

#include <string>

#include "tolvar/log/logging.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::log::warnings {

namespace {
// Plain flags: set once at start-up by the program, read in every process.
bool deprecation_shown = false;
bool to_log = false;

bool is_deprecation(std::string_view category) {
  return category == "DeprecationWarning" ||
         category == "PendingDeprecationWarning";
}
}  // namespace

void enable_deprecation_warnings(bool enabled) noexcept {
  deprecation_shown = enabled;
}

void enable_warnings_to_log(bool enabled) noexcept { to_log = enabled; }

void warn(std::string_view message, std::string_view category) noexcept {
  std::string text;
  try {
    text = std::string(category) + ": " + std::string(message);
  } catch (...) {
    return;
  }
  if (take(text, is_deprecation(category))) return;
  try {
    os::write_all(STDERR_FILENO, text + "\n", "<stderr>");
  } catch (...) {
    // A warning that cannot be shown must not turn into an error.
  }
}

bool take(std::string_view text, bool is_deprecation) noexcept {
  if (is_deprecation && !deprecation_shown) return true;
  if (!to_log) return false;
  try {
    get_logger("py.warnings").warning(std::string(text));
  } catch (...) {
  }
  return true;
}

}  // namespace tolvar::log::warnings
