#pragma once
// What the logging-plugin tests share: reading log files back record by
// record, waiting for a file another process writes, and a stand-in for
// "tolvar logs view" (tests/.../logs_viewer_stub.cpp) put on the search
// path under the name "tolvar".

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/lines.hpp"
#include "support/wait.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::runvex::testing::logs {

namespace fs = std::filesystem;

using test_support::file_lines;
using test_support::lines_of;

/// A line of our log files ("2026-12-19T04:31:02: %INFO: message"), split.
struct LogLine {
  std::string level;
  std::string message;
};
inline std::optional<LogLine> parse_log_line(const std::string& line) {
  static const std::regex kRecord(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %([A-Z]+): (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kRecord)) return std::nullopt;
  return LogLine{m[1], m[2]};
}

/// Waits until `path` exists; false after `timeout`.
inline bool wait_for_file(
    const fs::path& path,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return test_support::wait_until([&] { return fs::exists(path); }, timeout);
}

/// What the stub viewer wrote: its pid and parent's, the token it found in
/// its environment, and its arguments (argument 0 first).
struct ViewerRecord {
  long pid = 0;
  long ppid = 0;
  std::optional<std::string> token;
  std::vector<std::string> argv;
};
inline ViewerRecord read_viewer_record(const fs::path& path) {
  ViewerRecord record;
  for (const std::string& line : file_lines(path)) {
    if (line.rfind("pid=", 0) == 0)
      record.pid = std::stol(line.substr(4));
    else if (line.rfind("ppid=", 0) == 0)
      record.ppid = std::stol(line.substr(5));
    else if (line.rfind("token=", 0) == 0)
      record.token = line.substr(6);
    else if (line.rfind("arg=", 0) == 0)
      record.argv.push_back(line.substr(4));
  }
  return record;
}

/// A directory holding "tolvar" (a link to the stub viewer), for the front
/// of PATH; the stub records into `record_base` + ".live"/".final"/".stopped".
inline fs::path install_stub_viewer(const fs::path& dir) {
  fs::path bin = dir / "stub-bin";
  fs::create_directories(bin);
  fs::create_symlink(LOGS_TEST_VIEWER_STUB, bin / "tolvar");
  return bin;
}

}  // namespace tolvar::runvex::testing::logs
