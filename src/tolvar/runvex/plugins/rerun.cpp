// The rerun plugin: its options, the plan it builds before the job, the
// narrowing in each task process and the rerun file after the job.

#include "tolvar/runvex/plugins/rerun.hpp"

#include <exception>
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
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex::plugins {

namespace {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.runvex.plugins.rerun");
  return instance;
}

// PASSED has no place in this list: pre_job refuses a condition that names it.
const List& default_condition() {
  static const List condition{"FAILED", "ABORTED", "BLOCKED", "SKIPPED",
                              "ERRORED"};
  return condition;
}

// Python's str.split() over the ASCII whitespace it knows (result names
// are ASCII).
std::vector<std::string> split_words(std::string_view text) {
  auto is_space = [](char c) {
    // The first range runs from tab through newline, vertical tab and form feed to carriage
    // return; the second is the four ASCII separator characters.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
  };
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing whitespace brings both indexes to the end of the text, and this test keeps that
    // from adding an empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// A key that is there with a null value counts as absent.
const Value* present(const Dict& entry, std::string_view key) {
  const Value* value = entry.find(key);
  return value && !value->is_null() ? value : nullptr;
}

const List& list_option(const Value& value, std::string_view dest) {
  if (!value.is_list())
    throw TypeError("the option " + std::string(dest) + " is " +
                    value.type_name() + ", not a list");
  return value.as_list();
}

// Without sections the entry has no "sections" key, which pre_task reads as "run the whole task".
// With them, the common sections are added so that the Matcher lets them through as well: [tc1]
// becomes [tc1, common_setup, common_cleanup].
Dict plan_entry(Value testscript, std::optional<List> sections) {
  Dict entry;
  entry.set("testscript", std::move(testscript));
  if (sections) {
    sections->push_back("common_setup");
    sections->push_back("common_cleanup");
    entry.set("sections", std::move(*sections));
  }
  return entry;
}

}  // namespace

cli::ArgumentContainer& RerunPlugin::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  cli::ArgumentGroup& group = parser.add_argument_group("Rerun");
  cli::MutuallyExclusiveGroup& source = group.add_mutually_exclusive_group();
  source.add_argument(
      {legacy_cli ? "-rerun_file" : "--rerun-file"},
      {.dest = "rerun_file",
       .action = cli::Action::store,
       .metavar = "FILE",
       .help = "rerun.results file that contains the information of tasks "
               "and testcases"});
  // Each use appends one list of words, so "--rerun-task T1 a.py tc1 --rerun-task T2 b.py" arrives
  // as [[T1, a.py, tc1], [T2, b.py]], the nesting plan_from_tasks walks.
  source.add_argument(
      {legacy_cli ? "-rerun_task" : "--rerun-task"},
      {.dest = "rerun_tasks",
       .action = cli::Action::append,
       .nargs = cli::Nargs('+'),
       .default_value = Value(List()),
       .metavar = "",
       .help = "TASKID TESTSCRIPT [TESTCASES...] Details to identify a "
               "specific Task to rerun. Can be used multiple times for "
               "multiple tasks."});
  // Words are upper-cased while parsing because in_condition compares exactly, and the rerun file
  // holds its results in upper case.
  group.add_argument(
      {legacy_cli ? "-rerun_condition" : "--rerun-condition"},
      {.dest = "rerun_condition",
       .action = cli::Action::store,
       .nargs = cli::Nargs('+'),
       .default_value = Value(default_condition()),
       .type = cli::ValueType("upper",
                              [](const std::string& word) {
                                return Value(pytext::ascii_upper(word));
                              }),
       .metavar = "",
       .help = "Results type list for the condition of rerun plugin."});
  return group;
}

// Turns the options into the plan that pre_task looks up. The members are set in a fixed order,
// condition first and dict_ last, so a refused condition throws while dict_ is still unset, and
// pre_task takes that as having no plan.
void RerunPlugin::pre_job(Job& job) {
  const Value& items = runtime().args().get("rerun_condition");
  condition_.emplace();
  for (const Value& item : list_option(items, "rerun_condition")) {
    if (!item.is_text()) continue;
    // One item may carry several names: "FAILED ERRORED" as a single quoted word gives two
    // entries. Items that are not text are passed over.
    for (std::string& word : split_words(item.as_text()))
      condition_->push_back(std::move(word));
  }
  for (const std::string& name : *condition_)
    if (name == "PASSED")
      throw ValueError(
          "\"PASSED\" is not an allowed result type for Rerun Plugin.");

  List condition(condition_->begin(), condition_->end());
  job.rerun_condition = Value(std::move(condition));

  file_ = runtime().args().get("rerun_file");
  arg_tasks_ = runtime().args().get("rerun_tasks");
  dict_.emplace();

  // A file path wins over the task list, and an empty path counts as no file. With neither, the
  // plan stays empty and pre_task narrows nothing.
  if (file_->is_text() && !file_->as_text().empty()) {
    plan_from_file(file_->as_text());
  } else if (arg_tasks_->truthy()) {
    plan_from_tasks(*arg_tasks_);
  }

  // An empty plan is not handed to the job, so a rerun_dict that is there means at least one task
  // was planned.
  if (!dict_->empty()) runtime().require_job().rerun_dict = Value(*dict_);
}

// Reads condition_ without testing it, so pre_job must have filled it first. A null or other
// non-text result never matches.
bool RerunPlugin::in_condition(const Value& value) const {
  if (!value.is_text()) return false;
  for (const std::string& name : *condition_)
    if (name == value.as_text()) return true;
  return false;
}

// Failing to read the file only warns and leaves the plan empty. Content that was read but has the
// wrong shape throws instead, and entries handled before the bad one stay in dict_.
void RerunPlugin::plan_from_file(const std::string& path) {
  Value content = Dict();
  try {
    content = read_rerun_file(path);
  } catch (const std::exception&) {
    logger().debug("Reading the rerun file failed: " +
                   exception_line(std::current_exception()));
    // Only the choice of warning looks at the path; the reading came first.
    if (os::fs::isfile(path)) {
      logger().warning("Unable to read rerun file: " + path +
                       ". There might be a problem with the yaml format or the "
                       "archive that contains it. Everything will run.");
    } else {
      logger().warning("Rerun file: " + path +
                       " does not exist. Everything will run.");
    }
    return;
  }

  if (!content.is_dict())
    throw TypeError("rerun file " + path + ": its content is " +
                    content.type_name() +
                    ", not a mapping of task ids to task entries");
  const Dict& tasks = content.as_dict();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Value& taskid = tasks.key_at(i);
    // The top-level key "order" sits among the task ids but is not a task.
    if (taskid == Value("order")) continue;
    const Value& raw = tasks.value_at(i);
    std::string where =
        "rerun file " + path + ": the entry of task " + taskid.repr();
    if (!raw.is_dict())
      throw AttributeError(where + " is " + raw.type_name() +
                           ", not a mapping");
    const Dict& entry = raw.as_dict();

    const Value* testscript = present(entry, "testscript");
    const Value* testcases = present(entry, "testcases");
    const Value* setup = present(entry, "commonSetup");
    if (!testscript)
      throw KeyError(taskid.str() + " does not contain 'testscript'.");

    // With neither part recorded there is nothing to choose sections by, so the task is planned
    // whole.
    if (!testcases && !setup) {
      dict_->set(taskid, plan_entry(*testscript, std::nullopt));
      continue;
    }
    if (setup) {
      if (!setup->is_dict())
        throw AttributeError(where + ": commonSetup is " + setup->type_name() +
                             ", not a mapping");
      // A setup result in the condition plans the whole task, and its testcases are not looked at.
      // Any other setup result leaves the choice to the testcases.
      if (in_condition(setup->as_dict().get("result"))) {
        dict_->set(taskid, plan_entry(*testscript, std::nullopt));
        continue;
      }
    }
    List sections;
    if (testcases) {
      if (!testcases->is_list())
        throw TypeError(where + ": testcases is " + testcases->type_name() +
                        ", not a list");
      for (const Value& item : testcases->as_list()) {
        if (!item.is_dict())
          throw AttributeError(where + ": a testcase is " + item.type_name() +
                               ", not a mapping");
        const Dict& testcase = item.as_dict();
        const Value* result = testcase.find("result");
        // A testcase with no result key is kept, while a null result is skipped like any other
        // outside the condition. With the condition FAILED, tc1 PASSED and tc2 FAILED, only tc2 is
        // collected.
        if (result && !in_condition(*result)) continue;
        if (const Value* name = testcase.find("name"))
          sections.push_back(*name);
      }
    }
    // A task with no matching section gets no entry at all, which differs from an entry without
    // sections, the mark of a whole-task rerun.
    if (!sections.empty())
      dict_->set(taskid, plan_entry(*testscript, std::move(sections)));
  }
}

void RerunPlugin::plan_from_tasks(const Value& specifications) {
  dict_.emplace();
  for (const Value& item : list_option(specifications, "rerun_tasks")) {
    const List& words = list_option(item, "rerun_tasks");
    // A specification needs the task id and the script. A shorter one is reported and dropped, and
    // the remaining ones are still planned.
    if (words.size() < 2) {
      std::string given;
      for (const Value& word : words)
        given += (given.empty() ? "" : " ") + word.str();
      logger().warning(
          "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT "
          "[OPTIONAL SECTIONS...] - instead found:");
      logger().warning(given);
      logger().warning("These arguments will not be parsed.");
      continue;
    }
    std::optional<List> sections;
    // [T1, a.py, tc1, tc2] gives the sections [tc1, tc2]. With just two words the optional stays
    // empty, so the whole task is planned.
    if (words.size() > 2) sections.emplace(words.begin() + 2, words.end());
    dict_->set(words[0], plan_entry(words[1], std::move(sections)));
  }
}

void RerunPlugin::pre_task(Task& task) {
  // No plan (pre_job refused the condition, and said so once): every task
  // runs as it would without one.
  if (!dict_) return;
  const Value taskid(task.taskid), testscript(task.testscript);
  for (std::size_t i = 0; i < dict_->size(); ++i) {
    if (!(dict_->key_at(i) == taskid)) continue;
    const Dict& entry = dict_->value_at(i).as_dict();
    // The id alone is not enough: if the script differs from the planned one, the task is left as
    // it is.
    if (!(entry.get("testscript") == testscript)) continue;
    const Value* sections = entry.find("sections");
    // A whole-task entry changes no argument, so a uids or groups choice the task already had
    // stays in force.
    if (!sections) continue;
    // The task receives a predicate over section names, built from the entry's list with
    // duplicates dropped.
    task.kwargs.set("uids",
                    Value(std::make_shared<Matcher>(sections->as_list())));
    // Overwrites a group selection the task may carry, so that it does not narrow the planned
    // sections further.
    task.kwargs.set("groups", Value());
    return;
  }
}

void RerunPlugin::post_job(Job& job) {
  const Keepsake* keepsake = runtime().keepsake();
  if (keepsake == nullptr)
    throw AttributeError(
        "the runtime has no run-information component (keepsake): no place "
        "for " +
        std::string(kFileName));
  if (keepsake->keepsake_dir.empty())
    throw ValueError("the run-information directory is not set: no place for " +
                     std::string(kFileName));
  // The file appears under its final name only at commit. An exception that leaves before then
  // does not put a partial file in place of an earlier one.
  os::fs::AtomicFile file(os::path::join(keepsake->keepsake_dir, kFileName));
  file.write(rerun_file_header());
  std::string body;
  try {
    body = rerun_file_body(job.details());
  } catch (const std::exception&) {
    // The header alone says the tree could not be read; the tree's error
    // is the one the stage reports.
    std::exception_ptr error = std::current_exception();
    // A failing commit is caught here so that it cannot take the place of the saved tree error,
    // which is rethrown below.
    try {
      file.commit();
    } catch (const std::exception&) {
      logger().warning("Could not keep the header of " + file.path().string() +
                       ": " + exception_line(std::current_exception()));
    }
    std::rethrow_exception(error);
  }
  file.write(body);
  file.commit();
}

// The four plugin names exist only once pre_job has set them. After a first pre_job that refused
// its condition, "condition" can be read while "file", "arg_tasks" and "dict" still raise.
Value RerunPlugin::getattr(std::string_view name) const {
  // Declared to return a Value although it always throws, so that it can stand as a branch of the
  // conditional expressions below.
  auto missing = [&]() -> Value {
    throw AttributeError("'RerunPlugin' object has no attribute '" +
                         std::string(name) + "'");
  };
  if (name == "condition") {
    if (!condition_) return missing();
    return List(condition_->begin(), condition_->end());
  }
  if (name == "file") return file_ ? *file_ : missing();
  if (name == "arg_tasks") return arg_tasks_ ? *arg_tasks_ : missing();
  if (name == "dict") return dict_ ? Value(*dict_) : missing();
  return BasePlugin::getattr(name);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.rerun") {
  m.add_class<tolvar::runvex::plugins::RerunPlugin>("RerunPlugin");
}
