// tolvar.runvex.sundry for the python3 that runs test scripts: a CPython
// extension over the functions of the tolvar module of the same name. It
// links no libpython (the python3 that imports it is the interpreter), and
// a script's process has no runner, so init_runtime and
// reset_global_runvex fail there as they fail without one.

#include <pybind11/pybind11.h>

#include <exception>
#include <filesystem>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/sundry.hpp"
#include "tolvar/value.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// The load waits for the first call that needs it, so importing the extension loads nothing. A
// load that throws leaves the static unset, and the next call tries again.
const tolvar::module::Module& sundry() {
  static const tolvar::module::Module& loaded = tolvar::module::load("tolvar.runvex.sundry");
  return loaded;
}

// F is a plain function type, such as bool(const fs::path&, std::string_view). It has to match the
// signature of the function registered under that name in sundry.cpp, so change both together.
template <class F>
F* function(const char* name) {
  return sundry().function<F>(name);
}

// os.fspath takes a str or an object with __fspath__ and raises TypeError for anything else, so a
// number isn't quietly turned into a file name. It runs Python code, so callers need the GIL.
std::string path_of(const py::handle& path) {
  return py::str(py::module_::import("os").attr("fspath")(path));
}

// A count as the C++ side compares it: numbers as numbers (True is 1, as
// in Python), anything else as a value no count equals.
tolvar::Value count_of(const py::handle& n) {
  // Python's bool is a subclass of int, so this test has to come before the int one.
  if (py::isinstance<py::bool_>(n)) return tolvar::Value(std::int64_t{n.cast<bool>()});
  if (py::isinstance<py::int_>(n)) return tolvar::Value(n.cast<std::int64_t>());
  if (py::isinstance<py::float_>(n)) return tolvar::Value(n.cast<double>());
  // Keeps "unlimited" as text, which file_contains_regex looks for; a text such as "3" equals no
  // count.
  if (py::isinstance<py::str>(n)) return tolvar::Value(n.cast<std::string>());
  return tolvar::Value(std::string(py::repr(n)));
}

// Our exceptions as the Python builtins of their kinds.
void raise_python(std::exception_ptr error) {
  // Handlers are tried from the top, so KeyError and OSError are settled before the general
  // Exception. An exception matching none of them leaves this function, and pybind11 offers it to
  // its next translator.
  try {
    std::rethrow_exception(error);
  } catch (const tolvar::KeyError& e) {
    PyErr_SetObject(PyExc_KeyError, py::str(e.key()).ptr());
  } catch (const tolvar::OSError& e) {
    PyObject* type = PyExc_OSError;
    std::string kind = e.kind();
    if (kind == "FileNotFoundError") type = PyExc_FileNotFoundError;
    else if (kind == "PermissionError") type = PyExc_PermissionError;
    else if (kind == "IsADirectoryError") type = PyExc_IsADirectoryError;
    else if (kind == "NotADirectoryError") type = PyExc_NotADirectoryError;
    else if (kind == "FileExistsError") type = PyExc_FileExistsError;
    PyErr_SetString(type, e.what());
  } catch (const tolvar::Exception& e) {
    std::string kind = e.kind();
    PyObject* type = PyExc_RuntimeError;
    // Python's UnicodeDecodeError can't be built from a message alone, so its base class
    // ValueError stands in. Kinds not listed here become RuntimeError.
    if (kind == "ValueError" || kind == "UnicodeDecodeError") type = PyExc_ValueError;
    else if (kind == "TypeError") type = PyExc_TypeError;
    else if (kind == "AssertionError") type = PyExc_AssertionError;
    else if (kind == "AttributeError") type = PyExc_AttributeError;
    PyErr_SetString(type, e.what());
  }
}

}  // namespace

PYBIND11_MODULE(sundry, m) {
  m.doc() = "tolvar's file and results-summary helpers, for test scripts";
  py::register_exception_translator(raise_python);

  m.def(
      "file_contains_str",
      [](py::object file, std::string text) {
        std::string path = path_of(file);
        // From here on only C++ values are used, so other Python threads may run during the read.
        // The destructor takes the GIL back on a throw too, before raise_python needs it.
        py::gil_scoped_release nogil;
        return function<bool(const fs::path&, std::string_view)>("file_contains_str")(path, text);
      },
      py::arg("_file"), py::arg("_str"));
  // With n_times=2 and five matches, the search stops at the third and the answer is False;
  // "unlimited" is content with one.
  m.def(
      "file_contains_regex",
      [](py::object file, py::object pattern, py::object n_times) {
        std::string path = path_of(file);
        std::string text = py::str(pattern);
        tolvar::Value count = count_of(n_times);
        py::gil_scoped_release nogil;
        return function<bool(const fs::path&, std::string_view, const tolvar::Value&)>(
            "file_contains_regex")(path, text, count);
      },
      py::arg("_file"), py::arg("_regex"), py::arg("n_times") = "unlimited");
  // Subdirectories stay. A file that can't be removed is reported on C's stdout, which a replaced
  // sys.stdout doesn't see, and the loop goes on.
  m.def(
      "empty_dir",
      [](py::object dir) {
        std::string path = path_of(dir);
        py::gil_scoped_release nogil;
        function<void(const fs::path&)>("empty_dir")(path);
      },
      py::arg("path"));
  m.def(
      "copytree",
      [](py::object src, py::object dst, bool symlinks, py::object ignore) {
        std::string from = path_of(src), to = path_of(dst);
        // A callable crosses only as its repr text, so C++ never calls back into Python while the
        // GIL is released.
        tolvar::Value handed = ignore.is_none() ? tolvar::Value() : tolvar::Value(std::string(py::repr(ignore)));
        py::gil_scoped_release nogil;
        function<void(const fs::path&, const fs::path&, bool, const tolvar::Value&)>("copytree")(
            from, to, symlinks, handed);
      },
      py::arg("src"), py::arg("dst"), py::arg("symlinks") = false,
      py::arg("ignore") = py::none());
  m.def(
      "get_results_summary",
      [](py::object file) {
        std::string path = path_of(file);
        // The GIL stays held here. Each known result name starts at 0, so a file with only passed
        // set to 3 still gives all nine keys.
        tolvar::Dict summary = function<tolvar::Dict(const fs::path&)>("get_results_summary")(path);
        py::dict out;
        for (std::size_t i = 0; i < summary.size(); ++i)
          out[py::str(summary.key_at(i).str())] = summary.value_at(i).as_int();
        return out;
      },
      py::arg("path"));
  m.def(
      "init_runtime",
      [](py::object runtime, py::object) {
        throw tolvar::TypeError("init_runtime() needs a RunvexRuntime, which only a job run has, "
                                "not " + std::string(py::str(py::type::of(runtime).attr("__name__"))));
      },
      py::arg("runtime"), py::arg("jobfile") = py::none());
  m.def("reset_global_runvex", [] {
    // The runner core is not among this process's modules.
    tolvar::module::loaded_module("tolvar.runvex.main");
  });
}
