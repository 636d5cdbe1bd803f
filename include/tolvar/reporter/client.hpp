#pragma once
// The report client: sends records to the report server of the run as JSON
// lines over its Unix socket. In forked mode a process forked from the one
// that connected opens a connection of its own on its first record, so task
// processes report through the client object they inherited.
//
// The server is a helper of the run, not the run: once it is gone (it died,
// or its connection broke), the client says so once, in the process that
// connected, as an ERROR, and from then on every record is dropped and
// every query answers empty, in that process and in those forked from it
// later. Nothing waits for a server that is gone.

#include <memory>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter {

class TOLVAR_API ReportClient {
 public:
  explicit ReportClient(std::string socketpath);
  ~ReportClient();
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  /// Connects; throws ConnectionError naming the socket path.
  void connect();
  /// Closes this process's connection; records after it throw. Contexts it
  /// left open are closed on the server (sections as errored). Never throws.
  void close();
  /// Forked mode: a process forked from the connected one opens its own
  /// connection on its first record. Off, such a process's records throw
  /// ConnectionError. Either way the inherited connection is never used.
  void enable_forked();
  void disable_forked();
  bool is_forked() const;
  const std::string& socketpath() const;
  /// Whether this process found the server gone after it had connected.
  bool is_lost() const;
  /// In a process forked from the connected one (forked mode): opens its
  /// own connection now rather than at its first record, for a process
  /// that can do it while it waits for work. A server that is gone is
  /// found so as by a record.
  void open_connection();
  /// Streaming mode, for this process (a process forked later inherits
  /// it): records go out without waiting for the server, each stored in
  /// the order sent, and a refused record's error is thrown by the next
  /// sync() instead. Queries (get_section, get_report) and start_task
  /// still wait, unless start_task is told not to.
  void enable_streaming();
  void disable_streaming();
  bool is_streaming() const;
  /// In streaming mode, records from now on are held back and go in one
  /// write with the next sync() or query, or at release(): records made
  /// together wake the server once.
  void hold() noexcept;
  /// Sends the records held back and stops holding them.
  void release();
  /// Waits until the server has stored every record this process sent;
  /// throws the first refused one's error (ValueError with the server's
  /// reason). Returns at once when nothing was streamed since the last.
  void sync();

  // Record operations: named arguments in the order given, null values
  // included; outside streaming mode each waits for the server's
  // acknowledgement, so a record is stored when the call returns. A record
  // that does not fit the tree (no test suite yet, an unknown task, no open
  // section) throws ValueError with the server's reason. Records before
  // connect() or after close() throw ConnectionError; a server that is
  // gone throws nothing (see above).
  //
  // Records merge into their node in key order; a null never overwrites a
  // value already there, and an "extra" mapping in a record joins the
  // node's extras. A "result" is a result name ("passed", "PASSED"), kept
  // in lower case. A section with a slice of a log file carries "log_begin"
  // and "log_size" (byte offset and length, at start or stop) and the file
  // as "logfile"; without "logfile" the slice is in the task's log file.
  // A connection that ends with contexts open leaves its sections errored
  // (reason "connection lost", or "connection closed" after close()); one
  // that died so marks the task it entered with "connection_lost": true.
  void start_testsuite(const Dict& record);
  void stop_testsuite(const Dict& record);
  void add_testsuite_extra(const Dict& extras);
  /// Without `wait` the record goes out without waiting, and a task
  /// process may enter the task at once: the server reads what the job
  /// process sent before it handles the entering. Were it refused, the
  /// next sync() throws its error.
  void start_task(const Dict& record, bool wait = true);
  /// Puts the task opened by start_task (in this or another process) on
  /// this connection's context stack: a task process calls it first.
  void enter_task(const std::string& task_id);
  /// Without `wait` (and always in streaming mode) the record goes out
  /// without waiting; were it refused, the next sync() throws its error.
  void stop_task(const Dict& record, bool wait = true);
  void start_plugin(const Dict& record);
  void stop_plugin(const Dict& record = {});
  void start_section(const Dict& record);
  void stop_section(const Dict& record = {});
  void add_extra(const Dict& extras);
  /// The record of the section opened last on this connection, with
  /// "result" null while none is recorded (and always once lost).
  Dict get_section();
  /// Closes every context still open on the server, the test suite too;
  /// sections without a result become errored.
  void stop_open_contexts();
  /// Has the server write report.json and results_summary.xml into the
  /// run directory, each atomically.
  void generate_report();
  /// Has the server write report.xml.
  void generate_xml();
  /// The whole result tree as the server holds it; null once lost.
  Value get_report();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::reporter
