#pragma once
// The run-information component for runs driven by a CI server: the run
// directory and the archive directory default to folders of a private
// temporary directory, and the archive's exact path can be named with
// "--archive-file" ("-archive_file" in the legacy form).

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/os/tempdir.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
class ArgumentContainer;
}  // namespace tolvar::cli

namespace tolvar::runvex {

/// Each field: null or empty text counts as not given, and the option of
/// the same destination in runtime.args decides instead. (Each field has
/// an initializer, so designated initializers may leave any out.)
struct BuildhallOptions {
  Value archive_file{};
  Value archive_dir{};
  Value keepsake_dir{};
};

class TOLVAR_API BuildhallKeepsake : public Keepsake {
 public:
  static constexpr std::string_view kTempPrefix = "runvex_";

  /// Makes the temporary directory first (always), then picks each
  /// directory from the argument, the option, or the temporary
  /// directory's "archive" / "keepsake"; archive_file from the argument,
  /// the option, or what the base left. Throws OSError when the directory
  /// cannot be made, AttributeError when an option it has to read is not
  /// in runtime.args; the directory goes with a constructor that throws.
  explicit BuildhallKeepsake(Runtime& runtime, BuildhallOptions options = {});

  /// The base's group ("Run information") with "--archive-file" added
  /// after the base's options; returns that group.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);

  /// Removes the temporary directory, except what would lose the run:
  /// - an archive inside it is kept where it is (the path the run already
  ///   reported); the rest goes;
  /// - with no archive made (no_archive, or making it failed), a run
  ///   directory inside it is kept, and the directory is no longer
  ///   removed at exit.
  /// What is kept is logged with its path. Nothing else is caught: a
  /// failing removal throws OSError. A second call does nothing.
  void cleanup() override;

  /// The temporary directory's path (also after cleanup removed it).
  const std::filesystem::path& tempdir() const { return tempdir_path_; }
  /// tempdir (its text); the rest as Keepsake.
  Value getattr(std::string_view name) const override;

 private:
  BuildhallKeepsake(Runtime& runtime, const BuildhallOptions& options,
                    os::TempDir tempdir);

  os::TempDir tempdir_;
  std::filesystem::path tempdir_path_;
  bool cleaned_up_ = false;
};

}  // namespace tolvar::runvex
