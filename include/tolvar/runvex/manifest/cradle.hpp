#pragma once
// The manifest launcher: one manifest profile becomes a bash job script
// that sources the runtime's set-up files, exports its environment and
// calls the job command on the job file beside the manifest. The script
// runs from a private temporary directory, or, when the manifest sets
// SAVE_JOB_JSON, the would-be run is saved as a one-line JSON job
// description instead.
//
// Module tolvar.runvex.manifest.cradle registers `main`,
// `update_runtime_ixia` and the attribute SCRIPT_DEFAULTS;
// tolvar.runvex.manifest.system registers the same `main`.

#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/datastructures.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex::manifest {

/// The launcher's logger.
inline constexpr std::string_view kLoggerName = "tolvar.runvex.manifest.cradle";

/// SCRIPT_DEFAULTS: {"command": "tolvar run job"}, the default job command.
TOLVAR_API const Dict& script_defaults();

/// Adds the Tcl framework (package tcl_brel: AUTOTEST, TCLLIBPATH,
/// ITCL_LIBRARY) and Ixia HLTAPI (package ixia_tcl, when the section's
/// ixia.hltapi_version is given: IXIA_HOME, IXIA_VERSION,
/// IXIA_HLTAPI_LIBRARY, TCLLIBPATH) variables to the section's
/// `environment`, skipping a package that is not installed. Returns
/// `runtime`, changed in place. Throws ValueError "Multiple TCL-BREL
/// versions found" unless tcl_brel lists exactly one version, and
/// ValueError naming the wanted and the matching or available versions
/// unless exactly one ixia_tcl version matches; TypeError when
/// `environment` is not a mapping or TCLLIBPATH is not text.
TOLVAR_API datastructures::NestedAttrDict& update_runtime_ixia(
    datastructures::NestedAttrDict& runtime);

/// Launches the job of `profile` (a mapping of the manifest) with the
/// runtime, command and arguments of `manifest`; the job file is
/// `manifest_file`'s directory and stem with ".py". `cli_args` are the
/// user's words: those before the first "--" are parsed as options and
/// merged over the manifest's and the profile's arguments, those after it
/// end the job command line.
///
/// Run mode: writes the script into a private temporary directory, runs
/// it with bash in the job file's directory, blocks until bash ends and
/// returns its exit status (an integer; -N when signal N ended it). The
/// directory is removed on every way out. SIGINT (tolvar::interrupt) is
/// passed on to bash; once bash has ended the call throws
/// KeyboardInterrupt; a second SIGINT stops bash at once.
///
/// Job-description mode (the manifest's SAVE_JOB_JSON is true): writes
/// the description to that path and returns its JSON text.
///
/// Every value and word lands in the script quoted or escaped (see
/// tolvar/manifest/shell.hpp): variable names must be names (ValueError),
/// values keep only $NAME and ${NAME} expanding. The job command is shell
/// text by design and is written as it is. Secret-looking values are
/// masked in the log lines and in the job description.
///
/// Throws what the steps throw (TypeError for a wrong kind, ValueError
/// for bad names, the OSError kinds for files and bash), before anything
/// runs.
TOLVAR_API Value main(const Value& profile, const Value& manifest,
                      const std::string& manifest_file,
                      const std::vector<std::string>& cli_args);

}  // namespace tolvar::runvex::manifest
