#pragma once
// The job subcommand, "tolvar run job JOBFILE [options]": it hands its
// option parser and its words to the runtime object, which performs the
// whole run.

#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/cli/base.hpp"

namespace tolvar::runvex {

/// Run Runvex Job file.
class TOLVAR_API RunRunvex : public cli::Command {
 public:
  static constexpr const char* kName = "job";
  static constexpr const char* kHelp = "runs the provided tolvar job file";
  static constexpr const char* kUsage =
      "{prog} [file] [options]\n"
      "\n"
      "Example\n"
      "-------\n"
      "  {prog} /path/to/jobfile.py\n"
      "  {prog} /path/to/jobfile.py --testbed-file /path/to/testbed.yaml\n";
  static constexpr const char* kDescription =
      "\n"
      "Runs a tolvar job file with the provided arguments, generating & "
      "report result.\n";

  RunRunvex();

  /// Sets the runtime's parser to this command's parser(), then returns
  /// runtime.main(argv) unchanged. The runtime is the package runtime as
  /// it was when this module was loaded, also after the package's is
  /// replaced. Catches nothing: parser() before run() throws RuntimeError.
  std::optional<int> main(std::vector<std::string> argv) override;
};

}  // namespace tolvar::runvex
