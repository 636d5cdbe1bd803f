/*
 * Keeps what a logger emits during a test, in three parallel forms, and puts the logger's settings
 * back afterwards.
 */
#include "support/log_capture.hpp"

#include <ostream>

namespace tolvar::test_support {

// GoogleTest finds this overload by argument-dependent lookup and prints entries with it when a
// comparison fails.
void PrintTo(const LogEntry& entry, std::ostream* out) {
  *out << log::level_name(entry.level) << ": " << entry.message;
}

void RecordingHandler::emit(const log::LogRecord& record) {
  records.push_back(record);
  entries.push_back({record.levelno, record.message});
  lines.push_back(log::level_name(record.levelno) + ": " + record.message);
}

void RecordingHandler::clear() {
  records.clear();
  entries.clear();
  lines.clear();
}

std::vector<std::string> RecordingHandler::messages() const {
  std::vector<std::string> out;
  for (const log::LogRecord& record : records) out.push_back(record.message);
  return out;
}

LogCapture::LogCapture(std::string_view name, LogCaptureOptions options)
    : logger_(log::get_logger(name)),
      handler_(std::make_shared<RecordingHandler>()),
      level_(logger_.level()),
      propagate_(logger_.propagate) {
  // The initializer list has already saved the old level and propagation, which the destructor
  // restores; saving them after these lines would keep the test's values.
  logger_.set_level(options.level);
  logger_.propagate = options.propagate;
  logger_.add_handler(handler_);
}

LogCapture::~LogCapture() {
  logger_.remove_handler(handler_);
  logger_.set_level(level_);
  logger_.propagate = propagate_;
}

}  // namespace tolvar::test_support
