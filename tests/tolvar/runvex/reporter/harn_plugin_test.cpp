// The per-plugin reporter: the plugin start and stop records, its started
// flag, and the contexts it hands out.

#include <gtest/gtest.h>

#include "tolvar/runvex/reporter/harn.hpp"
#include "tolvar/runvex/reporter/harn_fixture.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex {
namespace {

using testing::HarnTest;
using testing::keys_among;
using testing::TestPlugin;
using testing::Thing;
using Words = std::vector<std::string>;

// The tests compare word lists, so order counts as well as presence. Rows write their expected
// keys in the order of this list: a task stage gives id, name, type, task_id, job_id.
const Words kPluginKeys = {"id",      "name",   "type",
                           "task_id", "job_id", "logfile"};

class HarnPluginReporterTest : public HarnTest {};

// An expected dict does two jobs here: its keys say which of kPluginKeys the node may have, and
// its values say what they hold. A key left out of a row is therefore checked to be absent, not
// ignored.
TEST_F(HarnPluginReporterTest, StartRecordReadsWhatThePluginAndStageHave) {
  Task task("Task-3", "/suite/checks.py", {});
  Thing bare("Stage", {});
  // Empty ids must be treated like missing ones: the record has to leave task_id and job_id out
  // rather than send "".
  Thing empty("Stage", Dict{{"taskid", ""}, {"uid", ""}});
  struct Row {
    const char* name;
    Dict plugin;
    // Points at job_ or at one of the locals above, which outlive the rows.
    Object* obj;
    Dict expected;
  };
  // The stage object decides the ids: a job gives job_id alone, while a task gives its uid as both
  // task_id and job_id. The plugin decides the rest: a uid of 7 becomes the text "7" as id but
  // leaves the name LogPlugin, and a context_type of "clean" takes the place of "plugin" as type.
  const Row rows[] = {
      {"job stage",
       {},
       &job_,
       Dict{{"id", "LogPlugin"},
            {"name", "LogPlugin"},
            {"type", "plugin"},
            {"job_id", job_.uid.str()}}},
      {"task stage",
       {},
       &task,
       Dict{{"id", "LogPlugin"},
            {"name", "LogPlugin"},
            {"type", "plugin"},
            {"task_id", "Task-3"},
            {"job_id", "Task-3"}}},
      {"a stage object with neither",
       {},
       &bare,
       Dict{{"id", "LogPlugin"}, {"name", "LogPlugin"}, {"type", "plugin"}}},
      {"a stage object with empty ones",
       {},
       &empty,
       Dict{{"id", "LogPlugin"}, {"name", "LogPlugin"}, {"type", "plugin"}}},
      {"a plugin with a log file", Dict{{"logfile", "/run/clean.log"}}, &bare,
       Dict{{"id", "LogPlugin"},
            {"name", "LogPlugin"},
            {"type", "plugin"},
            {"logfile", "/run/clean.log"}}},
      {"a plugin with an empty log file", Dict{{"logfile", ""}}, &bare,
       Dict{{"id", "LogPlugin"}, {"name", "LogPlugin"}, {"type", "plugin"}}},
      {"a plugin whose uid is no text",
       Dict{{"uid", 7}, {"context_type", "clean"}}, &bare,
       Dict{{"id", "7"}, {"name", "LogPlugin"}, {"type", "clean"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row opens and stops a report of its own, which is why one plugin node is expected every
    // time and not one more per row.
    start_reporter();
    open_suite();
    TestPlugin plugin(runtime_, row.plugin);
    HarnPluginReporter stage(*reporter_, plugin, *row.obj);
    EXPECT_FALSE(stage.started());
    stage.start();
    EXPECT_TRUE(stage.started());
    std::vector<Dict> plugins = plugin_nodes();
    // Fatal on purpose, since the lines below index plugins[0].
    ASSERT_EQ(plugins.size(), 1u);
    Words expected_keys;
    for (const Value& key : row.expected.keys())
      expected_keys.push_back(key.as_text());
    EXPECT_EQ(keys_among(plugins[0], kPluginKeys), expected_keys);
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(plugins[0].at(row.expected.key_at(i)), row.expected.value_at(i))
          << row.expected.key_at(i).str();
    }
    stage.stop();
    EXPECT_FALSE(stage.started());
    reporter_->stop();
  }
}

// The log file is read from the plugin again at stop. A new path replaces the one sent at start,
// but an empty text does not: "/run/a.log" followed by "" leaves "/run/a.log" on the closed node.
TEST_F(HarnPluginReporterTest, StopSendsTheLogFileAsItIsThen) {
  struct Row {
    const char* name;
    Value at_start;  // null: the plugin has no logfile
    Value at_stop;
    Value expected;  // null: absent from the closed node
  };
  const Row rows[] = {
      {"changed in between", "/run/a.log", "/run/b.log", "/run/b.log"},
      {"set only after start", nullptr, "/run/b.log", "/run/b.log"},
      {"emptied in between", "/run/a.log", "", "/run/a.log"},
      {"never set", nullptr, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_reporter();
    open_suite();
    TestPlugin plugin(runtime_);
    // A null in the row means the attribute is not set at all, which differs from setting it to
    // null.
    if (!row.at_start.is_null()) plugin.setattr("logfile", row.at_start);
    HarnPluginReporter stage(*reporter_, plugin, job_);
    stage.start();
    // The reporter must see this change although it was built and started before it, so it has to
    // work on the plugin itself and not on values taken at start.
    if (!row.at_stop.is_null()) plugin.setattr("logfile", row.at_stop);
    stage.stop();
    std::vector<Dict> plugins = plugin_nodes();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_TRUE(is_closed(plugins[0]));
    EXPECT_EQ(plugins[0].get("logfile"), row.expected);
    // get() gives null for an absent key too, so the line above cannot tell a missing log file
    // from one sent as null. This check can.
    EXPECT_EQ(plugins[0].contains("logfile"), !row.expected.is_null());
    reporter_->stop();
  }
}

// started() only informs and guards nothing. Two starts send two records, so two stops are needed
// before both nodes are closed.
TEST_F(HarnPluginReporterTest, NeitherOperationChecksStarted) {
  start_reporter();
  open_suite();
  TestPlugin plugin(runtime_);
  HarnPluginReporter stage(*reporter_, plugin, job_);
  stage.start();
  stage.start();
  EXPECT_EQ(plugin_nodes().size(), 2u) << "a second start record";
  stage.stop();
  stage.stop();
  EXPECT_FALSE(stage.started());
  for (const Dict& node : plugin_nodes()) EXPECT_TRUE(is_closed(node));
}

TEST_F(HarnPluginReporterTest, APluginWithoutUidIsRefusedAtStart) {
  start_reporter();
  open_suite();
  // A uid that is null counts as no uid: the error has the wording of a missing attribute.
  TestPlugin broken(runtime_, Dict{{"uid", nullptr}});
  HarnPluginReporter stage(*reporter_, broken, job_);
  try {
    stage.start();
    // ADD_FAILURE records the failure and carries on, so the checks after the try block still run.
    ADD_FAILURE() << "no error";
  } catch (const AttributeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'TestPlugin' object has no attribute 'uid'");
  }
  // The uid has to be read before anything is sent and before the flag is raised, or a refused
  // start would leave a half-made record behind.
  EXPECT_FALSE(stage.started());
  EXPECT_TRUE(plugin_nodes().empty());
}

// The flag may change only after the client has accepted the record. If it changed first, a failed
// start would read as started and a failed stop as stopped.
TEST_F(HarnPluginReporterTest, AFailingClientLeavesStartedAsItWas) {
  start_reporter();
  open_suite();
  TestPlugin plugin(runtime_);
  HarnPluginReporter open_one(*reporter_, plugin, job_);
  open_one.start();
  // Built while the client is still open, so that the failure comes from start() and not from the
  // constructor.
  HarnPluginReporter never(*reporter_, plugin, job_);
  reporter_->stop();  // the client is closed now

  EXPECT_ANY_THROW(never.start());
  EXPECT_FALSE(never.started());
  EXPECT_ANY_THROW(open_one.stop());
  EXPECT_TRUE(open_one.started());
}

// The value is handed on unconverted: "yes" stays a text and an unset option reads as null.
// Turning it into a truth value is left to the section context.
TEST_F(HarnPluginReporterTest, PassxOnFailIsTheConfiguredValue) {
  struct Row {
    const char* name;
    std::optional<Value> configured;
  };
  const Row rows[] = {
      {"unset", std::nullopt},
      {"true", Value(true)},
      {"false", Value(false)},
      {"a text, kept as it is", Value("yes")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reloading before each row keeps a value set by one row from reaching the next.
    configuration().reload();
    if (row.configured)
      configuration().set("reporter.plugin.passx_on_fail", *row.configured);
    // Created after the option is set and never started, which shows that reading the option needs
    // no client.
    HarnReporter reporter(runtime_);
    TestPlugin plugin(runtime_);
    HarnPluginReporter stage(reporter, plugin, job_);
    EXPECT_EQ(stage.passx_on_fail(), row.configured.value_or(Value()));
  }
}

// Neither the suite nor the plugin record is opened here: report() only builds the context, and a
// section would start when that context is entered.
TEST_F(HarnPluginReporterTest, ReportMakesAnAdHocSectionOverTheClient) {
  configuration().set("reporter.plugin.passx_on_fail", "yes");
  start_reporter();
  TestPlugin plugin(runtime_);
  HarnPluginReporter stage(*reporter_, plugin, job_);

  std::unique_ptr<PluginContext> plain = stage.report("cleanup");
  // report() returns the base type, so the cast both checks the concrete class and reaches its
  // accessors. The pointer is borrowed from the unique_ptr.
  auto* context = dynamic_cast<HarnPluginContext*>(plain.get());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->name(), "cleanup");
  EXPECT_FALSE(context->suppress());
  EXPECT_EQ(context->type(), "PluginSection");
  EXPECT_TRUE(context->passx_on_fail()) << "the configured value, by its truth";
  EXPECT_FALSE(context->result().has_value());

  std::unique_ptr<PluginContext> custom = stage.report(
      "teardown", ReportOptions{.suppress = true, .type = "CleanSection"});
  context = dynamic_cast<HarnPluginContext*>(custom.get());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->name(), "teardown");
  EXPECT_TRUE(context->suppress());
  EXPECT_EQ(context->type(), "CleanSection");
}

TEST_F(HarnPluginReporterTest, TheClientIsThereWithoutStarting) {
  start_reporter();
  open_suite();
  TestPlugin plugin(runtime_);
  HarnPluginReporter stage(*reporter_, plugin, job_);
  EXPECT_EQ(&stage.client(), reporter_->client());
  // The extra goes to the suite, not to the plugin, so it arrives although the stage was never
  // started.
  stage.client().add_testsuite_extra(Dict{{"replayed", "yes"}});
  EXPECT_EQ(suite_node().at("extra").as_dict().get("replayed"), Value("yes"));
  EXPECT_TRUE(plugin_nodes().empty()) << "no plugin record without start()";
}

TEST_F(HarnPluginReporterTest, ReportBeforeTheReporterStartsIsRefused) {
  HarnReporter reporter(runtime_);
  TestPlugin plugin(runtime_);
  // Construction stands outside the try block because it must succeed without a client; the
  // refusal belongs to report().
  HarnPluginReporter stage(reporter, plugin, job_);
  try {
    stage.report("early");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the reporter has not been started: no report client");
  }
}

// The static member is expected to build the same ReportFunc as the free function, with null
// suppress and type passed through as given.
TEST_F(HarnPluginReporterTest, ReportFuncIsThePackageOne) {
  struct Row {
    const char* name;
    Value suppress;
    Value type;
  };
  const Row rows[] = {
      {"defaults", nullptr, nullptr},
      {"suppress and type", true, "Custom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReportFunc ours =
        HarnPluginReporter::report_func("step", row.suppress, row.type);
    ReportFunc package = runvex::report_func("step", row.suppress, row.type);
    EXPECT_EQ(ours.name, package.name);
    EXPECT_EQ(ours.suppress, package.suppress);
    EXPECT_EQ(ours.type, package.type);
  }
}

// The child is made without starting the plugin. It must share the parent's top reporter and
// client, compared by address, so that its records land in the same report.
TEST_F(HarnPluginReporterTest, ChildIsASectionReporterBelowIt) {
  start_reporter();
  TestPlugin plugin(runtime_);
  HarnPluginReporter stage(*reporter_, plugin, job_);
  auto section = testing::make_section("Testcase", "tc_1");
  std::unique_ptr<SectionReporter> child = stage.child(section);
  auto* reporter = dynamic_cast<HarnPluginSectionReporter*>(child.get());
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->section(), section);
  EXPECT_EQ(&reporter->top(), reporter_.get());
  EXPECT_EQ(&reporter->client(), reporter_->client());
}

}  // namespace
}  // namespace tolvar::runvex
