#pragma once
// Job files are Python scripts run in the embedded interpreter: the runner
// calls their main(runtime); `from tolvar.runvex import run, Task, runtime`
// gives run(testscript, taskid=None, **kwargs), Task(testscript,
// taskid=None, **kwargs) and the runtime; the words of the command line
// the job command did not know are the job file's sys.argv.

#include <string>

#include "tolvar/api.hpp"

namespace tolvar::runvex {

class Runtime;

/// Defines the Python module tolvar.runvex (run, runtime, Task) for
/// `runtime`, and tolvar.runvex.sundry; called again it rebinds to the
/// new runtime.
TOLVAR_API void define_python_package(Runtime& runtime);
/// Sets the package's runtime, Task and run to those of `runtime`.
TOLVAR_API void publish_python_package(Runtime& runtime);

/// Runs the job file: executes it and calls its main(runtime). Throws
/// FileNotFoundError for a missing file, ValueError when it defines no
/// main, and the job file's own error (a PythonError) when it fails.
TOLVAR_API void run_job_file(Runtime& runtime, const std::string& path);

}  // namespace tolvar::runvex
