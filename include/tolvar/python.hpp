#pragma once
// tolvar::python owns the embedded interpreter. It starts on first use,
// once per process, and is never finalized. The GIL is held only inside
// this module: every function here takes it and gives it back, so callers
// never see Python types, only tolvar::Value and std types.
//
// Conversions: None, bool, int (64-bit), float, str (UTF-8), list and
// tuple (List), dict (Dict, in order, any key kind) map to Values both
// ways; any other Python object becomes an Object handle whose getattr,
// getitem, str, repr, truthy and type_name call into Python, and a C++
// Object passed to Python becomes a proxy calling back into C++. A handle
// or proxy crossing back unwraps to the original object.
//
// Errors: a Python exception reaching C++ is thrown as PythonError (kind =
// the exception class name, traceback = traceback.format_exception's text),
// PythonImportError for ImportError and its subclasses; Python's
// KeyboardInterrupt and SystemExit become tolvar's. C++ exceptions thrown
// by C++ callables called from Python are raised there as the matching
// builtin (ValueError, KeyError, OSError kinds, ...), other kinds as
// RuntimeError("Kind: message"); tolvar::KeyboardInterrupt and SystemExit
// as Python's, so an interrupt never turns into an ordinary error.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/value.hpp"

namespace tolvar::python {

/// A Python ImportError (or subclass) that reached C++: "not installed".
class TOLVAR_API PythonImportError : public PythonError {
 public:
  using PythonError::PythonError;
};

/// Starts the interpreter unless it runs already. Every other function
/// calls it, so an explicit call is needed only to pay the start early.
/// Throws RuntimeError when libpython cannot be loaded or started.
TOLVAR_API void ensure_started();
TOLVAR_API bool is_started() noexcept;

/// Brackets a fork(2) of a process that may have started Python: take the
/// GIL and Python's fork locks before, release them in both processes
/// after. No-ops while the interpreter has not started.
TOLVAR_API void before_fork();
TOLVAR_API void after_fork_parent();
TOLVAR_API void after_fork_child();

/// While on, a signal noted by tolvar::interrupt also interrupts the
/// Python code the main thread runs, as Ctrl-C interrupts a Python
/// program: a loop or a time.sleep() gets KeyboardInterrupt at once.
/// Turning it off drops such an interrupt not yet raised. Call from the
/// main thread.
TOLVAR_API void set_interrupt_forwarding(bool on);

/// Whether `error` came from an ImportError or a subclass of it.
TOLVAR_API bool is_import_error(const PythonError& error);

/// module.function(*args, **kwargs).
TOLVAR_API Value call(std::string_view module, std::string_view function,
                      const List& args = {}, const Dict& kwargs = {});
/// callable(*args, **kwargs) for a Python object handle (a function from
/// import_attr or from a script's globals). Throws TypeError when
/// `callable` is not a Python object.
TOLVAR_API Value call_object(const Value& callable, const List& args = {},
                             const Dict& kwargs = {});
/// `from module import name`: a missing name is a PythonImportError too.
TOLVAR_API Value import_attr(std::string_view module, std::string_view name);
/// import_attr, or nullopt where that would throw PythonImportError; no
/// traceback is made then, so probing for an optional package is cheap.
TOLVAR_API std::optional<Value> try_import_attr(std::string_view module,
                                                std::string_view name);
/// Whether `module` imports. Only an import error means false; any other
/// error propagates as PythonError.
TOLVAR_API bool module_available(std::string_view module);
/// The interpreter's module search path: TOLVAR_PYTHONPATH, PYTHONPATH,
/// then the standard library and Debian's dist-packages.
TOLVAR_API std::vector<std::string> search_path();
/// Whether `module` (dotted) is on the search path as a package or a module
/// file, judged without starting the interpreter: a process that has none
/// pays for one only where an optional package is installed. Zip archives
/// on the path are not looked into.
TOLVAR_API bool module_on_path(std::string_view module);

/// Runs a Python script file in a fresh module namespace preset with
/// `globals` (`__file__` is the path, `__name__` the file's stem unless
/// given) and returns that module as an Object handle, so its functions
/// are reached with getattr and call_object. Throws FileNotFoundError (or
/// the fitting OSError) when the file cannot be read, PythonError when the
/// script fails.
TOLVAR_API ObjectRef exec_file(const std::filesystem::path& path,
                               const Dict& globals = {});

/// A C++ function callable from Python. Arguments are converted copies:
/// changing them does not change the caller's Python objects.
using Callable = std::function<Value(const List& args, const Dict& kwargs)>;

/// Creates the Python module `name` (dotted names create their parents as
/// packages, each child set as an attribute of its parent) and puts it in
/// sys.modules, with `functions` and `attributes` as its attributes.
/// Defining a module again adds to or replaces its attributes. Throws
/// ValueError for a bad name, or when `name` or a parent is a module that
/// was not made here.
TOLVAR_API void define_module(std::string_view name,
                              const std::map<std::string, Callable>& functions,
                              const Dict& attributes = {});

/// A Jinja2 filter: takes the filtered value, returns the result.
using Filter = std::function<Value(const Value&)>;

struct TOLVAR_API TemplateRequest {
  /// One directory: a FileSystemLoader; more: a ChoiceLoader over them, the
  /// first that has a template wins.
  std::vector<std::filesystem::path> search_path{};
  /// The template's name relative to the search path ("page.html").
  std::string name{};
  /// Template variables; Objects are proxied, so templates walk attributes.
  Dict context{};
  bool autoescape = false;
  std::map<std::string, Filter> filters{};
  bool trim_blocks = false;
  bool lstrip_blocks = false;
};

/// Renders a template with Jinja2, which is imported on the first render
/// only. A template error (syntax, missing template, undefined value) is a
/// PythonError whose message starts with "file:line: " when a template
/// line is known.
TOLVAR_API std::string render_template(const TemplateRequest& request);
/// The same, passing the output to `sink` in pieces as Jinja2 generates it,
/// so a big page is never held whole. A throwing sink stops the render and
/// its exception propagates.
TOLVAR_API void render_template_to(
    const TemplateRequest& request,
    const std::function<void(std::string_view)>& sink);

}  // namespace tolvar::python
