// Calling into Python: functions, imports, script files, and modules made
// from C++ callables.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/pytext/str.hpp"
#include "tolvar/python/bridge.hpp"

namespace tolvar::python {

namespace py = pybind11;

namespace {

std::string read_file(const std::filesystem::path& path) {
  // The "e" in the mode opens the file close-on-exec, so a child process that execs does not
  // inherit it. The deleter closes it on each way out, the read failure included, and is not run
  // for a null pointer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) throw_os_error(errno, "open", path.string());
  std::string text;
  char buffer[65536];
  std::size_t count = 0;
  // A short count does not end the loop, a zero count does. Zero means end of file or a failure,
  // and ferror() below tells the two apart.
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, count);
  }
  if (std::ferror(file.get())) throw_os_error(errno, "read", path.string());
  return text;
}

// "a.b" is cut at 1 into "a", then from 2 to the end into "b". A trailing dot leaves an empty last
// part, which goes through the identifier check like the others instead of being dropped.
std::vector<std::string> module_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = name.find('.', begin);
    std::string_view part =
        name.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (!pytext::is_identifier(part)) {
      throw ValueError("python module name '" + std::string(name) +
                       "' is not a dotted name of identifiers");
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// Modules made by define_module, each with a reference kept, so a module
// cannot die and have its address reused by a stranger. Guarded by the GIL.
std::vector<PyObject*>& defined_modules() {
  static auto* modules = new std::vector<PyObject*>();
  return *modules;
}

// Compares identity, not name: a module that someone else put into sys.modules under one of our
// names does not count as ours.
bool is_defined_here(py::handle module) {
  const auto& modules = defined_modules();
  return std::find(modules.begin(), modules.end(), module.ptr()) !=
         modules.end();
}

// The callable moves into the closure, so the Python function object owns it and keeps it alive as
// long as Python holds the function. Arguments and result are converted under the GIL; the
// callable itself runs without it.
py::object make_function(const std::string& name, Callable function,
                         py::handle scope) {
  return py::cpp_function(
      [function = std::move(function)](py::args args,
                                       py::kwargs kwargs) -> py::object {
        return detail::run_cpp([&] {
          List positional;
          positional.reserve(args.size());
          for (py::handle arg : args)
            positional.push_back(detail::to_value(arg));
          Dict keywords;
          for (auto item : kwargs) {
            keywords.set(detail::to_value(item.first),
                         detail::to_value(item.second));
          }
          // Declared outside the block below so that it survives it: the block's end takes the GIL
          // back, which to_python needs. The GIL is also back when the callable throws, before
          // run_cpp sets the Python error.
          Value result;
          {
            // The call may block for long (a task running); other Python
            // threads go on meanwhile.
            py::gil_scoped_release nogil;
            result = function(positional, keywords);
          }
          return detail::to_python(result);
        });
      },
      py::name(name.c_str()), py::scope(scope));
}

}  // namespace

bool is_import_error(const PythonError& error) {
  return dynamic_cast<const PythonImportError*>(&error) != nullptr;
}

Value call(std::string_view module, std::string_view function, const List& args,
           const Dict& kwargs) {
  return detail::with_gil([&] {
    // For "a.b" this gives the module b itself, not the package a. The string copy supplies the
    // terminating NUL that a string_view need not have.
    py::module_ imported = py::module_::import(std::string(module).c_str());
    py::object callable =
        imported.attr(py::str(function.data(), function.size()));
    return detail::call_python(callable, args, kwargs);
  });
}

Value call_object(const Value& callable, const List& args, const Dict& kwargs) {
  // Asked before with_gil, so a value that is no Python object is refused without starting the
  // interpreter. The pointer is borrowed; `callable` keeps its object alive during the call.
  PyObject* object = detail::python_object(callable);
  if (!object)
    throw TypeError("'" + callable.type_name() +
                    "' object is not a Python callable");
  return detail::with_gil(
      [&] { return detail::call_python(object, args, kwargs); });
}

namespace {

// `from module import name`. With `quiet`, an import error is no error but
// nullopt, and no Python traceback is made for it: probing for an optional
// package then costs no more than the import attempt.
std::optional<Value> import_from(std::string_view module, std::string_view name,
                                 bool quiet) {
  return detail::with_gil([&]() -> std::optional<Value> {
    py::str attribute(name.data(), name.size());
    // A non-empty fromlist makes the import return the module "a.b" rather than its top package
    // "a", and lets `name` be a submodule that is not loaded yet.
    py::tuple fromlist = py::make_tuple(attribute);
    std::string module_name(module);
    py::object imported =
        py::reinterpret_steal<py::object>(PyImport_ImportModuleLevel(
            module_name.c_str(), nullptr, nullptr, fromlist.ptr(), 0));
    if (!imported) {
      // ModuleNotFoundError matches too, being a kind of ImportError, and so does an ImportError
      // raised by the module's own imports. A SyntaxError, say, is thrown even when quiet.
      if (quiet && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        return std::nullopt;
      }
      throw py::error_already_set();
    }
    // The C call leaves its failure in the error indicator, where it can be tested and cleared
    // without building a C++ exception first.
    PyObject* value = PyObject_GetAttr(imported.ptr(), attribute.ptr());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
      // Cleared before the calls below, since Python code must not run with an error pending.
      PyErr_Clear();
      if (quiet) return std::nullopt;
      // As the from-import statement says it.
      py::object file = py::getattr(imported, "__file__", py::none());
      std::string where = py::isinstance<py::str>(file)
                              ? "(" + detail::to_utf8(file) + ")"
                              : std::string("(unknown location)");
      py::str message("cannot import name '" + std::string(name) + "' from '" +
                      module_name + "' " + where);
      PyErr_SetImportError(message.ptr(), py::str(module_name).ptr(),
                           file.is_none() ? nullptr : file.ptr());
      throw py::error_already_set();
    }
    return detail::to_value(py::reinterpret_steal<py::object>(value));
  });
}

}  // namespace

Value import_attr(std::string_view module, std::string_view name) {
  // Without `quiet`, both paths that return nullopt throw instead, so there is a value to
  // dereference.
  return *import_from(module, name, false);
}

std::optional<Value> try_import_attr(std::string_view module,
                                     std::string_view name) {
  return import_from(module, name, true);
}

bool module_available(std::string_view module) {
  return detail::with_gil([&] {
    try {
      // This really runs the import: the module's top-level code executes, and a module that is
      // present but fails on an ImportError of its own counts as unavailable.
      py::module_::import(std::string(module).c_str());
      return true;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ImportError)) return false;
      throw;
    }
  });
}

ObjectRef exec_file(const std::filesystem::path& path, const Dict& globals) {
  // Read before the GIL is taken, so other Python threads are not held up by the disk, and an
  // unreadable file fails before the interpreter is started.
  std::string source = read_file(path);
  Value module = detail::with_gil([&] {
    // The module is not entered in sys.modules, so running a file twice gives two separate
    // namespaces. Its name is the stem: "jobs/build.py" becomes "build".
    py::object created = py::reinterpret_steal<py::object>(PyModule_NewObject(
        detail::to_python(Value(path.stem().string())).ptr()));
    if (!created) throw py::error_already_set();
    py::dict names = created.attr("__dict__");
    names["__builtins__"] = py::module_::import("builtins");
    names["__file__"] = detail::to_python(Value(path.string()));
    // Set after the two names above, so a caller's own "__file__" entry replaces the default.
    for (std::size_t i = 0; i < globals.size(); ++i) {
      names[detail::to_python(globals.key_at(i))] =
          detail::to_python(globals.value_at(i));
    }
    // compile() of the bytes honours a coding declaration, as python3 does.
    py::object code =
        py::module_::import("builtins")
            .attr("compile")(py::bytes(source),
                             detail::to_python(Value(path.string())), "exec");
    // One dict serves as globals and locals, as for a module's top level, so functions defined by
    // the script can see its other names.
    PyObject* result = PyEval_EvalCode(code.ptr(), names.ptr(), names.ptr());
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
    return detail::to_value(created);
  });
  return module.as_object();
}

void define_module(std::string_view name,
                   const std::map<std::string, Callable>& functions,
                   const Dict& attributes) {
  // The whole name is checked first, so a malformed one leaves no parent modules behind.
  std::vector<std::string> parts = module_parts(name);
  detail::with_gil([&] {
    py::dict modules =
        py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    py::object parent;
    std::string dotted;
    for (const std::string& part : parts) {
      // For "a.b" this is "a" in the first round and "a.b" in the second, the full names that
      // sys.modules is keyed by.
      dotted += dotted.empty() ? part : "." + part;
      py::str key(dotted);
      py::object module;
      if (modules.contains(key)) {
        module = modules[key];
        if (!is_defined_here(module)) {
          throw ValueError(
              "python module '" + dotted +
              "' exists already and was not made by define_module");
        }
      } else {
        module =
            py::reinterpret_steal<py::object>(PyModule_NewObject(key.ptr()));
        if (!module) throw py::error_already_set();
        modules[key] = module;
        // This extra reference is the list's own and is not given back, even if the entry is later
        // removed from sys.modules.
        defined_modules().push_back(module.inc_ref().ptr());
      }
      if (parent) {
        // A parent is a package, so importing a missing child says "No
        // module named" rather than "is not a package".
        if (!py::hasattr(parent, "__path__"))
          parent.attr("__path__") = py::list();
        py::setattr(parent, py::str(part), module);
      }
      parent = module;
    }
    // After the loop `parent` is the module of the last part, so functions and attributes go
    // there. Defining a name again replaces it and leaves the module's other names alone.
    for (const auto& [function_name, function] : functions) {
      py::setattr(parent, py::str(function_name),
                  make_function(function_name, function, parent));
    }
    // Attributes come after functions, so an attribute with a function's name wins.
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      const Value& key = attributes.key_at(i);
      if (!key.is_text()) {
        throw TypeError("python module '" + std::string(name) +
                        "': attribute names must be text, not " +
                        key.type_name());
      }
      py::setattr(parent, py::str(key.as_text()),
                  detail::to_python(attributes.value_at(i)));
    }
  });
}

}  // namespace tolvar::python
