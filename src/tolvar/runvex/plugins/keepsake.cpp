#include "tolvar/runvex/plugins/keepsake.hpp"

#include <exception>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/utils.hpp"

namespace tolvar::runvex::plugins {

namespace {

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.keepsake");
  return instance;
}

// Read afresh at every use: the run sequence may move the directory.
const std::string& keepsake_dir(const Runtime& runtime) {
  const Keepsake* keepsake = runtime.keepsake();
  if (keepsake == nullptr) {
    throw AttributeError(
        "the runtime has no run-information component (keepsake)");
  }
  return keepsake->keepsake_dir;
}

// The link is a convenience only: its failures are worth a DEBUG note,
// never a plugin error. Call inside a catch block.
void log_swallowed(std::string_view what) {
  std::string traceback = format_exception(std::current_exception());
  if (!traceback.empty() && traceback.back() == '\n') traceback.pop_back();
  logger().debug("Caught error " + std::string(what) + " keepsake symlink:");
  logger().debug(traceback);
  logger().debug("Not a big deal...");
}

}  // namespace

void KeepsakeSymlinkPlugin::pre_job(Job& job) {
  const std::string& dir = keepsake_dir(runtime());
  if (dir.empty()) {
    throw ValueError(
        "the run-information directory is not set: no place for the "
        "keepsake symlink");
  }
  if (job.name.empty()) {
    throw ValueError("the job has no name to give the keepsake symlink");
  }
  keepsake_symlink_ = os::path::join(os::path::dirname(dir), job.name);

  try {
    if (os::fs::islink(*keepsake_symlink_)) os::fs::remove(*keepsake_symlink_);
    os::fs::symlink(keepsake_dir(runtime()), *keepsake_symlink_);
  } catch (const std::exception&) {
    log_swallowed("creating");
  }
}

void KeepsakeSymlinkPlugin::post_job() {
  try {
    if (!keepsake_symlink_) {
      throw AttributeError(
          "'KeepsakeSymlinkPlugin' object has no attribute 'keepsake_symlink'");
    }
    if (os::fs::islink(*keepsake_symlink_)) os::fs::remove(*keepsake_symlink_);
  } catch (const std::exception&) {
    log_swallowed("removing");
  }
}

Value KeepsakeSymlinkPlugin::getattr(std::string_view name) const {
  if (name == "keepsake_symlink") {
    if (!keepsake_symlink_) {
      throw AttributeError(
          "'KeepsakeSymlinkPlugin' object has no attribute 'keepsake_symlink'");
    }
    return *keepsake_symlink_;
  }
  return BasePlugin::getattr(name);
}

void TaskResultsPlugin::pre_job(Job&) {
  utils::makedirs(keepsake_dir(runtime()), std::string(kFolder));
}

void TaskResultsPlugin::post_job(Job&) {
  std::string folder = os::path::join(keepsake_dir(runtime()), kFolder);
  // isdir follows links, so a "taskresults" link to a directory reaches
  // rmtree, which refuses it without deleting what it points at.
  if (os::fs::isdir(folder)) os::fs::rmtree(folder);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.keepsake") {
  using namespace tolvar::runvex::plugins;
  m.add_class<KeepsakeSymlinkPlugin>("KeepsakeSymlinkPlugin");
  m.add_class<TaskResultsPlugin>("TaskResultsPlugin");
}
