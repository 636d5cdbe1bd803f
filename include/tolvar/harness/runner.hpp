#pragma once
// Runs one test script as a child of the task process: its output goes
// into the task log, its TAP report becomes sections on the report server.

#include <string>

#include "tolvar/api.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter {
class ReportClient;
}

namespace tolvar::harness {

struct TOLVAR_API ScriptRequest {
  // An executable script runs as itself (its shebang decides); a ".py"
  // one that is not executable runs with the python3 on PATH.
  std::string testscript;
  std::string taskid;
  Dict kwargs;               // TOLVAR_KWARGS, as JSON
  Value uids;                // null, or the selected section ids: TOLVAR_UIDS
  std::string logfile;       // the task log; output is appended to it
  std::string runinfo_dir;   // TOLVAR_RUNINFO_DIR
  std::string testbed_file;  // TOLVAR_TESTBED_FILE; empty: not set
};

/// Runs the script to its end and returns the task's result: the roll-up
/// of its sections, among them the outcome section that says what ended
/// the script badly (see tap.hpp); a script that is missing, not
/// executable or cannot start gets one errored section "not_started",
/// with the reason also written into the log. The
/// script inherits this process's working directory and environment.
/// Each top-level section is reported through `client` (none when null)
/// once its log slice is final; a failed report makes the task errored but
/// the script still runs to its end. SIGINT (the tolvar::interrupt flag)
/// stops the script and throws KeyboardInterrupt, after reporting what
/// was parsed. The paths the script is handed (its own, the testbed file
/// unless a URL, the run directory) are absolute. Throws OSError when the
/// task log cannot be opened or written.
TOLVAR_API results::Result run_script(const ScriptRequest& request,
                                      reporter::ReportClient* client);

}  // namespace tolvar::harness
