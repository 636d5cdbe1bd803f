#include "tolvar/log/warnings.hpp"

#include <unistd.h>

#include <string>

#include "tolvar/log/fd.hpp"
#include "tolvar/log/logging.hpp"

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
  if (is_deprecation(category) && !deprecation_shown) return;
  try {
    std::string text = std::string(category) + ": " + std::string(message);
    if (to_log) {
      getLogger("py.warnings").warning(text);
    } else {
      detail::write_all(STDERR_FILENO, text + "\n", "<stderr>");
    }
  } catch (...) {
    // A warning that cannot be shown must not turn into an error.
  }
}

}  // namespace tolvar::log::warnings
