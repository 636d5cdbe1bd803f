#pragma once
// The testbed plugin: loads the testbed named by "--testbed-file" ("-t",
// legacy "-testbed_file") into job.testbed before any task starts, keeps
// the testbed the run used as "testbed.static.yaml" in the run directory,
// and after the job draws its topology when the optional Python package
// mapsmith is installed.
//
// The option's value is one of:
//   "source:<name>"   a named loader source (topology::loader::load_source);
//                     testbed_file and the static copy are left alone
//   http(s)://...     fetched; the static file is the YAML of raw_config,
//                     written only when the run directory has none yet
//   anything else     a local file, copied byte for byte before loading
// The static file holds credentials: it is created with mode 0600.

#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"

namespace tolvar::cli {
class ArgumentParser;
class ArgumentContainer;
}  // namespace tolvar::cli

namespace tolvar::runvex {
class Job;
}

namespace tolvar::runvex::plugins {

class TOLVAR_API TestbedPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kStaticFile = "testbed.static.yaml";
  static constexpr std::string_view kSourcePrefix = "source:";
  using BasePlugin::BasePlugin;

  /// Adds the group "Testbed" with the testbed option and returns it.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);

  /// Works on runtime.job, not its argument. Throws FileNotFoundError or
  /// PermissionError for a local file that is missing or unreadable (then
  /// nothing is copied or loaded), and passes the loader's, the copy's
  /// and the YAML writer's errors unchanged.
  void pre_job(Job& job);
  /// Draws runtime.job.testbed into the run directory when mapsmith is
  /// installed; a failing grapher is one WARNING, never an error.
  void post_job(Job& job);
};

}  // namespace tolvar::runvex::plugins
