#pragma once
// Reads the collected results back from the report server.

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter {

class ReportClient;

class TOLVAR_API Explorer {
 public:
  explicit Explorer(ReportClient& client);
  /// The result tree as the server holds it (fetched on first use).
  const Value& report();
  /// The finished job's result tree in the shape result-file writers read:
  /// name, stoptime, summary (counts, success_rate), tasks with id, name,
  /// testscript and sections (id, fullid, name, type, result, runtime,
  /// logs {file, begin, size}, extra, metadata, sections).
  Value details();

 private:
  ReportClient* client_;
  Value report_;
  bool fetched_ = false;
};

}  // namespace tolvar::reporter
