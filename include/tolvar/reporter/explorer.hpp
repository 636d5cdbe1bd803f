#pragma once
// Reads the collected results back from the report server.

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter {

class ReportClient;

class TOLVAR_API Explorer {
 public:
  explicit Explorer(ReportClient& client);
  /// Over a result tree already at hand, in the server's shape (a run
  /// whose server is gone gives what its job process knows).
  explicit Explorer(Value report);
  /// The result tree as the server holds it (fetched on first use).
  const Value& report();
  /// The finished job's result tree in the shape result-file writers read:
  /// name, stoptime, summary (counts, success_rate), tasks with id, fullid,
  /// name, testscript, result, reason (when there is one) and sections (id,
  /// fullid, name, type, result, reason and data (when there are), runtime,
  /// logs {file, begin, size}, extra, metadata, sections). A fullid is the
  /// ids from the task down joined by '.', each with '.', '%', blanks and
  /// controls written %XX: unique in the job, and an HTML element id.
  Value details();

 private:
  ReportClient* client_ = nullptr;
  Value report_;
  bool fetched_ = false;
};

}  // namespace tolvar::reporter
