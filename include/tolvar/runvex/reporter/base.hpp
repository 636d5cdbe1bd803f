#pragma once
// The base of the reporter component (role `reporter`). The run sequence
// drives it: start() before any context is used, child() for the job
// context, plugin() for each plugin stage, stop() last.

#include <memory>

#include "tolvar/api.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
class ArgumentContainer;
}  // namespace tolvar::cli
namespace tolvar::reporter {
class ReportClient;
}

namespace tolvar::runvex {

class Job;
class Plugin;
class PluginReporter;

/// The job's reporting context: start(job) when the job begins, stop()
/// after the last task has ended.
class TOLVAR_API JobContext {
 public:
  virtual ~JobContext();
  virtual void start(Job& job) = 0;
  virtual void stop() = 0;
};

class TOLVAR_API Reporter : public Component {
 public:
  explicit Reporter(Runtime& runtime);
  /// The reporter of `runtime`'s run, or null before it has one. The job
  /// reaches it here: the runtime's file includes the job's (it shows the
  /// job to job files), so the job's does without the runtime's.
  static Reporter* of(const Runtime& runtime);
  /// Adds the group "Reporter" and returns it; subclasses add to it.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual std::unique_ptr<JobContext> child() = 0;
  /// A new per-plugin reporter for one stage of `plugin` on `obj`.
  virtual std::unique_ptr<PluginReporter> plugin(Plugin& plugin, Object& obj) = 0;
  /// The finished job's result tree, or null before start.
  virtual Value details() = 0;
  /// The run's report client; null before start.
  virtual reporter::ReportClient* client() = 0;
  /// Who submitted the run (the `submitter` option, else the login name).
  virtual Value submitter() const;
};

}  // namespace tolvar::runvex
