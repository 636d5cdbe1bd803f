#pragma once
// The report server: a child process of the job process that keeps the
// run's result tree and writes the report files into the run directory.

#include <filesystem>
#include <memory>
#include <string>

#include "tolvar/api.hpp"

namespace tolvar::reporter {

class TOLVAR_API ReportServer {
 public:
  explicit ReportServer(std::filesystem::path runtimedir);
  ~ReportServer();  // stops a running server
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  /// Forks the server; returns when its socket accepts connections.
  void start_server();
  /// Asks the server to end and reaps it, within a bound.
  void stop_server();
  /// Asks the server to end; returns once it has answered, with the
  /// report files it was asked for written. stop_server() or the
  /// destructor reaps it.
  void end_server();
  /// The socket path, set by start_server.
  const std::string& socketpath() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// File names the server writes into the run directory.
inline constexpr const char* kReportJson = "report.json";
inline constexpr const char* kResultsSummaryXml = "results_summary.xml";
inline constexpr const char* kReportXml = "report.xml";

}  // namespace tolvar::reporter
