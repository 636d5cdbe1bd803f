// Clean-file preparation: the files of a clean run, checked, kept in the
// run directory, loaded; the device selection.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/utils.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/scourby.hpp"
#include "tolvar/runvex/plugins/scourby_support.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/scourby/loader.hpp"
#include "tolvar/scourby/utils.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

using scourby_detail::logger;

// Python's "%s" of a value from the options or a task's keywords.
std::vector<std::string> entries_of(const Value& clean_files) {
  // Null means no files and a lone text means one file, so "a.yaml" and ["a.yaml"] give the same
  // result.
  std::vector<std::string> entries;
  if (clean_files.is_null()) return entries;
  if (clean_files.is_text()) return {clean_files.as_text()};
  if (!clean_files.is_list()) {
    throw TypeError("clean_files must be a list of clean-file locations, not " +
                    clean_files.type_name());
  }
  for (const Value& entry : clean_files.as_list())
    entries.push_back(entry.str());
  return entries;
}

// A copy of the content alone, private to the run's owner.
void copy_private(const std::string& source, const std::string& destination) {
  // With an error code passed in, a destination that does not exist yet compares as not equivalent
  // instead of throwing, so a first copy goes ahead. What is refused is a source that already is
  // the file to be written, for example one named straight from the run directory.
  std::error_code error;
  if (std::filesystem::equivalent(source, destination, error)) {
    throw OSError(pytext::str_repr(source) + " and " +
                  pytext::str_repr(destination) + " are the same file");
  }
  os::fs::write_atomic(destination, os::fs::read_input(source), 0600);
}

// Existence is tested first, so a missing path or a directory is reported as not existing and not
// as unreadable. The second argument only words the message.
void check_file(const std::string& path, const std::string& what) {
  if (!os::fs::isfile(path)) {
    throw FileNotFoundError("the provided " + what + " " + path +
                            " does not exist");
  }
  if (!os::fs::readable(path)) {
    throw PermissionError("the provided " + what + " " + path +
                          " is not readable");
  }
}

}  // namespace

// Works in a fixed order: settle which files apply, check and copy them, load them, then pick the
// devices. It leaves its results in members, and do_bringup_if_required later starts from the
// files and the configuration stored here. A failed check throws before anything is loaded.
void ScourbyPlugin::prepare_clean(Job*, Task* task, PluginReporter*) {
  logger().debug("Preparing clean");
  const Namespace& args = runtime().args();
  // The presence of a task keyword decides, not its value: a keyword given as null still replaces
  // the command-line option.
  if (task) {
    const Value* files = task->kwargs.find("clean_files");
    clean_files_ = files ? *files : args.get("clean_files");
    const Value* logical = task->kwargs.find("logical_testbed_file");
    logical_testbed_file_ =
        logical ? *logical : args.get("logical_testbed_file");
  } else {
    clean_files_ = args.get("clean_files");
    logical_testbed_file_ = args.get("logical_testbed_file");
  }
  // Task ids name files here: never a path of their own.
  const std::string suffix =
      task ? "_" + scourby::utils::safe_file_part(task->taskid) : std::string();
  const std::string& directory = runtime().directory();

  // The copy is "testbed.logical.yaml" for the job, while a task's suffix goes in after "testbed",
  // so tasks sharing the run directory do not use the job's name.
  if (logical_testbed_file_->truthy()) {
    logger().debug("Verifying logical testbed file...");
    const std::string path = logical_testbed_file_->str();
    check_file(path, "logical testbed file");
    logger().info("The logical testbed file exists and is readable.");
    copy_private(
        path, os::path::join(directory, "testbed" + suffix + ".logical.yaml"));
  }

  // Converted before the truth test, so a value of the wrong type, such as false, raises TypeError
  // even though the block below would be skipped.
  const std::vector<std::string> entries = entries_of(*clean_files_);
  if (clean_files_->truthy()) {
    logger().debug("Verifying clean files...");
    // Counts from 1 because n goes into the file name. It is the entry's position, so skipped URLs
    // leave gaps: with three entries and a URL in second place, the copies end in ".clean1.yaml"
    // and ".clean3.yaml". A single entry gets no number.
    for (std::size_t n = 1; n <= entries.size(); ++n) {
      const std::string& entry = entries[n - 1];
      // Fetched by the loader, not kept here.
      if (entry.starts_with("http")) continue;
      check_file(entry, "clean file");
      logger().info("Clean file " + entry + " exists and is readable.");
      const std::string name =
          entries.size() == 1
              ? "testbed" + suffix + ".clean.yaml"
              : "testbed" + suffix + ".clean" + std::to_string(n) + ".yaml";
      copy_private(entry, os::path::join(directory, name));
    }
  }

  // Runs without a command line have neither of these.
  if (args.get("device_image_deprecated", Value()).truthy()) {
    logger().warning(
        "DeprecationWarning: --clean-image is deprecated. Use "
        "--clean-device-image instead");
  }
  if (args.get("os_image_deprecated", Value()).truthy()) {
    logger().warning(
        "DeprecationWarning: --clean-platform is deprecated. Use "
        "--clean-os-image instead");
  }

  const scourby::utils::ImageSets image_sets =
      scourby::utils::get_image_sets(args);
  scourby::ScourbyFileLoader loader(
      runtime().require_job().testbed,
      args.get("invoke_clean").truthy());
  // Loads from the locations as given, not from the copies, which is how the URLs skipped above
  // still get read. The separator falls back to ":" when the arguments have none.
  clean_config_ = Value(loader.load(
      entries, image_sets, args.get("clean_separator", Value(":")).str()));

  logger().info(log::utils::banner("Clean Information"));
  logger().info(scourby_detail::pretty(clean_config_) + "\n");

  Value extended = clean_config_;
  Dict& cleaners = extended.as_dict().at("cleaners").as_dict();
  // Each cleaner's class is turned into its text, so that the dump below writes a plain string
  // whatever the loader stored there. Definitions that are not dictionaries are passed over.
  for (Value& definition : cleaners.values()) {
    if (definition.is_dict()) {
      Value& kind = definition.as_dict().at("class");
      kind = Value(kind.str());
    }
  }
  const std::string extended_path =
      os::path::join(directory, "testbed" + suffix + ".clean.extended.yaml");
  try {
    os::fs::write_atomic(extended_path, yaml::dump(extended), 0600);
  } catch (const std::exception&) {
    // A convenience copy: the run goes on without it.
  }

  // The option wins over the configuration whenever it is not null. An empty list therefore gives
  // an empty selection, which differs from the unset member left by the last branch.
  const Value configured =
      clean_config_.as_dict().get("clean_devices", Value());
  const Value option = args.get("clean_devices");
  if (!option.is_null()) {
    std::vector<std::string> words;
    for (const Value& word : option.as_list()) words.push_back(word.str());
    clean_devices_ = std::move(words);
  } else if (!configured.is_null()) {
    clean_devices_ = std::vector<std::string>{configured.str()};
  } else {
    // The member outlives this call, so a selection made by an earlier preparation has to be
    // cleared here.
    clean_devices_.reset();
  }
}

}  // namespace tolvar::runvex::plugins
