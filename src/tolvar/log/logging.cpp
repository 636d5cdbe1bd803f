/*
 * Takes a log call from a named logger to a line of text on a file descriptor. The call becomes a
 * LogRecord, which Logger::handle offers to the handlers of that logger and then of its parents;
 * each handler formats it and writes it out. A formatter splits its format string into segments
 * once, when it is made, and only fills them in for each record. A single registry owns the
 * loggers, links them by dotted name and must recompute their stored effective levels after a
 * level or a parent changes.
 */
#include "tolvar/log/logging.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "tolvar/errors.hpp"
#include "tolvar/log/fd.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::log {

// ---------------------------------------------------------------- levels

std::string level_name(int level) {
  switch (level) {
    case kCritical:
      return "CRITICAL";
    case kError:
      return "ERROR";
    case kWarning:
      return "WARNING";
    case kInfo:
      return "INFO";
    case kDebug:
      return "DEBUG";
    case kNotSet:
      return "NOTSET";
    default:
      return "Level " + std::to_string(level);
  }
}

// The match is exact, case included. FATAL and WARN are second names, so level_name gives them
// back as CRITICAL and WARNING.
int level_from_name(std::string_view name) {
  static const std::pair<std::string_view, int> kNames[] = {
      {"CRITICAL", kCritical}, {"FATAL", kCritical}, {"ERROR", kError},
      {"WARNING", kWarning},   {"WARN", kWarning},   {"INFO", kInfo},
      {"DEBUG", kDebug},       {"NOTSET", kNotSet},
  };
  for (const auto& [text, level] : kNames) {
    if (text == name) return level;
  }
  throw ValueError("Unknown level: " + pytext::str_repr(name));
}

// ------------------------------------------------------------- formatter

namespace {

enum class Field {
  kLiteral,
  kName,
  kLevelname,
  kLevelno,
  kMessage,
  kAsctime,
  kCreated,
  kMsecs,
  kProcess,
  kPathname,
  kFilename,
  kModule,
  kLineno,
};

struct FieldName {
  std::string_view name;
  Field field;
  bool is_number;
};

constexpr FieldName kFields[] = {
    {"name", Field::kName, false},
    {"levelname", Field::kLevelname, false},
    {"levelno", Field::kLevelno, true},
    {"message", Field::kMessage, false},
    {"asctime", Field::kAsctime, false},
    {"created", Field::kCreated, true},
    {"msecs", Field::kMsecs, true},
    {"process", Field::kProcess, true},
    {"pathname", Field::kPathname, false},
    {"filename", Field::kFilename, false},
    {"module", Field::kModule, false},
    {"lineno", Field::kLineno, true},
};

// "src/a.cpp" becomes "a.cpp"; a path without a slash comes back whole. The result points into
// path.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

double seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Python's msecs: the millisecond part of created, truncated.
int msecs_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.time_since_epoch())
                .count();
  // C++'s % keeps the sign, so times before 1970 need the second step: -1 ms gives -1, then 999.
  return static_cast<int>(((ms % 1000) + 1000) % 1000);
}

// Gives local time. Only the default form, used when datefmt is empty, gets milliseconds, so 7 ms
// adds ",007"; strftime has no code for them.
std::string asctime_of(std::chrono::system_clock::time_point t,
                       const std::string& datefmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round up; the date must not run ahead of msecs.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[256];
  std::size_t n = std::strftime(
      buf, sizeof buf, datefmt.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt.c_str(),
      &local);
  std::string text(buf, n);
  if (datefmt.empty()) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", msecs_of(t));
    text += ms;
  }
  return text;
}

}  // namespace

// One piece of a parsed format: a run of plain text, or one field with its printf options. A
// precision of -1 means none was given, which differs from 0: "%.0f" prints no decimals, "%f"
// prints six.
struct Formatter::Segment {
  Field field = Field::kLiteral;
  std::string literal;
  bool left = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  char conversion = 's';
};

// Splits fmt into segments; a bad format throws here, not when a record is logged.
// "%(levelname)-8s %(message)s" gives three: levelname, left-aligned with width 8, the text " ",
// and message. The code after a call to fail() relies on it having thrown.
Formatter::Formatter(std::string_view fmt, std::string_view datefmt)
    : fmt_(fmt), datefmt_(datefmt) {
  auto fail = [&](const std::string& what) {
    throw ValueError("Formatter format " + pytext::str_repr(fmt) + ": " + what);
  };
  std::string literal;
  auto flush_literal = [&] {
    if (literal.empty()) return;
    Segment s;
    s.literal = std::move(literal);
    segments_.push_back(std::move(s));
    literal.clear();
  };
  bool has_field = false;
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      literal += c;
      ++i;
      continue;
    }
    std::size_t at = i;
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= fmt.size() || fmt[i + 1] != '(') {
      fail("'%' at offset " + std::to_string(at) +
           " is not followed by '(field)' or '%'");
    }
    std::size_t close = fmt.find(')', i + 2);
    if (close == std::string_view::npos) {
      fail("missing ')' after '%(' at offset " + std::to_string(at));
    }
    std::string_view name = fmt.substr(i + 2, close - i - 2);
    const FieldName* known = nullptr;
    for (const auto& f : kFields) {
      if (f.name == name) known = &f;
    }
    if (!known) fail("unknown field " + pytext::str_repr(name));
    Segment s;
    s.field = known->field;
    i = close + 1;
    // The flags come before the width, in either order. A leading 0 is a flag, so "08" means zero
    // padding and width 8, while "10" is just width 10.
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i) {
      (fmt[i] == '-' ? s.left : s.zero) = true;
    }
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
      s.width = s.width * 10 + (fmt[i] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      s.precision = 0;
      for (++i; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        s.precision = s.precision * 10 + (fmt[i] - '0');
      }
    }
    if (i >= fmt.size())
      fail("field " + pytext::str_repr(name) + " has no conversion");
    s.conversion = fmt[i] == 'i' ? 'd' : fmt[i];
    if (s.conversion != 's' && s.conversion != 'd' && s.conversion != 'f') {
      fail("unsupported conversion " +
           pytext::str_repr(std::string_view(&fmt[i], 1)) + " for field " +
           pytext::str_repr(name));
    }
    if (s.conversion != 's' && !known->is_number) {
      fail("conversion " + pytext::str_repr(std::string_view(&fmt[i], 1)) +
           " needs a number, and field " + pytext::str_repr(name) + " is text");
    }
    ++i;
    // The plain text read before this field must go in first, or the output would be out of order.
    flush_literal();
    segments_.push_back(std::move(s));
    has_field = true;
  }
  flush_literal();
  if (!has_field) fail("no %(field)s in it");
}

Formatter::~Formatter() = default;

std::string Formatter::format(const LogRecord& record) const {
  std::string text = format_message(record);
  if (record.exc_text) {
    // The exception text starts on a line of its own. The empty() test also keeps back() from
    // being called on an empty string.
    if (text.empty() || text.back() != '\n') text += '\n';
    text += *record.exc_text;
  }
  return text;
}

std::string Formatter::format_message(const LogRecord& record) const {
  std::string out;
  out.reserve(record.message.size() + 64);
  for (const Segment& s : segments_) {
    if (s.field == Field::kLiteral) {
      out += s.literal;
      continue;
    }
    std::string text;
    bool is_float = false;
    double number = 0;
    bool is_number = true;
    switch (s.field) {
      case Field::kName:
        text = record.name;
        is_number = false;
        break;
      case Field::kLevelname:
        text = level_name(record.levelno);
        is_number = false;
        break;
      case Field::kMessage:
        text = record.message;
        is_number = false;
        break;
      case Field::kAsctime:
        text = asctime_of(record.created, datefmt_);
        is_number = false;
        break;
      case Field::kPathname:
        text = record.pathname;
        is_number = false;
        break;
      case Field::kFilename:
        text = base_name(record.pathname);
        is_number = false;
        break;
      case Field::kModule: {
        std::string_view file = base_name(record.pathname);
        // Drops the last extension only: "a.b.cpp" gives "a.b". Without a dot, rfind returns npos
        // and substr keeps the whole name.
        text = file.substr(0, file.rfind('.'));
        is_number = false;
        break;
      }
      case Field::kLevelno:
        number = record.levelno;
        break;
      case Field::kProcess:
        number = record.process;
        break;
      case Field::kLineno:
        number = record.lineno;
        break;
      case Field::kCreated:
        number = seconds_since_epoch(record.created);
        is_float = true;
        break;
      case Field::kMsecs:
        number = msecs_of(record.created);
        is_float = true;
        break;
      case Field::kLiteral:
        break;
    }
    if (is_number) {
      if (s.conversion == 'd') {
        text = std::to_string(static_cast<long long>(std::trunc(number)));
      } else if (s.conversion == 'f') {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f",
                      s.precision < 0 ? 6 : s.precision, number);
        text = buf;
      } else {
        text = is_float ? pytext::float_repr(number)
                        : std::to_string(static_cast<long long>(number));
      }
    } else if (s.precision >= 0 &&
               text.size() > static_cast<std::size_t>(s.precision)) {
      // For text the precision is the greatest length, in bytes: "%.4s" turns WARNING into WARN.
      text.resize(static_cast<std::size_t>(s.precision));
    }
    // The width is a minimum, so longer text stays whole. '-' wins over '0', and zeros go after a
    // minus sign: -5 with "04" becomes -005. Text fields are padded with spaces even when '0' is
    // given.
    if (text.size() < static_cast<std::size_t>(s.width)) {
      std::size_t pad = static_cast<std::size_t>(s.width) - text.size();
      if (s.left) {
        text.append(pad, ' ');
      } else if (s.zero && is_number) {
        text.insert(text[0] == '-' ? 1 : 0, pad, '0');
      } else {
        text.insert(0, pad, ' ');
      }
    }
    out += text;
  }
  return out;
}

std::shared_ptr<const Formatter> file_formatter() {
  // The pointer is made once and not destroyed, so the shared formatter still exists for code that
  // logs during exit.
  static const auto* formatter = new std::shared_ptr<const Formatter>(
      std::make_shared<Formatter>(kFileFormat, kFileDateFormat));
  return *formatter;
}

std::string ScreenFormatter::format_message(const LogRecord& record) const {
  // Info messages are shown bare; others get their level in front, as in "WARNING: disk full".
  if (record.levelno == kInfo) return record.message;
  return level_name(record.levelno) + ": " + record.message;
}

// -------------------------------------------------------------- handlers

Handler::Handler() = default;
Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  formatter_ = std::move(formatter);
}

std::string Handler::format(const LogRecord& record) const {
  static const Formatter* plain = new Formatter();
  return (formatter_ ? *formatter_ : *plain).format(record);
}

void Handler::handle(const LogRecord& record) {
  try {
    emit(record);
  } catch (const std::exception&) {
    // As Python's handleError: a broken handler must not break the code
    // that logs, but it must not fail unseen either.
    try {
      std::string report = "--- Logging error ---\n" +
                           format_exception(std::current_exception()) +
                           "Message: " + pytext::str_repr(record.message) +
                           "\n";
      os::write_all(STDERR_FILENO, report, "<stderr>");
    } catch (...) {
    }
  }
}

void StreamHandler::emit(const LogRecord& record) {
  // The newline is added here, so a format needs none at its end, and both go out in a single
  // write_all call.
  os::write_all(fd_, format(record) + "\n", "<fd " + std::to_string(fd_) + ">");
}

// append = false truncates the file. The open uses path_, since path has been moved from by then,
// so the class must declare path_ before fd_.
FileHandler::FileHandler(std::filesystem::path path, bool append)
    : path_(std::move(path)), fd_(detail::open_append(path_, !append)) {}

FileHandler::~FileHandler() = default;

void FileHandler::emit(const LogRecord& record) {
  if (!fd_.is_open()) return;
  os::write_all(fd_.get(), format(record) + "\n", path_.native());
}

void FileHandler::close() { fd_.reset(); }

// --------------------------------------------------------------- loggers

struct Registry {
  Logger root{"root", nullptr};
  // Sorted by name, so a parent (a prefix) always comes before its children.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

  Registry() { root.level_ = root.effective_ = kWarning; }

  static Registry& get() {
    // Never destroyed: code running in exit handlers may still log.
    static Registry* registry = new Registry;
    return *registry;
  }

  // Finds a logger or makes it. The parent is the nearest ancestor that exists: for "a.b.c" it
  // tries "a.b", then "a", then settles for root. No loggers are made for missing names in
  // between.
  Logger& logger(std::string_view name) {
    if (name.empty() || name == "root") return root;
    if (auto it = loggers.find(name); it != loggers.end()) return *it->second;

    Logger* parent = &root;
    for (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
      if (auto it = loggers.find(name.substr(0, dot)); it != loggers.end()) {
        parent = it->second.get();
        break;
      }
    }
    std::string key(name);
    auto* made = new Logger(key, parent);
    loggers.emplace(key, std::unique_ptr<Logger>(made));

    // Loggers made earlier below this name hung on a farther ancestor.
    std::string prefix = key + ".";
    for (auto it = loggers.lower_bound(prefix);
         it != loggers.end() && it->first.starts_with(prefix); ++it) {
      Logger* child = it->second.get();
      // A child moves only if the new logger is nearer than its parent. Making "a" when "a.b" and
      // "a.b.c" exist moves "a.b" from root to "a", while "a.b.c" stays under "a.b". root needs
      // its own test, as its name is longer than "a" and the size check would miss it.
      if (child->parent_ == &root ||
          child->parent_->name_.size() < key.size()) {
        child->parent_ = made;
      }
    }
    refresh();
    return *made;
  }

  // Effective levels are stored, so a disabled call costs one comparison;
  // levels change rarely and loggers are few.
  void refresh() {
    root.effective_ = root.level_;
    // With root at WARNING and "a" set to DEBUG, an unset "a.b" gets DEBUG in the same pass,
    // because "a" was done before it.
    for (auto& [name, l] : loggers) {
      l->effective_ = l->level_ != kNotSet ? l->level_ : l->parent_->effective_;
    }
  }
};

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent) {
  effective_ = parent_ ? parent_->effective_ : kNotSet;
}

// The level must be stored first, as refresh() reads it. kNotSet makes a logger below root follow
// its parent again.
void Logger::set_level(int level) {
  level_ = level;
  Registry::get().refresh();
}

void Logger::set_level(std::string_view level_name) {
  set_level(level_from_name(level_name));
}

// A null handler is ignored, and so is one already held, which would otherwise write each record
// twice.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
  if (!handler) return;
  for (const auto& held : handlers_) {
    if (held == handler) return;
  }
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::erase(handlers_, handler);
}

// Follows the same path as handle(): the walk ends after the first logger that does not propagate,
// whose own handlers still count.
bool Logger::has_handlers() const noexcept {
  for (const Logger* l = this; l; l = l->propagate ? l->parent_ : nullptr) {
    if (!l->handlers_.empty()) return true;
  }
  return false;
}

Logger& Logger::get_child(std::string_view suffix) const {
  // Children of root carry no "root." prefix: get_child("a") on it gives "a".
  if (!parent_) return get_logger(suffix);
  return get_logger(name_ + "." + std::string(suffix));
}

void Logger::exception(std::string_view message,
                       std::source_location where) noexcept {
  traceback(message, kError, where);
}

// Logs message with the exception being handled; outside a catch block the text is "NoneType:
// None", as in Python. The function is noexcept, so an exception that got past the catch below
// would end the program.
void Logger::traceback(std::string_view message, int level,
                       std::source_location where) noexcept {
  try {
    if (!is_enabled_for(level)) return;
    std::exception_ptr current = std::current_exception();
    std::string text = current ? format_exception(current) : "NoneType: None";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    emit_(level, message, where, &text);
  } catch (...) {
    // Called from catch blocks that are already handling a failure.
  }
}

void Logger::emit_(int level, std::string_view message,
                   const std::source_location& where,
                   const std::string* exc_text) {
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.message = message;
  record.created = std::chrono::system_clock::now();
  // Asked for each record, so a forked child logs its own id.
  record.process = static_cast<int>(::getpid());
  record.pathname = where.file_name();
  record.lineno = static_cast<int>(where.line());
  if (exc_text) record.exc_text = *exc_text;
  handle(record);
}

// Offers the record to this logger's handlers, then to each ancestor's while propagate holds. Only
// the handlers' levels are compared here; the level of an ancestor logger does not hold a record
// back.
void Logger::handle(const LogRecord& record) {
  std::size_t found = 0;
  for (Logger* l = this; l; l = l->propagate ? l->parent_ : nullptr) {
    // By index and by copy: a handler may change the list while it emits.
    for (std::size_t i = 0; i < l->handlers_.size(); ++i) {
      std::shared_ptr<Handler> handler = l->handlers_[i];
      // Counted even if the handler's level rejects the record: a lone handler at ERROR that skips
      // a WARNING must not send it to the last resort.
      ++found;
      if (record.levelno >= handler->level()) handler->handle(record);
    }
  }
  // With no handler on the whole path, warnings and worse still reach stderr, and lesser records
  // are dropped.
  if (found == 0 && record.levelno >= kWarning) {
    static StreamHandler* last_resort = new StreamHandler(STDERR_FILENO);
    last_resort->handle(record);
  }
}

Logger& get_logger(std::string_view dotted_name) {
  return Registry::get().logger(dotted_name);
}

}  // namespace tolvar::log
