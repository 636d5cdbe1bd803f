#pragma once
// Whole runs of the built tolvar program, as a user runs it: a per-test
// directory with a HOME of its own, and the report a run leaves, read back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::test_support {

/// The program of this build tree, the source tree, and its demo job's
/// folder.
inline const std::filesystem::path kProgram = std::filesystem::path(TOLVAR_BUILD_DIR) / "bin/tolvar";
inline const std::filesystem::path kSource = TOLVAR_SOURCE_DIR;
inline const std::filesystem::path kDemo = kSource / "examples/demo";

/// Runs `program` with `words` to its end, with HOME `home` unless
/// `options` sets it; `options.env_update` applies on top of this process's
/// environment; without a timeout of its own the run gets two minutes.
/// For fixtures that have a per-test directory of their own already.
os::RunResult run_program(const std::vector<std::string>& words, const std::filesystem::path& home,
                          os::RunOptions options = {},
                          const std::filesystem::path& program = kProgram);

/// This process's PATH with the built program's folder first, so that
/// what a run starts finds "tolvar" as this build's.
std::string path_with_program();

class ProgramTest : public TempDirTest {
 protected:
  /// Makes home().
  void SetUp() override;

  /// HOME of the runs: "home" in the test's directory.
  std::filesystem::path home() const { return dir() / "home"; }
  /// Where a test has its run's results written: "run" in the test's
  /// directory.
  std::filesystem::path run_dir() const { return dir() / "run"; }

  /// run_program() with HOME home().
  os::RunResult tolvar(const std::vector<std::string>& words, os::RunOptions options = {},
                       const std::filesystem::path& program = kProgram) const;
  /// What starts the program with `words` in the background, with HOME as
  /// tolvar() sets it; standard streams are the caller's to set.
  os::SpawnOptions spawn_options(const std::vector<std::string>& words) const;

  /// The report a run left in `run_dir` (report.json).
  static Value report(const std::filesystem::path& run_dir);
  Value report() const { return report(run_dir()); }
  /// The task `id` of a report; throws std::runtime_error when it has none.
  static const Dict& task(const Value& report, std::string_view id);
};

}  // namespace tolvar::test_support
