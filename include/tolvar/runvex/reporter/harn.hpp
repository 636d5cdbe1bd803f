#pragma once
// The run's reporter component (role `reporter`) and the reporting contexts
// it hands out: the job's test suite, one context per plugin stage, the
// sections a plugin reports beneath it, and ad-hoc sections around a block
// of a plugin's own work. Every record goes through the one report client
// that start() connects; task processes forked while it is in forked mode
// report through the client they inherited.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter {
class ReportClient;
class ReportServer;
}  // namespace tolvar::reporter

namespace tolvar::runvex {

/// Product configuration keys the reporter reads.
inline constexpr const char* kXmlConfig = "report.xml";
inline constexpr const char* kReportGitInfo = "report.git_info";
inline constexpr const char* kPassxOnFailConfig =
    "reporter.plugin.passx_on_fail";

/// The run's descriptive values. Given to the constructor they win over the
/// options of the same name whenever they are truthy.
struct RunDescription {
  Value image{}, release{}, branch{}, component{}, label{}, meta{}, source_id{};
};

class TOLVAR_API HarnReporter : public Reporter {
 public:
  /// Reads runtime.args for every value `given` leaves untruthy, and
  /// always no_xml_report: a missing destination throws AttributeError.
  /// A -meta list becomes one mapping through load_dict_from_cli.
  explicit HarnReporter(Runtime& runtime, RunDescription given = {});
  ~HarnReporter() override;

  /// Adds image, release, branch, component, label, meta, source_id and
  /// no_xml_report, each in its legacy ("-source_id") or its current
  /// ("--source-id") form, to the base's group, and returns that group.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli = true);

  /// Starts the report server in runtime.directory and connects a client
  /// in forked mode. Nothing is caught; a second start throws RuntimeError.
  void start() override;
  /// Has the report (and, when generate_xml is truthy, the XML report)
  /// written, then closes the client and stops the server. Only an
  /// ordinary error of the XML step is caught (and logged); any other
  /// failure propagates and leaves the later steps undone. Before start it
  /// throws RuntimeError.
  void stop() override;
  /// A new job context.
  std::unique_ptr<JobContext> child() override;
  /// A new per-plugin reporter for one stage of `plugin` on `obj`.
  std::unique_ptr<PluginReporter> plugin(Plugin& plugin, Object& obj) override;
  /// The result tree read through a new Explorer over the client; null
  /// before start.
  Value details() override;
  reporter::ReportClient* client() override { return client_.get(); }

  /// image, release, branch, component, label, meta, source_id,
  /// generate_xml and socketpath (null before start).
  Value getattr(std::string_view name) const override;

  const RunDescription& description() const { return description_; }
  /// Used by its truth.
  const Value& generate_xml() const { return generate_xml_; }
  /// Null until start; stop leaves it in place.
  reporter::ReportServer* server() const { return server_.get(); }
  /// Empty until start.
  const std::string& socketpath() const { return socketpath_; }

 private:
  RunDescription description_;
  Value generate_xml_;
  std::string socketpath_;
  // The client goes before the server it talks to.
  std::unique_ptr<reporter::ReportServer> server_;
  std::unique_ptr<reporter::ReportClient> client_;
};

/// The reporting context of one plugin stage: start() opens the plugin
/// record, stop() closes it. Neither checks started().
class TOLVAR_API HarnPluginReporter : public PluginReporter {
 public:
  /// Reads "reporter.plugin.passx_on_fail" (null when unset).
  HarnPluginReporter(Reporter& parent, Plugin& plugin, Object& obj);

  /// The package-level report_func with the same arguments.
  static ReportFunc report_func(std::string name, Value suppress = {},
                                Value type = {});

  /// Throws what the client throws; started() stays false then.
  void start() override;
  /// Throws what the client throws; started() stays true then.
  void stop() override;
  bool started() const override { return started_; }
  /// A new ad-hoc section over this context's client; throws RuntimeError
  /// before the reporter component is started.
  std::unique_ptr<PluginContext> report(std::string name,
                                        ReportOptions options = {}) override;
  std::unique_ptr<SectionReporter> child(ObjectRef section) override;

  Plugin& plugin() const { return *plugin_; }
  Object& obj() const { return *obj_; }
  /// The configured value, unchanged.
  const Value& passx_on_fail() const { return passx_on_fail_; }

 private:
  Plugin* plugin_;
  Object* obj_;
  Value passx_on_fail_;
  bool started_ = false;
};

/// The reporting context of a section object the caller owns (uid, source
/// with name and location; optional name, description, logfile, result),
/// read through getattr and never changed.
class TOLVAR_API HarnPluginSectionReporter : public SectionReporter {
 public:
  /// Throws TypeError for a null section.
  HarnPluginSectionReporter(ObjectRef section, ContextReporter& parent);

  void start() override;
  void stop() override;
  std::unique_ptr<SectionReporter> child(ObjectRef section) override;

  const ObjectRef& section() const { return section_; }
  /// The section's log file as start found it; null until then.
  const Value& logfile() const { return logfile_; }

 private:
  ObjectRef section_;
  Value logfile_;
};

/// An ad-hoc section: enter() opens it, the block may mark it, exit()
/// settles its result and closes it. Drive it with with_context().
class TOLVAR_API HarnPluginContext : public PluginContext {
 public:
  /// `passx_on_fail` is used by its truth.
  HarnPluginContext(std::string name, reporter::ReportClient& client,
                    ReportOptions options = {}, Value passx_on_fail = false);

  HarnPluginContext& enter() override;
  /// An error that ended the block makes the result Errored ("Kind: text");
  /// an unmarked block whose section holds no result yet is Passed. Returns
  /// suppress().
  bool exit(std::exception_ptr error) override;
  /// Each replaces the result with a clone of its kind; data that is not a
  /// mapping is wrapped as {"value": data}. Nothing is sent.
  void errored(Value reason = {}, Value data = {}) override;
  void failed(Value reason = {}, Value data = {}) override;
  void skipped(Value reason = {}, Value data = {}) override;
  const std::optional<results::Result>& result() const override {
    return result_;
  }

  const std::string& name() const { return name_; }
  bool suppress() const { return suppress_; }
  const std::string& type() const { return type_; }
  bool passx_on_fail() const { return passx_on_fail_; }

 private:
  void mark(const results::Result& kind, Value reason, Value data);

  std::string name_;
  reporter::ReportClient* client_;
  bool suppress_;
  std::string type_;
  std::optional<results::Result> result_;
  bool passx_on_fail_;
};

/// The job's reporting context: the job as a test suite.
class TOLVAR_API HarnJobReporter : public ContextReporter, public JobContext {
 public:
  explicit HarnJobReporter(Reporter& parent);

  /// Copies the reporter's descriptive values and the job file's hash onto
  /// the job and sends the test-suite start record. Nothing is caught.
  void start(Job& job) override;
  /// Sends the request and suite ids as extras, then the stop record. A
  /// failing stop record (an interrupt included) is logged and every open
  /// context is closed instead. Without a job it throws RuntimeError.
  void stop() override;
  /// A job context hands out no child contexts: always null.
  std::unique_ptr<ContextReporter> child() { return nullptr; }

  /// The job being recorded; null when idle.
  Job* job() const { return job_; }

 private:
  Job* job_ = nullptr;
};

}  // namespace tolvar::runvex
