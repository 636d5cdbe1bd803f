#pragma once
// Plugins that keep what a run was started with in its run directory, so a
// run can be understood (and repeated) from its directory alone.

#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"

namespace tolvar::runvex {
class Job;
}

namespace tolvar::runvex::plugins {

/// Copies the job file into the run directory.
class TOLVAR_API CopyJobfileToKeepsake : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  void pre_job(Job& job);
};

/// When the run came from a manifest (TOLVAR_MANIFEST_FILE names it),
/// copies the manifest into the run directory; otherwise does nothing.
class TOLVAR_API CopyManifestFileToKeepsake : public BasePlugin {
 public:
  static constexpr std::string_view kVariable = "TOLVAR_MANIFEST_FILE";
  using BasePlugin::BasePlugin;
  void pre_job();
};

/// Writes the run's effective configuration (the default configuration
/// with the run's configuration file merged over it) and its parsed
/// options to kFileName in the run directory, secret-looking values
/// masked.
class TOLVAR_API ArchiveConfigPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kFileName = "configuration.yaml";
  using BasePlugin::BasePlugin;
  void pre_job();
};

/// Writes the environment, one sorted NAME=VALUE line each and
/// secret-looking values masked, to kFileName (mode 0600) in the run
/// directory.
class TOLVAR_API EnvironmentDebugPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kFileName = "env.txt";
  using BasePlugin::BasePlugin;
  void pre_job();
};

}  // namespace tolvar::runvex::plugins
