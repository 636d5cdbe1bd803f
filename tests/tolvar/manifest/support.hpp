#pragma once
// Fixtures of the manifest tests: a per-test directory that also holds
// TMPDIR (so a launch's temporary directory can be seen to go), the
// launcher's log records, and manifests written as YAML.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/manifest/cradle.hpp"
#include "tolvar/value.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::manifest::testing {

namespace fs = std::filesystem;

class ManifestTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tmp_ = dir() / "tmp";
    fs::create_directory(tmp_);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);
    records_.emplace(runvex::manifest::kLoggerName);
  }
  void TearDown() override {
    records_.reset();
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  /// What launches left in TMPDIR.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp_))
      out.push_back(entry.path());
    return out;
  }
  /// "LEVEL: message" of each record of the launcher's logger.
  const std::vector<std::string>& log_lines() const { return records_->lines(); }

  static Value yaml(std::string_view text) { return yaml::load(text); }
  bool exists(const fs::path& relative) const {
    return fs::exists(dir() / relative);
  }

 private:
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
  std::optional<test_support::LogCapture> records_;
};

/// A job command that records what it was called with in the job
/// directory: its words (one a line) in args.txt, and the variables named
/// in `variables` (name=value, one a line) in vars.txt.
inline std::string recording_command(
    const std::vector<std::string>& variables = {}) {
  std::string command =
      "record() { printf '%s\\n' \"$@\" > args.txt; : > vars.txt;";
  for (const auto& name : variables)
    command += " printf '%s=%s\\n' " + name + " \"$" + name + "\" >> vars.txt;";
  return command + " }; record";
}

}  // namespace tolvar::manifest::testing
