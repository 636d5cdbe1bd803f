#pragma once
// The run-information component (role `keepsake`): the run directory and
// the run's archive.

#include <optional>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
class ArgumentContainer;
}  // namespace tolvar::cli

namespace tolvar::runvex {

/// Where a run's directory is made unless it is named:
/// "$HOME/.tolvar/runinfo" ("/tmp/.tolvar/runinfo" without a HOME).
TOLVAR_API std::string default_runinfo_dir();

struct KeepsakeOptions {
  Value archive_dir;   // null: option, then ~/.tolvar/archive
  Value keepsake_dir;  // null: option, then ~/.tolvar/runinfo/<job>.<time>
};

class TOLVAR_API Keepsake : public Component {
 public:
  explicit Keepsake(Runtime& runtime, KeepsakeOptions options = {});
  std::string type_name() const override { return class_name(); }
  Value getattr(std::string_view name) const override;

  /// Adds the group "Run information" and returns it.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);

  /// Makes the run directory for the job; sets keepsake_dir.
  virtual void create(const std::string& job_name);
  /// Writes the archive (unless no_archive) and returns its path, or an
  /// empty text.
  virtual std::string make_archive();
  /// Called once after the archive has been made.
  virtual void cleanup();

  std::string archive_dir;
  /// The run-information directory; the same as runtime.directory.
  std::string keepsake_dir;
  /// Where the archive goes; null chooses a name in archive_dir.
  Value archive_file;
  bool no_archive = false;
  std::string log_url;

 protected:
  /// archive_dir/YY-MM/<run directory name>.zip (or the archive_name option).
  void choose_archive_file();

 private:
  Value keepsake_dir_option_;
};

}  // namespace tolvar::runvex
