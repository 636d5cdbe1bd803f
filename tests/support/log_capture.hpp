#pragma once
// Capturing log records in a test: a handler that keeps them, and an owner
// that attaches it to a logger for the test's length.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/log/logging.hpp"

namespace tolvar::test_support {

/// A record's level and message, for comparing what was logged.
struct LogEntry {
  int level;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};
void PrintTo(const LogEntry& entry, std::ostream* out);

/// Keeps every record it is handed: whole, as an entry, and as a line
/// "LEVEL: message".
class RecordingHandler : public log::Handler {
 public:
  void emit(const log::LogRecord& record) override;
  std::vector<std::string> messages() const;
  void clear();

  std::vector<log::LogRecord> records;
  std::vector<LogEntry> entries;
  std::vector<std::string> lines;
};

struct LogCaptureOptions {
  /// The logger's level while captured.
  int level = log::kDebug;
  /// False keeps the records from the loggers above (the console).
  bool propagate = true;
};

/// Captures the records of logger `name` and its descendants while it
/// lives; then the logger's level and propagation are as they were.
class LogCapture {
 public:
  explicit LogCapture(std::string_view name, LogCaptureOptions options = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<log::LogRecord>& records() const { return handler_->records; }
  const std::vector<LogEntry>& entries() const { return handler_->entries; }
  /// "LEVEL: message" of each record.
  const std::vector<std::string>& lines() const { return handler_->lines; }
  void clear() { handler_->clear(); }

 private:
  log::Logger& logger_;
  std::shared_ptr<RecordingHandler> handler_;
  int level_;
  bool propagate_;
};

}  // namespace tolvar::test_support
