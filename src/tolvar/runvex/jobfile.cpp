#include "tolvar/runvex/jobfile.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/python.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex {

namespace {

void exec_job_file(Runtime& runtime, const std::string& path) {
  ObjectRef module = python::exec_file(path);
  Value main;
  try {
    main = module->getattr("main");
  } catch (const AttributeError&) {
    throw ValueError("job file " + path + " defines no main(runtime) function");
  }
  python::call_object(main, {Value::borrow(runtime)});
}

// sys.argv as Python gives a script its words: its path, then the words.
void set_sys_argv(const std::string& path, const std::vector<std::string>& words) {
  List argv{Value(path)};
  for (const std::string& w : words) argv.push_back(Value(w));
  // The built-in __import__: importing the importlib package costs a run
  // some 0.4 ms, for a module that is there already.
  Value sys = python::call("builtins", "__import__", {Value("sys")});
  sys.as_object()->setattr("argv", Value(std::move(argv)));
}

}  // namespace

void publish_python_package(Runtime& runtime) {
  TaskManager& tasks = runtime.tasks();
  python::define_module("tolvar.runvex", {},
                        Dict{{"runtime", Value::borrow(runtime)},
                             {"Task", tasks.getattr("Task")},
                             {"run", tasks.getattr("run")}});
}

void define_python_package(Runtime& runtime) {
  // Tasks are forked while the job file runs: the interpreter must know.
  static const bool hooks = [] {
    os::register_at_fork({.before = python::before_fork,
                          .after_parent = python::after_fork_parent,
                          .after_child = python::after_fork_child});
    return true;
  }();
  (void)hooks;
  publish_python_package(runtime);
  // The job file's helpers: their module makes their Python face.
  module::load("tolvar.runvex.sundry").function<void()>("define_python_module")();
}

void run_job_file(Runtime& runtime, const std::string& path) {
  if (!os::fs::exists(path)) throw_os_error(ENOENT, "job file", path);
  define_python_package(runtime);
  Value given = runtime.args().get("jobfile", Value());
  set_sys_argv(given.is_text() ? given.as_text() : path, runtime.job_file_words());
  // Ctrl-C reaches the job file's Python code as it would a Python program.
  python::set_interrupt_forwarding(true);
  std::exception_ptr error;
  try {
    exec_job_file(runtime, path);
  } catch (...) {
    error = std::current_exception();
  }
  python::set_interrupt_forwarding(false);
  if (error) std::rethrow_exception(error);
}

}  // namespace tolvar::runvex
