#pragma once
// Job files are Python scripts run in the embedded interpreter: the runner
// calls their main(runtime), and `from tolvar.runvex import run` gives
// run(testscript, taskid=None, **kwargs).

#include <string>

#include "tolvar/api.hpp"

namespace tolvar::runvex {

class Runtime;

/// Defines the Python module tolvar.runvex (run, runtime, Task) for
/// `runtime`; called again it rebinds to the new runtime.
TOLVAR_API void define_python_package(Runtime& runtime);

/// Runs the job file: executes it and calls its main(runtime). Throws
/// FileNotFoundError for a missing file, ValueError when it defines no
/// main, and the job file's own error (a PythonError) when it fails.
TOLVAR_API void run_job_file(Runtime& runtime, const std::string& path);

}  // namespace tolvar::runvex
