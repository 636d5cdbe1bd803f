#pragma once
// Which files of a run the log viewer serves, and how. Only logs, result
// files, HTML pages and PDF drawings are served: the testbed copy and the
// clean files of a run hold credentials, and anything unknown may too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"

namespace tolvar::logview {

enum class FileKind { job_log, task_log, result, page, drawing };

/// The kind of a file name of the run directory; nullopt for a file that
/// is never served (any .yaml or .yml, and every name not listed here).
/// "JobLog.*" and "TaskLog.*" are logs ("TaskLog.*.html" a page),
/// report.json, results_summary.xml, report.xml, rerun.results and
/// ledgex.xml results, report.html a page, "*.pdf" a drawing.
TOLVAR_API std::optional<FileKind> classify(std::string_view name);

/// The Content-Type it is served with: logs and results as UTF-8 text,
/// pages as HTML, drawings as PDF.
TOLVAR_API std::string_view content_type(FileKind kind);

/// One plain file name: not empty, not "." or "..", without "/", "\" or
/// control characters. Anything else in a request is refused.
TOLVAR_API bool is_plain_name(std::string_view name);

/// Names in the order a reader expects: digit runs compare by value, so
/// "TaskLog.Task-2" comes before "TaskLog.Task-10".
TOLVAR_API bool natural_less(std::string_view a, std::string_view b);

/// The served names of a run, by section, each in natural order.
struct Listing {
  std::vector<std::string> job_logs;
  std::vector<std::string> task_logs;
  std::vector<std::string> results;  // results, pages and drawings
};
/// Keeps the plain names that classify() serves; drops the others.
TOLVAR_API Listing make_listing(const std::vector<std::string>& names);

}  // namespace tolvar::logview
