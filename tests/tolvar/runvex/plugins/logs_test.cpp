/*
 * Tests the plugins that split log records between one job log and a log for each task, and the
 * one that sends warnings to the log. The two file plugins share a process-wide handler: pre_job
 * points it at the job log, pre_task at the task's file, and the post stages undo this in reverse
 * order. Because the handler and the loggers outlive a single test, the fixture resets them
 * afterwards. The test with several task processes forks real children and compares the files once
 * they have ended.
 */
#include "tolvar/runvex/plugins/logs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tolvar/log/logging.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/log/warnings.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/plugins/logs_support.hpp"
#include "tolvar/runvex/plugins/support.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogEntry;
using testing::logs::file_lines;
using testing::logs::parse_log_line;

constexpr std::string_view kModule = "tolvar.runvex.plugins.logs";

// What differs between the messages found and those expected, each of which
// must be there exactly once: torn lines, duplicates, strays, missing ones.
std::string compare_messages(const std::vector<std::string>& lines,
                             std::vector<std::string> expected) {
  // Counts occurrences and ignores their order, which is not predictable when several processes
  // write to one file.
  std::map<std::string, int> counts;
  std::string problems;
  for (const std::string& line : lines) {
    auto record = parse_log_line(line);
    if (!record) {
      problems += "not a whole record: '" + line + "'\n";
      continue;
    }
    ++counts[record->message];
  }
  // Gives the reported problems a fixed order. The expected messages have to be distinct: a
  // repeated one would find its count already erased below and be reported as missing.
  std::sort(expected.begin(), expected.end());
  for (const std::string& message : expected) {
    auto it = counts.find(message);
    if (it == counts.end()) {
      problems += "missing: '" + message + "'\n";
      continue;
    }
    if (it->second != 1) {
      problems += std::to_string(it->second) + " times: '" + message + "'\n";
    }
    counts.erase(it);
  }
  // Found messages were erased above, so what is left was written without being expected.
  for (const auto& [message, n] : counts) {
    problems += "unexpected: '" + message + "'\n";
  }
  // Thousands of records can be wrong at once, so the report is cut to 2000 characters. An empty
  // result means that nothing differs.
  return problems.substr(0, 2000);
}

// Keeps order and repetitions, unlike compare_messages. A line that does not parse stays in the
// list with a mark, so the comparison fails and shows it.
std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    auto record = parse_log_line(line);
    out.push_back(record ? record->message : "<torn> " + line);
  }
  return out;
}

// Trailing newlines go first, or the last line would be empty. Without a newline left, rfind
// returns npos and npos + 1 wraps to 0: "a\nb\n" gives "b", and so does "b".
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// Fixture for plugins that change logging for the whole process. It lets INFO records through
// during a test and puts the root level, the shared handler and the runner's logger back
// afterwards.
class LogPluginsTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    runtime_.set_directory(dir().string());
    // Read before the next line changes it, since TearDown needs the earlier level.
    root_level_ = log::get_logger().level();
    log::get_logger().set_level(log::kInfo);
    // The fixture's capture of the plugin base lets its DEBUG records
    // through; the files here hold only the records a test writes (the
    // capture puts the level back).
    log::get_logger("tolvar.runvex.plugins.bases").set_level(log::kInfo);
  }

  // The plugins change process-wide logging; later tests start clean.
  void TearDown() override {
    const auto& tasklog = log::managed_handlers::tasklog();
    // Done without asking how far the test came, because a failed assertion can leave the handler
    // in forked mode or on the root logger.
    tasklog->disableForked();
    tasklog->close();
    log::get_logger().remove_handler(tasklog);
    log::Logger& runner = log::get_logger("tolvar.runvex");
    runner.propagate = true;
    // Loops over a copy, since remove_handler changes the list being walked.
    for (const auto& handler : std::vector(runner.handlers())) {
      runner.remove_handler(handler);
    }
    log::get_logger().set_level(root_level_);
  }

  BasePlugin& plugin(std::string_view class_name) {
    return build(kModule, class_name);
  }

  // run stores an error in the plugin instead of throwing it, so failure messages need this text
  // to show what went wrong.
  static std::string errors_of(const BasePlugin& plugin) {
    std::string out;
    const Dict errors = plugin.errors().items();
    for (std::size_t i = 0; i < errors.size(); ++i) {
      out += errors.key_at(i).str() + ": " + errors.value_at(i).str();
    }
    return out;
  }

  // Runs a stage as the plugin manager does; a stored error fails the test.
  static void run_ok(BasePlugin& plugin, Object& obj, std::string_view stage,
                     testing::RecordingReporter& reporter) {
    plugin.run(obj, stage, reporter);
    EXPECT_FALSE(plugin.has_errors()) << errors_of(plugin);
  }

  int root_level_ = log::kWarning;
};

// Takes the shared handler through pre_job, pre_task, post_task and post_job within one process
// and checks after the stages which file it writes to, whether it is in forked mode and how often
// the root logger holds it.
TEST_F(LogPluginsTest, LogFilesAreNamedByTheirRules) {
  struct Row {
    const char* name;
    const char* dir_suffix;  // appended to the run directory
    const char* job_log;     // after the run directory
    const char* task_log;
  };
  // The job log's name is a path join, the task log's a concatenation.
  const Row rows[] = {
      {"plain directory", "", "/JobLog.demo", "/TaskLog.T1"},
      {"trailing slash", "/", "/JobLog.demo", "//TaskLog.T1"},
  };
  const auto& tasklog = log::managed_handlers::tasklog();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the plugins of the previous row, so that each row starts with ones that have not run a
    // stage.
    owned_.clear();
    runtime_.plugins().clear();
    const std::string base = dir().string();
    // With a base of "/tmp/x" and the suffix "/", the job log is expected as "/tmp/x/JobLog.demo"
    // but the task log as "/tmp/x//TaskLog.T1".
    runtime_.set_directory(base + row.dir_suffix);
    auto& job_log = dynamic_cast<JobLogPlugin&>(plugin("JobLogPlugin"));
    BasePlugin& task_log = plugin("TaskLogPlugin");
    Task task("T1", "script.sh", {});

    run_ok(job_log, job_, "pre_job", reporter_);
    EXPECT_EQ(job_log.joblog(), base + row.job_log);
    // The path has to be reachable by attribute name as well; before pre_job has set it, the same
    // call throws.
    EXPECT_EQ(job_log.getattr("joblog"), Value(base + row.job_log));
    ASSERT_TRUE(tasklog->logfile().has_value());
    EXPECT_EQ(tasklog->logfile()->string(), base + row.job_log);
    // Counts instead of merely searching, because a handler added twice would write each record
    // twice.
    EXPECT_EQ(std::count(log::get_logger().handlers().begin(),
                         log::get_logger().handlers().end(), tasklog),
              1);
    EXPECT_FALSE(tasklog->is_forked());

    run_ok(task_log, task, "pre_task", reporter_);
    EXPECT_EQ(tasklog->logfile()->string(), base + row.task_log);
    EXPECT_TRUE(tasklog->is_forked());
    // pre_task has to reuse the handler that pre_job put on the root logger, so the count stays at
    // one.
    EXPECT_EQ(std::count(log::get_logger().handlers().begin(),
                         log::get_logger().handlers().end(), tasklog),
              1);
    EXPECT_TRUE(fs::exists(base + row.task_log));

    // Taken out of forked mode and off the root logger, but not closed.
    run_ok(task_log, task, "post_task", reporter_);
    EXPECT_FALSE(tasklog->is_forked());
    EXPECT_TRUE(tasklog->logfile().has_value());
    EXPECT_EQ(std::count(log::get_logger().handlers().begin(),
                         log::get_logger().handlers().end(), tasklog),
              0);

    run_ok(job_log, job_, "post_job", reporter_);
    // post_job is the stage after which the handler no longer has a file; the log itself stays on
    // disk.
    EXPECT_FALSE(tasklog->logfile().has_value());
    EXPECT_TRUE(fs::exists(base + row.job_log));
    // Both rows name the same files on disk, since a doubled slash counts as one, so they are
    // removed to keep the next row's existence checks meaningful.
    fs::remove(base + row.job_log);
    fs::remove(base + row.task_log);
  }
}

// The job process and several task processes write at once: the job log
// holds the job process's records and the runner's records of every task,
// each task log only its own task's, none twice and none torn; the
// runner's records of a task also reach its console.
TEST_F(LogPluginsTest, TaskProcessesSplitTheirRecordsBetweenTheLogs) {
  constexpr int kTasks = 4;
  constexpr int kPerTask = 1500;
  // Together 3000 + 4 * 1500 = 9000 records have to reach the job log.
  constexpr int kJobRecords = 3000;
  auto& job_log = dynamic_cast<JobLogPlugin&>(plugin("JobLogPlugin"));
  BasePlugin& task_log = plugin("TaskLogPlugin");
  // Has to run before the forks: the children inherit the job log's path from it, and the same
  // plugin's pre_task fails without that path.
  run_ok(job_log, job_, "pre_job", reporter_);

  std::vector<std::string> ids;
  for (int t = 1; t <= kTasks; ++t) ids.push_back("task" + std::to_string(t));
  std::vector<os::Process> children;
  for (const std::string& id : ids) {
    // Each child lives through one task and reports by exit status: 2 for the console file, 3 for
    // the pre stages, 4 for the grandchild, 5 for the post stages, 6 when the runner's logger
    // propagates again.
    children.push_back(os::fork_child([&, id]() -> int {
      int console = ::open(at("console." + id).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Runner records also go to standard output, so each child gets a file of its own there for
      // the later comparison.
      if (console < 0 || ::dup2(console, 1) < 0) return 2;
      Task task(id, "script.sh", {});
      job_log.run(task, "pre_task", reporter_);
      task_log.run(task, "pre_task", reporter_);
      if (job_log.has_errors() || task_log.has_errors()) return 3;
      if (id == ids.front()) {
        // Forked mode: the task's own children get files of their own.
        os::Process grandchild = os::fork_child([] {
          log::get_logger("script").info("grandchild record");
          return 0;
        });
        if (!grandchild.wait(std::chrono::seconds(20))) return 4;
      }
      // One logger lies below tolvar.runvex and one outside it. That decides the destination: the
      // first goes to the job log and the console, the second to the task log.
      log::Logger& clean = log::get_logger("tolvar.runvex.plugins.scourby");
      log::Logger& script = log::get_logger("script");
      for (int i = 0; i < kPerTask; ++i) {
        clean.info("runner " + id + " " + std::to_string(i));
        script.info("script " + id + " " + std::to_string(i));
      }
      // The post stages run in the reverse order of the plugins.
      task_log.run(task, "post_task", reporter_);
      job_log.run(task, "post_task", reporter_);
      if (job_log.has_errors() || task_log.has_errors()) return 5;
      // If propagation were back on, the runner's records would climb to the root logger and its
      // handlers as well.
      if (log::get_logger("tolvar.runvex").propagate) return 6;
      return 0;
    }));
  }
  log::Logger& tasks_logger = log::get_logger("tolvar.runvex.tasks");
  // Written while the children are at work, so that the parent competes with them for the job log.
  for (int i = 0; i < kJobRecords; ++i) {
    tasks_logger.info("job " + std::to_string(i));
  }
  for (os::Process& child : children) {
    auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, os::ExitStatus{})
        << "task child failed: " << errors_of(job_log) << errors_of(task_log);
  }
  run_ok(job_log, job_, "post_job", reporter_);

  std::vector<std::string> expected_job;
  for (int i = 0; i < kJobRecords; ++i)
    expected_job.push_back("job " + std::to_string(i));
  for (const std::string& id : ids) {
    std::vector<std::string> runner, script;
    for (int i = 0; i < kPerTask; ++i) {
      runner.push_back("runner " + id + " " + std::to_string(i));
      script.push_back("script " + id + " " + std::to_string(i));
    }
    expected_job.insert(expected_job.end(), runner.begin(), runner.end());
    SCOPED_TRACE(id);
    // A task log has a single writer, so here the order is compared too, whereas the job log below
    // is checked by counts.
    EXPECT_EQ(messages_of(file_lines(at("TaskLog." + id))), script);
    // The console shows the bare message without time or level, so its lines are compared as they
    // are.
    EXPECT_EQ(file_lines(at("console." + id)), runner);
  }
  EXPECT_EQ(compare_messages(file_lines(at("JobLog.demo")), expected_job),
            "");

  // The grandchild's file is the task log's name with a further suffix that is not known here, so
  // it is found by prefix. The closing dot in "TaskLog.task1." keeps "TaskLog.task1" itself from
  // matching.
  std::vector<std::string> own_files;
  for (const auto& entry : fs::directory_iterator(dir())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("TaskLog." + ids.front() + ".", 0) == 0)
      own_files.push_back(name);
  }
  ASSERT_EQ(own_files.size(), 1u);
  EXPECT_EQ(messages_of(file_lines(at(own_files.front()))),
            std::vector<std::string>{"grandchild record"});
}

// TaskLogPlugin has to work alone: no pre_job has put the handler on the root logger, yet the
// record must reach the task log, and no job log may appear.
TEST_F(LogPluginsTest, WithoutTheJobLogTasksStillWriteTheirLogs) {
  BasePlugin& task_log = plugin("TaskLogPlugin");
  os::Process child = os::fork_child([&]() -> int {
    Task task("T1", "script.sh", {});
    task_log.run(task, "pre_task", reporter_);
    log::get_logger("script").info("alone");
    task_log.run(task, "post_task", reporter_);
    return task_log.has_errors() ? 3 : 0;
  });
  auto status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, os::ExitStatus{}) << errors_of(task_log);
  EXPECT_EQ(messages_of(file_lines(at("TaskLog.T1"))),
            std::vector<std::string>{"alone"});
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("JobLog.", 0),
              std::string::npos)
        << entry.path();
  }
}

// A hook whose set-up never happened fails, and the plugin base records the
// error under the stage's key.
TEST_F(LogPluginsTest, HooksWithoutTheirSetUpFail) {
  struct Row {
    const char* class_name;
    const char* stage;
    bool on_task;
    const char* error;
  };
  const Row rows[] = {
      {"JobLogPlugin", "pre_task", true,
       "AttributeError: JobLogPlugin.pre_task: task Task-1 has no job log to "
       "write: pre_job did not set its path"},
      {"JobLogPlugin", "post_task", true,
       "AttributeError: JobLogPlugin.post_task: no job log handler to undo: "
       "JobLogPlugin.pre_task did not set it up"},
      {"JobLogPlugin", "post_job", false,
       "AttributeError: JobLogPlugin.post_job: no job log handler to undo: "
       "JobLogPlugin.pre_job did not set it up"},
      {"TaskLogPlugin", "post_task", true,
       "AttributeError: TaskLogPlugin.post_task: no task log handler to undo: "
       "TaskLogPlugin.pre_task did not set it up"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.class_name) + "." + row.stage);
    // A plugin left from the previous row would bring its stored error along, and the count of one
    // below would be wrong.
    owned_.clear();
    runtime_.plugins().clear();
    BasePlugin& p = plugin(row.class_name);
    LogCapture logged("tolvar.runvex.plugins.bases");
    // The cast gives both branches the common type Object&, as the task and the job are different
    // types.
    p.run(row.on_task ? static_cast<Object&>(task_) : job_, row.stage,
          reporter_);
    // Errors of task stages are stored under process id and stage, such as "4711-pre_task", those
    // of job stages under the stage alone.
    std::string key = row.on_task ? std::to_string(::getpid()) + "-" + row.stage
                                  : std::string(row.stage);
    // The stored text may have more lines in front; the last one carries the error's type and
    // message.
    EXPECT_EQ(last_line(p.errors().get(key, Value("")).str()), row.error)
        << errors_of(p);
    EXPECT_EQ(p.errors().size(), 1u);
  }
  // No stage has run on this plugin, so the attribute must be missing altogether instead of being
  // empty.
  JobLogPlugin& fresh = dynamic_cast<JobLogPlugin&>(plugin("JobLogPlugin"));
  try {
    fresh.getattr("joblog");
    ADD_FAILURE() << "no error";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'JobLogPlugin' object has no attribute 'joblog'");
  }
}

// Raises a warning after pre_job and expects it at the py.warnings logger, at WARNING level and
// with its category in front of the text.
TEST_F(LogPluginsTest, LogWarningsShowsDeprecationsThroughTheLog) {
  BasePlugin& p = plugin("LogWarnings");
  LogCapture warnings("py.warnings");
  run_ok(p, job_, "pre_job", reporter_);
  log::warnings::warn("the option -old is deprecated", "DeprecationWarning");
  // Turns both switches off again by hand, as they hold for the whole process and the fixture's
  // TearDown does not cover them.
  log::warnings::enable_deprecation_warnings(false);
  log::warnings::enable_warnings_to_log(false);
  EXPECT_EQ(warnings.entries(),
            (std::vector<LogEntry>{
                {log::kWarning,
                 "DeprecationWarning: the option -old is deprecated"}}));
}

}  // namespace
}  // namespace tolvar::runvex::plugins
