#pragma once
// Warnings for users of the code (a deprecated option, a setting that has
// no effect), shown as Python shows them: on stderr by default, or through
// the logger "py.warnings" once the program asks for that.

#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::log::warnings {

/// DeprecationWarning and PendingDeprecationWarning are shown instead of
/// ignored (or ignored again with false).
TOLVAR_API void enable_deprecation_warnings(bool enabled = true) noexcept;
/// Warnings go to the logger "py.warnings" at WARNING instead of stderr
/// (or to stderr again with false).
TOLVAR_API void enable_warnings_to_log(bool enabled = true) noexcept;

/// Shows "<category>: <message>" on stderr, or logs it, as set above.
/// Never throws.
TOLVAR_API void warn(std::string_view message,
                     std::string_view category = "UserWarning") noexcept;

/// For a warning shown elsewhere (the embedded interpreter's, `text` as
/// Python formats it): true when it is dealt with here, logged or (a
/// deprecation while those are off) dropped; false when the caller shows
/// it as it would. Never throws.
TOLVAR_API bool take(std::string_view text, bool is_deprecation) noexcept;

}  // namespace tolvar::log::warnings
