#pragma once
// Fixtures of the manifest tests: a per-test directory that also holds
// TMPDIR (so a launch's temporary directory can be seen to go), captured
// launcher log lines, and manifests written as YAML.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/log/logging.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/tempdir.hpp"
#include "tolvar/runvex/manifest/cradle.hpp"
#include "tolvar/value.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::manifest::testing {

namespace fs = std::filesystem;

/// Keeps "LEVEL message" of every record it is handed.
class RecordingHandler : public log::Handler {
 public:
  void emit(const log::LogRecord& record) override {
    lines.push_back(log::level_name(record.levelno) + " " + record.message);
  }
  std::vector<std::string> lines;
};

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = os::TempDir::create("manifest-test-");
    root_ = fs::canonical(dir_.path());
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);
    log::Logger& logger = log::getLogger(runvex::manifest::kLoggerName);
    logger.setLevel(log::kDebug);
    logger.addHandler(records_);
  }
  void TearDown() override {
    log::getLogger(runvex::manifest::kLoggerName).removeHandler(records_);
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  /// The per-test directory, symbolic links resolved.
  const fs::path& root() const { return root_; }
  /// What launches left in TMPDIR.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp_))
      out.push_back(entry.path());
    return out;
  }
  const std::vector<std::string>& log_lines() const { return records_->lines; }

  static Value yaml(std::string_view text) { return yaml::load(text); }
  std::string read(const fs::path& relative) const {
    return os::fs::read_text(root_ / relative);
  }
  bool exists(const fs::path& relative) const {
    return fs::exists(root_ / relative);
  }
  void write(const fs::path& relative, std::string_view text) const {
    fs::create_directories((root_ / relative).parent_path());
    os::fs::write_text(root_ / relative, text);
  }

 private:
  os::TempDir dir_;
  fs::path root_;
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<RecordingHandler> records_ =
      std::make_shared<RecordingHandler>();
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
