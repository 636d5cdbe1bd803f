/*
 * Exercises the base class that runs a plugin's hooks. run checks the enabled flag, converts the
 * stage, sets context_type and uid, calls the hook if the class has one, passes an ordinary error
 * to the handler, and stops the reporter if the hook started it. The tests steer plugins from a
 * test module through attributes such as pre_job_action, then read back the recorded calls, the
 * shared error store, the log and the reporter. Another group covers parse_args, which takes a
 * plugin's own options out of the process-wide argument list.
 */
#include "tolvar/runvex/plugins/bases.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/plugins/support.hpp"

namespace tolvar::runvex::plugins {
namespace {

using testing::LogCapture;
using testing::LogEntry;

constexpr std::string_view kModule = "tolvar_test.plugins.hooked";
constexpr std::string_view kLogger = "tolvar.runvex.plugins.bases";

List texts(std::initializer_list<const char*> items) {
  List out;
  for (const char* item : items) out.emplace_back(item);
  return out;
}

class BasePluginTest : public testing::PluginTest {
 protected:
  BasePlugin& recorder() { return build(kModule, "Recorder"); }
  Value calls(const BasePlugin& plugin) { return plugin.getattr("calls"); }
};

TEST_F(BasePluginTest, ConstructionTakesItsPlaceAndAnEmptySharedStore) {
  BasePlugin& first = recorder();
  BasePlugin& second = build(kModule, "Hookless");
  EXPECT_EQ(first.index(), 1);
  EXPECT_EQ(second.index(), 2);
  EXPECT_TRUE(second.enabled());
  EXPECT_TRUE(second.errors().valid());
  EXPECT_FALSE(second.has_errors());
  EXPECT_EQ(second.name(), "Hookless");
  EXPECT_EQ(second.context_type(), "");
  EXPECT_FALSE(second.uid().has_value());
  EXPECT_FALSE(second.args().has_value());
}

TEST_F(BasePluginTest, ConstructionWithoutManagerFails) {
  Runtime bare;
  const module::ClassSpec& spec = module::find_class(kModule, "Recorder");
  try {
    spec.construct(bare);
    ADD_FAILURE() << "no error";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'RunvexRuntime' object has no attribute 'synchro'");
  }
}

TEST_F(BasePluginTest, CallsEachHookInTheFormItDeclares) {
  struct Row {
    const char* stage;
    bool on_task;
    List calls;
    const char* context_type;
    const char* uid;
  };
  const Row rows[] = {
      // (obj, reporter), (), (obj), and a stage without a hook.
      {"pre_job", false, texts({"pre_job(demo, reporter)"}), "PreJobPlugin",
       "PreJobPlugin-1"},
      {"post_job", false, texts({"post_job()"}), "PostJobPlugin",
       "PostJobPlugin-1"},
      {"pre_task", true, texts({"pre_task(Task-1)"}), "PreTaskPlugin",
       "Task-1.PreTaskPlugin-1"},
      {"post_task", true, {}, "PostTaskPlugin", "Task-1.PostTaskPlugin-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stage);
    // Both lists are emptied so that the new plugin is number 1 again; otherwise the uids expected
    // in the later rows would not end in -1.
    owned_.clear();
    runtime_.plugins().clear();
    BasePlugin& plugin = recorder();
    LogCapture log(kLogger);
    // started_reads counts how often the reporter is asked whether it has started. run asks once,
    // after a hook, to decide whether to stop it.
    int reads_before = reporter_.started_reads;
    Object& obj = row.on_task ? static_cast<Object&>(task_) : job_;
    plugin.run(obj, row.stage, reporter_);

    EXPECT_EQ(calls(plugin), Value(row.calls));
    EXPECT_EQ(plugin.context_type(), row.context_type);
    ASSERT_TRUE(plugin.uid().has_value());
    EXPECT_EQ(plugin.uid()->str(), row.uid);
    EXPECT_EQ(plugin.uid()->has_parent(), row.on_task);
    EXPECT_FALSE(plugin.has_errors());
    // A stage without a hook still sets context_type and uid, but logs nothing and does not ask
    // the reporter.
    if (row.calls.empty()) {
      EXPECT_TRUE(log.entries().empty());
      EXPECT_EQ(reporter_.started_reads, reads_before);
    } else {
      const std::string name = "<Recorder object>: " + std::string(row.stage);
      EXPECT_EQ(log.entries(),
                (std::vector<LogEntry>{
                    {log::kDebug, "Running plugin " + name},
                    {log::kDebug, "Finished running plugin " + name}}));
      EXPECT_EQ(reporter_.started_reads, reads_before + 1);
    }
    EXPECT_TRUE(reporter_.calls.empty());
  }
}

TEST_F(BasePluginTest, IdentityCarriesTheIndex) {
  build(kModule, "Hookless");
  build(kModule, "Hookless");
  BasePlugin& third = recorder();
  third.run(job_, PluginStage::pre_job, reporter_);
  EXPECT_EQ(third.context_type(), "PreJobPlugin");
  ASSERT_TRUE(third.uid().has_value());
  EXPECT_EQ(*third.uid(), results::TestableId("PreJobPlugin-3"));
  EXPECT_FALSE(third.uid()->has_parent());
}

TEST_F(BasePluginTest, DisabledPluginOnlyLogs) {
  BasePlugin& plugin = recorder();
  // One enabled run comes first, so that the checks below can tell values left alone from values
  // that were not set at all.
  plugin.run(job_, "pre_job", reporter_);
  plugin.set_enabled(false);
  LogCapture log(kLogger);
  int reads_before = reporter_.started_reads;
  // Not even converted: a text that names no stage passes unnoticed.
  plugin.run(task_, "pre_task", reporter_);
  plugin.run(task_, "no_such_stage", reporter_);
  plugin.run(task_, PluginStage::post_task, reporter_);
  EXPECT_EQ(log.entries(),
            (std::vector<LogEntry>{
                {log::kDebug,
                 "Plugin <Recorder object> disabled - skipping pre_task"},
                {log::kDebug,
                 "Plugin <Recorder object> disabled - skipping no_such_stage"},
                {log::kDebug,
                 "Plugin <Recorder object> disabled - skipping post_task"}}));
  EXPECT_EQ(calls(plugin), Value(texts({"pre_job(demo, reporter)"})));
  EXPECT_EQ(plugin.context_type(), "PreJobPlugin");
  EXPECT_EQ(plugin.uid()->str(), "PreJobPlugin-1");
  EXPECT_EQ(reporter_.started_reads, reads_before);
  EXPECT_FALSE(plugin.has_errors());
}

// Stage texts are case-sensitive. The conversion comes before context_type and uid are set and
// outside the error handling, so the ValueError reaches the caller and is not stored.
TEST_F(BasePluginTest, UnknownStageTextFailsBeforeAnythingIsSet) {
  BasePlugin& plugin = recorder();
  try {
    plugin.run(job_, "Pre_job", reporter_);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'Pre_job' is not a valid PluginStage");
  }
  EXPECT_EQ(plugin.context_type(), "");
  EXPECT_FALSE(plugin.uid().has_value());
  EXPECT_EQ(reporter_.started_reads, 0);
  EXPECT_FALSE(plugin.has_errors());
}

TEST_F(BasePluginTest, HookErrorIsStoredAndLoggedNotThrown) {
  BasePlugin& plugin = recorder();
  plugin.setattr("post_job_action", "raise");
  LogCapture log(kLogger);
  plugin.run(job_, "post_job", reporter_);

  // A job stage is stored under its bare name. The number at the end of the message rises with the
  // hook's runs, which lets the test see below that the second error replaced the first.
  const std::string stored = plugin.errors().get("post_job", "").str();
  EXPECT_EQ(stored,
            "Traceback (most recent call last):\n"
            "ValueError: boom in post_job #1\n");
  EXPECT_EQ(plugin.errors().size(), 1u);
  EXPECT_TRUE(plugin.has_errors());
  EXPECT_TRUE(plugin.has_errors(PluginStage::post_job));
  EXPECT_FALSE(plugin.has_errors(PluginStage::pre_job));
  const std::string name = "<Recorder object>: post_job";
  // The error entry sits between the two debug entries: a stored error does not cut the run short,
  // so the finish is still logged.
  EXPECT_EQ(
      log.entries(),
      (std::vector<LogEntry>{
          {log::kDebug, "Running plugin " + name},
          {log::kError, "Caught error in plugin 'Recorder':\n\n" + stored},
          {log::kDebug, "Finished running plugin " + name}}));

  // A later error of the stage replaces the earlier text.
  plugin.run(job_, "post_job", reporter_);
  EXPECT_EQ(plugin.errors().size(), 1u);
  EXPECT_EQ(plugin.errors().get("post_job", "").str(),
            "Traceback (most recent call last):\n"
            "ValueError: boom in post_job #2\n");
  EXPECT_EQ(plugin.getattr("errors"),
            Value(Dict{{"post_job", plugin.errors().get("post_job", "")}}));
}

// A task stage can run in a forked process, so its error is keyed with that process's pid and has
// to reach the parent through the shared store. The child provokes the error, and the parent reads
// the entry afterwards.
TEST_F(BasePluginTest, TaskStageErrorIsKeyedByTheTaskProcess) {
  BasePlugin& plugin = recorder();
  plugin.setattr("pre_task_action", "raise");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers by exit status: 0 when it sees its error, 11 when it does not, 12 when
  // something was thrown. It leaves through _exit, since returning would run the fixture's
  // teardown and the remaining tests in a second process.
  if (child == 0) {
    // The task process: what it sees of its own error is its exit status.
    int status = 10;
    try {
      plugin.run(task_, "pre_task", reporter_);
      status = plugin.has_errors(PluginStage::pre_task) && plugin.has_errors()
                   ? 0
                   : 11;
    } catch (...) {
      status = 12;
    }
    ::_exit(status);
  }
  int status = 0;
  // Waiting first makes sure that the child has finished writing before the store is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the task process did not see its error";

  const std::string key = std::to_string(child) + "-pre_task";
  EXPECT_EQ(plugin.errors().items().keys(), List{Value(key)});
  EXPECT_EQ(plugin.errors().get(key, "").str(),
            "Traceback (most recent call last):\n"
            "ValueError: boom in pre_task #1\n");
  // has_errors with a stage looks under this process's own pid, while the entry carries the
  // child's, so it is false. Without a stage, any entry counts.
  EXPECT_FALSE(plugin.has_errors(PluginStage::pre_task));
  EXPECT_TRUE(plugin.has_errors());
}

TEST_F(BasePluginTest, StartedReporterIsStoppedAfterTheHook) {
  struct Row {
    const char* name;
    const char* action;
    std::vector<std::string> reporter_calls;
    bool stored;
  };
  // run stops the reporter when the hook has started it, even if the hook then raises. One that
  // was not started gets no stop.
  const Row rows[] = {
      {"hook leaves it alone", "", {}, false},
      {"hook starts it", "start", {"start", "stop"}, false},
      {"hook starts it and raises", "start_and_raise", {"start", "stop"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    owned_.clear();
    runtime_.plugins().clear();
    testing::RecordingReporter reporter(top_);
    BasePlugin& plugin = recorder();
    plugin.setattr("pre_job_action", row.action);
    plugin.run(job_, "pre_job", reporter);
    EXPECT_EQ(reporter.calls, row.reporter_calls);
    EXPECT_EQ(reporter.started_reads, 1);
    EXPECT_EQ(plugin.has_errors(PluginStage::pre_job), row.stored);
  }
}

// KeyboardInterrupt and SystemExit are not handled as plugin errors: they are neither stored nor
// logged and leave run, but not before the started reporter is stopped. The finish entry is
// missing from the log because the exception passes it by.
TEST_F(BasePluginTest, InterruptAndExitPassAfterTheReporterStops) {
  struct Row {
    const char* action;
    const char* kind;
  };
  const Row rows[] = {{"start_and_interrupt", "KeyboardInterrupt"},
                      {"start_and_exit", "SystemExit"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    owned_.clear();
    runtime_.plugins().clear();
    testing::RecordingReporter reporter(top_);
    BasePlugin& plugin = recorder();
    plugin.setattr("pre_job_action", row.action);
    LogCapture log(kLogger);
    try {
      plugin.run(job_, "pre_job", reporter);
      ADD_FAILURE() << "nothing passed through";
    } catch (const BaseException& e) {
      EXPECT_STREQ(e.kind(), row.kind);
    }
    EXPECT_EQ(reporter.calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(plugin.has_errors());
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{
                  {log::kDebug, "Running plugin <Recorder object>: pre_job"}}));
  }
}

TEST_F(BasePluginTest, FailingStopReplacesWhatWasPassing) {
  BasePlugin& plugin = recorder();
  plugin.setattr("pre_job_action", "start_and_interrupt");
  // stop now throws while the interrupt is on its way out, and its RuntimeError must take the
  // interrupt's place. That rules out stopping from a destructor during unwinding: in C++ an
  // exception that escapes there ends the process through std::terminate.
  reporter_.fail_stop = true;
  try {
    plugin.run(job_, "pre_job", reporter_);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "the reporter's stop broke");
  } catch (const KeyboardInterrupt&) {
    ADD_FAILURE() << "the interrupt was not replaced";
  }
}

TEST_F(BasePluginTest, PluginMayReplaceTheErrorHandler) {
  // OwnErrors has its own error_handler, which is given the stage and the error. It records the
  // call and stores nothing, so has_errors stays false.
  BasePlugin& plugin = build(kModule, "OwnErrors");
  plugin.setattr("pre_task_action", "raise");
  plugin.run(task_, "pre_task", reporter_);
  EXPECT_EQ(calls(plugin),
            Value(texts({"pre_task(Task-1)",
                         "error_handler(pre_task, ValueError: boom in "
                         "pre_task #1)"})));
  EXPECT_FALSE(plugin.has_errors());

  // A failing handler leaves run once the reporter is stopped.
  plugin.setattr("handler_action", "raise");
  // Two failures in a row: the hook raises, then the handler does. The handler's error is the one
  // that leaves run, and the start is still matched by a stop.
  plugin.setattr("pre_job_action", "start_and_raise");
  reporter_.calls.clear();
  try {
    plugin.run(job_, "pre_job", reporter_);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "the error handler broke");
  }
  EXPECT_EQ(reporter_.calls, (std::vector<std::string>{"start", "stop"}));
}

// The object is checked before the hook is called, even for post_job, which takes no arguments.
// The TypeError arises inside the guarded part of run, so it is stored like a hook's own error,
// and the empty calls show that the hook was not entered.
TEST_F(BasePluginTest, HookGivenNoJobOrTaskStoresATypeError) {
  class Stranger : public Object {
   public:
    std::string type_name() const override { return "Stranger"; }
  } stranger;
  BasePlugin& plugin = recorder();
  plugin.run(stranger, "post_job", reporter_);
  EXPECT_EQ(plugin.errors().get("post_job", "").str(),
            "Traceback (most recent call last):\n"
            "TypeError: hook Recorder.post_job takes the job or a task, not a "
            "'Stranger' object\n");
  EXPECT_EQ(calls(plugin), Value(List{}));
}

// Job stages use the bare name as key. Task stages get the pid in front, so process 4321 gives
// "4321-pre_task", and two task processes that fail in the same stage do not overwrite each
// other's error.
TEST_F(BasePluginTest, StageKeys) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(BasePlugin::fmt_stage_name(PluginStage::pre_job), "pre_job");
  EXPECT_EQ(BasePlugin::fmt_stage_name(PluginStage::post_job), "post_job");
  EXPECT_EQ(BasePlugin::fmt_stage_name(PluginStage::pre_task),
            pid + "-pre_task");
  EXPECT_EQ(BasePlugin::fmt_stage_name(PluginStage::post_task),
            pid + "-post_task");
}

// Read as an attribute, a uid that is not set yet is an AttributeError, whereas the C++ accessor
// returns an empty optional. Once set, it reads as text with the task's id in front.
TEST_F(BasePluginTest, AttributesForOtherModules) {
  BasePlugin& plugin = recorder();
  try {
    plugin.getattr("uid");
    ADD_FAILURE() << "uid before any stage";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'Recorder' object has no attribute 'uid'");
  }
  plugin.run(task_, "post_task", reporter_);
  EXPECT_EQ(plugin.getattr("index"), Value(1));
  EXPECT_EQ(plugin.getattr("enabled"), Value(true));
  EXPECT_EQ(plugin.getattr("name"), Value("Recorder"));
  EXPECT_EQ(plugin.getattr("context_type"), Value("PostTaskPlugin"));
  EXPECT_EQ(plugin.getattr("uid"), Value("Task-1.PostTaskPlugin-1"));
  EXPECT_EQ(plugin.getattr("errors"), Value(Dict{}));
  plugin.setattr("enabled", false);
  EXPECT_FALSE(plugin.enabled());
}

// process_argv() returns a reference to one list for the whole process, and tests assign to it, so
// it is saved before and put back after each of them.
class ProcessArgv : public BasePluginTest {
 protected:
  void SetUp() override {
    BasePluginTest::SetUp();
    saved_ = process_argv();
  }
  void TearDown() override { process_argv() = saved_; }
  std::vector<std::string> saved_;
};

TEST_F(ProcessArgv, StartsAsTheProcessCommandLine) {
  ASSERT_FALSE(saved_.empty());
  // Compares just the end, since the path in front depends on how the binary was started. Renaming
  // the test binary breaks this check.
  EXPECT_TRUE(saved_.front().ends_with("bases_test")) << saved_.front();
}

TEST_F(ProcessArgv, PluginWithoutParserLeavesItAlone) {
  BasePlugin& plugin = recorder();
  process_argv() = {"prog", "--color", "red", "left"};
  plugin.parse_args();
  EXPECT_FALSE(plugin.args().has_value());
  EXPECT_EQ(process_argv(),
            (std::vector<std::string>{"prog", "--color", "red", "left"}));
}

// The parser leaves what it does not know: --color and its value red go, while prog, left and
// --other stay in their order.
TEST_F(ProcessArgv, OwnParserTakesItsOptionsOut) {
  BasePlugin& plugin = build(kModule, "WithParser");
  process_argv() = {"prog", "left", "--color", "red", "--other"};
  plugin.parse_args();
  ASSERT_TRUE(plugin.args().has_value());
  EXPECT_EQ(plugin.args()->get("color"), Value("red"));
  EXPECT_EQ(process_argv(),
            (std::vector<std::string>{"prog", "left", "--other"}));
}

// --color lacks its value here. The list is changed only once parsing has succeeded, so a failure
// leaves both it and args as they were.
TEST_F(ProcessArgv, ParserFailureLeavesTheListUnchanged) {
  BasePlugin& plugin = build(kModule, "WithParser");
  process_argv() = {"prog", "--color"};
  EXPECT_THROW(plugin.parse_args(), cli::UsageError);
  EXPECT_FALSE(plugin.args().has_value());
  EXPECT_EQ(process_argv(), (std::vector<std::string>{"prog", "--color"}));
}

TEST(BasesModule, CarriesTheInfrastructureMarker) {
  const module::Module& bases = module::load("tolvar.runvex.plugins.bases");
  EXPECT_EQ(bases.attribute("__runvex_infra__"), Value(true));
}

}  // namespace
}  // namespace tolvar::runvex::plugins
