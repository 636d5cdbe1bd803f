#include "tolvar/runvex/plugins/ledgex.hpp"

#include <exception>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/html.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext/format.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/result_copy.hpp"
#include "tolvar/utils/parser.hpp"

namespace tolvar::runvex::plugins {

namespace {

constexpr std::string_view kJunitModule = "junit_xml";
constexpr std::string_view kStdout =
    "# FIXME: fill this with the STDOUT of the test run";
constexpr std::string_view kStderr =
    "# FIXME: fill this with the STDERR of the test run";
constexpr std::string_view kNotInstalled =
    "Cannot enable Ledgex xml generation when junit-xml package is not "
    "installed.\n"
    "(hint: apt-get install python3-junit.xml)";

// 24 lines; doubled braces are single braces of the output. The image
// address is where a CI server serves its report icon.
constexpr std::string_view kSummaryTemplate =
    "<style type='text/css'>\n"
    "    div#main-panel-content>table table{{min-width:580px;}}\n"
    "    div#main-panel-content>table table tbody "
    "td.tdFirst{{width:141px;}}\n"
    "    div#main-panel-content>table.tblReport {{margin-top: 1em; "
    "margin-left: 1em;}}\n"
    "</style>\n"
    "<table class='tblReport'>\n"
    "    <tbody>\n"
    "        <tr>\n"
    "            <td class='tdFirst'>\n"
    "                <img style=\"width: 48px; height: 48px;\n"
    "                           \"src=\n"
    "                           "
    "\"http://localhost:8080/buildhall/reports.png\"\n"
    "                />\n"
    "            </td>\n"
    "            <td>\n"
    "                {title} (P: {results[passed]}, Px: {results[passx]},\n"
    "                         F: {results[failed]},\n"
    "                         S: {results[skipped]}, B: {results[blocked]},\n"
    "                         E: {results[errored]}, A: {results[aborted]})\n"
    "                <br /><b>Success Rate</b>: "
    "{results[success_rate]:.2f}%\n"
    "            </td>\n"
    "        </tr>\n"
    "    </tbody>\n"
    "</table>";

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.ledgex");
  return instance;
}

Keepsake& keepsake_of(const Runtime& runtime) {
  Keepsake* keepsake = runtime.keepsake();
  if (keepsake == nullptr) {
    throw AttributeError(
        "the runtime has no run-information component (runtime.keepsake is "
        "None)");
  }
  return *keepsake;
}

// A component without the attribute has no link; any other failure to read
// it is the hook's error.
std::string log_url_of(const Keepsake& keepsake) {
  Value url;
  try {
    url = keepsake.getattr("log_url");
  } catch (const AttributeError&) {
    return {};
  }
  return url.is_null() ? std::string() : url.str();
}


std::string replace_all(std::string text, std::string_view from,
                        std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A link the page may make live: a web or file address, or a path (no
// scheme at all). Any other scheme (javascript:, data:) stays text.
bool is_safe_link(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  bool has_scheme = !scheme.empty() && pytext::is_ascii_alpha(scheme[0]);
  for (char c : scheme) {
    if (!pytext::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.')
      has_scheme = false;
  }
  if (!has_scheme) return true;  // "./a:b", "/x:y": a path
  const std::string lower = pytext::ascii_lower(std::string(scheme));
  return lower == "http" || lower == "https" || lower == "file";
}

// The link of one test case's log: the job's link narrowed to the task and
// the section when it is a web address, else the job's link as it is.
std::string test_case_link(const std::string& molda_url, const Value& task_id,
                           const Value& section_name) {
  if (molda_url.empty() || !molda_url.starts_with("http")) return molda_url;
  std::string link = molda_url + "&t=" + html::percent_encode(task_id.str()) +
                     "&tc=" + html::percent_encode(section_name.str()) + "&top=tc";
  return replace_all(std::move(link), "resultsviewer.faces", "CLLogViewer.jsp");
}

std::string summary_title(const std::string& molda_url, const Value& name) {
  std::string text = html::escape(name.str());
  if (molda_url.empty() || !is_safe_link(molda_url)) return text;
  return "<a href=\"" + html::escape(molda_url) + "\">" + text + "</a>";
}

// "Test failed", and after a colon why, when the section says why: a CI
// server shows the message, not the log.
std::string message(const std::string& result, const Value& reason) {
  std::string text = "Test " + result;
  if (reason.is_text() && !reason.as_text().empty())
    text += ": " + reason.as_text();
  return text;
}

const List& list_field(const Value& node, std::string_view name) {
  const Value& field = node.as_dict().at(name);
  return field.as_list();
}

// The junit-xml calls, looked up once per report.
struct Junit {
  Value test_case;
  Value test_suite;
  Value to_xml;
};

// Only an import error means "not installed": any other failure of the
// package is the hook's error.
std::optional<Junit> load_junit() {
  try {
    return Junit{python::import_attr(kJunitModule, "TestCase"),
                 python::import_attr(kJunitModule, "TestSuite"),
                 python::import_attr(kJunitModule, "to_xml_report_string")};
  } catch (const python::PythonImportError&) {
    return std::nullopt;
  }
}

Value make_test_case(const Junit& junit, const Value& task,
                     const Value& section, std::int64_t number,
                     const std::string& molda_url) {
  const Dict& fields = section.as_dict();
  const Value& name = fields.at("name");
  Value test_case = python::call_object(
      junit.test_case, {Value(pad_number(number) + "_" + name.str())},
      Dict{{"classname", Value()},
           {"elapsed_sec", fields.at("runtime")},
           {"stdout", Value(kStdout)},
           {"stderr", Value(kStderr)}});
  const std::string result = fields.at("result").str();
  const char* info = nullptr;
  if (result == "failed") {
    info = "add_failure_info";
  } else if (result == "errored" || result == "aborted") {
    info = "add_error_info";
  } else if (result == "skipped" || result == "blocked") {
    info = "add_skipped_info";
  }
  if (info != nullptr) {
    std::string link = test_case_link(molda_url, task.as_dict().at("id"), name);
    python::call_object(
        test_case.getattr(info), {},
        Dict{{"message", Value(message(result, fields.get("reason")))},
             {"output",
              Value(" Please see the molda link to view the log: " + link)}});
  }
  return test_case;
}

// The whole document, built before any file is touched.
std::string junit_document(const Junit& junit, const Value& tree,
                           const std::string& molda_url) {
  List suites;
  std::int64_t task_number = 0;
  for (const Value& task : list_field(tree, "tasks")) {
    ++task_number;
    List cases;
    std::int64_t section_number = 0;
    for (const Value& section : list_field(task, "sections")) {
      cases.push_back(
          make_test_case(junit, task, section, ++section_number, molda_url));
    }
    const Value& name = task.as_dict().at("name");
    suites.push_back(python::call_object(
        junit.test_suite,
        {Value(std::to_string(task_number) + "_" + name.str()),
         Value(std::move(cases))}));
  }
  Value xml = python::call_object(junit.to_xml, {Value(std::move(suites))},
                                  Dict{{"encoding", "UTF-8"}});
  return xml.as_text();
}

// The report is a few objects per section, all alive until the document
// is made: Python's cycle collector would walk them again and again for
// nothing, which costs a big job's report about a third of its time.
template <class F>
std::string without_collection(F&& make) {
  const bool was_enabled = python::call("gc", "isenabled").truthy();
  if (was_enabled) python::call("gc", "disable");
  std::exception_ptr error;
  std::string out;
  try {
    out = make();
  } catch (...) {
    error = std::current_exception();
  }
  if (was_enabled) python::call("gc", "enable");
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace

std::string pad_number(std::int64_t number) {
  std::string digits = std::to_string(number);
  std::string sign;
  if (number < 0) {
    sign = "-";
    digits.erase(0, 1);
  }
  std::size_t width = 3 - sign.size();
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return sign + digits;
}

cli::ArgumentContainer& LedgexPlugin::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  cli::ArgumentGroup& group = parser.add_argument_group("Ledgex");
  if (legacy_cli) {
    group.add_argument({"-ledgex"}, {.dest = "ledgex",
                                     .action = cli::Action::store_true,
                                     .default_value = Value(false),
                                     .help = "Generate ledgex report"});
    group.add_argument(
        {"-ledgex_dir"},
        {.dest = "ledgex_directory",
         .action = cli::Action::store,
         .default_value = Value(utils::parser::SUPPRESS),
         .metavar = "",
         .help = "Specify an alternative location for the ledgex file"});
  } else {
    group.add_argument(
        {"--ledgex"},
        {.dest = "ledgex",
         .action = cli::Action::store,
         .nargs = cli::Nargs('?'),
         .const_value = Value(),
         .default_value = Value(false),
         .metavar = "DIR",
         .help = "Generate ledgex report in the provided location. If used "
                 "as a flag, generates ledgex reports runtime directory"});
  }
  return parser;
}

void LedgexPlugin::post_job(Job& job) {
  Value ledgex = runtime().args().get("ledgex");
  if (ledgex.is_null()) ledgex = true;
  if (ledgex.is_bool() && ledgex.as_bool() &&
      runtime().args().has("ledgex_directory")) {
    ledgex = runtime().args().get("ledgex_directory");
  }
  ledgex_ = ledgex;
  if (!ledgex.truthy()) return;

  std::optional<Junit> junit = load_junit();
  if (!junit) {
    logger().error(kNotInstalled);
    return;
  }

  const Value tree = job.details();
  const std::string molda_url = log_url_of(keepsake_of(runtime()));
  logger().info("Generating Ledgex report files");
  const std::string xml = without_collection(
      [&] { return junit_document(*junit, tree, molda_url); });
  os::fs::write_atomic(
      os::path::join(keepsake_of(runtime()).keepsake_dir, kReportFile), xml);

  const Dict& fields = tree.as_dict();
  const std::string html = pytext::format(
      kSummaryTemplate,
      Dict{{"title", summary_title(molda_url, fields.at("name"))},
           {"results", fields.at("summary")}});
  os::fs::write_atomic(
      os::path::join(keepsake_of(runtime()).keepsake_dir, kSummaryFile), html);

  if (ledgex.is_bool()) return;

  const std::string directory = ledgex.str();
  const std::string run_dir = keepsake_of(runtime()).keepsake_dir;
  if (!os::fs::lexists(directory)) os::fs::makedirs(directory, true);
  // The files are there already: a copy onto themselves is no copy.
  if (detail::is_same_directory(directory, run_dir)) {
    logger().info("The ledgex directory " + directory +
                  " is the run-information directory: no copy is made");
    return;
  }
  for (std::string_view file : {kReportFile, kSummaryFile}) {
    const std::string source = os::path::join(run_dir, file);
    detail::copy_result_file(source, os::path::join(directory, file),
                             detail::permission_bits(source));
  }
}

Value LedgexPlugin::getattr(std::string_view name) const {
  if (name == "ledgex") {
    if (!ledgex_) {
      throw AttributeError("'LedgexPlugin' object has no attribute 'ledgex'");
    }
    return *ledgex_;
  }
  return BasePlugin::getattr(name);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.ledgex") {
  m.add_class<tolvar::runvex::plugins::LedgexPlugin>("LedgexPlugin");
}
