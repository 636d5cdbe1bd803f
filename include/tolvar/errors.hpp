#pragma once
// Error kinds. Ordinary errors are std::exceptions; ours derive from
// tolvar::Exception and carry the Python kind name that messages, stored
// tracebacks and reports show. An interrupt or exit request derives from
// BaseException, which is NOT a std::exception, so
// `catch (const std::exception&)` means "ordinary" exactly.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"

namespace tolvar {

class Value;

/// One frame of a traceback, as Python prints it.
struct TOLVAR_API Frame {
  std::string file;
  int line = 0;
  std::string function;
  std::string source;  // the line's text, may be empty
};

class TOLVAR_API Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  /// Python's kind name ("ValueError").
  virtual const char* kind() const noexcept { return "Exception"; }
  /// Frames known for this error, outermost first; Python errors carry
  /// their own.
  const std::vector<Frame>& frames() const noexcept { return frames_; }
  void add_frame(Frame frame) { frames_.push_back(std::move(frame)); }
  /// Python's str(e): the message (KeyError quotes its key).
  virtual std::string text() const { return what(); }

 private:
  std::vector<Frame> frames_;
};

#define TOLVAR_DECLARE_ERROR(Name, Base)                          \
  class TOLVAR_API Name : public Base {                           \
   public:                                                        \
    using Base::Base;                                             \
    const char* kind() const noexcept override { return #Name; } \
  }

TOLVAR_DECLARE_ERROR(ValueError, Exception);
TOLVAR_DECLARE_ERROR(UnicodeDecodeError, ValueError);
TOLVAR_DECLARE_ERROR(TypeError, Exception);
TOLVAR_DECLARE_ERROR(AttributeError, Exception);
TOLVAR_DECLARE_ERROR(LookupError, Exception);
TOLVAR_DECLARE_ERROR(IndexError, LookupError);
TOLVAR_DECLARE_ERROR(RuntimeError, Exception);
TOLVAR_DECLARE_ERROR(NotImplementedError, RuntimeError);
TOLVAR_DECLARE_ERROR(AssertionError, Exception);
TOLVAR_DECLARE_ERROR(ImportError, Exception);
TOLVAR_DECLARE_ERROR(ModuleNotFoundError, ImportError);
TOLVAR_DECLARE_ERROR(TimeoutError, Exception);

/// KeyError's text form is the key's repr, as Python's: KeyError: 'name'.
class TOLVAR_API KeyError : public LookupError {
 public:
  /// `key` is the key's text; it is quoted in text().
  explicit KeyError(const std::string& key);
  KeyError(const Value& key);
  const char* kind() const noexcept override { return "KeyError"; }
  std::string text() const override { return quoted_; }
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
  std::string quoted_;
};

/// An operating-system error: the call, the path and strerror(errno).
class TOLVAR_API OSError : public Exception {
 public:
  /// what() reads "[Errno N] strerror: 'path'" when a path is given, as
  /// Python's; `message` replaces strerror when not empty.
  OSError(int err, std::string message, std::string filename = {});
  /// A message of our own, without errno.
  explicit OSError(const std::string& message);
  const char* kind() const noexcept override { return "OSError"; }
  int error_code() const noexcept { return errno_; }
  const std::string& filename() const noexcept { return filename_; }

 private:
  int errno_ = 0;
  std::string filename_;
};

#define TOLVAR_DECLARE_OS_ERROR(Name)                             \
  class TOLVAR_API Name : public OSError {                        \
   public:                                                        \
    using OSError::OSError;                                       \
    const char* kind() const noexcept override { return #Name; } \
  }
TOLVAR_DECLARE_OS_ERROR(FileNotFoundError);
TOLVAR_DECLARE_OS_ERROR(PermissionError);
TOLVAR_DECLARE_OS_ERROR(FileExistsError);
TOLVAR_DECLARE_OS_ERROR(IsADirectoryError);
TOLVAR_DECLARE_OS_ERROR(NotADirectoryError);
TOLVAR_DECLARE_OS_ERROR(ConnectionError);
#undef TOLVAR_DECLARE_OS_ERROR
#undef TOLVAR_DECLARE_ERROR

/// Throws the OSError subclass that fits `err` (ENOENT: FileNotFoundError,
/// EACCES/EPERM: PermissionError, ...), with "call: path: strerror" text
/// when `call` is given.
[[noreturn]] TOLVAR_API void throw_os_error(int err, std::string_view call,
                                           std::string_view path = {});

/// Not an ordinary error: an interrupt or an exit request.
class TOLVAR_API BaseException {
 public:
  explicit BaseException(std::string message = {}) : message_(std::move(message)) {}
  virtual ~BaseException();
  virtual const char* kind() const noexcept { return "BaseException"; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

class TOLVAR_API KeyboardInterrupt : public BaseException {
 public:
  explicit KeyboardInterrupt(std::string message = {}, int signal = 0)
      : BaseException(std::move(message)), signal_(signal) {}
  const char* kind() const noexcept override { return "KeyboardInterrupt"; }
  /// The signal it stands for; 0 when it did not come from one.
  int signal() const noexcept { return signal_; }

 private:
  int signal_;
};

class TOLVAR_API SystemExit : public BaseException {
 public:
  explicit SystemExit(int code = 0)
      : BaseException(std::to_string(code)), code_(code) {}
  const char* kind() const noexcept override { return "SystemExit"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

/// Python's kind name of any exception: ours report their own; foreign
/// standard ones map (std::invalid_argument: ValueError, std::out_of_range:
/// IndexError, std::bad_alloc: MemoryError, other: RuntimeError). Never
/// throws.
TOLVAR_API std::string kind_of(std::exception_ptr error) noexcept;
/// Python's str(e) of any exception. Never throws.
TOLVAR_API std::string text_of(std::exception_ptr error) noexcept;
/// "Kind: text", or "Kind" alone for an empty text, as Python's last
/// traceback line. Never throws.
TOLVAR_API std::string exception_line(std::exception_ptr error) noexcept;

/// The traceback text: "Traceback (most recent call last):", the frames we
/// know, then "Kind: message" and a line end. Python errors from the
/// embedded interpreter keep their own traceback. Never throws.
TOLVAR_API std::string format_exception(std::exception_ptr error) noexcept;

/// Hook for the embedded interpreter: errors it throws carry a ready
/// traceback text.
class TOLVAR_API PythonError : public Exception {
 public:
  PythonError(std::string kind, std::string message, std::string traceback);
  const char* kind() const noexcept override { return kind_.c_str(); }
  const std::string& traceback() const noexcept { return traceback_; }

 private:
  std::string kind_;
  std::string traceback_;
};

}  // namespace tolvar
