#pragma once
// The ledgex plugin: after the job, on request, turns the result tree into
// a JUnit-style report "ledgex.xml" (one test suite per task, one test case
// per top-level section) and an HTML summary fragment "report.html" for a
// CI server's build page, both in the run-information directory and
// optionally copied into a directory of the user's.
//
// The report is built with the Python junit-xml library, imported only
// when a report is asked for; without it the hook logs an ERROR and writes
// nothing. Both files appear whole or not at all.
//
// In the fragment the job name and the results link are HTML-escaped, the
// link is a quoted href and is made live only for http(s) addresses; the
// task id and section name added to each test case's link are
// percent-encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
class ArgumentContainer;
}  // namespace tolvar::cli

namespace tolvar::runvex {
class Job;
}

namespace tolvar::runvex::plugins {

/// The decimal text of `number`, left-filled with "0" to three characters
/// after any sign: 1 gives "001", 1000 "1000", -5 "-05".
TOLVAR_API std::string pad_number(std::int64_t number);

class TOLVAR_API LedgexPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kReportFile = "ledgex.xml";
  static constexpr std::string_view kSummaryFile = "report.html";
  using BasePlugin::BasePlugin;

  /// Adds the group "Ledgex": legacy "-ledgex" (a flag) and "-ledgex_dir"
  /// (destination ledgex_directory, absent unless given), current
  /// "--ledgex [DIR]". Returns `parser`, not the group.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);

  /// Writes the two files when runtime.args.ledgex asks for them (true,
  /// null, or a directory to copy them into). Throws what reading the
  /// result tree, junit-xml, writing or copying throws; a file written
  /// before the failure stays. A copy directory that is the
  /// run-information directory itself gets no copies.
  void post_job(Job& job);

  /// `ledgex`: the request post_job resolved (false, true or a directory);
  /// AttributeError before the first post_job.
  Value getattr(std::string_view name) const override;

 private:
  std::optional<Value> ledgex_;
};

}  // namespace tolvar::runvex::plugins
