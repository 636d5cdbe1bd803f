#pragma once
// What the clean plugin's sources share.

#include <string>
#include <string_view>

#include "tolvar/value.hpp"

namespace tolvar::log {
class Logger;
}

namespace tolvar::runvex::plugins::scourby_detail {

/// "tolvar.runvex.plugins.scourby": every message of the plugin.
log::Logger& logger();

/// The configuration as the log shows it: YAML, secret-looking values
/// masked.
std::string pretty(const Value& config);

/// Settles, in the job process before any task process is forked, whether
/// the optional packages the hooks probe for are on the search path: each
/// task process would otherwise look again (dozens of file checks), its
/// answer being its own. Imports are still left to the process that needs
/// them, so no interpreter starts before the forks.
void settle_package_probes();

}  // namespace tolvar::runvex::plugins::scourby_detail
