/*
 * Builds the message texts of the error classes and turns exceptions into Python-style text. Going
 * in, throw_os_error picks an OSError subclass from an errno value. Going out, format_exception
 * puts a traceback above exception_line, which joins the results of kind_of and text_of. These
 * take an exception_ptr and rethrow it to let the catch clauses sort out its type, and a null
 * pointer is accepted throughout.
 */
#include "tolvar/errors.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>

#include "tolvar/pytext.hpp"
#include "tolvar/value.hpp"

namespace tolvar {

// The message is the key's repr, while key_ keeps the plain text.
KeyError::KeyError(const std::string& key)
    : LookupError(pytext::str_repr(key)), key_(key), quoted_(pytext::str_repr(key)) {}

KeyError::KeyError(const Value& key)
    : LookupError(key.repr()), key_(key.str()), quoted_(key.repr()) {}

namespace {
// An empty message falls back to the system's text for `err`. On Linux, 2 with file x gives
// "[Errno 2] No such file or directory: 'x'".
std::string os_text(int err, const std::string& message, const std::string& filename) {
  std::string text = "[Errno " + std::to_string(err) + "] " +
                     (message.empty() ? std::strerror(err) : message);
  if (!filename.empty()) text += ": " + pytext::str_repr(filename);
  return text;
}
}  // namespace

// The base is initialized before the members, so os_text reads `filename` before it is moved from.
OSError::OSError(int err, std::string message, std::string filename)
    : Exception(os_text(err, message, filename)), errno_(err), filename_(std::move(filename)) {}

OSError::OSError(const std::string& message) : Exception(message) {}

// Never returns. With call "open", the message starts "open failed: " and the system's text
// follows.
void throw_os_error(int err, std::string_view call, std::string_view path) {
  std::string message = std::strerror(err);
  if (!call.empty()) message = std::string(call) + " failed: " + message;
  std::string file(path);
  switch (err) {
    case ENOENT: throw FileNotFoundError(err, message, file);
    case EACCES:
    case EPERM: throw PermissionError(err, message, file);
    case EEXIST: throw FileExistsError(err, message, file);
    case EISDIR: throw IsADirectoryError(err, message, file);
    case ENOTDIR: throw NotADirectoryError(err, message, file);
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE: throw ConnectionError(err, message, file);
    default: throw OSError(err, message, file);
  }
}

BaseException::~BaseException() = default;

PythonError::PythonError(std::string kind, std::string message, std::string traceback)
    : Exception(std::move(message)), kind_(std::move(kind)), traceback_(std::move(traceback)) {}

// Standard exceptions get the name of a Python counterpart: std::stoi("x") throws
// std::invalid_argument, reported as ValueError. Whatever matches no clause counts as
// RuntimeError.
std::string kind_of(std::exception_ptr error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
    return "NoneType";
  } catch (const Exception& e) {
    return e.kind();
  } catch (const BaseException& e) {
    return e.kind();
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "IndexError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (...) {
    return "RuntimeError";
  }
}

std::string text_of(std::exception_ptr error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
    return {};
  } catch (const Exception& e) {
    // Building text() may itself throw, and an exception leaving a noexcept function would
    // terminate the process; what() stands in.
    try {
      return e.text();
    } catch (...) {
      return e.what();
    }
  } catch (const SystemExit& e) {
    return e.message();
  } catch (const BaseException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string exception_line(std::exception_ptr error) noexcept {
  try {
    std::string text = text_of(error);
    std::string kind = kind_of(error);
    // Without text the colon is dropped too, so a null error gives just "NoneType".
    return text.empty() ? kind : kind + ": " + text;
  } catch (...) {
    return "Exception";
  }
}

std::string format_exception(std::exception_ptr error) noexcept {
  try {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const PythonError& e) {
      // A traceback carried over from Python is returned as it is. An empty one falls through to
      // the frames below.
      if (!e.traceback().empty()) return e.traceback();
    } catch (...) {
    }
    std::string out = "Traceback (most recent call last):\n";
    // Errors other than Exception have no frames to list and get only the header and the last
    // line. If formatting a frame throws, the lines added so far are kept.
    try {
      if (error) std::rethrow_exception(error);
    } catch (const Exception& e) {
      for (const Frame& f : e.frames()) {
        out += "  File \"" + f.file + "\", line " + std::to_string(f.line) + ", in " +
               f.function + "\n";
        if (!f.source.empty()) out += "    " + f.source + "\n";
      }
    } catch (...) {
    }
    return out + exception_line(error) + "\n";
  } catch (...) {
    return "Traceback (most recent call last):\nException\n";
  }
}

}  // namespace tolvar
