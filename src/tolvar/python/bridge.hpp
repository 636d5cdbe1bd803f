#pragma once
// Private to tolvar::python: the pieces its sources share. Everything here
// expects the GIL to be held unless it says otherwise.

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/python.hpp"
#include "tolvar/value.hpp"

namespace tolvar::python::detail {

namespace py = pybind11;

/// Throws the C++ form of the Python error `e`: tolvar's KeyboardInterrupt
/// or SystemExit, PythonImportError, or PythonError.
[[noreturn]] void throw_cpp(py::error_already_set& e);

/// Sets the Python error indicator from a C++ exception, as the matching
/// Python exception. Never throws.
void set_python_error(std::exception_ptr error) noexcept;

/// Runs C++ code called from Python: a C++ exception is raised in Python
/// instead (pybind11 restores the error we set when it catches
/// error_already_set).
template <class F>
auto run_cpp(F&& f) -> decltype(f()) {
  std::exception_ptr error;
  try {
    return f();
  } catch (py::error_already_set&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  set_python_error(error);
  throw py::error_already_set();
}

/// The frame of every entry point: start, take the GIL, convert errors.
template <class F>
auto with_gil(F&& f) -> decltype(f()) {
  ensure_started();
  py::gil_scoped_acquire gil;
  try {
    return f();
  } catch (py::error_already_set& e) {
    throw_cpp(e);
  }
}

py::object to_python(const Value& value);
Value to_value(py::handle object);
py::tuple to_python_args(const List& args);
py::dict to_python_dict(const Dict& kwargs);

/// The Python object behind a handle Value, or nullptr when `value` is not
/// a Python object.
PyObject* python_object(const Value& value);

/// Python's str(x) as UTF-8; throws error_already_set when str() fails.
std::string to_utf8(py::handle text);
std::string str_of(py::handle object);
std::string type_name_of(py::handle object);

/// callable(*args, **kwargs), converted back.
Value call_python(py::handle callable, const List& args, const Dict& kwargs);

}  // namespace tolvar::python::detail
