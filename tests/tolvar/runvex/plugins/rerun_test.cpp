// The rerun plugin inside the test process: its options, the plan from
// real rerun files and archives, the narrowing of a task, and the rerun
// file it writes (checked against /usr/bin/python3's YAML package).

#include "tolvar/runvex/plugins/rerun.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/plugins/support.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogEntry;

// kModule is the module that plugin() builds from, while kLogger is the logger whose entries the
// tests capture. They hold the same text but serve different calls, so a changed logger name would
// touch only the second.
constexpr std::string_view kModule = "tolvar.runvex.plugins.rerun";
constexpr std::string_view kLogger = "tolvar.runvex.plugins.rerun";

// Adjacent literals join, so the first line of the header ends after "their". Each line is a YAML
// comment, which is why a file that holds the header and nothing else loads as null; the test for
// unreadable result trees relies on that.
const std::string kHeader =
    "# rerun.results file that contains the information of each task and "
    "their\n"
    "# testcases.\n"
    "# Please Check the following link for more information:\n"
    "# https://tolvar.example.org/media/tolvar/docs/runvex/rerun.html\n";

// Upper case matters, because the plugin compares results exactly and leaves case conversion to
// the option parser. The list is also written out in kArgparseGroup, so a new default has to be
// changed in both places.
Value default_condition() {
  return Value::list({"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"});
}

/// The job's result tree comes from this reporter.
class TreeReporter : public testing::StubReporter {
 public:
  using StubReporter::StubReporter;
  // Counting the calls lets a test tell that post_job asked for the tree once, or that it gave up
  // before asking at all.
  Value details() override {
    ++calls;
    return tree;
  }
  // Null until a test sets it, which is also how the tests stand for a job that has no result
  // tree.
  Value tree;
  int calls = 0;
};

// One file inside an archive. An empty list of members means "no archive" in the test tables
// below, so a row cannot ask for an archive without members.
struct Member {
  std::string name;
  std::string data;
};

// The ASSERT macros return from this function alone, so a caller goes on after a failure here,
// although the test is already marked as failed. ZIP_TRUNCATE drops the content of an existing
// archive, so a path can be used again with other members.
void write_zip(const fs::path& path, const std::vector<Member>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << path;
  for (const Member& m : members) {
    // The last argument, 0, leaves the buffer with the std::string that owns it. libzip does not
    // copy the bytes and reads them only in zip_close, so the members must stay alive and
    // unchanged until then.
    zip_source_t* source =
        zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
    ASSERT_NE(source, nullptr);
    // Once the file is added, the archive owns the source, so nothing here frees it.
    ASSERT_GE(zip_file_add(archive, m.name.c_str(), source, 0), 0)
        << zip_strerror(archive);
  }
  // libzip writes the archive to disk at this point, so a path that cannot be written or a bad
  // source shows up here rather than in the loop.
  ASSERT_EQ(zip_close(archive), 0);
}

// Type and result are Values, not strings, so that a row can pass null for them. All four keys are
// set each time; the rows that need a missing key build their Dict by hand.
Value section(std::string id, Value type, Value result, List sections = {}) {
  Dict s;
  s.set("id", std::move(id));
  s.set("type", std::move(type));
  s.set("result", std::move(result));
  s.set("sections", std::move(sections));
  return s;
}

// Without a testscript the key is left out rather than set to null. The writer is expected to turn
// that absence into "testscript: null".
Value task(std::string id, std::optional<std::string> testscript,
           List sections) {
  Dict t;
  t.set("id", std::move(id));
  t.set("name", "script");
  if (testscript) t.set("testscript", *testscript);
  t.set("sections", std::move(sections));
  return t;
}

// The smallest job tree the writer accepts needs just "tasks"; the name is there for the look of a
// real one.
Value tree(List tasks) {
  Dict t;
  t.set("name", "demo");
  t.set("tasks", std::move(tasks));
  return t;
}

// The plugin is built by the first call of plugin() and not in SetUp, so a test can change the
// options before anything reads them. run_dir(), runtime_, job_, task_ and reporter_ come from the
// base class, whose SetUp has to run first.
class RerunPluginTest : public testing::PluginTest {
 protected:
  // The options get the values the parser gives for an empty command line, because no parser runs
  // in these tests. All three destinations must exist: a missing one is an AttributeError in
  // pre_job, not a default. The runtime is handed pointers to members of this fixture, so tests
  // change keepsake_ and trees_ directly and the plugin sees the change.
  void SetUp() override {
    PluginTest::SetUp();
    keepsake_.keepsake_dir = run_dir().string();
    fs::create_directories(run_dir());
    runtime_.set_keepsake(&keepsake_);
    runtime_.set_directory(keepsake_.keepsake_dir);
    runtime_.set_job(&job_);
    runtime_.set_reporter(&trees_);
    runtime_.args().set("rerun_condition", default_condition());
    runtime_.args().set("rerun_file", Value());
    runtime_.args().set("rerun_tasks", Value::list());
  }

  // Follows run_dir(), not keepsake_.keepsake_dir, so it still names the usual place when a test
  // points the keepsake elsewhere.
  fs::path rerun_file() const { return run_dir() / "rerun.results"; }

  // Builds the plugin on the first call and returns the same one until drop_plugin(). The
  // static_cast does no check: it is right only as long as the module and class name passed to
  // build() stand for RerunPlugin.
  RerunPlugin& plugin() {
    if (!plugin_)
      plugin_ = static_cast<RerunPlugin*>(&build(kModule, "RerunPlugin"));
    return *plugin_;
  }

  /// The next plugin() is a new one, as in a new run.
  void drop_plugin() {
    // All three steps belong together. If plugin_ kept its value, plugin() would return the old
    // pointer instead of building a new plugin, and a plan or error from the row before would leak
    // into the next.
    owned_.clear();
    runtime_.plugins().clear();
    plugin_ = nullptr;
  }

  /// Runs a stage; returns the error it stored.
  std::optional<std::string> run(Object& obj, std::string_view stage) {
    // The plugin does not throw out of a stage: it stores the traceback under the formatted stage
    // name. Looking it up with a null default makes "no error" and "no such key" the same result,
    // nullopt.
    plugin().run(obj, stage, reporter_);
    std::string key = BasePlugin::fmt_stage_name(PluginStage::from(stage));
    Value error = plugin().errors().get(key, Value());
    if (error.is_null()) return std::nullopt;
    return error.str();
  }

  /// pre_job with the rerun file holding `text`.
  std::optional<std::string> plan_from(std::string_view text) {
    // Each call overwrites the same file, so a test that expects the path in a message must build
    // it from the same name, "earlier.results".
    fs::path file = dir() / "earlier.results";
    os::fs::write_text(file, text);
    runtime_.args().set("rerun_file", file.string());
    return run(job_, "pre_job");
  }

  // Stored errors have just the heading and the final line, with no frames between them, so a
  // whole error can be compared as one string.
  static std::string traceback(const std::string& line) {
    return "Traceback (most recent call last):\n" + line + "\n";
  }

  // Both objects are built on runtime_, which exists already because base class members are
  // constructed before these. plugin_ is a plain pointer that owns nothing; drop_plugin() ends the
  // plugin's life through owned_.
  TreeReporter trees_{runtime_};
  Keepsake keepsake_{runtime_};
  RerunPlugin* plugin_ = nullptr;
};

// ---- Matcher --------------------------------------------------------------

TEST(Matcher, AcceptsACallWhenAnyValueIsOneOfItsNames) {
  // The names are compared with the values as they are, by type as well as by text.
  const Matcher matcher{"t1", "common_setup", "common_cleanup"};
  struct Row {
    const char* name;
    List values;
    bool accepted;
  };
  // One match is enough: {"t2", "t1"} is accepted for its second value although the first is
  // unknown. With no value at all nothing can match, so the empty call is false and not vacuously
  // true.
  const Row rows[] = {
      {"another name", {"t2"}, false},
      {"one of two", {"t2", "t1"}, true},
      {"the common setup", {"common_setup"}, true},
      {"no value", {}, false},
      {"case matters", {"T1"}, false},
      {"a number is not its text", {Value(1)}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(matcher(row.values), row.accepted);
  }
}

// A repeated name keeps the place of its first appearance, so t1, t2, t1 becomes t1, t2. The text
// form copies a Python set but keeps this order, which makes it stable enough to compare.
TEST(Matcher, HoldsEachNameOnceAndShowsThemAsASet) {
  const Matcher twice{"t1", "t2", "t1"};
  EXPECT_EQ(twice.args(), (List{"t1", "t2"}));
  EXPECT_EQ(twice.getattr("args"), Value::list({"t1", "t2"}));
  EXPECT_EQ(twice.str(), "Matcher({'t1', 't2'})");
  // Python writes an empty set as set(), since {} would be an empty dict. The empty span names the
  // constructor for a runtime list of names, here with none in it.
  EXPECT_EQ(Matcher(std::span<const Value>()).repr(), "Matcher(set())");
  EXPECT_EQ(Value(std::make_shared<Matcher>(twice)).str(),
            "Matcher({'t1', 't2'})");
  // FAIL() returns from the test without throwing, so the catch below sees only what getattr
  // itself throws. The same pattern is used for the other expected exceptions.
  try {
    twice.getattr("names");
    FAIL() << "no AttributeError";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'Matcher' object has no attribute 'names'");
  }
}

// ---- Options --------------------------------------------------------------

// The same group built with Python's argparse.
constexpr const char* kArgparseGroup = R"(
import argparse, sys
legacy = sys.argv[1] == 'legacy'
p = argparse.ArgumentParser(prog='tolvar run job')
g = p.add_argument_group('Rerun')
x = g.add_mutually_exclusive_group()
x.add_argument('-rerun_file' if legacy else '--rerun-file', dest='rerun_file',
    metavar='FILE',
    help='rerun.results file that contains the information of tasks and testcases')
x.add_argument('-rerun_task' if legacy else '--rerun-task', dest='rerun_tasks',
    nargs='+', action='append', default=[], metavar='',
    help='TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task '
         'to rerun. Can be used multiple times for multiple tasks.')
g.add_argument('-rerun_condition' if legacy else '--rerun-condition',
    dest='rerun_condition', nargs='+', type=str.upper,
    default=['FAILED', 'ABORTED', 'BLOCKED', 'SKIPPED', 'ERRORED'], metavar='',
    help='Results type list for the condition of rerun plugin.')
sys.stdout.write(p.format_help())
)";

// The help text must equal argparse's byte for byte, so a changed option text in the plugin needs
// the same change in kArgparseGroup. Help is wrapped to the terminal width; COLUMNS is fixed at 80
// for this process and for the Python child so that both wrap alike.
TEST(RerunOptions, TheGroupInBothForms) {
  struct Row {
    const char* name;
    bool legacy;
    std::string file, task, condition;
  };
  const Row rows[] = {
      {"current", false, "--rerun-file", "--rerun-task", "--rerun-condition"},
      {"legacy", true, "-rerun_file", "-rerun_task", "-rerun_condition"},
  };
  ::setenv("COLUMNS", "80", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    RerunPlugin::configure_parser(parser, row.legacy);
    // With no arguments each destination is still present: null for the file, an empty list for
    // the tasks and the default condition. pre_job depends on their presence.
    Namespace none = parser.parse_args({});
    EXPECT_EQ(none.get("rerun_file"), Value());
    EXPECT_EQ(none.get("rerun_tasks"), Value::list());
    EXPECT_EQ(none.get("rerun_condition"), default_condition());

    EXPECT_EQ(
        parser.parse_args({row.file, "x/rerun.results"}).get("rerun_file"),
        Value("x/rerun.results"));
    // Each use of the task option adds a list of its own. The two uses here give [[t1, a.py, tc1],
    // [t2, b.py]], not one flat list of five words.
    EXPECT_EQ(
        parser
            .parse_args({row.task, "t1", "a.py", "tc1", row.task, "t2", "b.py"})
            .get("rerun_tasks"),
        Value::list(
            {Value::list({"t1", "a.py", "tc1"}), Value::list({"t2", "b.py"})}));
    // The parser is where case is changed: "failed" and "Skipped" arrive in capitals. Given values
    // replace the default list, they do not extend it.
    EXPECT_EQ(parser.parse_args({row.condition, "failed", "Skipped"})
                  .get("rerun_condition"),
              Value::list({"FAILED", "SKIPPED"}));
    // The options exclude each other, and the message names the later one first. The plugin does
    // not lean on this alone: when both are set in the arguments, the file wins.
    try {
      parser.parse_args({row.file, "f", row.task, "t1", "a.py"});
      FAIL() << "file and task options together";
    } catch (const cli::UsageError& e) {
      EXPECT_EQ(e.error(), "argument " + row.task +
                               ": not allowed with argument " + row.file);
    }

    // With -I Python ignores its own environment variables and the user's site directory, so local
    // settings cannot alter the output. COLUMNS is no Python setting and still reaches argparse.
    os::RunResult python =
        os::run({"/usr/bin/python3", "-I", "-c", kArgparseGroup,
                 row.legacy ? "legacy" : "current"},
                {.env_update = {{"COLUMNS", "80"}}});
    ASSERT_EQ(python.status.code, 0) << python.err;
    EXPECT_EQ(parser.format_help(), python.out);
  }
}

// ---- Condition ------------------------------------------------------------

TEST_F(RerunPluginTest, TheConditionIsEveryWordOfEveryTextItem) {
  // The option is a list, but one item may hold several names, as when a user quotes them
  // together. Splitting is on runs of whitespace, and the words are neither checked against known
  // results nor made unique.
  struct Row {
    const char* name;
    Value option;
    List condition;
  };
  const Row rows[] = {
      {"the default",
       default_condition(),
       {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}},
      {"two names in one value",
       Value::list({"FAILED ERRORED"}),
       {"FAILED", "ERRORED"}},
      {"runs of whitespace",
       Value::list({"  FAILED\t\n BLOCKED "}),
       {"FAILED", "BLOCKED"}},
      {"no case conversion here", Value::list({"failed"}), {"failed"}},
      {"repeated and unknown names stay",
       Value::list({"X", "X", "FAILED"}),
       {"X", "X", "FAILED"}},
      {"items that are not text are skipped",
       Value::list({Value(1), Value(), "ABORTED"}),
       {"ABORTED"}},
      {"an empty list", Value::list(), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The plugin and the job outlive a row, so both are reset; otherwise a row that stored nothing
    // would pass on the value of the row before.
    drop_plugin();
    job_.rerun_condition = Value();
    runtime_.args().set("rerun_condition", row.option);
    EXPECT_EQ(run(job_, "pre_job"), std::nullopt);
    EXPECT_EQ(job_.rerun_condition, Value(row.condition));
    EXPECT_EQ(plugin().getattr("condition"), Value(row.condition));
    EXPECT_EQ(plugin().file(), Value());
    EXPECT_EQ(plugin().arg_tasks(), Value::list());
    // The plugin tells "planned, and nothing came out" from "never planned": here its dict exists
    // and is empty. The job's rerun_dict stays null in that case, so an empty plan never reaches
    // the job.
    ASSERT_TRUE(plugin().dict());
    EXPECT_TRUE(plugin().dict()->empty());
    EXPECT_TRUE(job_.rerun_dict.is_null());
  }
}

// The order of steps in pre_job shows in what is left behind. The plugin keeps its own condition,
// then refuses PASSED, and only afterwards hands anything to the job or looks at the file. PASSED
// is found after splitting, so hiding it behind another name in one item does not help.
TEST_F(RerunPluginTest, PassedIsRefusedBeforeAnythingIsRead) {
  os::fs::write_text(dir() / "earlier.results", "t1: {testscript: a.py}\n");
  runtime_.args().set("rerun_file", (dir() / "earlier.results").string());
  runtime_.args().set("rerun_condition", Value::list({"FAILED PASSED"}));
  EXPECT_EQ(run(job_, "pre_job"),
            traceback("ValueError: \"PASSED\" is not an allowed result type "
                      "for Rerun Plugin."));
  EXPECT_EQ(std::string_view("\"PASSED\" is not an allowed result type for "
                             "Rerun Plugin.")
                .size(),
            56u);
  EXPECT_TRUE(job_.rerun_condition.is_null());
  EXPECT_TRUE(job_.rerun_dict.is_null());
  EXPECT_EQ(plugin().condition(),
            (std::vector<std::string>{"FAILED", "PASSED"}));
  // These are set after the refusal, so they do not exist as attributes yet; reading them is an
  // AttributeError and not a null.
  for (const char* field : {"file", "arg_tasks", "dict"}) {
    SCOPED_TRACE(field);
    try {
      plugin().getattr(field);
      FAIL() << "no AttributeError";
    } catch (const AttributeError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          "'RerunPlugin' object has no attribute '" + std::string(field) + "'");
    }
  }
  // Without a plan a task runs as it is: no second error for each task.
  task_.kwargs = Dict{{"device", "R1"}};
  EXPECT_EQ(run(task_, "pre_task"), std::nullopt);
  EXPECT_EQ(to_json(Value(task_.kwargs)), R"({"device": "R1"})");
}

// Erasing the key is different from setting it to null: the lookup itself fails, with the message
// Python's argparse.Namespace would give.
TEST_F(RerunPluginTest, AMissingOptionDestinationIsTheStagesError) {
  runtime_.args().erase("rerun_condition");
  std::optional<std::string> error = run(job_, "pre_job");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, traceback("AttributeError: 'Namespace' object has no "
                              "attribute 'rerun_condition'"));
  EXPECT_TRUE(job_.rerun_condition.is_null());
}

// ---- Plan from a rerun file -----------------------------------------------

TEST_F(RerunPluginTest, PlanFromARerunFile) {
  // How an entry is planned: a common setup whose result is in the condition, or an entry with
  // neither testcases nor common setup, plans the whole task, written without "sections".
  // Otherwise the selected testcases are listed and the common setup and cleanup added after them.
  // If no testcase is selected, the task gets no entry at all.
  struct Row {
    const char* name;
    std::string text;
    std::string plan;  // JSON of the plan, in order
    // A row that leaves this out gets the default condition, so only the row about a user's own
    // condition has to name one.
    Value condition = default_condition();
  };
  // In the first row tc1 has PASSED, which is not in the condition, while tc2 and tc3 have FAILED
  // and ERRORED. That gives tc2, tc3 and then the two common sections. The common names are fixed:
  // they are added even when the file has no common setup or cleanup, as the row with testcases a
  // to d shows. There, a is selected because it has no result key, whereas a null result and a
  // lower-case "failed" are not.
  const Row rows[] = {
      {"a failed testcase with common setup and cleanup",
       "t1:\n"
       "  commonCleanup: {name: common_cleanup, result: PASSED}\n"
       "  commonSetup: {name: common_setup, result: PASSED}\n"
       "  testcases:\n"
       "  - {name: tc1, result: PASSED}\n"
       "  - {name: tc2, result: FAILED}\n"
       "  - {name: tc3, result: ERRORED}\n"
       "  testscript: a.py\n",
       R"({"t1": {"testscript": "a.py", "sections": ["tc2", "tc3", )"
       R"("common_setup", "common_cleanup"]}})"},
      {"block-style entries as the writer makes them",
       "t1:\n"
       "  commonSetup:\n"
       "    name: common_setup\n"
       "    result: PASSED\n"
       "  testcases:\n"
       "  - name: tc1\n"
       "    result: SKIPPED\n"
       "  testscript: a.py\n",
       R"({"t1": {"testscript": "a.py", "sections": ["tc1", "common_setup", )"
       R"("common_cleanup"]}})"},
      {"a failed common setup runs the whole task",
       "t1:\n"
       "  commonSetup: {result: FAILED}\n"
       "  testcases: [{name: tc1, result: PASSED}]\n"
       "  testscript: a.py\n",
       R"({"t1": {"testscript": "a.py"}})"},
      {"everything passed: no entry",
       "t1:\n"
       "  commonSetup: {name: common_setup, result: PASSED}\n"
       "  testcases: [{name: tc1, result: PASSED}]\n"
       "  testscript: a.py\n",
       "{}"},
      {"results: none given selects, null and PASSED do not",
       "t1:\n"
       "  testcases: [{name: a}, {name: b, result: null}, "
       "{name: c, result: PASSED}, {name: d, result: failed}]\n"
       "  testscript: a.py\n",
       R"({"t1": {"testscript": "a.py", "sections": ["a", "common_setup", )"
       R"("common_cleanup"]}})"},
      {"an empty testcase list without common setup: no entry",
       "t1: {testcases: [], testscript: a.py}\n", "{}"},
      {"neither testcases nor common setup: the whole task",
       "t1: {testscript: a.py}\n", R"({"t1": {"testscript": "a.py"}})"},
      {"null testcases and common setup count as absent",
       "t1: {testcases: null, commonSetup: null, testscript: a.py}\n",
       R"({"t1": {"testscript": "a.py"}})"},
      {"a passed common setup without testcases: no entry",
       "t1: {commonSetup: {result: PASSED}, testscript: a.py}\n", "{}"},
      {"a common setup without result does not run the task whole",
       "t1:\n  commonSetup: {name: common_setup}\n"
       "  testcases: [{name: a, result: FAILED}]\n  testscript: a.py\n",
       R"({"t1": {"testscript": "a.py", "sections": ["a", "common_setup", )"
       R"("common_cleanup"]}})"},
      {"the common cleanup is never read",
       "t1:\n  commonCleanup: {result: FAILED}\n"
       "  testcases: [{name: a, result: PASSED}]\n  testscript: a.py\n",
       "{}"},
      {"a selected testcase without name contributes nothing",
       "t1: {testcases: [{result: FAILED}], testscript: a.py}\n", "{}"},
      {"the key order is skipped", "order: [t1]\nt1: {testscript: a.py}\n",
       R"({"t1": {"testscript": "a.py"}})"},
      {"the plan keeps the file's order",
       "t2: {testscript: b.py}\nt1: {testscript: a.py}\n",
       R"({"t2": {"testscript": "b.py"}, "t1": {"testscript": "a.py"}})"},
      {"the test script is kept unchanged", "t1: {testscript: ../x/./a.py}\n",
       R"({"t1": {"testscript": "../x/./a.py"}})"},
      {"a condition of the user's",
       "t1:\n  testcases: [{name: a, result: SKIPPED}, {name: b, result: "
       "FAILED}]\n  testscript: a.py\n",
       R"({"t1": {"testscript": "a.py", "sections": ["a", "common_setup", )"
       R"("common_cleanup"]}})",
       Value::list({"SKIPPED"})},
      {"an empty mapping", "{}\n", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    // pre_job does not touch this for an empty plan, so a plan from the row before would still be
    // there.
    job_.rerun_dict = Value();
    runtime_.args().set("rerun_condition", row.condition);
    LogCapture log(kLogger);
    EXPECT_EQ(plan_from(row.text), std::nullopt);
    // Reading a good file is silent on every level, debug included.
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
    ASSERT_TRUE(plugin().dict());
    EXPECT_EQ(to_json(Value(*plugin().dict())), row.plan);
    if (row.plan == "{}") {
      EXPECT_TRUE(job_.rerun_dict.is_null());
    } else {
      EXPECT_EQ(to_json(job_.rerun_dict), row.plan);
    }
  }
}

// A file that can be read but has the wrong content is an error of the stage, unlike one that
// cannot be read at all, which gives only a warning. The entries are taken in order and the first
// bad one stops the planning.
TEST_F(RerunPluginTest, ContentOfTheWrongShapeIsTheStagesError) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // the traceback's last line; %s is the file
    std::string plan;   // what was planned before the error
  };
  // In the row with three tasks t1 is planned, t2 raises and t3 is never reached, so the plugin
  // holds t1 alone. A KeyError shows its message as Python's repr does: in double quotes, because
  // the text has single quotes in it.
  const Row rows[] = {
      {"no document", "# only comments\n",
       "TypeError: rerun file %s: its content is NoneType, not a mapping of "
       "task ids to task entries",
       "{}"},
      {"a list", "- t1\n",
       "TypeError: rerun file %s: its content is list, not a mapping of task "
       "ids to task entries",
       "{}"},
      {"no testscript, after a planned task",
       "t1: {testscript: a.py}\nt2: {testcases: []}\nt3: {testscript: c.py}\n",
       "KeyError: \"t2 does not contain 'testscript'.\"",
       R"({"t1": {"testscript": "a.py"}})"},
      {"a null testscript", "t1: {testscript: null}\n",
       "KeyError: \"t1 does not contain 'testscript'.\"", "{}"},
      {"an entry that is not a mapping", "t1: a.py\n",
       "AttributeError: rerun file %s: the entry of task 't1' is str, not a "
       "mapping",
       "{}"},
      {"a common setup that is not a mapping",
       "t1: {commonSetup: FAILED, testscript: a.py}\n",
       "AttributeError: rerun file %s: the entry of task 't1': commonSetup is "
       "str, not a mapping",
       "{}"},
      {"testcases that are not a list",
       "t1: {testcases: {name: a}, testscript: a.py}\n",
       "TypeError: rerun file %s: the entry of task 't1': testcases is dict, "
       "not a list",
       "{}"},
      {"a testcase that is not a mapping",
       "t1: {testcases: [a], testscript: a.py}\n",
       "AttributeError: rerun file %s: the entry of task 't1': a testcase is "
       "str, not a mapping",
       "{}"},
  };
  const std::string file = (dir() / "earlier.results").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    // Cleared so that the check after the run proves this row set it.
    job_.rerun_condition = Value();
    std::string error = row.error;
    // Rows without the placeholder, the KeyErrors, are compared as they stand.
    if (auto at = error.find("%s"); at != std::string::npos)
      error.replace(at, 2, file);
    EXPECT_EQ(plan_from(row.text), traceback(error));
    // The job receives its condition before the file is read and its plan only after all entries
    // are done. An error between the two leaves the condition set and rerun_dict null, even when
    // the plugin has already planned a task.
    EXPECT_EQ(job_.rerun_condition, default_condition());
    EXPECT_TRUE(job_.rerun_dict.is_null());
    EXPECT_EQ(to_json(Value(*plugin().dict())), row.plan);
  }
}

// Whatever keeps the file from being read, the stage succeeds with an empty plan and one warning,
// so the run goes on with all tasks. A missing file and an unreadable one have different texts.
TEST_F(RerunPluginTest, ARerunFileThatCannotBeReadIsAWarningAndEverythingRuns) {
  const std::string kPlan = R"({"t1": {"testscript": "a.py"}})";
  const std::string kContent = "t1: {testscript: a.py}\n";
  auto unreadable = [](const std::string& path) {
    return "Unable to read rerun file: " + path +
           ". There might be a problem with the yaml format or the archive "
           "that contains it. Everything will run.";
  };
  auto missing = [](const std::string& path) {
    return "Rerun file: " + path + " does not exist. Everything will run.";
  };
  struct Row {
    const char* name;
    std::string file;                 // under the test's directory
    std::vector<Member> members;      // an archive; none: a plain file
    std::optional<std::string> text;  // a plain file's text
    std::string plan;
    std::string warning;  // "" for none; else "unreadable" or "missing"
  };
  // The ending decides how a file is read, in any case, so RUN.ZIP is an archive and a text file
  // named run.zip is not tried as YAML. The member's name, however, must be exactly rerun.results
  // at the top of the archive. A directory counts as missing, not as unreadable.
  const Row rows[] = {
      {"an archive", "run.zip", {{"rerun.results", kContent}}, {}, kPlan, ""},
      {"an archive named in capitals",
       "RUN.ZIP",
       {{"JobLog.job", "log"}, {"rerun.results", kContent}},
       {},
       kPlan,
       ""},
      {"the member in a folder is not found",
       "run.zip",
       {{"run/rerun.results", kContent}},
       {},
       "{}",
       "unreadable"},
      {"a member named otherwise",
       "run.zip",
       {{"Rerun.results", kContent}},
       {},
       "{}",
       "unreadable"},
      {"a text file named .zip", "run.zip", {}, kContent, "{}", "unreadable"},
      {"malformed YAML", "rerun.results", {}, "t1: [a\n", "{}", "unreadable"},
      {"a tag that is not plain data",
       "rerun.results",
       {},
       "t1: !!python/object:os.system {}\n",
       "{}",
       "unreadable"},
      {"bad YAML inside an archive",
       "run.zip",
       {{"rerun.results", "t1: [\n"}},
       {},
       "{}",
       "unreadable"},
      {"no such file", "gone.results", {}, {}, "{}", "missing"},
      {"no such archive", "gone.zip", {}, {}, "{}", "missing"},
      {"a directory", "folder.results", {}, {}, "{}", "missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    job_.rerun_dict = Value();
    // The row's name serves as a folder, which keeps rows with the same file name apart.
    fs::path path = dir() / row.name / row.file;
    fs::create_directories(path.parent_path());
    if (!row.members.empty()) write_zip(path, row.members);
    if (row.text) os::fs::write_text(path, *row.text);
    // Tied to the row by its name, so the two texts have to be changed together.
    if (std::string_view(row.name) == "a directory")
      fs::create_directories(path);
    runtime_.args().set("rerun_file", path.string());
    LogCapture log(kLogger);
    EXPECT_EQ(run(job_, "pre_job"), std::nullopt);
    EXPECT_EQ(to_json(Value(*plugin().dict())), row.plan);
    std::vector<LogEntry> warnings;
    // The plugin also logs the cause at debug level. Those entries are left out here because this
    // test is about what a user sees.
    for (const LogEntry& e : log.entries())
      if (e.level != log::kDebug) warnings.push_back(e);
    if (row.warning.empty()) {
      EXPECT_EQ(warnings, std::vector<LogEntry>{});
      // Each row without a warning expects the same plan, so it is compared with kPlan directly.
      EXPECT_EQ(to_json(job_.rerun_dict), kPlan);
    } else {
      std::string text = row.warning == "missing" ? missing(path.string())
                                                  : unreadable(path.string());
      EXPECT_EQ(warnings, (std::vector<LogEntry>{{log::kWarning, text}}));
      EXPECT_TRUE(job_.rerun_dict.is_null());
    }
  }
}

// read_rerun_file throws with the exact cause, and pre_job is what turns that into the general
// warning. Calling it directly is the way to check the detailed messages.
TEST_F(RerunPluginTest, ReadingARerunFileSaysWhatIsWrong) {
  struct Row {
    const char* name;
    std::string file;
    std::vector<Member> members;
    std::optional<std::string> text;
    std::string kind;
    std::string message;  // %s is the path
  };
  const Row rows[] = {
      {"no such file",
       "gone.results",
       {},
       {},
       "FileNotFoundError",
       "[Errno 2] open failed: No such file or directory: '%s'"},
      {"no such archive",
       "gone.zip",
       {},
       {},
       "FileNotFoundError",
       "[Errno 2] open failed: No such file or directory: '%s'"},
      {"not an archive",
       "text.zip",
       {},
       "t1: x\n",
       "ValueError",
       "cannot read %s as a ZIP archive: Not a zip archive"},
      {"no member",
       "run.zip",
       {{"run/rerun.results", "{}"}},
       {},
       "ValueError",
       "the ZIP archive %s has no member rerun.results"},
      {"bad YAML in the member",
       "run.zip",
       {{"rerun.results", "a: [\n"}},
       {},
       "ValueError",
       "%s:rerun.results:2:1: did not find expected node content (while "
       "parsing a flow node at line 2, column 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Here the files lie side by side, and two rows share run.zip. The second archive replaces the
    // first because write_zip truncates.
    fs::path path = dir() / row.file;
    if (!row.members.empty()) write_zip(path, row.members);
    if (row.text) os::fs::write_text(path, *row.text);
    std::string message = row.message;
    if (auto at = message.find("%s"); at != std::string::npos)
      message.replace(at, 2, path.string());
    try {
      read_rerun_file(path.string());
      FAIL() << "no error";
    } catch (const Exception& e) {
      // kind() gives the Python name of the exception type, the same word that starts the last
      // line of a traceback.
      EXPECT_EQ(std::string(e.kind()), row.kind);
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The limit is 67108864 bytes, which is 64 * 1024 * 1024, and applies to the unpacked member. The
// filler is one repeated letter and packs very small, so a check of the archive's own size would
// not catch it.
TEST_F(RerunPluginTest, AnArchiveMemberIsReadOnlyUpToItsLimit) {
  fs::path path = dir() / "big.zip";
  std::string member = kHeader + "t1: {testscript: a.py}\n";
  // The filler alone is as long as the limit, so together with the header and the entry the member
  // is surely over it. As it is a YAML comment, the content is otherwise a valid rerun file, and
  // size is the only reason to refuse it.
  member += "# " + std::string(RerunPlugin::kArchiveMemberLimit, 'x') + "\n";
  write_zip(path, {{"rerun.results", member}});
  try {
    read_rerun_file(path.string());
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the member rerun.results of the ZIP archive " + path.string() +
                  " is larger than 67108864 bytes, too large for a rerun file");
  }

  runtime_.args().set("rerun_file", path.string());
  LogCapture log(kLogger);
  EXPECT_EQ(run(job_, "pre_job"), std::nullopt);
  EXPECT_TRUE(job_.rerun_dict.is_null());
  // An ASSERT, because the lines below index into the entries. The cause comes first at debug
  // level, then the warning for the user.
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0],
            (LogEntry{log::kDebug,
                      "Reading the rerun file failed: ValueError: the member "
                      "rerun.results of the ZIP archive " +
                          path.string() +
                          " is larger than 67108864 bytes, too large for a "
                          "rerun file"}));
  EXPECT_EQ(log.entries()[1].level, log::kWarning);
}

// ---- Plan from task specifications ----------------------------------------

TEST_F(RerunPluginTest, PlanFromTaskSpecifications) {
  // The warning is split into three entries, and the middle one holds the arguments that were
  // found, here the task id alone.
  const std::vector<LogEntry> kMissing = {
      {log::kWarning,
       "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT "
       "[OPTIONAL SECTIONS...] - instead found:"},
      {log::kWarning, "t9"},
      {log::kWarning, "These arguments will not be parsed."}};
  struct Row {
    const char* name;
    Value tasks;
    std::string plan;
    std::vector<LogEntry> log;
  };
  // In the third row t1 is given twice, with t2 between. The later one replaces the whole entry,
  // script and sections, but keeps the first place, so the plan lists t1 with c.py before t2. A
  // specification that is too short is skipped and does not stop the ones after it.
  const Row rows[] = {
      {"a task id and a test script: the whole task",
       Value::list({Value::list({"t1", "a.py"})}),
       R"({"t1": {"testscript": "a.py"}})",
       {}},
      {"with sections",
       Value::list({Value::list({"t1", "a.py", "tc1", "tc2"})}),
       R"({"t1": {"testscript": "a.py", "sections": ["tc1", "tc2", )"
       R"("common_setup", "common_cleanup"]}})",
       {}},
      {"a later one replaces an earlier one in its place",
       Value::list({Value::list({"t1", "a.py"}), Value::list({"t2", "b.py"}),
                    Value::list({"t1", "c.py", "x"})}),
       R"({"t1": {"testscript": "c.py", "sections": ["x", "common_setup", )"
       R"("common_cleanup"]}, "t2": {"testscript": "b.py"}})",
       {}},
      {"a task id alone is skipped with three warnings",
       Value::list({Value::list({"t9"}), Value::list({"t2", "b.py"})}),
       R"({"t2": {"testscript": "b.py"}})", kMissing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    job_.rerun_dict = Value();
    // rerun_file is still null from SetUp, which is what makes pre_job turn to these
    // specifications.
    runtime_.args().set("rerun_tasks", row.tasks);
    LogCapture log(kLogger);
    EXPECT_EQ(run(job_, "pre_job"), std::nullopt);
    EXPECT_EQ(log.entries(), row.log);
    EXPECT_EQ(to_json(Value(*plugin().dict())), row.plan);
    EXPECT_EQ(to_json(job_.rerun_dict), row.plan);
    EXPECT_EQ(plugin().arg_tasks(), row.tasks);
  }
}

// The file takes precedence: t2 is given as well but does not appear in the plan. In the second
// half rerun_tasks is still set, so t2 coming back shows that an empty file name leads to the
// specifications and not to a warning about a missing file.
TEST_F(RerunPluginTest, WithAFileTheTaskSpecificationsAreNotRead) {
  EXPECT_EQ(run(job_, "pre_job"), std::nullopt);  // builds the plugin
  drop_plugin();
  runtime_.args().set("rerun_tasks",
                      Value::list({Value::list({"t2", "b.py"})}));
  EXPECT_EQ(plan_from("t1: {testscript: a.py}\n"), std::nullopt);
  EXPECT_EQ(to_json(job_.rerun_dict), R"({"t1": {"testscript": "a.py"}})");

  // An empty file name is no file.
  drop_plugin();
  runtime_.args().set("rerun_file", "");
  EXPECT_EQ(run(job_, "pre_job"), std::nullopt);
  EXPECT_EQ(to_json(job_.rerun_dict), R"({"t2": {"testscript": "b.py"}})");
}

// ---- Narrowing a task -----------------------------------------------------

TEST_F(RerunPluginTest, ATaskGetsAMatcherOverItsPlannedSections) {
  // task_ has the id Task-1 and the script script.py. Only an entry that agrees with both and has
  // sections narrows the task.
  struct Row {
    const char* name;
    Value tasks;        // the plan, from task specifications
    Dict kwargs;        // the task's before pre_task
    std::string after;  // JSON of the task's kwargs after it
  };
  // In the first row tc1 is planned twice but appears once in the matcher. Narrowing sets uids to
  // the matcher and groups to null, so a groups value given earlier cannot filter the sections
  // further. Scripts are compared as text: ./script.py is not script.py, and that task keeps its
  // arguments unchanged.
  const Row rows[] = {
      {"sections planned for this task and script",
       Value::list({Value::list({"Task-1", "script.py", "tc1", "tc1"})}),
       Dict{{"device", "R1"}},
       R"j({"device": "R1", "uids": "Matcher({'tc1', 'common_setup', )j"
       R"j('common_cleanup'})", "groups": null})j"},
      {"earlier values are replaced",
       Value::list({Value::list({"Task-1", "script.py", "tc2"})}),
       Dict{{"uids", "old"}, {"groups", "old"}},
       R"j({"uids": "Matcher({'tc2', 'common_setup', 'common_cleanup'})", )j"
       R"j("groups": null})j"},
      {"another test script",
       Value::list({Value::list({"Task-1", "./script.py", "tc1"})}),
       Dict{{"device", "R1"}}, R"({"device": "R1"})"},
      {"the whole task", Value::list({Value::list({"Task-1", "script.py"})}),
       Dict{}, "{}"},
      {"another task", Value::list({Value::list({"Task-2", "script.py", "x"})}),
       Dict{}, "{}"},
      {"an empty plan", Value::list(), Dict{}, "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    runtime_.args().set("rerun_tasks", row.tasks);
    // The plan has to exist before pre_task, so a failed pre_job ends the test here instead of
    // giving misleading results below.
    ASSERT_EQ(run(job_, "pre_job"), std::nullopt);
    task_.kwargs = row.kwargs;
    EXPECT_EQ(run(task_, "pre_task"), std::nullopt);
    EXPECT_EQ(to_json(Value(task_.kwargs)), row.after);
    // Only the narrowed rows have an object in uids. The JSON above shows just its text, so the
    // cast proves that it is a real Matcher that can be called, with the cleanup accepted and an
    // unplanned section refused.
    if (const Value* uids = task_.kwargs.find("uids");
        uids && uids->is_object()) {
      auto* matcher = dynamic_cast<const Matcher*>(uids->as_object().get());
      ASSERT_NE(matcher, nullptr);
      EXPECT_TRUE((*matcher)({"common_cleanup"}));
      EXPECT_FALSE((*matcher)({"tc9"}));
    }
  }
}

// ---- The rerun file -------------------------------------------------------

TEST_F(RerunPluginTest, TheRerunFileOfAResultTree) {
  // Shared by several rows. Results are lower case in the tree and upper case in the file, which
  // is the form pre_job compares with the condition.
  const Value setup = section("common_setup", "CommonSetup", "passed");
  const Value cleanup = section("common_cleanup", "CommonCleanup", "passed");
  struct Row {
    const char* name;
    Value tree;
    std::string body;
  };
  // Mapping keys are sorted, so commonCleanup comes before commonSetup and Task-10 before Task-2,
  // as "1" is less than "2" in text. Testcases are a list and keep the order of the tree. Because
  // tasks and common sections are keys, a later one with the same key replaces the earlier, while
  // two testcases with one id both stay. Types must match exactly, so "testcase" is left out.
  const Row rows[] = {
      {"no tasks", tree({}), "{}\n"},
      {"a task without sections", tree({task("t1", "/s/a.py", {})}),
       "t1:\n  testcases: []\n  testscript: /s/a.py\n"},
      {"a task without a testscript", tree({task("t1", std::nullopt, {})}),
       "t1:\n  testcases: []\n  testscript: null\n"},
      {"setup, two testcases and cleanup, keys sorted",
       tree({task("t1", "a.py",
                  {setup, section("tc2", "Testcase", "failed"),
                   section("tc1", "Testcase", "passed"), cleanup})}),
       "t1:\n"
       "  commonCleanup:\n"
       "    name: common_cleanup\n"
       "    result: PASSED\n"
       "  commonSetup:\n"
       "    name: common_setup\n"
       "    result: PASSED\n"
       "  testcases:\n"
       "  - name: tc2\n"
       "    result: FAILED\n"
       "  - name: tc1\n"
       "    result: PASSED\n"
       "  testscript: a.py\n"},
      {"other types and sections of sections are left out",
       tree({task("t1", "a.py",
                  {section("tc1", "Testcase", "passed",
                           {section("sub", "Testcase", "failed")}),
                   section("x", "TestSection", "failed"),
                   section("y", "testcase", "failed"),
                   section("z", Value(), "failed")})}),
       "t1:\n  testcases:\n  - name: tc1\n    result: PASSED\n  testscript: "
       "a.py\n"},
      {"the later of two common setups",
       tree({task("t1", "a.py",
                  {setup, section("again", "CommonSetup", "errored")})}),
       "t1:\n  commonSetup:\n    name: common_setup\n    result: ERRORED\n"
       "  testcases: []\n  testscript: a.py\n"},
      {"two testcases with one id",
       tree({task("t1", "a.py",
                  {section("tc", "Testcase", "passed"),
                   section("tc", "Testcase", "failed")})}),
       "t1:\n  testcases:\n  - name: tc\n    result: PASSED\n"
       "  - name: tc\n    result: FAILED\n  testscript: a.py\n"},
      {"two tasks with one id: the later one",
       tree({task("t1", "a.py", {}), task("t1", "b.py", {})}),
       "t1:\n  testcases: []\n  testscript: b.py\n"},
      {"tasks by id as text: 10 before 2",
       tree({task("Task-2", "a.py", {}), task("Task-10", "a.py", {})}),
       "Task-10:\n  testcases: []\n  testscript: a.py\nTask-2:\n"
       "  testcases: []\n  testscript: a.py\n"},
      {"passx and a null result",
       tree({task("t1", "a.py",
                  {section("a", "Testcase", "passx"),
                   section("b", "Testcase", Value())})}),
       "t1:\n  testcases:\n  - name: a\n    result: PASSX\n  - name: b\n"
       "    result: NONE\n  testscript: a.py\n"},
      {"a non-ASCII id is escaped",
       tree({task("t1", "a.py",
                  {section("caf\xc3\xa9", "Testcase", "passed")})}),
       "t1:\n  testcases:\n  - name: \"caf\\xE9\"\n    result: PASSED\n"
       "  testscript: a.py\n"},
  };
  // The same plugin writes the file again for each row, and pre_job never runs, so post_job
  // neither needs a plan nor keeps anything of the previous tree.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trees_.tree = row.tree;
    trees_.calls = 0;
    LogCapture log(kLogger);
    EXPECT_EQ(run(job_, "post_job"), std::nullopt);
    EXPECT_EQ(trees_.calls, 1);
    EXPECT_EQ(os::fs::read_text(rerun_file()), kHeader + row.body);
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
  }
}

TEST_F(RerunPluginTest, TheRerunFileIsWhatPythonsWriterWrites) {
  // Texts that YAML would read as something else if written plain, such as numbers, booleans,
  // null, dates and indicator characters, next to blanks, control characters and non-ASCII
  // letters. Each must be quoted or escaped just as PyYAML does it.
  const char* kIds[] = {
      "plain",      "123",
      "1.5",        "yes",
      "null",       "~",
      "- dash",     "a: colon",
      "#hash",      " lead blank",
      "trail ",     "quote's",
      "\"double\"", "caf\xc3\xa9",
      "tab\there",  "line\nbreak",
      "[flow]",     "{map}",
      "*alias",     "&anchor",
      "!tag",       "%pct",
      "@at",        "`tick`",
      "0x1F",       "1_000",
      "2001-12-14", "True",
      "",           "\xe2\x9c\x93 check",
  };
  List sections;
  for (const char* id : kIds)
    sections.push_back(section(id, "Testcase", "failed"));
  std::string long_id;
  // Makes 200 characters, 10 words of 6 and 20 of 7 with their blanks. That is far beyond PyYAML's
  // default line width of 80, so the writer has to fold this id at the same places.
  for (int i = 0; i < 30; ++i) long_id += "word" + std::to_string(i) + " ";
  sections.push_back(section(long_id + "end", "Testcase", "passed"));
  List tasks;
  tasks.push_back(task("odd ids", "/path with blanks/a b.py", sections));
  // The same trouble in other positions: "9" as a mapping key and "yes" as a script would become a
  // number and a boolean if they were not quoted.
  tasks.push_back(
      task("9", "yes", {section("common_setup", "CommonSetup", "aborted")}));
  tasks.push_back(task("t\xc3\xa9", std::nullopt, {}));
  trees_.tree = tree(std::move(tasks));
  ASSERT_EQ(run(job_, "post_job"), std::nullopt);

  std::string text = os::fs::read_text(rerun_file());
  // The unsigned type is needed: where char is signed, a byte of 0x80 or more would be negative
  // and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << "the file is ASCII";
  // rfind with position 0 can only match at the start, so this asks whether the file begins with
  // the header.
  ASSERT_EQ(text.rfind(kHeader, 0), 0u);
  // Python reads the file back and writes the same bytes.
  os::RunResult python =
      os::run({"/usr/bin/python3", "-I", "-c",
               "import sys, yaml\n"
               "text = open(sys.argv[1]).read()\n"
               "sys.stdout.write(yaml.dump(yaml.safe_load(text)))\n",
               rerun_file().string()});
  ASSERT_EQ(python.status.code, 0) << python.err;
  // Loading drops comments, so Python's output lacks the header and it is put back for the
  // comparison.
  EXPECT_EQ(kHeader + python.out, text);
  // And the plugin's own reader reads what it wrote.
  Value content = read_rerun_file(rerun_file().string());
  // One more than the table, for the long id added after it.
  EXPECT_EQ(content.as_dict()
                .at("odd ids")
                .as_dict()
                .at("testcases")
                .as_list()
                .size(),
            std::size(kIds) + 1);
}

// A failure in the tree still replaces the earlier file, so the results of an older run cannot be
// taken for this one's. No partial content is written, even when the bad section comes after a
// good one.
TEST_F(RerunPluginTest, ATreeThatCannotBeReadLeavesTheHeaderAlone) {
  struct Row {
    const char* name;
    Value tree;
    std::string error;
  };
  // Places are counted from 0. A task is named by its index only while its id is unknown; after
  // that the messages use the id, so the second section of t1 is "task 't1' section 1".
  const Row rows[] = {
      {"no result tree", Value(),
       "TypeError: the job's result tree is NoneType, not a mapping"},
      {"no tasks", Dict{{"name", "demo"}},
       "KeyError: \"the job's result tree has no 'tasks'\""},
      {"a task without id", tree({Dict{{"sections", List()}}}),
       "KeyError: \"task 0 has no 'id'\""},
      {"a task without sections", tree({Dict{{"id", "t1"}}}),
       "KeyError: \"task 't1' has no 'sections'\""},
      {"a section without type",
       tree({task("t1", "a.py",
                  {section("a", "Testcase", "passed"),
                   Dict{{"id", "b"}, {"result", "passed"}}})}),
       "KeyError: \"task 't1' section 1 has no 'type'\""},
      {"a testcase without result",
       tree({task("t1", "a.py", {Dict{{"id", "a"}, {"type", "Testcase"}}})}),
       "KeyError: \"task 't1' section 0 has no 'result'\""},
      {"a testcase without id",
       tree({task("t1", "a.py",
                  {Dict{{"type", "Testcase"}, {"result", "passed"}}})}),
       "KeyError: \"task 't1' section 0 has no 'id'\""},
      {"sections that are not a list",
       tree({Dict{{"id", "t1"}, {"sections", "none"}}}),
       "TypeError: task 't1' sections is str, not a list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    os::fs::write_text(rerun_file(), "an earlier file\n");
    trees_.tree = row.tree;
    EXPECT_EQ(run(job_, "post_job"), traceback(row.error));
    EXPECT_EQ(os::fs::read_text(rerun_file()), kHeader);
    // Loads as null, the same "no document" that pre_job reports as a TypeError. Used for a rerun,
    // such a file is therefore an error and not an empty plan.
    EXPECT_EQ(yaml::load_file(rerun_file()), Value());
    std::size_t files = 0;
    for (auto it = fs::directory_iterator(run_dir());
         it != fs::directory_iterator(); ++it)
      ++files;
    // Only rerun.results itself may remain in the run directory; the writer goes through a
    // temporary file.
    EXPECT_EQ(files, 1u) << "no temporary file is left";
  }
}

// The place to write is settled before the result tree is requested. Each kind of missing place
// has an error of its own, and the writer does not create the directory.
TEST_F(RerunPluginTest, WithoutARunDirectoryNothingIsWritten) {
  trees_.tree = tree({});
  struct Row {
    const char* name;
    std::string dir;
    bool keepsake;
    std::string error;
  };
  const std::string gone = (dir() / "gone").string();
  const Row rows[] = {
      {"no run-information component", "", false,
       "AttributeError: the runtime has no run-information component "
       "(keepsake): no place for rerun.results"},
      {"no directory set", "", true,
       "ValueError: the run-information directory is not set: no place for "
       "rerun.results"},
      {"a directory that does not exist", gone, true,
       "FileNotFoundError: [Errno 2] mkstemp failed: No such file or "
       "directory: '" +
           gone + "/rerun.results'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drop_plugin();
    // Only the keepsake's directory changes; the one given to the runtime in SetUp still points to
    // the run directory. The plugin must not fall back on it, which the last check confirms by
    // looking there.
    keepsake_.keepsake_dir = row.dir;
    runtime_.set_keepsake(row.keepsake ? &keepsake_ : nullptr);
    EXPECT_EQ(run(job_, "post_job"), traceback(row.error));
    // The counter is never reset in this loop, so it also covers the rows before.
    EXPECT_EQ(trees_.calls, 0);
    EXPECT_FALSE(fs::exists(rerun_file()));
  }
}

}  // namespace
}  // namespace tolvar::runvex::plugins
