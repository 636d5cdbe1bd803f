#pragma once
// Plugins that work on the run-information directory while the job runs:
// a link named after the job beside it, and its "taskresults" folder.
// Both run in the job process only (pre_job and post_job).

#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {
class Job;
}

namespace tolvar::runvex::plugins {

/// A symbolic link <dirname of keepsake_dir>/<job name> -> keepsake_dir
/// for the length of the job. The link is a convenience: failing to make
/// or remove it is logged at DEBUG and otherwise ignored.
class TOLVAR_API KeepsakeSymlinkPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;

  /// Computes the link path (unguarded: no run-information component, an
  /// empty run-information directory or an empty job name throws), then
  /// replaces a link found there, never a file or a directory.
  void pre_job(Job& job);
  /// Removes the link made by pre_job, if it still is a link.
  void post_job();

  /// The link path; nullopt until pre_job has computed it.
  const std::optional<std::string>& keepsake_symlink() const {
    return keepsake_symlink_;
  }
  /// keepsake_symlink (AttributeError until set); the rest as BasePlugin.
  Value getattr(std::string_view name) const override;

 private:
  std::optional<std::string> keepsake_symlink_;
};

/// The folder "taskresults" inside the run-information directory, from
/// pre_job to post_job. Nothing is caught: failures are the stage's errors.
class TOLVAR_API TaskResultsPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kFolder = "taskresults";
  using BasePlugin::BasePlugin;

  void pre_job(Job& job);
  /// Removes the folder with everything in it (links inside are removed
  /// as links); a missing folder or a non-directory is left alone.
  void post_job(Job& job);
};

}  // namespace tolvar::runvex::plugins
