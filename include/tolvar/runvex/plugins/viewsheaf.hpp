#pragma once
// The viewsheaf plugin: after the job, on request ("--html-logs [DIR]"),
// renders one HTML page "TaskLog.<job>.html" in the run directory with the
// log slice of every section within a task's sections, each top-level
// section's version metadata and the job's overall result, through the
// Jinja2 template "log_view_template.html" (package data in the runner's
// "templates" directory); optionally copied into a directory of the user's.
//
// The page is streamed to a temporary file and renamed into place, and each
// slice is read only when the template reaches it, so the page's memory is
// bounded by the largest slice, not by the size of the logs. All log text
// is HTML-escaped. A slice that cannot be read (missing or unreadable file,
// text that is not UTF-8, a log path outside the run directory) shows a
// placeholder and costs one WARNING, not the page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/results/results.hpp"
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

/// Passed combined (results::Result::operator+=) with Failed, Errored,
/// Aborted, Blocked and Skipped, in this order, for each count of
/// `summary` (a mapping or attribute record) that is non-zero.
TOLVAR_API results::Result get_overall_result(const Value& summary);

/// Python's str(timedelta(seconds=...)) without the fraction: "0:01:05",
/// "1 day, 0:00:00", "-1 day, 23:59:59". Rounded to the microsecond first.
TOLVAR_API std::string convert_seconds_to_hhmmss(double seconds);

/// Where "log_view_template.html" is: the "templates" directory beside the
/// runner's plugins (relative to this module's own file), else under the
/// first module search directory that has it. Throws FileNotFoundError
/// naming the places looked at.
TOLVAR_API std::filesystem::path template_directory();

class TOLVAR_API ViewsheafPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kTemplate = "log_view_template.html";
  using BasePlugin::BasePlugin;

  /// Adds the group "HTML Logging" with "-html_logs" (legacy) or
  /// "--html-logs" (current), both taking an optional directory. Returns
  /// `parser`, not the group.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);

  /// Writes the page when runtime.args.html_logs asks for it (null: the
  /// run directory only; a text: also a copy into that directory). Sets
  /// `metadata` on the top-level sections of the tree it renders. Throws
  /// what the template, writing or copying throws; no partial page is
  /// left behind. A copy directory that is the run directory gets no copy.
  void post_job(Job& job);

  /// `html_logs`: the request post_job resolved; AttributeError before
  /// the first post_job.
  Value getattr(std::string_view name) const override;

 private:
  std::optional<Value> html_logs_;
};

}  // namespace tolvar::runvex::plugins
