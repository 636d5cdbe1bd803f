#pragma once
// Loggers in a dotted hierarchy, levels, records, handlers and formatters,
// shaped like Python's logging.
//
// Fork safety: the job process forks tasks while loggers and handlers are
// live. So there is no logging thread, no user-space buffer and no lock;
// a file handler writes each record with one write(2) on an O_APPEND
// descriptor, and processes sharing it never interleave partial records
// or repeat buffered ones.
//
// Configuration (get_logger creating a logger, set_level, add_handler,
// remove_handler, set_formatter) is for one thread at a time; logging through
// configured loggers may happen from several threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::log {

// Python's level numbers; any other integer is a valid level too.
inline constexpr int kNotSet = 0;
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;
inline constexpr int kCritical = 50;

/// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", or
/// "Level N" for another number, as Python's getLevelName.
TOLVAR_API std::string level_name(int level);
/// The number of a level name ("INFO" is 20; "WARN" and "FATAL" are
/// accepted as in Python). Throws ValueError "Unknown level: 'NAME'".
TOLVAR_API int level_from_name(std::string_view name);

/// One logging event. Built once per call and handed to every handler.
struct TOLVAR_API LogRecord {
  std::string name;  // the logger's dotted name
  int levelno = kNotSet;
  std::string message;
  std::chrono::system_clock::time_point created;
  int process = 0;
  std::string pathname;  // source file of the call
  int lineno = 0;
  /// Traceback text, without its final line end, for exception() and
  /// traceback(); formatters put it on the lines after the message.
  std::optional<std::string> exc_text;
};

/// Turns a record into text with a Python %-style format. Fields:
/// name, levelname, levelno, message, asctime, created, msecs, process,
/// pathname, filename, module, lineno; each may carry '-', '0', a width
/// and a precision ("%(levelname)-8s"). "%%" is a percent sign.
class TOLVAR_API Formatter {
 public:
  /// `datefmt` is a strftime format for asctime (local time); empty means
  /// Python's "2026-12-19 04:31:02,123". Throws ValueError naming the
  /// format when a field is unknown or a conversion does not fit it.
  explicit Formatter(std::string_view fmt = "%(message)s",
                     std::string_view datefmt = {});
  virtual ~Formatter();

  /// The record's line, then its traceback text on the following lines.
  virtual std::string format(const LogRecord& record) const;
  const std::string& fmt() const noexcept { return fmt_; }

 protected:
  /// The line alone, without the traceback.
  virtual std::string format_message(const LogRecord& record) const;

 private:
  struct Segment;
  std::string fmt_;
  std::string datefmt_;
  std::vector<Segment> segments_;
};

/// The line layout of our log files: "2026-12-19T04:31:02: %INFO: message".
inline constexpr std::string_view kFileFormat =
    "%(asctime)s: %%%(levelname)s: %(message)s";
inline constexpr std::string_view kFileDateFormat = "%Y-%m-%dT%H:%M:%S";
/// A Formatter with kFileFormat and kFileDateFormat.
TOLVAR_API std::shared_ptr<const Formatter> file_formatter();

/// The console layout: the bare message at INFO, "LEVEL: message" at any
/// other level ("WARNING: disk almost full").
class TOLVAR_API ScreenFormatter : public Formatter {
 protected:
  std::string format_message(const LogRecord& record) const override;
};

/// Where records go. Shared: one handler may sit on several loggers.
class TOLVAR_API Handler {
 public:
  Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler();

  /// Records below this level are not handed to this handler by loggers.
  void set_level(int level) noexcept { level_ = level; }
  int level() const noexcept { return level_; }
  /// Null means Python's default, "%(message)s".
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  const std::shared_ptr<const Formatter>& formatter() const noexcept {
    return formatter_;
  }

  /// Emits the record. An ordinary error from emit() is reported on
  /// stderr ("--- Logging error ---" and its traceback), never thrown.
  void handle(const LogRecord& record);
  /// The record's text with this handler's formatter.
  std::string format(const LogRecord& record) const;

  virtual void emit(const LogRecord& record) = 0;
  virtual void flush() {}
  virtual void close() {}

 private:
  int level_ = kNotSet;
  std::shared_ptr<const Formatter> formatter_;
};

/// Writes each record and a line end to a descriptor it does not own.
class TOLVAR_API StreamHandler : public Handler {
 public:
  /// The default is standard error (2).
  explicit StreamHandler(int fd = 2) noexcept : fd_(fd) {}
  int fd() const noexcept { return fd_; }
  /// One write(2) per record. Throws OSError when the write fails.
  void emit(const LogRecord& record) override;

 private:
  int fd_;
};

/// Appends records to a file it owns, opened O_WRONLY|O_CREAT|O_APPEND|
/// O_CLOEXEC (mode 0644), one write(2) per record, so processes forked
/// after it was opened may write through it at the same time.
class TOLVAR_API FileHandler : public Handler {
 public:
  /// Opens `path` now; `append` false empties it first. Throws the
  /// OSError kind that fits, naming the path.
  explicit FileHandler(std::filesystem::path path, bool append = true);
  ~FileHandler() override;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_open() const noexcept { return fd_.is_open(); }
  /// Throws OSError when the write fails; after close() records are
  /// dropped silently.
  void emit(const LogRecord& record) override;
  void close() override;

 private:
  std::filesystem::path path_;
  os::Fd fd_;
};

/// A named node of the hierarchy. Loggers live as long as the process;
/// get_logger returns the same one for the same name.
class TOLVAR_API Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  /// The nearest existing ancestor; null for the root.
  Logger* parent() const noexcept { return parent_; }

  /// kNotSet defers to the ancestors.
  void set_level(int level);
  /// Throws ValueError for an unknown name.
  void set_level(std::string_view level_name);
  int level() const noexcept { return level_; }
  /// The first level set on this logger or an ancestor (kNotSet if none).
  int get_effective_level() const noexcept { return effective_; }
  bool is_enabled_for(int level) const noexcept { return level >= effective_; }

  /// Whether records also go to the ancestors' handlers.
  bool propagate = true;

  /// Adding a handler already held keeps it held once.
  void add_handler(std::shared_ptr<Handler> handler);
  /// Removing a handler not held does nothing.
  void remove_handler(const std::shared_ptr<Handler>& handler);
  const std::vector<std::shared_ptr<Handler>>& handlers() const noexcept {
    return handlers_;
  }
  /// Whether this logger or an ancestor reached by propagation has one.
  bool has_handlers() const noexcept;

  /// get_logger(name() + "." + suffix), or get_logger(suffix) for the root.
  Logger& get_child(std::string_view suffix) const;

  void debug(std::string_view message,
             std::source_location where = std::source_location::current()) {
    if (is_enabled_for(kDebug)) emit_(kDebug, message, where, nullptr);
  }
  void info(std::string_view message,
            std::source_location where = std::source_location::current()) {
    if (is_enabled_for(kInfo)) emit_(kInfo, message, where, nullptr);
  }
  void warning(std::string_view message,
               std::source_location where = std::source_location::current()) {
    if (is_enabled_for(kWarning)) emit_(kWarning, message, where, nullptr);
  }
  void error(std::string_view message,
             std::source_location where = std::source_location::current()) {
    if (is_enabled_for(kError)) emit_(kError, message, where, nullptr);
  }
  void critical(std::string_view message,
                std::source_location where = std::source_location::current()) {
    if (is_enabled_for(kCritical)) emit_(kCritical, message, where, nullptr);
  }
  void log(int level, std::string_view message,
           std::source_location where = std::source_location::current()) {
    if (is_enabled_for(level)) emit_(level, message, where, nullptr);
  }

  /// ERROR with the traceback of the exception being handled (call it in
  /// a catch block); "NoneType: None" when there is none, as Python's.
  void exception(
      std::string_view message,
      std::source_location where = std::source_location::current()) noexcept;
  /// The same as exception() at the given level.
  void traceback(
      std::string_view message, int level = kError,
      std::source_location where = std::source_location::current()) noexcept;

  /// Hands the record to the handlers of this logger and, while
  /// propagate holds, of its ancestors, each whose level the record
  /// reaches. A record that finds no handler at all and is WARNING or
  /// worse goes to stderr as its bare message (Python's last resort).
  void handle(const LogRecord& record);

 private:
  friend struct Registry;
  Logger(std::string name, Logger* parent);
  void emit_(int level, std::string_view message,
             const std::source_location& where, const std::string* exc_text);

  std::string name_;
  Logger* parent_;
  int level_ = kNotSet;
  int effective_ = kNotSet;  // kept current by the registry on every change
  std::vector<std::shared_ptr<Handler>> handlers_;
};

/// The logger of a dotted name; "" and "root" give the root logger
/// (WARNING by default). A logger made before its ancestors is re-parented
/// when they appear.
TOLVAR_API Logger& get_logger(std::string_view dotted_name = {});

}  // namespace tolvar::log
