/*
 * Sends the records of a run through a connected client and compares the tree that
 * Explorer::details() builds from them with one written out by hand. The records go first, in the
 * nesting the server asks for: suite, task, enter_task, then sections. Only then is an Explorer
 * made on the same client and asked for its tree. Times the server picks are read back from the
 * raw report and put in the expected tree, so the comparison can be exact. The other tests look at
 * the escaping of fullids, at reasons and data, and at a run without a suite.
 */
#include "tolvar/reporter/explorer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/report_fixture.hpp"

namespace tolvar::reporter {
namespace {

using ExplorerRun = testing::ReportFixture;

// The times the server chose, copied into the expected tree.
Value time_of(const Value& report, const std::string& task,
              const std::string& section = {}) {
  // An empty section asks for the task's own runtime. Sections are looked up directly under the
  // task, so a nested one such as "sub" is not found here.
  for (const Value& t : report.as_dict().at("tasks").as_list()) {
    if (t.as_dict().at("id") != Value(task)) continue;
    if (section.empty()) return t.as_dict().at("runtime");
    for (const Value& s : t.as_dict().at("sections").as_list()) {
      if (s.as_dict().at("id") == Value(section))
        return s.as_dict().at("runtime");
    }
  }
  // An unknown task or section gives null, which shows as a mismatch wherever the details hold a
  // number.
  return nullptr;
}

TEST_F(ExplorerRun, DetailsGiveTheResultTreeOfTheFinishedJob) {
  // The full path stays in the task's "logfile", while the "logs" of its sections hold just the
  // file name, "TaskLog.Task-1".
  const std::string tasklog = (dir() / "TaskLog.Task-1").string();
  start_suite("nightly");
  // A plugin with a section of its own, opened outside any task: the expected tree has no place
  // for either, as it holds tasks and their sections.
  client_->start_plugin(
      {{"id", "1"}, {"name", "JobLogPlugin"}, {"type", "plugin"}});
  client_->start_section({{"id", "plugin-section"}, {"type", "PluginSection"}});
  client_->stop_section({{"result", "passed"}});
  client_->stop_plugin();

  client_->start_task({{"id", "Task-1"},
                       {"name", "a.py"},
                       {"testscript", "/s/a.py"},
                       {"logfile", tasklog}});
  client_->enter_task("Task-1");
  // It has no name and no logfile of its own, so the details fall back to the id for the name and
  // to the task's log for "logs".
  client_->start_section(
      {{"id", "common_setup"}, {"type", "CommonSetup"}, {"log_begin", 0}});
  client_->stop_section(
      {{"id", "common_setup"}, {"result", "passed"}, {"log_size", 40}});
  // The case begins at 40, where the 0 + 40 of common_setup ended. Its extra is expected unchanged
  // in the details.
  client_->start_section({{"id", "tc"},
                          {"type", "Testcase"},
                          {"name", "The case"},
                          {"log_begin", 40},
                          {"extra", Dict{{"swversion", "1.2"}}}});
  // A logfile of its own wins over the task's: "logs" then names "Other.log", again without the
  // directory.
  client_->start_section({{"id", "sub"},
                          {"type", "Subtest"},
                          {"logfile", "/elsewhere/Other.log"},
                          {"log_begin", 50}});
  // Without an id the innermost open section is stopped, here "sub". "tc" stays open for the next
  // call, which names it.
  client_->stop_section({{"result", "passx"}, {"log_size", 5}});
  client_->stop_section({{"id", "tc"}, {"result", "passx"}, {"log_size", 30}});
  // The runtime sent here is kept in place of a measured one, so the expected tree can hold 2.0 as
  // a literal.
  client_->stop_task({{"id", "Task-1"}, {"result", "passx"}, {"runtime", 2.0}});

  // No testscript and no logfile are sent: the details still carry both keys, as null.
  client_->start_task({{"id", "Task-2"}, {"name", "b.py"}});
  client_->stop_task(
      {{"id", "Task-2"}, {"result", "failed"}, {"runtime", 1.0}});
  client_->start_task(
      {{"id", "Task-3"}, {"name", "c.py"}, {"testscript", "/s/c.py"}});
  client_->stop_task(
      {{"id", "Task-3"}, {"result", "passed"}, {"runtime", 1.0}});
  client_->stop_testsuite({{"name", "nightly"}, {"num_tasks", 3}});

  // Both trees are taken after the suite has stopped, so the stop time and runtimes copied from
  // one hold for the other.
  Explorer explorer(*client_);
  const Value report = explorer.report();
  const Value details = explorer.details();

  // The null runtime keeps the key's place in the order until the real value is set below.
  Dict sub{{"id", "sub"},
           {"fullid", "Task-1.tc.sub"},
           {"name", "sub"},
           {"type", "Subtest"},
           {"result", "passx"},
           {"runtime", nullptr},
           {"logs", Dict{{"file", "Other.log"}, {"begin", 50}, {"size", 5}}},
           {"extra", Dict()},
           {"metadata", Dict()},
           {"sections", List{}}};
  // The sub-section's runtime is the server's; read it from the report.
  const Value& tc_node = report.as_dict()
                             .at("tasks")
                             .as_list()[0]
                             .as_dict()
                             .at("sections")
                             .as_list()[1];
  // "tc" is the second section of the first task and "sub" its first child, hence the indexes.
  sub.set(
      "runtime",
      tc_node.as_dict().at("sections").as_list()[0].as_dict().at("runtime"));
  // A passx counts as a success: 1 passed and 1 passx out of 3 tasks give 200 / 3, about 66.7
  // percent.
  Dict expected{
      {"name", "nightly"},
      {"stoptime", report.as_dict().at("stoptime")},
      {"summary", Dict{{"passed", 1},
                       {"passx", 1},
                       {"failed", 1},
                       {"errored", 0},
                       {"aborted", 0},
                       {"blocked", 0},
                       {"skipped", 0},
                       {"success_rate", 200.0 / 3.0}}},
      {"tasks",
       List{Dict{{"id", "Task-1"},
                 {"fullid", "Task-1"},
                 {"name", "a.py"},
                 {"testscript", "/s/a.py"},
                 {"result", "passx"},
                 {"runtime", 2.0},
                 {"logfile", tasklog},
                 {"sections",
                  List{Dict{{"id", "common_setup"},
                            {"fullid", "Task-1.common_setup"},
                            {"name", "common_setup"},
                            {"type", "CommonSetup"},
                            {"result", "passed"},
                            {"runtime",
                             time_of(report, "Task-1", "common_setup")},
                            {"logs", Dict{{"file", "TaskLog.Task-1"},
                                          {"begin", 0},
                                          {"size", 40}}},
                            {"extra", Dict()},
                            {"metadata", Dict()},
                            {"sections", List{}}},
                       Dict{{"id", "tc"},
                            {"fullid", "Task-1.tc"},
                            {"name", "The case"},
                            {"type", "Testcase"},
                            {"result", "passx"},
                            {"runtime", time_of(report, "Task-1", "tc")},
                            {"logs", Dict{{"file", "TaskLog.Task-1"},
                                          {"begin", 40},
                                          {"size", 30}}},
                            {"extra", Dict{{"swversion", "1.2"}}},
                            {"metadata", Dict()},
                            {"sections", List{sub}}}}}},
            // Stopped failed without a section that says so: the tree
            // adds one, with the task's result.
            Dict{{"id", "Task-2"},
                 {"fullid", "Task-2"},
                 {"name", "b.py"},
                 {"testscript", nullptr},
                 {"result", "failed"},
                 {"runtime", 1.0},
                 {"logfile", nullptr},
                 {"sections", List{Dict{{"id", "task_process"},
                                        {"fullid", "Task-2.task_process"},
                                        {"name", "task_process"},
                                        {"type", "CommonSetup"},
                                        {"result", "failed"},
                                        {"runtime", time_of(report, "Task-2",
                                                            "task_process")},
                                        {"extra", Dict()},
                                        {"metadata", Dict()},
                                        {"sections", List{}}}}}},
            Dict{{"id", "Task-3"},
                 {"fullid", "Task-3"},
                 {"name", "c.py"},
                 {"testscript", "/s/c.py"},
                 {"result", "passed"},
                 {"runtime", 1.0},
                 {"logfile", nullptr},
                 {"sections", List{}}}}}};
  // Comparing the JSON text makes the order of the keys count too, and the indented form shows
  // where two trees part.
  EXPECT_EQ(to_json(details, 2), to_json(Value(expected), 2));
  // The expected stop time was copied from the report, so a null in both would pass the comparison
  // above.
  EXPECT_TRUE(details.as_dict().at("stoptime").is_text());
}

// Level-2 fullids of every task, in order.
std::vector<std::string> step_fullids(const Value& details) {
  // A section's fullid comes first, then those of its direct children. Deeper levels and the
  // tasks' own fullids are left out.
  std::vector<std::string> out;
  for (const Value& task : details.as_dict().at("tasks").as_list()) {
    for (const Value& section : task.as_dict().at("sections").as_list()) {
      out.push_back(section.as_dict().at("fullid").str());
      for (const Value& step : section.as_dict().at("sections").as_list())
        out.push_back(step.as_dict().at("fullid").str());
    }
  }
  return out;
}

TEST_F(ExplorerRun, FullidsStayApartWhateverTheIdsHold) {
  start_suite();
  // Joined with bare dots, the first two steps and the third row's section would all be "a.b.c.d".
  // The last two rows hold ids that already look escaped: unless "%" is escaped as well, "p.q"
  // would turn into "p%2Eq", the id of the other task.
  const struct {
    const char* task;
    const char* section;
    const char* step;
  } rows[] = {
      {"a", "b.c", "d"},
      {"a.b", "c", "d"},
      {"a.b.c", "d", "e"},
      {"p%2Eq", "check ports", "tab\tand\x7f"},
      {"p.q", "check%20ports", "x"},
  };
  // One task, one section and one step a row, so two fullids each and ten in all. The first stop
  // closes the step, the second its section.
  for (const auto& row : rows) {
    client_->start_task({{"id", row.task}});
    client_->enter_task(row.task);
    client_->start_section({{"id", row.section}, {"type", "Testcase"}});
    client_->start_section({{"id", row.step}, {"type", "TestSection"}});
    client_->stop_section({{"result", "passed"}});
    client_->stop_section({{"result", "passed"}});
    client_->stop_task({{"id", row.task}, {"result", "passed"}});
  }
  Explorer explorer(*client_);
  // Within an id "." becomes %2E, "%" becomes %25, a space %20, a tab %09 and the delete character
  // %7F. A bare dot is thus a separator: "a" with "b.c" gives "a.b%2Ec", but "a.b" with "c" gives
  // "a%2Eb.c".
  EXPECT_EQ(step_fullids(explorer.details()),
            (std::vector<std::string>{
                "a.b%2Ec", "a.b%2Ec.d", "a%2Eb.c", "a%2Eb.c.d", "a%2Eb%2Ec.d",
                "a%2Eb%2Ec.d.e", "p%252Eq.check%20ports",
                "p%252Eq.check%20ports.tab%09and%7F", "p%2Eq.check%2520ports",
                "p%2Eq.check%2520ports.x"}));
}

TEST_F(ExplorerRun, ReasonsAndDataReachTheDetails) {
  start_suite();
  client_->start_task({{"id", "t"}});
  client_->enter_task("t");
  client_->start_section({{"id", "ok"}, {"type", "Testcase"}});
  client_->stop_section({{"result", "passed"}});
  client_->start_section({{"id", "bad"}, {"type", "Testcase"}});
  // The reason and the data come with the stop record, next to the result.
  client_->stop_section({{"result", "errored"},
                         {"reason", "ValueError: bad value"},
                         {"data", Dict{{"value", 5}}}});
  // No reason is sent for the task, so the one expected below has to come from section "bad".
  client_->stop_task({{"id", "t"}, {"result", "errored"}});
  Explorer explorer(*client_);
  const Value task = explorer.details().as_dict().at("tasks").as_list()[0];
  // A task without a reason of its own gives its worst section's.
  EXPECT_EQ(task.as_dict().get("reason"), Value("ValueError: bad value"));
  const List& sections = task.as_dict().at("sections").as_list();
  ASSERT_EQ(sections.size(), 2u);
  // A section without a reason lacks the key altogether, rather than holding null.
  EXPECT_FALSE(sections[0].as_dict().contains("reason"));
  EXPECT_EQ(sections[1].as_dict().get("reason"),
            Value("ValueError: bad value"));
  EXPECT_EQ(sections[1].as_dict().get("data"), Value(Dict{{"value", 5}}));
}

TEST_F(ExplorerRun, DetailsOfAnEmptyRun) {
  // The fixture connects a client but starts no suite. The details keep their full shape even so,
  // and with no tasks to divide by the success rate is 0.0.
  Explorer explorer(*client_);
  EXPECT_EQ(
      to_json(explorer.details()),
      R"({"name": null, "stoptime": null, "summary": {"passed": 0, "passx": 0, )"
      R"("failed": 0, "errored": 0, "aborted": 0, "blocked": 0, "skipped": 0, )"
      R"("success_rate": 0.0}, "tasks": []})");
}

}  // namespace
}  // namespace tolvar::reporter
