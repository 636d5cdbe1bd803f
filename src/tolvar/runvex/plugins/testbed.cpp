/*
 * Registers the testbed option, loads the testbed before the job and has a topology drawing made
 * after it. pre_job reads the parsed option and leaves the result in the job, from where post_job
 * takes it. The run directory receives both the static copy of the testbed and the drawing. A
 * testbed that cannot be loaded stops pre_job with an exception, while a failed drawing only costs
 * a warning.
 */
#include "tolvar/runvex/plugins/testbed.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {

namespace {

constexpr std::string_view kGrapherModule = "mapsmith";
constexpr std::string_view kGrapherClass = "TopologyGrapher";

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.testbed");
  return instance;
}

// Looked up on first use, not when the module is loaded: the lookup
// starts the interpreter, which must not happen before the job's tasks
// are forked. Only an import error means "not installed"; any other
// failure of the package propagates, every time.
bool grapher_available() {
  static std::optional<bool> available;
  if (!available)
    available =
        python::try_import_attr(kGrapherModule, kGrapherClass).has_value();
  return *available;
}

// Removes every occurrence, not just a leading one, and searches from the start each time, so a
// prefix formed by a removal goes too. With "x:" as the prefix, "xx::lab" becomes "x:lab" and then
// "lab". The prefix must not be empty, or the loop would not end.
std::string without_prefixes(std::string text, std::string_view prefix) {
  for (std::size_t at; (at = text.find(prefix)) != std::string::npos;)
    text.erase(at, prefix.size());
  return text;
}

}  // namespace

// The legacy command line knows only the single-dash spelling, the other one only the two newer
// forms. Both store under "testbed_file", the name pre_job asks for.
cli::ArgumentContainer& TestbedPlugin::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  cli::ArgumentGroup& group = parser.add_argument_group("Testbed");
  std::vector<std::string> names =
      legacy_cli ? std::vector<std::string>{"-testbed_file"}
                 : std::vector<std::string>{"-t", "--testbed-file"};
  group.add_argument(std::move(names),
                     {.dest = "testbed_file",
                      .action = cli::Action::store,
                      .metavar = "",
                      .help = "Specify testbed file location"});
  return group;
}

// Three kinds of value are told apart: nothing given, a loader source marked by its prefix, and a
// file path or URL. Only the last kind sets job.testbed_file and leaves a static copy.
void TestbedPlugin::pre_job(Job&) {
  const Value value = runtime().args().get("testbed_file");
  Job& job = runtime().require_job();
  if (!value.truthy()) {
    // A null testbed is a valid outcome: post_job tests for it and draws nothing.
    job.testbed = Value();
    return;
  }
  logger().debug("Verifying testbed file...");
  const std::string text = value.str();

  // Tested before the path checks, since such a text names a loader and would fail them as a
  // missing file.
  if (text.starts_with(kSourcePrefix)) {
    std::string name = without_prefixes(text, kSourcePrefix);
    logger().debug("Using testbed loader '" + name + "'.");
    job.testbed = Value(topology::loader::load_source(name));
    return;
  }

  const std::string static_path =
      os::path::join(runtime().directory(), kStaticFile);
  // Only a real http(s) scheme makes a URL: a local file named
  // "http-lab.yaml" is still checked and copied.
  if (!topology::loader::is_url(text)) {
    if (!os::fs::exists(text)) {
      throw FileNotFoundError("the provided testbed file " + text +
                              " does not exist");
    }
    if (!os::fs::readable(text)) {
      throw PermissionError("the provided testbed file " + text +
                            " is not readable");
    }
    // The testbed holds credentials: private from its first byte.
    os::fs::write_atomic(static_path, os::fs::read_input(text), 0600);
  }

  // Loads from the location as given, not from the static copy. The job's file is set only after
  // the load has succeeded.
  job.testbed = Value(topology::loader::load(text));
  job.testbed_file = value;

  // A local file was copied above, so this normally applies to a URL, where no source text was
  // kept: the raw configuration of the loaded testbed is written instead.
  if (!os::fs::isfile(static_path)) {
    os::fs::write_atomic(static_path,
                         yaml::dump(job.testbed.getattr("raw_config")), 0600);
  }
}

// The availability check stands outside the try block, so a grapher package that breaks in some
// way other than an import error still raises. Failures of the drawing itself are caught and
// logged.
void TestbedPlugin::post_job(Job&) {
  if (!grapher_available()) return;
  try {
    Value testbed = runtime().require_job().testbed;
    if (!testbed.truthy()) return;
    Value grapher = python::call_object(
        python::import_attr(kGrapherModule, kGrapherClass), {testbed},
        Dict{{"save_dir", runtime().directory()},
             {"clean_dot", true},
             {"file_format", "pdf"}});
    python::call_object(grapher.getattr("topo_grapher"));
  } catch (const std::exception&) {
    logger().warning(
        "The grapher has failed, if any files are created, they are corrupted");
  }
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.testbed") {
  m.add_class<tolvar::runvex::plugins::TestbedPlugin>("TestbedPlugin");
}
