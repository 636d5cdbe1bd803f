/*
 * Drives a running report server through its client and checks the tree it builds, the files it
 * writes and the records it refuses. Where a record lands depends on the connection it came on:
 * enter_task places the connection in a task, and plugins and sections nest in whatever is open
 * there. A forked process reports on a connection of its own, and when that ends the server closes
 * what was left open. Tests that rely on this poll the tree until it shows. A suite has to be
 * started before tasks and plugins, and a server takes just one.
 */
#include "tolvar/reporter/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/report_fixture.hpp"

namespace tolvar::reporter {
namespace {

using namespace std::chrono_literals;
using ReportRun = testing::ReportFixture;
using testing::ids;

// Exactly six fraction digits and a numeric offset with a colon, such as +01:00; a trailing "Z"
// does not match. regex_match needs the whole text to fit, not a part of it.
const std::regex kIsoTime(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)");

// Every node has its start time; a closed one its stop time and runtime.
void check_times(const Value& node, const std::string& path) {
  // Traces pile up through the recursion, so a failure deep in the tree names the nodes on the way
  // to it.
  SCOPED_TRACE(path);
  const Dict& d = node.as_dict();
  // A failed assertion returns from this call alone: the node's children are skipped, but its
  // siblings are still checked.
  ASSERT_TRUE(d.at("starttime").is_text());
  EXPECT_TRUE(std::regex_match(d.at("starttime").as_text(), kIsoTime))
      << d.at("starttime").str();
  // An open node has a null stop time, and its runtime is then not looked at.
  if (!d.at("stoptime").is_null()) {
    EXPECT_TRUE(std::regex_match(d.at("stoptime").as_text(), kIsoTime));
    ASSERT_TRUE(d.at("runtime").is_number());
    EXPECT_GE(d.at("runtime").as_float(), 0.0);
  }
  // Which lists a node has depends on its kind, so a missing one is passed over.
  for (const char* list : {"plugins", "tasks", "sections"}) {
    if (const Value* children = d.find(list)) {
      for (const Value& child : children->as_list()) {
        // The path grows by one id a level, for example "suite/Task-1/tc1/step".
        check_times(child, path + "/" + child.as_dict().get("id").str());
      }
    }
  }
}

// Three tasks with three fates: Task-1 fails, reporting from a forked process, Task-2 passes
// without a section, and Task-3 is started but never stopped. The summary's counts further down
// rest on this.
TEST_F(ReportRun, WholeRunBuildsTheTreeAndWritesTheReports) {
  const std::string tasklog = (dir() / "TaskLog.Task-1").string();
  // Kept in a variable because its keys and values are compared one by one with the stored suite.
  // The null fields have to arrive as well.
  const Dict start{{"job_type", "jobfile"},
                   {"name", "demo"},
                   {"id", "uid-1"},
                   {"suite_name", "demo"},
                   {"cli", "tolvar run job demo.py --mail-password ***"},
                   {"jobfile", "/jobs/demo.py"},
                   {"jobfile_hash", "ab12"},
                   {"tolvarpath", "/usr"},
                   {"tolvarversion", "0.1.0"},
                   {"host", "box"},
                   {"submitter", nullptr},
                   {"user", "me"},
                   {"archivefile", nullptr}};
  client_->start_testsuite(start);
  client_->start_plugin({{"id", "1"},
                         {"name", "JobLogPlugin"},
                         {"type", "plugin"},
                         {"job_id", "uid-1"}});
  // The logfile is known to the server only from the stop record, which adds its fields to the
  // plugin's node.
  client_->stop_plugin({{"logfile", "JobLog.demo"}});
  client_->start_task({{"id", "Task-1"},
                       {"name", "script.py"},
                       {"testscript", "/jobs/script.py"},
                       {"logfile", tasklog}});

  // The child uses the client object it inherited, but the fixture's forked mode gives it a new
  // connection. Nothing is open on that one, so it has to enter the task before it reports.
  os::Process task = os::fork_child([&]() -> int {
    client_->enter_task("Task-1");
    client_->start_plugin({{"id", "2"},
                           {"name", "TaskLogPlugin"},
                           {"type", "plugin"},
                           {"task_id", "Task-1"}});
    // Stopped before the sections start, or they would nest in the plugin and not directly in the
    // task, where they are looked for below.
    client_->stop_plugin();
    client_->start_section(
        {{"id", "common_setup"}, {"type", "CommonSetup"}, {"log_begin", 0}});
    client_->stop_section(
        {{"id", "common_setup"}, {"result", "passed"}, {"log_size", 10}});
    client_->start_section({{"id", "tc1"},
                            {"type", "Testcase"},
                            {"name", "first case"},
                            {"log_begin", 10}});
    // "tc1" is still open, so "step" becomes its child. The stop without an id then closes "step"
    // and leaves "tc1" open.
    client_->start_section(
        {{"id", "step"}, {"type", "Subtest"}, {"log_begin", 12}});
    client_->stop_section({{"result", "failed"}, {"log_size", 3}});
    // The upper-case result is deliberate: the tree is expected to hold "failed".
    client_->stop_section(
        {{"id", "tc1"}, {"result", "FAILED"}, {"log_size", 20}});
    // The client is not closed first. As no section or plugin is open any more, the task must not
    // be marked "connection_lost", which is checked below.
    return 0;
  });
  // The child's records have to be in before the task is stopped, so wait for its exit here.
  auto status = task.wait(20s);
  ASSERT_TRUE(status);
  ASSERT_EQ(*status, (os::ExitStatus{0, 0}));

  // A null reason is stored as a null under its key, not dropped.
  client_->stop_task({{"id", "Task-1"},
                      {"result", "failed"},
                      {"reason", nullptr},
                      {"runtime", 1.5}});
  client_->start_task({{"id", "Task-2"},
                       {"name", "other.py"},
                       {"testscript", "/jobs/other.py"}});
  client_->stop_task(
      {{"id", "Task-2"}, {"result", "passed"}, {"runtime", 0.25}});
  // With no stop record the result and stop time stay null, even after the suite has stopped, and
  // the summary counts the task as unknown.
  client_->start_task({{"id", "Task-3"},
                       {"name", "never.py"},
                       {"testscript", "/jobs/never.py"}});
  // Two calls on purpose: their keys are merged into one "extra", in the order they were sent.
  client_->add_testsuite_extra({{"request_id", nullptr}, {"backend", nullptr}});
  client_->add_testsuite_extra({{"suite_id", "S-7"}});
  client_->stop_testsuite({{"name", "demo"}, {"num_tasks", 3}});
  client_->generate_report();
  client_->generate_xml();

  // Nothing but the three report files, and no temporaries left.
  std::set<std::string> files;
  // The iterator promises no order, so the names go into a set. The server's socket is not among
  // them, as it lives in a directory of its own.
  for (const auto& entry :
       std::filesystem::directory_iterator(dir())) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"report.json", "report.xml",
                                          "results_summary.xml"}));

  // The raw text is kept beside the parsed tree because the layout is checked too, down to the
  // final newline.
  const std::string report_text =
      os::fs::read_text(dir() / kReportJson);
  const Value report = from_json(report_text);
  EXPECT_EQ(report, client_->get_report());
  // Written in pieces, it is the text Python's json writes for the tree.
  EXPECT_EQ(report_text, to_json(client_->get_report(), 2) + "\n");
  check_times(report, "suite");

  const Dict& suite = report.as_dict();
  // The start record's fields come first in the suite, at the same indexes. What the server and
  // later records add follows them.
  for (std::size_t i = 0; i < start.size(); ++i) {
    SCOPED_TRACE(start.key_at(i).str());
    EXPECT_EQ(suite.key_at(i), start.key_at(i));  // the wire keeps the order
    EXPECT_EQ(suite.value_at(i), start.value_at(i));
  }
  EXPECT_EQ(suite.at("num_tasks"), Value(3));
  EXPECT_EQ(to_json(suite.at("extra")),
            R"({"request_id": null, "backend": null, "suite_id": "S-7"})");
  EXPECT_EQ(ids(report, "tasks"), (List{"Task-1", "Task-2", "Task-3"}));
  // member() returns a copy; binding it to a const reference keeps that copy alive to the end of
  // the scope.
  const Dict& joblog = ReportRun::member(report, "plugins", "1");
  EXPECT_EQ(joblog.at("logfile"), Value("JobLog.demo"));

  const Dict& task1 = ReportRun::member(report, "tasks", "Task-1");
  EXPECT_EQ(task1.at("result"), Value("failed"));
  EXPECT_EQ(task1.at("runtime"), Value(1.5));  // the job process measured it
  EXPECT_EQ(task1.at("reason"), Value(nullptr));
  EXPECT_FALSE(task1.contains("connection_lost"));
  // Plugin "2" is found here and not at the suite because the child had entered the task when it
  // started it.
  EXPECT_EQ(ids(Value(task1), "plugins"), (List{"2"}));
  EXPECT_EQ(ids(Value(task1), "sections"), (List{"common_setup", "tc1"}));
  const Dict& tc1 = ReportRun::member(Value(task1), "sections", "tc1");
  EXPECT_EQ(tc1.at("result"), Value("failed"));
  EXPECT_EQ(tc1.at("log_begin"), Value(10));
  EXPECT_EQ(tc1.at("log_size"), Value(20));
  const Dict& step = ReportRun::member(Value(tc1), "sections", "step");
  EXPECT_EQ(step.at("result"), Value("failed"));
  EXPECT_EQ(step.at("log_size"), Value(3));
  const Dict& task3 = ReportRun::member(report, "tasks", "Task-3");
  EXPECT_EQ(task3.at("result"), Value(nullptr));
  EXPECT_EQ(task3.at("stoptime"), Value(nullptr));

  // The counts are of tasks, not sections: Task-2 passed, Task-1 failed and Task-3 is unknown. The
  // passed common_setup of Task-1 adds nothing.
  EXPECT_EQ(os::fs::read_text(dir() / kResultsSummaryXml),
            "<?xml version=\"1.0\"?>\n"
            "<summary>\n"
            "  <passed>1</passed>\n"
            "  <aborted>0</aborted>\n"
            "  <passx>0</passx>\n"
            "  <failed>1</failed>\n"
            "  <blocked>0</blocked>\n"
            "  <skipped>0</skipped>\n"
            "  <errored>0</errored>\n"
            "  <unknown>1</unknown>\n"
            "  <never_ran>0</never_ran>\n"
            "</summary>\n");

  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_file((dir() / kReportXml).c_str()));
  // Written a task at a time, it is the text pugixml saves for the whole.
  std::ostringstream resaved;
  // Saved with an indent of two spaces and the default format, so the file has to match that
  // layout byte for byte.
  xml.save(resaved, "  ", pugi::format_default, pugi::encoding_utf8);
  EXPECT_EQ(os::fs::read_text(dir() / kReportXml), resaved.str());
  // pugixml answers a failed lookup with an empty node, whose attributes read as empty text. The
  // check of the name therefore has to hold before the missing "submitter" means anything.
  pugi::xml_node root = xml.child("report").child("testsuite");
  EXPECT_STREQ(root.attribute("name").value(), "demo");
  EXPECT_TRUE(root.attribute("submitter").empty());  // null: no attribute
  // An extra becomes an element of its own, with the key as its "name" and the value as its text.
  EXPECT_STREQ(
      root.find_child_by_attribute("extra", "name", "suite_id").text().get(),
      "S-7");
  // Elements nest as the nodes of the tree do, so "step" is a child of "tc1" here as well.
  pugi::xml_node xtc1 = root.find_child_by_attribute("task", "id", "Task-1")
                            .find_child_by_attribute("section", "id", "tc1");
  EXPECT_STREQ(xtc1.attribute("result").value(), "failed");
  EXPECT_STREQ(xtc1.attribute("log_begin").value(), "10");
  EXPECT_STREQ(xtc1.child("section").attribute("id").value(), "step");
  EXPECT_STREQ(root.find_child_by_attribute("plugin", "id", "1")
                   .attribute("logfile")
                   .value(),
               "JobLog.demo");
}

// Ending answers once the server has served its last request; it exits
// on its own, and stopping reaps it.
TEST_F(ReportRun, AnEndedServerExitsByItselfAndStoppingReapsIt) {
  start_suite();
  client_->generate_report();
  client_->close();
  // Taken while the server is up. The directory that holds the socket goes away when the server
  // exits, which makes it a sign to wait for.
  const std::filesystem::path private_dir =
      std::filesystem::path(server_->socketpath()).parent_path();
  server_->end_server();
  // This is false as soon as end_server() returns, though the process may still be clearing up;
  // hence the polling below.
  EXPECT_FALSE(server_->running());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir() / kReportJson));
  EXPECT_TRUE(test_support::wait_until([&] { return !std::filesystem::exists(private_dir); }))
      << private_dir;
  // Stopping after an end has to work, and so does stopping twice: TearDown closes the client and
  // stops the server once more.
  server_->stop_server();
  EXPECT_FALSE(server_->running());
}

TEST_F(ReportRun, ATaskProcessThatEndsWithOpenSectionsLeavesThemErrored) {
  // "reason" is what an open section without a reason of its own is given, and "flagged" says
  // whether the task gets "connection_lost".
  struct Row {
    const char* name;
    bool killed;
    std::string reason;
    bool flagged;
  };
  // The server tells the two ends apart: a client that closes says so, while a killed process just
  // drops its connection.
  const Row rows[] = {
      {"killed", true, "connection lost", true},
      {"closed its client", false, "connection closed", false},
  };
  start_suite();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("Task-") + row.name;
    client_->start_task({{"id", id}, {"name", "t.py"}});
    os::Process child = os::fork_child([&]() -> int {
      client_->enter_task(id);
      // Opened inside the task, so both sections below nest in this plugin and not directly in the
      // task.
      client_->start_plugin(
          {{"id", "p"}, {"name", "SomePlugin"}, {"type", "plugin"}});
      client_->start_section(
          {{"id", "tc"}, {"type", "Testcase"}, {"log_begin", 0}});
      // It brings a reason from the start, which the closing must not replace, though the result
      // still becomes "errored".
      client_->start_section(
          {{"id", "inner"}, {"type", "Subtest"}, {"reason", "kept"}});
      // SIGKILL cannot be caught, so neither the close below nor any cleanup runs in the child.
      if (row.killed) ::kill(::getpid(), SIGKILL);
      client_->close();
      return 0;
    });
    ASSERT_TRUE(child.wait(20s));
    // The child's exit does not mean that the server has noticed it. The plugin's stop time shows
    // that what the child left open has been dealt with.
    Value report = wait_for_report([&](const Value& r) {
      return !ReportRun::member(r, "tasks", id)
                  .at("plugins")
                  .as_list()[0]
                  .as_dict()
                  .at("stoptime")
                  .is_null();
    });
    const Dict& task = ReportRun::member(report, "tasks", id);
    const Value plugin = task.at("plugins").as_list()[0];
    const Dict& tc = ReportRun::member(plugin, "sections", "tc");
    EXPECT_EQ(tc.at("result"), Value("errored"));
    EXPECT_EQ(tc.at("reason"), Value(row.reason));
    const Dict& inner = ReportRun::member(Value(tc), "sections", "inner");
    EXPECT_EQ(inner.at("result"), Value("errored"));
    EXPECT_EQ(inner.at("reason"), Value("kept"));
    // The plugin is closed with a runtime like any other node; being errored is checked for the
    // sections.
    EXPECT_TRUE(plugin.as_dict().at("runtime").is_number());
    EXPECT_EQ(task.contains("connection_lost"), row.flagged);
    EXPECT_EQ(task.at("stoptime"), Value(nullptr));  // the job process stops it
    // The server goes on serving.
    client_->stop_task({{"id", id}, {"result", "errored"}});
  }
  EXPECT_EQ(ReportRun::member(client_->get_report(), "tasks", "Task-killed")
                .at("result"),
            Value("errored"));
}

// "id:type:result(reason)" of each section, in order.
std::string render_sections(const Dict& task) {
  // Only the sections directly under the task are listed, with a space between two of them.
  std::string out;
  for (const Value& section : task.at("sections").as_list()) {
    const Dict& d = section.as_dict();
    if (!out.empty()) out += " ";
    out += d.at("id").str() + ":" + d.at("type").str() + ":" +
           d.at("result").str();
    // A missing or null reason adds no brackets: "a:Testcase:passed", but
    // "b:Testcase:errored(first cause)".
    if (d.get("reason").is_text()) out += "(" + d.at("reason").str() + ")";
  }
  return out;
}

// When a task's result is worse than what its sections report, the server adds a section with that
// result, so that a reader of the sections alone sees it.
TEST_F(ReportRun, ATaskThatEndedBadlyAlwaysHasASectionThatSaysSo) {
  struct Row {
    const char* name;
    std::vector<Dict> sections;  // stop records of sections it reported
    Dict stop;                   // the task's stop record, without its id
    std::string expected;
    // Empty where the task ends up with no text as its reason.
    std::string task_reason;
  };
  // The added section takes its id from the cause, or "task_process" without one, and its reason
  // from the task. An id already in use gets a number, as in "killed_2". "aborted" over a reported
  // "failed" adds one, while an "errored" section already covers an errored task. The reason also
  // travels the other way: a task without one takes that of the first of its two errored sections.
  const Row rows[] = {
      {"killed before it reported anything",
       {},
       {{"result", "errored"},
        {"reason", "task process killed by signal 9 (SIGKILL)"},
        {"cause", "killed"}},
       "killed:CommonSetup:errored(task process killed by signal 9 "
       "(SIGKILL))",
       "task process killed by signal 9 (SIGKILL)"},
      {"worse than what it reported, without a cause",
       {{{"id", "a"}, {"result", "passed"}},
        {{"id", "killed"}, {"result", "failed"}}},
       {{"result", "aborted"}, {"reason", "interrupted"}},
       "a:Testcase:passed killed:Testcase:failed "
       "task_process:CommonSetup:aborted(interrupted)",
       "interrupted"},
      {"a cause that a section already has as its id",
       {{{"id", "killed"}, {"result", "passed"}}},
       {{"result", "errored"}, {"cause", "killed"}},
       "killed:Testcase:passed killed_2:CommonSetup:errored",
       ""},
      {"its sections say it already, and give it their reason",
       {{{"id", "a"}, {"result", "passed"}},
        {{"id", "b"}, {"result", "errored"}, {"reason", "first cause"}},
        {{"id", "c"}, {"result", "errored"}, {"reason", "second cause"}}},
       {{"result", "errored"}},
       "a:Testcase:passed b:Testcase:errored(first cause) "
       "c:Testcase:errored(second cause)",
       "first cause"},
      {"a reason of its own stays",
       {{{"id", "a"}, {"result", "failed"}, {"reason", "section's"}}},
       {{"result", "failed"}, {"reason", "task's"}},
       "a:Testcase:failed(section's)",
       "task's"},
      {"passed or skipped: nothing to say",
       {{{"id", "a"}, {"result", "skipped"}}},
       {{"result", "passed"}},
       "a:Testcase:skipped",
       ""},
  };
  start_suite();
  // The rows share one suite, where a task id can be started once, so the tasks are numbered.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "Task-" + std::to_string(++n);
    client_->start_task({{"id", id}});
    // The same connection moves from task to task, and the sections that follow go to the one
    // entered last.
    client_->enter_task(id);
    for (const Dict& section : row.sections) {
      client_->start_section({{"id", section.at("id")}, {"type", "Testcase"}});
      client_->stop_section(section);
    }
    // The id is made in this loop, so the row's fields are copied in behind it.
    Dict stop{{"id", id}};
    for (std::size_t i = 0; i < row.stop.size(); ++i)
      stop.set(row.stop.key_at(i), row.stop.value_at(i));
    client_->stop_task(stop);
    Value report = client_->get_report();
    const Dict task = ReportRun::member(report, "tasks", id);
    EXPECT_EQ(render_sections(task), row.expected);
    Value reason = task.get("reason");
    // No reason and a null one both compare as empty text.
    EXPECT_EQ(reason.is_text() ? reason.as_text() : "", row.task_reason);
  }
}

TEST_F(ReportRun, WhatADeadTaskProcessLeftOpenTakesTheTasksCause) {
  start_suite();
  client_->start_task({{"id", "victim"}});
  os::Process child = os::fork_child([&]() -> int {
    client_->enter_task("victim");
    client_->start_section({{"id", "tc"}, {"type", "Testcase"}});
    // Two levels are left open, to show that the cause reaches nested sections too.
    client_->start_section({{"id", "inner"}, {"type", "TestSection"}});
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  ASSERT_TRUE(child.wait(20s));
  // The stop record must not overtake the news of the lost connection, for the sections have to be
  // closed with "connection lost" before the task's reason can be added to it.
  wait_for_report([](const Value& r) {
    return ReportRun::member(r, "tasks", "victim").get("connection_lost") ==
           Value(true);
  });
  // The reason is put behind the one the sections already have, after a colon. No "killed" section
  // is added, as "tc" is errored already.
  client_->stop_task({{"id", "victim"},
                      {"result", "errored"},
                      {"reason", "task process killed by signal 9 (SIGKILL)"},
                      {"cause", "killed"}});
  const Dict task = ReportRun::member(client_->get_report(), "tasks", "victim");
  EXPECT_EQ(
      render_sections(task),
      "tc:Testcase:errored(connection lost: task process killed by signal "
      "9 (SIGKILL))");
  // render_sections() stops at the first level, so the inner section is checked by itself.
  const Dict tc = ReportRun::member(Value(task), "sections", "tc");
  EXPECT_EQ(
      ReportRun::member(Value(tc), "sections", "inner").get("reason"),
      Value("connection lost: task process killed by signal 9 (SIGKILL)"));
}

TEST_F(ReportRun, NullExtraNeverOverwritesAValue) {
  // The same extras go to the suite and to the open plugin, which differ in what a second value
  // does to a first.
  struct Row {
    const char* name;
    std::vector<Dict> extras;
    std::string expected;        // a context's extras: a value replaces
    std::string suite_expected;  // the suite's: the first value stays
  };
  // In the last row "b" goes from "x" to "y": the plugin ends with "y" and the suite keeps "x".
  // The null for "a" leaves the 1 alone in both, whereas a null for a new key is stored.
  const Row rows[] = {
      {"null after a value", {{{"a", 1}}, {{"a", nullptr}}}, R"({"a": 1})", R"({"a": 1})"},
      {"value after a null", {{{"a", nullptr}}, {{"a", 2}}}, R"({"a": 2})", R"({"a": 2})"},
      {"null for a new key", {{{"b", nullptr}}}, R"({"b": null})", R"({"b": null})"},
      {"value after a value",
       {{{"a", 1}, {"b", "x"}}, {{"b", "y"}, {"a", nullptr}}},
       R"({"a": 1, "b": "y"})", R"({"a": 1, "b": "x"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A client for this row alone, not in forked mode; the fixture's client sends nothing in this
    // test.
    ReportClient client(server_->socketpath());
    client.connect();
    client.start_testsuite({{"name", row.name}});
    client.start_plugin({{"id", "p"}, {"name", "Clean"}, {"type", "plugin"}});
    for (const Dict& extra : row.extras) {
      client.add_testsuite_extra(extra);
      client.add_extra(extra);
    }
    client.stop_plugin();
    // Fetched before the restart below, after which the tree would be empty again.
    Value report = client.get_report();
    EXPECT_EQ(to_json(report.as_dict().at("extra")), row.suite_expected);
    EXPECT_EQ(to_json(report.as_dict().at("plugins").as_list()[0].as_dict().at(
                  "extra")),
              row.expected);
    client.close();
    // A fresh server per row: one test suite each.
    server_->stop_server();
    server_->start_server();
    // The old client was connected to the server just stopped. A new one takes its place, at the
    // path the server has now, and TearDown closes it.
    client_ = std::make_unique<ReportClient>(server_->socketpath());
    client_->connect();
  }
}

TEST_F(ReportRun, NullRecordFieldNeverOverwritesAStoredValue) {
  client_->start_testsuite({{"name", "nulls"}});
  client_->start_task({{"id", "t"}, {"testscript", "a.sh"}, {"name", "T"}});
  client_->enter_task("t");
  // The stored values that the nulls of the stop record are aimed at, one a plain field and one a
  // key within "extra".
  client_->start_section({{"id", "s"}, {"name", "first"}, {"extra", Dict{{"k", 1}}}});
  // The nulls are ignored one by one, also inside "extra", and the result in the same record is
  // still taken.
  client_->stop_section(
      {{"result", "passed"}, {"name", nullptr}, {"extra", Dict{{"k", nullptr}}}});
  // The result comes after the two nulls on purpose, as skipping those must not end the reading of
  // the record.
  client_->stop_task({{"id", "t"}, {"testscript", nullptr}, {"name", nullptr},
                      {"result", "passed"}});
  const Value report = client_->get_report();
  const Dict& task = report.as_dict().at("tasks").as_list()[0].as_dict();
  const Dict& section = task.at("sections").as_list()[0].as_dict();
  struct Row {
    const char* name;
    Value got;
    Value expected;
  };
  // The values are copied into the table, so one loop can check them and a failure names its row.
  const Row rows[] = {
      {"a task's field", task.at("testscript"), Value("a.sh")},
      {"a task's name", task.at("name"), Value("T")},
      {"a section's field", section.at("name"), Value("first")},
      {"a section's extra", section.at("extra").as_dict().at("k"), Value(1)},
      {"a value after it is kept too", section.at("result"), Value("passed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.expected);
  }
}

TEST_F(ReportRun, StopSectionByIdClosesTheInnerOnesAsErrored) {
  start_suite();
  client_->start_plugin({{"id", "p"}, {"name", "P"}, {"type", "plugin"}});
  client_->start_section({{"id", "outer"}, {"type", "PluginSection"}});
  client_->start_section({{"id", "middle"}, {"type", "PluginSection"}});
  // The result is given at the start, so this section is open and yet has one.
  client_->start_section(
      {{"id", "inner"}, {"type", "PluginSection"}, {"result", "passed"}});
  // Three sections are open and the outermost is named. The two inside it are closed along with
  // it, while the result and name given here go to "outer" alone.
  client_->stop_section(
      {{"id", "outer"}, {"result", "passed"}, {"name", "Outer"}});
  // The plugin itself was not touched by that stop, so it is still there to be stopped.
  client_->stop_plugin();

  Value report = client_->get_report();
  const Value plugin = report.as_dict().at("plugins").as_list()[0];
  const Dict& outer = ReportRun::member(plugin, "sections", "outer");
  EXPECT_EQ(outer.at("result"), Value("passed"));
  EXPECT_EQ(outer.at("name"), Value("Outer"));
  const Dict& middle = ReportRun::member(Value(outer), "sections", "middle");
  EXPECT_EQ(middle.at("result"), Value("errored"));
  // The reason names the section whose stop closed this one, not its direct parent as such; here
  // they are the same.
  EXPECT_EQ(middle.at("reason"),
            Value("still open when section 'outer' stopped"));
  const Dict& inner = ReportRun::member(Value(middle), "sections", "inner");
  EXPECT_EQ(inner.at("result"), Value("passed"));  // it had a result already
  EXPECT_FALSE(inner.contains("reason"));
  // Keeping its result does not keep it open: it is given a stop time like the others.
  EXPECT_TRUE(inner.at("stoptime").is_text());
}

TEST_F(ReportRun, GetSectionAnswersTheOpenSectionsRecord) {
  start_suite();
  client_->start_plugin({{"id", "p"}, {"name", "P"}, {"type", "plugin"}});
  client_->start_section(
      {{"id", "clean"}, {"type", "PluginSection"}, {"logfile", nullptr}});
  // The record as it was sent, with a null result added because it had none. The start time that
  // the tree holds is not part of the answer.
  const std::string open =
      R"({"id": "clean", "type": "PluginSection", "logfile": null, "result": null})";
  EXPECT_EQ(to_json(Value(client_->get_section())), open);
  // Now the innermost section, so it is the one answered for. Its result comes back in lower case,
  // and no null is added.
  client_->start_section(
      {{"id", "marked"}, {"type", "PluginSection"}, {"result", "SKIPPED"}});
  EXPECT_EQ(
      to_json(Value(client_->get_section())),
      R"({"id": "marked", "type": "PluginSection", "result": "skipped"})");
  // Closing "marked" makes "clean" the innermost again, with its record unchanged.
  client_->stop_section();
  EXPECT_EQ(to_json(Value(client_->get_section())), open);
}

TEST_F(ReportRun, RecordsThatDoNotFitTheTreeAreRefused) {
  struct Row {
    const char* name;
    // Where a row makes several calls, the last is the one to be refused and those before it set
    // up the state it needs.
    std::function<void(ReportClient&)> call;
    std::string message;
  };
  // The rows share one connection and build on each other, so their order matters. The first two
  // need a server without a suite; "second suite" starts the one the later rows use. "stopped
  // task" stops the Task-1 that "task twice" started, and the last row names the section started
  // by the row before it.
  const Row rows[] = {
      {"task before the suite",
       [](ReportClient& c) {
         c.start_task({{"id", "Task-1"}});
       },
       "start_task: no test suite is started"},
      {"plugin before the suite",
       [](ReportClient& c) {
         c.start_plugin({{"id", "1"}, {"name", "P"}});
       },
       "start_plugin: no test suite is started"},
      {"second suite",
       [](ReportClient& c) {
         // This one is accepted and stays: it is the suite for the rows that follow.
         c.start_testsuite({{"name", "a"}});
         c.start_testsuite({{"name", "b"}});
       },
       "start_testsuite: a test suite is already started"},
      {"unknown task", [](ReportClient& c) { c.enter_task("Task-9"); },
       "enter_task: no task 'Task-9' was started"},
      {"task twice",
       [](ReportClient& c) {
         c.start_task({{"id", "Task-1"}});
         c.start_task({{"id", "Task-1"}});
       },
       "start_task: task 'Task-1' is already started"},
      {"task without id",
       [](ReportClient& c) {
         c.start_task({{"name", "x"}});
       },
       "start_task: the record needs a text 'id', not None"},
      {"stopped task",
       [](ReportClient& c) {
         // The first stop succeeds, on the task left over from an earlier row.
         c.stop_task({{"id", "Task-1"}});
         c.stop_task({{"id", "Task-1"}});
       },
       "stop_task: task 'Task-1' is already stopped"},
      {"no plugin open", [](ReportClient& c) { c.stop_plugin(); },
       "stop_plugin: no plugin is open on this connection"},
      {"no section open", [](ReportClient& c) { c.stop_section(); },
       "stop_section: no section is open on this connection"},
      {"unknown section id",
       [](ReportClient& c) {
         c.stop_section({{"id", "nope"}});
       },
       "stop_section: section 'nope' is not open on this connection"},
      {"get without section", [](ReportClient& c) { c.get_section(); },
       "get_section: no section is open on this connection"},
      {"section without id",
       [](ReportClient& c) {
         c.start_section({{"type", "T"}});
       },
       "start_section: the record needs an 'id'"},
      {"result not a name",
       [](ReportClient& c) {
         // Needed so that a section is open and the refusal is about the result, not about a
         // missing section.
         c.start_section({{"id", "s"}});
         c.stop_section({{"result", "great"}});
       },
       "stop_section: 'great' is not a result: expected one of passed, passx, "
       "failed, errored, "
       "aborted, blocked, skipped"},
      {"result not text",
       [](ReportClient& c) {
         c.stop_section({{"id", "s"}, {"result", 3}});
       },
       "stop_section: result must be a result name, not int 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // The same client is used after each refusal, so a refused record must leave the connection
      // fit for the next row.
      row.call(*client_);
      // Reached when nothing was thrown. The failure is recorded and the next row still runs.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // Only a ValueError is caught; another kind of exception would end the test with the
      // remaining rows untried.
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

TEST_F(ReportRun, StopOpenContextsClosesEverything) {
  start_suite();
  client_->start_task({{"id", "Task-1"}});
  client_->enter_task("Task-1");
  client_->start_plugin({{"id", "p"}, {"name", "P"}, {"type", "plugin"}});
  client_->start_section({{"id", "s"}, {"type", "Testcase"}});
  // A suite, a task, a plugin and a section are open here, and this one call has to close them
  // from the inside out or otherwise leave none open.
  client_->stop_open_contexts();

  Value report = client_->get_report();
  // Checks the runtimes as well: a node with a stop time has to have one that is not negative.
  check_times(report, "suite");
  EXPECT_TRUE(report.as_dict().at("stoptime").is_text());
  const Dict& task = ReportRun::member(report, "tasks", "Task-1");
  EXPECT_TRUE(task.at("stoptime").is_text());
  EXPECT_EQ(task.at("result"), Value(nullptr));  // only sections get errored
  // The plugin was open when the section started, so the section sits in it and not in the task's
  // own list.
  const Dict& section = task.at("plugins")
                            .as_list()[0]
                            .as_dict()
                            .at("sections")
                            .as_list()[0]
                            .as_dict();
  EXPECT_EQ(section.at("result"), Value("errored"));
  EXPECT_EQ(section.at("reason"),
            Value("still open when all contexts were stopped"));
  // Nothing stays on the connection's stack.
  EXPECT_THROW(client_->stop_section(), ValueError);
}

}  // namespace
}  // namespace tolvar::reporter
