#pragma once
// The replay plugin: after the job, sends identifiers found in the job
// process's environment to the report as extras of the test-suite record:
// the request id of the first variable whose name contains "_REQUEST_ID"
// (with the back end named by the rest of that name) and, from the
// key=value text of `meta`, the suite id, source id and instance URL.

#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"

namespace tolvar::runvex {
class Job;
class PluginReporter;
}  // namespace tolvar::runvex

namespace tolvar::runvex::plugins {

class TOLVAR_API ReplayPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;

  /// One add_testsuite_extra call through reporter.client(), with only
  /// the extras found (none at all is a call without extras); the reporter
  /// itself is not started. A `meta` that cannot be parsed is logged with
  /// its traceback and nothing is sent. Throws what the client throws.
  void post_job(Job& job, PluginReporter& reporter);
};

}  // namespace tolvar::runvex::plugins
