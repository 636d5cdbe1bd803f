#include "tolvar/runvex/jobfile.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/python.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex {

namespace {

Value borrowed(Runtime& runtime) {
  return Value(ObjectRef(std::shared_ptr<Object>(std::shared_ptr<Object>(), &runtime)));
}

// run(testscript, taskid=None, **kwargs) -> the result's text.
Value run_task(Runtime& runtime, const List& args, const Dict& kwargs) {
  Dict rest = kwargs;
  Value testscript = args.size() > 0 ? args[0] : rest.get("testscript");
  rest.erase("testscript");
  Value taskid = args.size() > 1 ? args[1] : rest.get("taskid");
  rest.erase("taskid");
  if (args.size() > 2) throw TypeError("run() takes at most 2 positional arguments");
  if (!testscript.is_text() || testscript.as_text().empty())
    throw TypeError("run() needs the test script's path as its first argument");
  std::optional<std::string> id;
  if (!taskid.is_null()) id = taskid.str();
  results::Result r = runtime.tasks().run(testscript.as_text(), id, std::move(rest));
  return results::to_value(r);
}

}  // namespace

void define_python_package(Runtime& runtime) {
  // Tasks are forked while the job file runs: the interpreter must know.
  static const bool hooks = [] {
    os::register_at_fork({.before = python::before_fork,
                          .after_parent = python::after_fork_parent,
                          .after_child = python::after_fork_child});
    return true;
  }();
  (void)hooks;
  Runtime* rt = &runtime;
  python::define_module(
      "tolvar.runvex",
      {{"run", [rt](const List& a, const Dict& k) { return run_task(*rt, a, k); }}},
      Dict{{"runtime", borrowed(runtime)}});
}

namespace {
void exec_job_file(Runtime& runtime, const std::string& path) {
  ObjectRef module = python::exec_file(path);
  Value main;
  try {
    main = module->getattr("main");
  } catch (const AttributeError&) {
    throw ValueError("job file " + path + " defines no main(runtime) function");
  }
  python::call_object(main, {borrowed(runtime)});
}
}  // namespace

void run_job_file(Runtime& runtime, const std::string& path) {
  if (!os::fs::exists(path)) throw_os_error(ENOENT, "job file", path);
  define_python_package(runtime);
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
