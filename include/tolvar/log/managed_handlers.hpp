#pragma once
// The handlers every process shares: `tasklog`, the one managed log file
// of a process, and `screen`, the console.

#include <filesystem>
#include <memory>
#include <optional>

#include "tolvar/api.hpp"
#include "tolvar/log/logging.hpp"

namespace tolvar::log {

/// A file handler whose file can be changed and closed while it sits on
/// loggers. Lines have the kFileFormat layout unless given another
/// formatter. Before changeFile() and after close() records are dropped.
class TOLVAR_API ManagedFileHandler : public Handler {
 public:
  ManagedFileHandler();
  ~ManagedFileHandler() override;

  /// From now on writes into `path`, opened for appending and created if
  /// missing. The old file stays in use if `path` cannot be opened: throws
  /// the OSError kind that fits, naming the path.
  void changeFile(const std::filesystem::path& path);
  /// The path given to the last changeFile() (or chosen in forked mode),
  /// exactly as given; empty before any and after close().
  const std::optional<std::filesystem::path>& logfile() const noexcept {
    return logfile_;
  }
  void close() override;

  /// Forked mode: a process forked from the one that called this switches,
  /// at its first record, to a file of its own, the current path with
  /// ".<its pid>" appended ("job.log" becomes "job.log.4242"), so a
  /// task's own children do not write into the task's log. The switching
  /// process then owns that file, and its own children switch again.
  void enableForked();
  void disableForked() noexcept { is_forked_ = false; }
  bool is_forked() const noexcept { return is_forked_; }

  /// Writes one record with one write(2). Throws OSError when the write
  /// fails.
  void emit(const LogRecord& record) override;

 private:
  os::Fd fd_;
  std::optional<std::filesystem::path> logfile_;
  bool is_forked_ = false;
  int owner_pid_ = 0;  // the process whose file fd_ is
};

/// The console handler: standard output, with ScreenFormatter.
class TOLVAR_API ScreenHandler : public StreamHandler {
 public:
  ScreenHandler();
};

/// Appends to `path` (never truncates) with the kFileFormat layout; task
/// processes use it to write into the job log.
class TOLVAR_API TaskLogHandler : public FileHandler {
 public:
  explicit TaskLogHandler(std::filesystem::path path);
};

namespace managed_handlers {

/// The process's managed log file. Made on first use, never destroyed.
TOLVAR_API const std::shared_ptr<ManagedFileHandler>& tasklog();
/// The console handler. Made on first use, never destroyed.
TOLVAR_API const std::shared_ptr<ScreenHandler>& screen();

}  // namespace managed_handlers

/// Puts `screen` on the root logger (once) and sets the root level. Nothing
/// is put on the root logger unless the program calls this.
TOLVAR_API void basic_config(int level = kInfo);

}  // namespace tolvar::log
