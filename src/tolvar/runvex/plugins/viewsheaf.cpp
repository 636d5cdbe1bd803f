/*
 * Renders the result tree of a finished job into one HTML page in the run directory and, when the
 * option named a directory, copies the page there. post_job drives it: it settles the option,
 * rewrites section metadata, records the log entry of each child section, works out the totals and
 * streams the template into a file. The tree is changed only before it is wrapped in a view,
 * because the views point into it. Log text is read while the template renders, so the log files
 * must still be in the run directory then.
 */
#include "tolvar/runvex/plugins/viewsheaf.hpp"

#include <dlfcn.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/result_copy.hpp"
#include "tolvar/runvex/plugins/viewsheaf_context.hpp"

namespace tolvar::runvex::plugins {

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersionKeys[] = {"swversion", "hwversion", "fwversion",
                                        "tstversion"};
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.viewsheaf");
  return instance;
}

const List& list_field(const Value& node, std::string_view name) {
  return node.as_dict().at(name).as_list();
}

// Returned as a Value rather than a C++ number, so that add can keep whole counts whole. A count
// of another type throws a TypeError naming the field, before any page is begun.
Value count_of(const Value& summary, std::string_view name) {
  Value count = summary.getattr(name);
  if (!count.is_number()) {
    throw TypeError("the summary's " + std::string(name) +
                    " is not a number: " + count.repr());
  }
  return count;
}

// Two integers give an integer, so 2 + 1 is shown as 3 and not 3.0; one float operand makes the
// sum a float, as 2 + 0.5 = 2.5.
Value add(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return Value(a.as_int() + b.as_int());
  return Value(a.as_float() + b.as_float());
}

Value total_of(const Value& summary, std::initializer_list<const char*> names) {
  Value total(0);
  for (const char* name : names) total = add(total, count_of(summary, name));
  return total;
}

// The version keys found, in their order, replace the whole metadata; a
// section with none of them keeps what it had.
void set_metadata(Value& section) {
  Dict& fields = section.as_dict();
  // `extra` refers into `fields`, so the values are gathered in a separate mapping first and
  // `fields` is changed only once `extra` is no longer needed.
  const Dict& extra = fields.at("extra").as_dict();
  Dict metadata;
  for (const char* key : kVersionKeys) {
    if (const Value* value = extra.find(key)) metadata.set(key, *value);
  }
  if (!metadata.empty()) fields.set("metadata", std::move(metadata));
}

// A section that cannot say where its log is has no slice.
const Value* logs_of(const Value& section) {
  // Null stands both for a child that is not a mapping and for one without the key; post_job skips
  // either. The pointer returned leads into the section itself, so it holds only while the tree is
  // left unchanged.
  if (!section.is_dict()) return nullptr;
  return section.as_dict().find("logs");
}

std::string local_date(std::chrono::system_clock::time_point when) {
  // The day is taken in the process's local time zone, so near midnight it can differ from the UTC
  // day.
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The tree's stoptime is ISO text ("2021-03-05T14:02:11.5+01:00"); a tree
// read before the job's record closed has none, and the job's own stop
// time stands in.
std::string date_of(const Value& stoptime, const Job& job) {
  if (stoptime.is_text()) {
    const std::string& text = stoptime.as_text();
    // The length test comes first and short-circuits, so the two separator positions are read only
    // in a text of ten characters or more.
    bool is_date = text.size() >= 10 && text[4] == '-' && text[7] == '-';
    // The eight positions besides the separators must be digits. "2021-03-05T14:02:11.5+01:00"
    // passes and yields "2021-03-05"; "2021-3-5" has eight characters and fails.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
      // The cast matters because isdigit is undefined for a negative char, which a byte above 127
      // can be.
      is_date = is_date && i < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i]));
    }
    if (is_date) return text.substr(0, 10);
  } else if (stoptime.is_null() && job.stoptime) {
    return local_date(*job.stoptime);
  }
  // Reached by text without a leading date, by a value that is neither text nor null, and by a
  // null stoptime when the job has no stop time either.
  throw ValueError("the result tree's stoptime is not a date and time: " +
                   stoptime.repr());
}

std::string page_name(const Job& job) {
  return "TaskLog." + os::path::safe_name(job.name) + ".html";
}

python::Filter runtime_formatter() {
  return [](const Value& seconds) -> Value {
    // A section still open when the tree was read has no runtime yet.
    if (seconds.is_null()) return Value("");
    return Value(convert_seconds_to_hhmmss(seconds.as_float()));
  };
}

}  // namespace

// Starts from Passed and adds in the result of every count that is not zero; the += of Result
// decides how two results combine. Passing counts are not consulted, so a summary whose five
// listed counts are all zero yields Passed. A count that is not a number throws through count_of.
results::Result get_overall_result(const Value& summary) {
  struct Pair {
    const char* name;
    const results::Result& result;
  };
  const Pair pairs[] = {{"failed", results::Failed},
                        {"errored", results::Errored},
                        {"aborted", results::Aborted},
                        {"blocked", results::Blocked},
                        {"skipped", results::Skipped}};
  results::Result overall = results::Passed;
  for (const Pair& pair : pairs) {
    if (count_of(summary, pair.name).truthy()) overall += pair.result;
  }
  return overall;
}

// Gives the text Python prints for a timedelta, less the fraction of a second: 3661.9 becomes
// "1:01:01" and 90061 becomes "1 day, 1:01:01". Hours are not padded, while minutes and seconds
// are.
std::string convert_seconds_to_hhmmss(double seconds) {
  // NaN and infinity have no integer form, and the limit lies just under the largest int64 (about
  // 9.22e18), so the cast below stays in range.
  if (!std::isfinite(seconds) || std::fabs(seconds) * 1e6 > 9.2e18) {
    throw ValueError("cannot convert " + Value(seconds).str() +
                     " seconds into a duration");
  }
  // nearbyint rounds half to even, as timedelta does.
  auto micros = static_cast<std::int64_t>(std::nearbyint(seconds * 1e6));
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  // C++ division truncates towards zero, but the clock part must not be negative, so a day is
  // borrowed. For -1.5 seconds, days is 0 and rest is -1500000; after the borrow they are -1 and
  // 86398500000, which prints as "-1 day, 23:59:58".
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  std::int64_t whole = rest / 1'000'000;
  char clock[32];
  std::snprintf(
      clock, sizeof clock, "%d:%02d:%02d", static_cast<int>(whole / 3600),
      static_cast<int>(whole / 60 % 60), static_cast<int>(whole % 60));
  if (days == 0) return clock;
  return std::to_string(days) +
         (days == 1 || days == -1 ? " day, " : " days, ") + clock;
}

// Tries the directory beside the loaded library first, then each entry of the module search path.
// A candidate counts only if it holds the template file itself, so an empty templates directory
// does not hide a later one. When none fits, the error lists every place tried.
fs::path template_directory() {
  std::vector<fs::path> candidates;
  Dl_info info{};
  // dladdr maps the address of this very function back to the file it was loaded from, which finds
  // the templates wherever the library was installed.
  if (::dladdr(reinterpret_cast<void*>(&template_directory), &info) != 0 &&
      info.dli_fname != nullptr) {
    // lib/tolvar/runvex/plugins/viewsheaf.so -> lib/tolvar/runvex/templates
    candidates.push_back(fs::path(info.dli_fname).parent_path().parent_path() /
                         "templates");
  }
  for (const fs::path& directory : module::search_path()) {
    candidates.push_back(directory / "tolvar" / "runvex" / "templates");
  }
  std::string looked;
  for (const fs::path& candidate : candidates) {
    if (os::fs::isfile(candidate / ViewsheafPlugin::kTemplate))
      return candidate;
    looked += (looked.empty() ? "" : ", ") + candidate.string();
  }
  throw FileNotFoundError("the template " +
                          std::string(ViewsheafPlugin::kTemplate) +
                          " is in none of: " + looked);
}

// The option has three states, which post_job tells apart: absent stores false, given without a
// value stores null, and given with DIR stores the text.
cli::ArgumentContainer& ViewsheafPlugin::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  cli::ArgumentGroup& group = parser.add_argument_group("HTML Logging");
  group.add_argument(
      {legacy_cli ? "-html_logs" : "--html-logs"},
      {.dest = "html_logs",
       .action = cli::Action::store,
       .nargs = cli::Nargs('?'),
       .const_value = Value(),
       .default_value = Value(false),
       .metavar = "DIR",
       .help = "Directory to generate HTML logs in addition to any existing "
               "log files. \nNote - will increase archive size due to log "
               "duplication."});
  return parser;
}

void ViewsheafPlugin::post_job(Job& job) {
  Value html_logs = runtime().args().get("html_logs");
  // Null means the option was given without a directory; as true it asks for the page but for no
  // copy.
  if (html_logs.is_null()) html_logs = true;
  // Stored before the early return, so getattr can answer even when no page was asked for.
  html_logs_ = html_logs;
  if (!html_logs.truthy()) return;

  logger().info("Generating HTML report file");
  // Held by shared_ptr because every view of the tree keeps it alive for as long as the template
  // may hold one.
  auto tree = std::make_shared<Value>(job.details());
  const std::string& run_directory = runtime().directory();
  auto slices = std::make_shared<detail::LogSlices>(run_directory);
  for (Value& task : tree->as_dict().at("tasks").as_list()) {
    for (Value& section : task.as_dict().at("sections").as_list()) {
      set_metadata(section);
      // Slices are recorded for the children of a task's sections, while the metadata is set on
      // the parent section.
      for (const Value& child : list_field(section, "sections")) {
        const Value* logs = logs_of(child);
        if (logs == nullptr) continue;
        // Keyed by the text of fullid, since LogSlices finds entries by text keys only.
        slices->add(child.as_dict().at("fullid").str(), *logs);
      }
    }
  }

  const Dict& fields = tree->as_dict();
  const Value& summary = fields.at("summary");
  const std::string overall = pytext::ascii_upper(
      std::string(results::to_text(get_overall_result(summary))));
  Dict context;
  context.set("testsuite", Value(detail::TreeView::of(tree)));
  context.set("logs", Value(std::static_pointer_cast<Object>(slices)));
  context.set("date", date_of(fields.at("stoptime"), job));
  context.set("overall_result", overall);
  // Skipped tasks enter neither total: with passed 5, passx 1, failed 1, blocked 1 and skipped 2,
  // the pass total is 6 and the fail total is 2.
  context.set("total_pass", total_of(summary, {"passed", "passx"}));
  context.set("total_fail",
              total_of(summary, {"failed", "errored", "aborted", "blocked"}));

  python::TemplateRequest request{
      .search_path = {template_directory()},
      .name = std::string(kTemplate),
      .context = std::move(context),
      .autoescape = true,
      .filters = {{"runtime_formatter", runtime_formatter()}},
  };
  const std::string page = os::path::join(run_directory, page_name(job));
  {
    // Streamed: the page is never held whole, and a failed render leaves
    // no page behind.
    // The page holds the task logs.
    os::fs::AtomicFile out(page, 0600);
    python::render_template_to(
        request, [&](std::string_view chunk) { out.write(chunk); });
    // Committed inside the block, so the page stands complete under its own name before the copy
    // below reads it.
    out.commit();
  }

  // Only true can arrive here as a bool, and it names no directory to copy to.
  if (html_logs.is_bool()) return;
  const std::string directory = html_logs.str();
  const std::string copy = os::path::join(directory, page_name(job));
  const std::string parent = os::path::dirname(copy);
  if (!parent.empty() && !os::fs::exists(parent))
    os::fs::makedirs(parent, true);
  // The copy bears the same name as the page, so in the run directory it would be its own source.
  // The check follows makedirs, so the parent exists by the time it is compared.
  if (detail::is_same_directory(parent, run_directory)) {
    logger().info("The HTML log directory " + directory +
                  " is the run directory: no copy is made");
    return;
  }
  detail::copy_result_file(page, copy);
}

Value ViewsheafPlugin::getattr(std::string_view name) const {
  if (name == "html_logs") {
    // Unset until post_job has run, and reported like a Python attribute that was not yet
    // assigned.
    if (!html_logs_) {
      throw AttributeError(
          "'ViewsheafPlugin' object has no attribute 'html_logs'");
    }
    return *html_logs_;
  }
  return BasePlugin::getattr(name);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.viewsheaf") {
  m.add_class<tolvar::runvex::plugins::ViewsheafPlugin>("ViewsheafPlugin");
}
