#pragma once
// "tolvar logs view": serves a run's logs over HTTP. Lives in the module
// tolvar.logview.command, which the program loads when the command runs;
// the module's function "LogsView" makes the command.

#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/cli/base.hpp"

namespace tolvar::logview {

/// The environment variable the callback token is read from when the
/// option is not given (an argument list is visible to other users).
inline constexpr const char* kCallbackTokenVariable =
    "TOLVAR_LIVEVIEW_CALLBACK_TOKEN";

class TOLVAR_API LogsView : public cli::Command {
 public:
  LogsView();

 protected:
  /// Usage errors (no run given, both given, a bad port) exit with 2; a
  /// run that cannot be opened or a port that cannot be bound throws.
  std::optional<int> main(std::vector<std::string> argv) override;
};

}  // namespace tolvar::logview
