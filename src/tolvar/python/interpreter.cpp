// Starting the interpreter, and keeping it sound across fork(2).

#include <dlfcn.h>
#include <pybind11/eval.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/interrupt.hpp"
#include "tolvar/log/warnings.hpp"
#include "tolvar/python/bridge.hpp"

namespace tolvar::python {

namespace {

std::atomic<bool> started{false};
std::mutex start_mutex;
// A failed start cannot be retried: CPython may be half set up.
std::optional<std::string> start_failure;

// Held from before_fork until after_fork_*: the GIL must be ours while the
// process is copied, so no other thread is inside Python at that moment.
bool fork_gil_held = false;
PyGILState_STATE fork_gil_state;

void check(PyStatus status, const char* step) {
  if (!PyStatus_Exception(status)) return;
  std::string message =
      std::string("python: cannot start the interpreter (") + step + ")";
  if (status.func) message += std::string(": ") + status.func;
  if (status.err_msg) message += std::string(": ") + status.err_msg;
  if (PyStatus_IsExit(status))
    message += ": exit " + std::to_string(status.exitcode);
  throw RuntimeError(message);
}

// A libpython reached through a module that was itself dlopen'ed is in a
// local scope, and C extension modules (markupsafe's speedups) then fail to
// resolve its symbols: Jinja2 would silently fall back to pure Python.
void promote_libpython() {
  if (dlopen(TOLVAR_PYTHON_LIBRARY, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD))
    return;
  if (dlopen(TOLVAR_PYTHON_LIBRARY, RTLD_NOW | RTLD_GLOBAL)) return;
  const char* error = dlerror();
  throw RuntimeError(std::string("python: cannot load ") +
                     TOLVAR_PYTHON_LIBRARY + ": " +
                     (error ? error : "unknown dlopen error"));
}

// Python's warnings take tolvar's road (tolvar::log::warnings): into the
// log once the run asks for it, with deprecations as it decides. Python's
// filters still decide what is shown at all (once per place by default);
// deprecations pass them here, so that the switch can act on them.
void route_warnings() {
  namespace py = pybind11;
  py::module_ warnings = py::module_::import("warnings");
  py::dict scope;
  scope["_take"] =
      py::cpp_function([](const std::string& text, bool deprecation) {
        return log::warnings::take(text, deprecation);
      });
  scope["_show"] = warnings.attr("showwarning");
  scope["_format"] = warnings.attr("formatwarning");
  // A str, not a literal: pybind11 dedents a literal through textwrap, and
  // that import alone (with re and enum) costs a run milliseconds.
  py::exec(py::str(R"(
def showwarning(message, category, filename, lineno, file=None, line=None):
    if file is None:
        text = _format(message, category, filename, lineno, line).rstrip("\n")
        if _take(text, issubclass(category, (DeprecationWarning,
                                             PendingDeprecationWarning))):
            return
    _show(message, category, filename, lineno, file, line)
)"),
           scope);
  warnings.attr("showwarning") = scope["showwarning"];
  for (const char* category :
       {"DeprecationWarning", "PendingDeprecationWarning"}) {
    warnings.attr("filterwarnings")(
        "default",
        py::arg("category") = py::module_::import("builtins").attr(category));
  }
}

void start() {
  promote_libpython();

  // UTF-8 whatever the locale, and CPython never calls setlocale: the
  // locale belongs to the program.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  check(Py_PreInitialize(&preconfig), "pre-initialize");

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  struct Clear {
    PyConfig* config;
    ~Clear() { PyConfig_Clear(config); }
  } clear{&config};
  // No site: it costs ~80 ms, and the search path is baked instead.
  config.site_import = 0;
  config.user_site_directory = 0;
  // SIGINT is ours: it sets tolvar's interrupt flag.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  // Unbuffered stdio: a script's output keeps its order with ours, and a
  // process that ends with _exit loses none of it.
  config.buffered_stdio = 0;
  // Isolation ignores PYTHON* variables; this one and PYTHONPATH are
  // honoured by hand.
  if (const char* value = std::getenv("PYTHONDONTWRITEBYTECODE");
      value && *value) {
    config.write_bytecode = 0;
  }
  // sys.executable must be a real interpreter, not our program, so that
  // code starting `sys.executable` subprocesses works.
  check(PyConfig_SetBytesString(&config, &config.executable,
                                TOLVAR_PYTHON_EXECUTABLE),
        "executable");
  check(PyConfig_SetBytesString(&config, &config.program_name,
                                TOLVAR_PYTHON_EXECUTABLE),
        "program name");
  config.module_search_paths_set = 1;
  for (const std::string& entry : python::search_path()) {
    wchar_t* wide = Py_DecodeLocale(entry.c_str(), nullptr);
    if (!wide)
      throw RuntimeError("python: cannot decode search path entry '" + entry +
                         "'");
    PyStatus status =
        PyWideStringList_Append(&config.module_search_paths, wide);
    PyMem_RawFree(wide);
    check(status, "search path");
  }
  check(Py_InitializeFromConfig(&config), "initialize");

  // Whoever first imports `signal` makes CPython take SIGINT when it is at
  // its default, whatever install_signal_handlers says. Import it now and
  // put back what the program had.
  struct sigaction sigint;
  sigaction(SIGINT, nullptr, &sigint);
  if (PyObject* module = PyImport_ImportModule("_signal")) {
    Py_DECREF(module);
  } else {
    PyErr_Clear();
  }
  sigaction(SIGINT, &sigint, nullptr);

  // pybind11's internals are made now, while this thread holds the GIL.
  pybind11::detail::get_internals();
  route_warnings();
  PyEval_SaveThread();
}

// Called by tolvar::interrupt's signal handler: async-signal-safe.
void trip_interrupt(int) { PyErr_SetInterruptEx(SIGINT); }

}  // namespace

void ensure_started() {
  if (started.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(start_mutex);
  if (started.load(std::memory_order_relaxed)) return;
  if (start_failure) throw RuntimeError(*start_failure);
  try {
    start();
  } catch (const std::exception& e) {
    start_failure = e.what();
    throw;
  }
  started.store(true, std::memory_order_release);
}

bool is_started() noexcept { return started.load(std::memory_order_acquire); }

void set_interrupt_forwarding(bool on) {
  if (!on) {
    interrupt::set_signal_hook(nullptr);
    if (!is_started()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() < 0) PyErr_Clear();
    PyGILState_Release(state);
    return;
  }
  ensure_started();
  PyGILState_STATE state = PyGILState_Ensure();
  // A simulated SIGINT raises only where Python's own handler for it is
  // the default one; setting it must not take the signal from us.
  struct sigaction ours;
  sigaction(SIGINT, nullptr, &ours);
  // _signal, the C module: signal itself builds its enums at import.
  PyObject* module = PyImport_ImportModule("_signal");
  PyObject* result = nullptr;
  if (module) {
    PyObject* handler = PyObject_GetAttrString(module, "default_int_handler");
    if (handler)
      result = PyObject_CallMethod(module, "signal", "iO", SIGINT, handler);
    Py_XDECREF(handler);
    Py_DECREF(module);
  }
  sigaction(SIGINT, &ours, nullptr);
  if (!result) {
    PyErr_Clear();
    PyGILState_Release(state);
    throw RuntimeError("python: cannot set the interrupt handler");
  }
  Py_DECREF(result);
  PyGILState_Release(state);
  interrupt::set_signal_hook(&trip_interrupt);
}

void before_fork() {
  if (!is_started()) return;
  fork_gil_state = PyGILState_Ensure();
  fork_gil_held = true;
  PyOS_BeforeFork();
}

void after_fork_parent() {
  if (!fork_gil_held) return;
  fork_gil_held = false;
  PyOS_AfterFork_Parent();
  PyGILState_Release(fork_gil_state);
}

void after_fork_child() {
  if (!fork_gil_held) return;
  fork_gil_held = false;
  PyOS_AfterFork_Child();
  PyGILState_Release(fork_gil_state);
}

}  // namespace tolvar::python
