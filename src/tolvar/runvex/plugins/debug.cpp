#include "tolvar/runvex/plugins/debug.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/secrets.hpp"
#include "tolvar/utils/dicts.hpp"
#include "tolvar/yaml.hpp"

extern char** environ;

namespace tolvar::runvex::plugins {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.runvex.plugins.debug");
  return instance;
}

fs::path run_directory(const Runtime& runtime) {
  if (runtime.directory().empty()) {
    throw RuntimeError(
        "the run directory is not set: nothing to keep files in");
  }
  return runtime.directory();
}

// YAML holds plain data; a live object is kept as its text form.
Value plain(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::object:
      return value.str();
    case Value::Kind::list: {
      List out;
      for (const Value& item : value.as_list()) out.push_back(plain(item));
      return out;
    }
    case Value::Kind::dict: {
      Dict out;
      const Dict& in = value.as_dict();
      for (std::size_t i = 0; i < in.size(); ++i) {
        out.set(in.key_at(i), plain(in.value_at(i)));
      }
      return out;
    }
    default:
      return value;
  }
}

// The one the run read as it started; read again only for a runtime that
// did not.
Value effective_configuration(const Runtime& runtime) {
  if (!runtime.configuration().is_null()) return runtime.configuration();
  const Value& text = module::load("tolvar.runvex.config.defaults")
                          .attribute("DEFAULT_CONFIGURATION");
  Value config = yaml::load(text.as_text(), "DEFAULT_CONFIGURATION");
  Value file = runtime.args().get("configuration", Value());
  if (file.truthy() && config.is_dict()) {
    Value user = yaml::load_file(file.str());
    if (user.is_dict())
      utils::dicts::recursive_update(config.as_dict(), user.as_dict());
  }
  return config;
}

}  // namespace

void CopyJobfileToKeepsake::pre_job(Job& job) {
  if (job.file.empty()) throw ValueError("the job has no job file to keep");
  fs::path copied = os::fs::copy2(job.file, run_directory(runtime()));
  logger().debug("Copied the job file " + job.file + " to " + copied.string());
}

void CopyManifestFileToKeepsake::pre_job() {
  const char* manifest = std::getenv(std::string(kVariable).c_str());
  if (manifest == nullptr || *manifest == '\0') {
    logger().debug("Not run from a manifest: no manifest file to keep");
    return;
  }
  fs::path copied = os::fs::copy2(manifest, run_directory(runtime()));
  logger().debug("Copied the manifest file " + std::string(manifest) + " to " +
                 copied.string());
}

void ArchiveConfigPlugin::pre_job() {
  fs::path path = run_directory(runtime()) / kFileName;
  Dict record{
      {"configuration",
       plain(secrets::mask_value(effective_configuration(runtime())))},
      {"arguments",
       plain(secrets::mask_value(Value(runtime().args().items())))},
  };
  os::fs::write_atomic(path, yaml::dump(Value(std::move(record))), 0600);
  logger().debug("Wrote the run's configuration and options to " +
                 path.string());
}

void EnvironmentDebugPlugin::pre_job() {
  fs::path path = run_directory(runtime()) / kFileName;
  std::vector<std::string> lines;
  for (char** entry = environ; entry && *entry; ++entry) {
    lines.push_back(secrets::mask_env_entry(*entry));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  os::fs::write_atomic(path, text, 0600);
  logger().debug("Wrote the environment to " + path.string());
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.debug") {
  using namespace tolvar::runvex::plugins;
  m.add_class<CopyJobfileToKeepsake>("CopyJobfileToKeepsake");
  m.add_class<CopyManifestFileToKeepsake>("CopyManifestFileToKeepsake");
  m.add_class<ArchiveConfigPlugin>("ArchiveConfigPlugin");
  m.add_class<EnvironmentDebugPlugin>("EnvironmentDebugPlugin");
}
