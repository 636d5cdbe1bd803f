// The second phase of a launch: the job script, and either the job
// description or a bash run of the script from a private directory.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "launch.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/manifest/shell.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/os/tempdir.hpp"
#include "tolvar/secrets.hpp"

namespace tolvar::runvex::manifest::detail {

namespace {

namespace shell = ::tolvar::manifest;
using datastructures::NestedAttrDict;

std::string sources_text(const Value& source) {
  if (source.is_text()) return "source " + shell::shell_path(source.as_text());
  if (!source.is_list())
    throw TypeError("runtime source must be a list of files to source, not " +
                    source.type_name());
  std::string out;
  for (const Value& file : source.as_list()) {
    if (!out.empty()) out += '\n';
    out += "source " + shell::shell_path(script_text_form(file));
  }
  return out;
}

Dict variables_of(const Value& environment) {
  if (!environment.is_dict())
    throw TypeError(
        "runtime environment must be a mapping of variable name "
        "to value, not " +
        environment.type_name());
  return environment.as_dict();
}

std::string exports_text(const Dict& variables) {
  std::string out;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const Value& name = variables.key_at(i);
    if (!name.is_text() || !shell::is_shell_name(name.as_text()))
      throw ValueError("runtime environment: " + name.repr() +
                       " is not a variable name ([A-Za-z_][A-Za-z0-9_]*)");
    if (!out.empty()) out += '\n';
    out += "export " + name.as_text() + "=" +
           shell::shell_double_quote(script_text_form(variables.value_at(i)));
  }
  return out;
}

std::string job_script(const std::string& sources, const std::string& exports,
                       const std::string& command_line) {
  return "#!/bin/bash\n\nset -e\n\n" + sources + "\n\n" + exports + "\n\n" +
         command_line + "\n\n";
}

std::string masked_repr(const Value& value) {
  return secrets::mask_value(value).repr();
}

// The job command is this program's sibling, installed on PATH or not.
std::string path_with_own_directory() {
  std::string path = os::program_path().parent_path().string() + ":";
  const char* inherited = std::getenv("PATH");
  if (inherited && *inherited) return path + inherited;
  // No PATH: the system's default, never an empty entry (the cwd).
  char fallback[256] = {};
  ::confstr(_CS_PATH, fallback, sizeof fallback);
  return path + fallback;
}

// bash runs in a process group of its own, with the job and whatever the
// job starts in it; a job whose bash died before it stays this process's
// child (it adopts orphans while it waits), so it can be waited for too.
class JobGroup {
 public:
  explicit JobGroup(os::Process& bash) : bash_(bash), group_(bash.pid()) {}

  // Waits for the whole group. The first SIGINT, SIGTERM or SIGHUP is
  // passed on to it, as a terminal passes Ctrl-C to its foreground; a
  // second one stops it (SIGTERM, a bound, SIGKILL). Returns the first
  // signal, or 0.
  int wait(os::ExitStatus& status) {
    int first = 0;
    bool stopped = false;
    for (;;) {
      if (interrupt::pending()) {
        int sig = interrupt::signal();
        interrupt::clear();
        if (!first) {
          first = sig;
          signal(sig);
        } else if (!stopped) {
          stopped = true;
          stop();
        }
      }
      if (!bash_.status()) {
        if (auto ended = bash_.wait(std::chrono::milliseconds(100))) status = *ended;
        continue;
      }
      if (!reap_rest(std::chrono::milliseconds(100))) break;
    }
    if (interrupt::pending()) {
      if (!first) first = interrupt::signal();
      interrupt::clear();
    }
    return first;
  }

 private:
  // Reaps ended members of the group for up to `step`; false once no
  // child of ours is left in it. Only once bash itself is reaped.
  bool reap_rest(std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + step;
    for (;;) {
      pid_t got = ::waitpid(-group_, nullptr, WNOHANG);
      if (got < 0) return errno == EINTR;
      if (got > 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) return true;
      ::usleep(10000);
    }
  }

  // While bash or a member is our child the group's id is taken, so this
  // reaches only the job's processes.
  void signal(int sig) { ::kill(-group_, sig); }

  void stop() {
    signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      // bash is reaped by its owner, the rest of the group only after it.
      if (!bash_.status()) {
        bash_.wait(std::chrono::milliseconds(50));
        continue;
      }
      if (!reap_rest(std::chrono::milliseconds(50))) return;
    }
    signal(SIGKILL);
  }

  os::Process& bash_;
  pid_t group_;
};

Value save_job_description(const Launch& launch, const Value& target,
                           const std::string& sources,
                           const std::string& quoted_file) {
  // The user asked for a file that reproduces the run, so it holds the
  // real values (secrets too) and only its owner can read it.
  Dict description{
      {"set_env", "set -e"},
      {"environment_sources", sources},
      {"environment_vars",
       launch.runtime->to_value().as_dict().get("environment")},
      {"command",
       launch.command + " " + quoted_file + " " + launch.argument_string},
      {"job_path", launch.jobpath},
  };
  const std::string json = to_json(Value(std::move(description)));
  const std::string path = script_text_form(target);
  logger().info("Saving the json file in the path " + path);
  os::fs::write_atomic(path, json, 0600);
  logger().info("Showing the json file contents \n");
  return Value(json);
}

Value run_script(const Launch& launch, const std::string& script,
                 const std::string& masked_script) {
  os::TempDir directory = os::TempDir::create();
  // bash starts in the job's directory, so the script is named absolutely.
  const std::string script_path =
      os::path::join(os::path::abspath(directory.path().string()),
                     os::path::stem(launch.script_file) + ".sh");
  logger().debug("Saving job file " + script_path);
  os::fs::write_text(script_path, script, 0600);
  logger().debug(masked_script);
  logger().debug("Executing job " + script_path);

  os::SpawnOptions options;
  options.argv = {"bash", script_path};
  options.cwd = launch.jobpath;
  options.env_update["PATH"] = path_with_own_directory();
  options.new_process_group = true;
  os::adopt_orphans(true);
  os::ExitStatus status;
  int interrupted = 0;
  std::exception_ptr error;
  try {
    os::Process bash = os::spawn(options);
    interrupted = JobGroup(bash).wait(status);
  } catch (...) {
    error = std::current_exception();
  }
  os::adopt_orphans(false);
  directory.remove();
  if (error) std::rethrow_exception(error);
  if (interrupted) throw KeyboardInterrupt({}, interrupted);
  return Value(status.signaled() ? -status.signal : status.code);
}

}  // namespace

Value compose_and_run(const Launch& launch) {
  const Value runtime = launch.runtime->to_value();
  logger().debug("Script: " + launch.script_file_name);
  logger().debug("Path: " + launch.jobpath);
  logger().debug("Type: " + launch.script_type.str());
  logger().debug("Runtime: " +
                 NestedAttrDict(secrets::mask_value(runtime)).repr());
  logger().debug("Arguments: " + masked_repr(Value(launch.script_arguments)));
  logger().debug("CLI arguments: " + launch.masked_argument_string);
  logger().debug("Profile: " + masked_repr(launch.profile));

  const Dict& section = runtime.as_dict();
  const std::string sources = sources_text(section.get("source"));
  const Dict variables = variables_of(section.get("environment"));
  const std::string exports = exports_text(variables);
  const std::string quoted_file = shell::shell_quote(launch.script_file_name);
  const std::string script = job_script(
      sources, exports,
      launch.command + " " + quoted_file + " " + launch.argument_string);

  const Value save = launch.manifest.as_dict().get("SAVE_JOB_JSON");
  if (!save.truthy())
    logger().info("Executing: " + launch.command + " " +
                  launch.script_file_name + " " +
                  launch.masked_argument_string);
  if (save.truthy())
    return save_job_description(launch, save, sources, quoted_file);

  const std::string masked_script = job_script(
      sources, exports_text(secrets::mask_value(Value(variables)).as_dict()),
      launch.command + " " + quoted_file + " " + launch.masked_argument_string);
  return run_script(launch, script, masked_script);
}

}  // namespace tolvar::runvex::manifest::detail
