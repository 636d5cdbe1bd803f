/*
 * Runs the report server of a run and creates the job and plugin reporters that belong to it. The
 * constructor settles the run's description from the caller's values and the command line. start
 * brings up the server before the client connects to its socket; stop has the reports written
 * through the client, then closes it and ends the server. Results are read through the client, or
 * pieced together from the runtime's tasks once the server is lost.
 */
#include "tolvar/runvex/reporter/harn.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/cli/utils.hpp"
#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/info.hpp"
#include "tolvar/module.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/explorer.hpp"
#include "tolvar/reporter/server.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/reporter/harn_support.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex {

namespace {

// The job's descriptive fields, then the source id: in the order the
// values are settled.
constexpr std::array<DescriptiveField<RunDescription>, 7> kRunFields = [] {
  // Filled at compile time. The last slot belongs to source_id, which is written after the copy,
  // so descriptive_fields may supply six entries at most.
  std::array<DescriptiveField<RunDescription>, 7> fields{};
  auto job = descriptive_fields<RunDescription>();
  std::copy(job.begin(), job.end(), fields.begin());
  fields.back() = {"source_id", &RunDescription::source_id};
  return fields;
}();

// `dest` is the key the value is stored under in the arguments; the constructor looks options up
// by field name, so the two have to agree for a value to arrive.
struct ValueOption {
  const char* legacy;
  const char* current;
  const char* dest;
  const char* help;
};

constexpr std::array<ValueOption, 5> kTextOptions = {{
    {"-image", "--image", "image", "Specify the image under test"},
    {"-release", "--release", "release", "Specify the release being tested"},
    {"-branch", "--branch", "branch", "Specify the branch being tested"},
    {"-component", "--component", "component",
     "Specify the component being tested"},
    {"-label", "--label", "label", "Specify the label being tested"},
}};

constexpr const char* kMetaHelp =
    "Specify some meta information as a dict. Supports a JSON string, a base64 "
    "encoded string, a URL, a file path, or an individual (\"=\" separated) "
    "key=value pair. Can be used multiple times in one command.";

// The -meta option collects a list; anything else set on the namespace by
// hand counts as one text.
std::vector<std::string> meta_texts(const Value& meta) {
  std::vector<std::string> texts;
  if (meta.is_list()) {
    for (const Value& item : meta.as_list()) texts.push_back(item.str());
  } else {
    texts.push_back(meta.str());
  }
  return texts;
}

}  // namespace

HarnReporter::HarnReporter(Runtime& runtime, RunDescription given)
    : Reporter(runtime) {
  const Namespace& args = this->runtime().args();
  for (const auto& field : kRunFields) {
    // What the caller gave wins if it is truthy; otherwise the option of the same name is taken.
    // An empty value from the caller therefore does not blank out an option.
    const Value& argument = given.*field.member;
    description_.*field.member =
        argument.truthy() ? argument : args.get(field.name);
  }
  // A caller's own meta mapping is kept as given; only the option's list
  // of texts needs reading.
  if (!given.meta.truthy() && description_.meta.truthy()) {
    description_.meta =
        Value(cli::load_dict_from_cli(meta_texts(description_.meta)));
  }
  generate_xml_ = configuration().get(kXmlConfig, true);
  // The option can only switch the XML report off: with false in the configuration and no option,
  // it stays off.
  if (args.get("no_xml_report").truthy()) generate_xml_ = false;
}

HarnReporter::~HarnReporter() = default;

cli::ArgumentContainer& HarnReporter::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  cli::ArgumentContainer& group =
      Reporter::configure_parser(parser, legacy_cli);
  // Registers a single spelling per option, "-image" for the legacy command line or "--image" for
  // the current one, with the same dest either way.
  auto form = [legacy_cli](const char* legacy, const char* current) {
    return std::vector<std::string>{legacy_cli ? legacy : current};
  };
  for (const ValueOption& option : kTextOptions) {
    group.add_argument(form(option.legacy, option.current),
                       {.dest = option.dest,
                        .default_value = Value(),
                        .metavar = "",
                        .help = option.help});
  }
  // Appending makes repeated use add up to a list, which meta_texts reads item by item; without
  // the option the value stays null and no parsing takes place.
  group.add_argument(form("-meta", "--meta"), {.dest = "meta",
                                               .action = cli::Action::append,
                                               .default_value = Value(),
                                               .metavar = "",
                                               .help = kMetaHelp});
  group.add_argument(form("-source_id", "--source-id"),
                     {.dest = "source_id",
                      .default_value = Value(),
                      .metavar = "",
                      .help = "VELOMAT source - eg. ci-nightly@example.com"});
  group.add_argument(form("-no_xml_report", "--no-xml-report"),
                     {.dest = "no_xml_report",
                      .action = cli::Action::store_true,
                      .default_value = false,
                      .help = "Disable generation of the XML Report"});
  return group;
}

void HarnReporter::start() {
  // server_ is set before the server is launched, so a start that failed halfway also counts as
  // started and cannot be repeated on this object.
  if (server_) {
    throw RuntimeError(
        "HarnReporter.start: the reporter was already started; it cannot be "
        "started again");
  }
  detail::harn_logger().debug("Creating instance to Reporter Server");
  server_ = std::make_unique<reporter::ReportServer>(runtime().directory());
  server_->start_server();
  // Read only once the server has been started, and before the client is built, since the client
  // is constructed from it.
  socketpath_ = server_->socketpath();
  client_ = std::make_unique<reporter::ReportClient>(socketpath_);
  client_->connect();
  client_->enable_forked();
}

void HarnReporter::stop() {
  // Tests the client rather than the server, because the steps below go through it; it is also
  // missing when start failed before creating it.
  if (!client_) {
    throw RuntimeError(
        "HarnReporter.stop: the reporter was never started: there is no report "
        "client to stop");
  }
  // Records that went without waiting (the tasks' stop records) are
  // answered for before the report is written.
  try {
    // A failure here is logged and does not stop the report from being generated out of the
    // records the server did take.
    client_->sync();
  } catch (const std::exception&) {
    detail::harn_logger().error("The report server refused a record of the run: " +
                                exception_line(std::current_exception()));
  }
  client_->generate_report();
  if (generate_xml_.truthy()) {
    // The XML report is an extra: its failure is logged, and the client is still closed and the
    // server ended.
    try {
      client_->generate_xml();
    } catch (const std::exception&) {
      detail::harn_logger().exception("Error when generating XML:");
    }
  }
  client_->disable_forked();
  client_->close();
  // Its exit is reaped with the reporter: the run goes on meanwhile.
  server_->end_server();
}

std::unique_ptr<JobContext> HarnReporter::child() {
  return std::make_unique<HarnJobReporter>(*this);
}

std::unique_ptr<PluginReporter> HarnReporter::plugin(Plugin& plugin,
                                                     Object& obj) {
  return std::make_unique<HarnPluginReporter>(*this, plugin, obj);
}

namespace {

// The result tree as far as the job process knows it: each task that ran,
// with its script and result, its sections unknown.
Value known_results(Runtime& runtime) {
  List tasks;
  for (const std::shared_ptr<Task>& task : runtime.tasks().tasks()) {
    // A task without a result has not finished, so it is left out rather than shown with an
    // invented result.
    if (!task->result) continue;
    tasks.push_back(Dict{{"id", task->taskid},
                         {"testscript", task->testscript},
                         {"result", std::string(results::to_text(*task->result))},
                         {"runtime", task->runtime_seconds}});
  }
  // There may be no job, in which case the tree carries a null name.
  const Job* job = runtime.job();
  return Dict{{"name", job ? Value(job->name) : Value()}, {"tasks", std::move(tasks)}};
}

}  // namespace

Value HarnReporter::details() {
  // Before start there is nothing to ask, and the answer is null rather than an error.
  if (!client_) return {};
  // A server that is gone took the sections with it, not the tasks.
  if (client_->is_lost()) return reporter::Explorer(known_results(runtime())).details();
  return reporter::Explorer(*client_).details();
}

Value HarnReporter::getattr(std::string_view name) const {
  // Description fields are searched first, so they take precedence over the names below and over
  // those of the base class.
  for (const auto& field : kRunFields) {
    if (name == field.name) return description_.*field.member;
  }
  if (name == "generate_xml") return generate_xml_;
  // Null until start has created the server, so a caller can tell "not started" from an actual
  // path.
  if (name == "socketpath") return server_ ? Value(socketpath_) : Value();
  return Reporter::getattr(name);
}

}  // namespace tolvar::runvex

TOLVAR_MODULE("tolvar.runvex.reporter.harn") {
  m.add_class<tolvar::runvex::HarnReporter>("HarnReporter");
  m.attribute("XML_CONFIG", tolvar::runvex::kXmlConfig);
  m.attribute("REPORT_GIT_INFO", tolvar::runvex::kReportGitInfo);
  m.attribute("tolvar_version", tolvar::info::version());
}
