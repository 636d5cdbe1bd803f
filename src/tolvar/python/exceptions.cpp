// Exceptions crossing between C++ and Python, both ways, in one place.

#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "tolvar/pytext.hpp"
#include "tolvar/python/bridge.hpp"

namespace tolvar::python::detail {

namespace {

// A tolvar::BaseException raised in Python carries the original, so the
// very same interrupt or exit request comes out again on the C++ side.
constexpr const char* kOriginAttribute = "_tolvar_origin";
constexpr const char* kOriginCapsule = "tolvar.exception_ptr";

// str() of an exception, as the traceback module shows a failing one.
std::string safe_str(py::handle value) {
  try {
    return str_of(value);
  } catch (py::error_already_set&) {
    return "<exception str() failed>";
  }
}

std::string format_traceback(const py::object& type, const py::object& value,
                             const py::object& trace, const std::string& line) {
  try {
    py::object lines =
        py::module_::import("traceback")
            .attr("format_exception")(type, value, trace ? trace : py::none());
    return to_utf8(py::str("").attr("join")(lines));
  } catch (py::error_already_set&) {
    return line + "\n";
  }
}

std::exception_ptr origin_of(const py::object& value) {
  if (!value || !PyObject_HasAttrString(value.ptr(), kOriginAttribute))
    return nullptr;
  py::object capsule = value.attr(kOriginAttribute);
  auto* origin = static_cast<std::exception_ptr*>(
      PyCapsule_GetPointer(capsule.ptr(), kOriginCapsule));
  if (!origin) {
    PyErr_Clear();
    return nullptr;
  }
  return *origin;
}

int exit_code_of(const py::object& value) {
  py::object code = value.attr("code");
  if (code.is_none()) return 0;
  if (PyLong_Check(code.ptr())) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (overflow == 0 && number >= INT_MIN && number <= INT_MAX)
      return static_cast<int>(number);
  }
  // sys.exit("message") and other objects exit with status 1, as Python.
  return 1;
}

void raise(PyObject* type, const py::object& argument) {
  py::object instance = py::reinterpret_borrow<py::object>(type)(argument);
  PyErr_SetObject(type, instance.ptr());
}

void raise_base(PyObject* type, const py::object& argument,
                std::exception_ptr origin) {
  py::object instance = py::reinterpret_borrow<py::object>(type)(argument);
  py::capsule capsule(new std::exception_ptr(std::move(origin)), kOriginCapsule,
                      [](PyObject* self) {
                        delete static_cast<std::exception_ptr*>(
                            PyCapsule_GetPointer(self, kOriginCapsule));
                      });
  instance.attr(kOriginAttribute) = capsule;
  PyErr_SetObject(type, instance.ptr());
}

// The Python builtin for each of our kinds; a kind not listed is raised as
// RuntimeError("Kind: message").
PyObject* builtin_for(std::string_view kind) {
  struct Row {
    std::string_view kind;
    PyObject* type;
  };
  const Row rows[] = {
      {"ValueError", PyExc_ValueError},
      // Python's needs five arguments; its base ValueError keeps `except`.
      {"UnicodeDecodeError", PyExc_ValueError},
      {"TypeError", PyExc_TypeError},
      {"AttributeError", PyExc_AttributeError},
      {"LookupError", PyExc_LookupError},
      {"IndexError", PyExc_IndexError},
      {"KeyError", PyExc_KeyError},
      {"RuntimeError", PyExc_RuntimeError},
      {"NotImplementedError", PyExc_NotImplementedError},
      {"AssertionError", PyExc_AssertionError},
      {"ImportError", PyExc_ImportError},
      {"ModuleNotFoundError", PyExc_ModuleNotFoundError},
      {"TimeoutError", PyExc_TimeoutError},
      {"MemoryError", PyExc_MemoryError},
      {"OSError", PyExc_OSError},
      {"FileNotFoundError", PyExc_FileNotFoundError},
      {"PermissionError", PyExc_PermissionError},
      {"FileExistsError", PyExc_FileExistsError},
      {"IsADirectoryError", PyExc_IsADirectoryError},
      {"NotADirectoryError", PyExc_NotADirectoryError},
      {"ConnectionError", PyExc_ConnectionError},
  };
  for (const Row& row : rows) {
    if (row.kind == kind) return row.type;
  }
  return nullptr;
}

void raise_kind(std::string_view kind, const std::string& message,
                std::exception_ptr error) {
  if (PyObject* type = builtin_for(kind)) {
    raise(type, py::str(message));
  } else {
    raise(PyExc_RuntimeError, py::str(exception_line(error)));
  }
}

// An OSError with an errno is raised as Python builds one, OSError(errno,
// strerror, filename), so e.errno and e.filename are there and str(e) reads
// the same "[Errno N] text: 'file'".
void raise_os_error(const OSError& e, std::exception_ptr error) {
  PyObject* type = builtin_for(e.kind());
  if (!type) type = PyExc_OSError;
  std::string_view text = e.what();
  std::string prefix = "[Errno " + std::to_string(e.error_code()) + "] ";
  std::string suffix =
      e.filename().empty() ? "" : ": " + pytext::str_repr(e.filename());
  if (e.error_code() == 0 || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    raise_kind(e.kind(), e.what(), error);
    return;
  }
  text.remove_prefix(prefix.size());
  text.remove_suffix(suffix.size());
  py::object instance = e.filename().empty()
                            ? py::reinterpret_borrow<py::object>(type)(
                                  e.error_code(), py::str(std::string(text)))
                            : py::reinterpret_borrow<py::object>(type)(
                                  e.error_code(), py::str(std::string(text)),
                                  to_python(Value(e.filename())));
  PyErr_SetObject(type, instance.ptr());
}

// An error that came out of Python and goes back in keeps its builtin kind.
void raise_python_error(const PythonError& e, std::exception_ptr error) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* type = PyDict_GetItemString(builtins, e.kind());
  if (type && PyExceptionClass_Check(type) &&
      PyObject_IsSubclass(type, PyExc_Exception) == 1) {
    PyObject* instance = PyObject_CallOneArg(type, py::str(e.what()).ptr());
    if (instance) {
      PyErr_SetObject(type, instance);
      Py_DECREF(instance);
      return;
    }
    PyErr_Clear();
  }
  raise(PyExc_RuntimeError, py::str(exception_line(error)));
}

}  // namespace

void throw_cpp(py::error_already_set& e) {
  const py::object& type = e.type();
  const py::object& value = e.value();
  if (std::exception_ptr origin = origin_of(value))
    std::rethrow_exception(origin);
  if (e.matches(PyExc_KeyboardInterrupt))
    throw KeyboardInterrupt(safe_str(value));
  if (e.matches(PyExc_SystemExit)) throw SystemExit(exit_code_of(value));

  std::string kind = to_utf8(type.attr("__name__"));
  std::string message = safe_str(value);
  std::string line = message.empty() ? kind : kind + ": " + message;
  std::string traceback = format_traceback(type, value, e.trace(), line);
  if (e.matches(PyExc_ImportError))
    throw PythonImportError(kind, message, traceback);
  throw PythonError(kind, message, traceback);
}

void set_python_error(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const KeyboardInterrupt& e) {
      // The same signal may be waiting to raise in Python too: one is enough.
      if (PyErr_CheckSignals() < 0) PyErr_Clear();
      raise_base(PyExc_KeyboardInterrupt, py::str(e.message()), error);
    } catch (const SystemExit& e) {
      raise_base(PyExc_SystemExit, py::int_(e.code()), error);
    } catch (const BaseException& e) {
      raise_base(PyExc_BaseException, py::str(exception_line(error)), error);
    } catch (const PythonError& e) {
      raise_python_error(e, error);
    } catch (const KeyError& e) {
      raise(PyExc_KeyError, to_python(Value(e.key())));
    } catch (const OSError& e) {
      raise_os_error(e, error);
    } catch (const Exception& e) {
      raise_kind(e.kind(), e.what(), error);
    } catch (const std::exception& e) {
      raise_kind(kind_of(error), e.what(), error);
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
  } catch (py::error_already_set& failure) {
    // Building the Python exception failed; raise that failure instead.
    failure.restore();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot convert a C++ exception for Python");
  }
}

}  // namespace tolvar::python::detail
