// Whole runs through the tolvar program: the job and task logs of real
// task processes, and the log viewer while the job runs and at its exit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/plugins/logs.hpp"
#include "tolvar/runvex/plugins/logs_support.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::logs::file_lines;
using testing::logs::parse_log_line;
using testing::logs::read_viewer_record;
using testing::logs::wait_for_file;

using Words = std::vector<std::string>;

// Has to equal the 400 in the loop of kScript, from which the expected task logs are derived.
constexpr int kLines = 400;

// Only the plugins of this module (and no mail): the run depends on
// nothing else being built.
constexpr std::string_view kConfiguration =
    "plugins:\n"
    "  KeepsakeSymlinkPlugin: null\n"
    "  CopyJobfileToKeepsake: null\n"
    "  CopyManifestFileToKeepsake: null\n"
    "  ArchiveConfigPlugin: null\n"
    "  TestbedPlugin: null\n"
    "  EnvironmentDebugPlugin: null\n"
    "  ScourbyPlugin: null\n"
    "  TaskResultsPlugin: null\n"
    "  RerunPlugin: null\n"
    "  LedgexPlugin: null\n"
    "  ViewsheafPlugin: null\n"
    "  ReplayPlugin: null\n"
    "components:\n"
    "  mailbot: null\n";

// range(1, 4) stops before 4, so the task ids are chatty1, chatty2 and chatty3; they come back as
// the suffixes of the task logs.
constexpr std::string_view kJobFile =
    "import os\n"
    "from tolvar.runvex import run\n"
    "\n"
    "HERE = os.path.dirname(os.path.abspath(__file__))\n"
    "\n"
    "def main(runtime):\n"
    "    for n in range(1, 4):\n"
    "        run(os.path.join(HERE, 'chatty.sh'), taskid='chatty%d' % n)\n";

// Prints many lines; with LOGS_TEST_GO set, first waits (bounded) until
// that file exists, so the test can look at the run while it goes on.
constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "if [ -n \"$LOGS_TEST_GO\" ]; then\n"
    "  n=0\n"
    "  while [ ! -e \"$LOGS_TEST_GO\" ]; do\n"
    "    n=$((n+1)); [ $n -gt 600 ] && exit 1; sleep 0.05\n"
    "  done\n"
    "fi\n"
    "i=1\n"
    "while [ $i -le 400 ]; do echo \"$TOLVAR_TASKID line $i\"; i=$((i+1)); "
    "done\n";

// One HTTP/1.0 GET on loopback; nullopt when nothing listens yet.
std::optional<std::string> http_get(int port, const std::string& target) {
  os::Fd sock = test_support::connect_loopback(port);
  if (!sock.is_open()) return std::nullopt;
  std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  // A short write is treated like a missing listener, and the polling caller simply tries again.
  if (::write(sock.get(), request.data(), request.size()) !=
      static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string response;
  char buf[4096];
  // Reads until the server closes the connection, which marks the end of an HTTP/1.0 response. A
  // read error ends the loop too and yields what came so far, so the caller has to check the
  // content.
  for (ssize_t n; (n = ::read(sock.get(), buf, sizeof buf)) > 0;)
    response.append(buf, static_cast<std::size_t>(n));
  return response;
}

// The size check guards the subtraction: for a text shorter than the tail it would wrap, and
// compare would throw std::out_of_range.
bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Fixture for background runs of the program: SetUp writes the configuration, job file and task
// script, start launches a run on them, and finish waits for its end. Tests act between the two
// calls, for instance by creating the file that the script waits for.
class LogsRunTest : public test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write("configuration.yaml", kConfiguration);
    write("job.py", kJobFile);
    // Executable, because the job file starts the script by its path.
    write("chatty.sh", kScript, 0700);
    const char* p = std::getenv("PATH");
    // Kept so that a test can put its own directory in front of it in the environment of the run.
    path_ = p ? p : "/usr/bin:/bin";
  }

  std::string path(std::string_view name) const { return at(name).string(); }

  // Fixes the keepsake directory to "run", which is why the tests look for run/JobLog.job and
  // run/TaskLog.<id>. The options of a test come last.
  Words command(const Words& extra) const {
    Words words = {"run",
                   "job",
                   path("job.py"),
                   "--configuration",
                   path("configuration.yaml"),
                   "--keepsake-dir",
                   path("run")};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  // Starts the run in the background, its output into files.
  os::Process start(
      const Words& extra,
      std::map<std::string, std::optional<std::string>> env = {}) {
    os::SpawnOptions options = spawn_options(command(extra));
    // env is this function's own copy, so its values can be moved out.
    for (auto& [name, value] : env) options.env_update[name] = std::move(value);
    // Files instead of pipes: nobody has to drain them while the run goes on, and a test can read
    // them at any time.
    options.std_out = os::Redirect::append(path("stdout"));
    options.std_err = os::Redirect::append(path("stderr"));
    return os::spawn(options);
  }

  os::ExitStatus finish(os::Process& run) {
    // A timeout is reported here, and the -1 returned then equals none of the statuses the tests
    // expect, so the caller's own check fails as well instead of reading an empty optional.
    auto status = run.wait(std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << "the run did not end";
    return status.value_or(os::ExitStatus{-1, 0});
  }

  std::string output() const { return os::fs::read_text(path("stdout")); }
  std::string errors() const { return os::fs::read_text(path("stderr")); }

  std::string path_;
};

// Sorts the evidence by its writer: the job log may hold only whole log records and none of the
// scripts' output, while each task log must hold its script's 400 lines in order.
TEST_F(LogsRunTest, TaskProcessesWriteTheJobLogAndTheirOwnLogs) {
  os::Process run = start({"--no-archive", "--loglevel", "DEBUG"});
  ASSERT_EQ(finish(run), os::ExitStatus{}) << output() << errors();
  EXPECT_TRUE(ends_with(output(), LiveviewPlugin::kTip)) << output();

  const std::vector<std::string> ids = {"chatty1", "chatty2", "chatty3"};
  std::vector<std::string> job_log = file_lines(path("run/JobLog.job"));
  int task_stage_records = 0;
  int job_stage_records = 0;
  for (const std::string& line : job_log) {
    // A line that does not parse means that writers tore each other's records or that plain output
    // got into the job log.
    auto record = parse_log_line(line);
    ASSERT_TRUE(record.has_value()) << "not a whole record: " << line;
    EXPECT_EQ(record->message.find(" line "), std::string::npos)
        << "a script's output in the job log: " << line;
    if (record->message == "Running plugin <TaskLogPlugin object>: pre_task")
      ++task_stage_records;
    if (record->message ==
        "Finished running plugin <JobLogPlugin object>: pre_job")
      ++job_stage_records;
  }
  // The runner's records of each task process, once each, and the job
  // process's own.
  EXPECT_EQ(task_stage_records, static_cast<int>(ids.size()));
  EXPECT_EQ(job_stage_records, 1);

  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    std::vector<std::string> script_lines;
    for (const std::string& line : file_lines(path("run/TaskLog." + id))) {
      // Log records are allowed in a task log as long as they are not the runner's plugin
      // messages; they are left out of the comparison with the script's lines.
      if (auto record = parse_log_line(line)) {
        EXPECT_EQ(record->message.find("Running plugin"), std::string::npos)
            << "a runner record in the task log: " << line;
        continue;
      }
      // The harness's own lines around the script's output.
      if (line.rfind("--- ", 0) == 0) continue;
      script_lines.push_back(line);
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= kLines; ++i)
      expected.push_back(id + " line " + std::to_string(i));
    EXPECT_EQ(script_lines, expected);
  }
}

// The stand-in viewer starts with the run, finds the token in its
// environment only, and is stopped by the run before it ends; the tip is
// printed at exit.
TEST_F(LogsRunTest, LiveviewRunsBesideTheJob) {
  fs::path bin = testing::logs::install_stub_viewer(dir());
  const std::string record = path("viewer");
  // Chosen before the start so that the expected argument list can name it.
  int port = os::net::pick_free_port("localhost");
  // LOGS_TEST_GO names a file that does not exist yet. The first task waits for it, which keeps
  // the job from ending before the viewer's record has been read.
  os::Process run =
      start({"--no-archive", "--liveview", "--liveview-port",
             std::to_string(port), "--liveview-callback-token", "s3cret"},
            {{"PATH", bin.string() + ":" + path_},
             {"LOGS_TEST_GO", path("go")},
             {"LOGS_TEST_VIEWER_RECORD", record}});
  ASSERT_TRUE(wait_for_file(record + ".live")) << errors();
  testing::logs::ViewerRecord viewer = read_viewer_record(record + ".live");
  EXPECT_EQ(viewer.argv, (Words{"tolvar", "logs", "view", path("run"),
                                "--liveview", "--host", "localhost", "--port",
                                std::to_string(port), "-q"}));
  EXPECT_EQ(viewer.token, "s3cret");
  EXPECT_EQ(viewer.ppid, run.pid());
  // With no log of the second task yet, the first one must still be waiting, so the viewer was up
  // while the job was running.
  EXPECT_FALSE(fs::exists(path("run/TaskLog.chatty2")))
      << "the job is still at its first task";
  // Releases the waiting script. It gives up with status 1 after 600 rounds of 0.05 seconds, so
  // this has to happen within about 30 seconds of its start.
  os::fs::write_text(path("go"), "");

  ASSERT_EQ(finish(run), os::ExitStatus{}) << output() << errors();
  EXPECT_TRUE(ends_with(output(), LiveviewPlugin::kTip)) << output();
  ASSERT_TRUE(fs::exists(record + ".stopped"));
  EXPECT_EQ(read_viewer_record(record + ".stopped").ppid, run.pid())
      << "stopped by the run, not left to die with it";
}

// With keepalive the run's process becomes the viewer of its archive after
// saying how the run ended; its exit status is then the viewer's.
TEST_F(LogsRunTest, KeepaliveHandsTheProcessToTheViewer) {
  fs::path bin = testing::logs::install_stub_viewer(dir());
  const std::string record = path("viewer");
  // --liveview is absent, so the viewer at exit is the only one expected. It serves the archive,
  // hence --archive-dir in place of --no-archive.
  os::Process run =
      start({"--archive-dir", path("archive"), "--liveview-keepalive"},
            {{"PATH", bin.string() + ":" + path_},
             {"LOGS_TEST_VIEWER_RECORD", record}});
  // Waiting on the process that start created still works after the viewer took it over, because
  // replacing a program keeps its pid.
  EXPECT_EQ(finish(run), (os::ExitStatus{42, 0})) << output() << errors();

  std::string out = output();
  std::size_t at = out.find("\nArchive: ");
  ASSERT_NE(at, std::string::npos) << out;
  // The match "\nArchive: " is 10 characters long, and the search for the closing newline starts
  // at at + 1 to step over the one it begins with. With at = 5 and the next newline at 25, the
  // name is the 25 - 5 - 10 = 10 characters from position 15.
  std::string archive = out.substr(at + 10, out.find('\n', at + 1) - at - 10);
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_TRUE(
      ends_with(out, "\nRun ended with exit status 0; serving its logs from " +
                         archive + " on localhost\n"))
      << out;
  // With keepalive the message about the archive takes the place of the tip.
  EXPECT_EQ(out.find("Pro Tip"), std::string::npos);
  ASSERT_TRUE(fs::exists(record + ".final")) << errors();
  // The empty string after --port is the port as the options hold it: none was given, and without
  // --liveview none is picked.
  EXPECT_EQ(
      read_viewer_record(record + ".final").argv,
      (Words{"tolvar logs view", "logs", "view", "--archive", archive, "--host",
             "localhost", "--port", "", "--no-browser", "--reuse-port"}));
}

// The real viewer, once the program has it: the index of the run is served
// while the job runs.
TEST_F(LogsRunTest, TheViewerServesTheLogsWhileTheJobRuns) {
  // Asked first, so that a program without the viewer fails with this message and not with a
  // timeout during the run.
  os::RunResult help = tolvar({"logs", "view", "--help"});
  ASSERT_EQ(help.status, os::ExitStatus{}) << "tolvar logs view: " << help.err;
  int port = os::net::pick_free_port("localhost");
  // The program's own directory leads PATH here, so the run starts the real viewer under the name
  // tolvar.
  os::Process run = start(
      {"--no-archive", "--liveview", "--liveview-port", std::to_string(port)},
      {{"PATH", test_support::kProgram.parent_path().string() + ":" + path_},
       {"LOGS_TEST_GO", path("go")}});
  std::optional<std::string> index;
  // The viewer may not listen yet, or may answer before the job log exists, so the request is
  // repeated. index keeps the result of the last try, and the expectations below judge that
  // instead of the return value of wait_until.
  test_support::wait_until(
      [&] {
        index = http_get(port, "/");
        return index && index->find("JobLog.job") != std::string::npos;
      },
      std::chrono::seconds(20));
  // Comes before the first assertion, so that a failed one does not leave the script waiting for
  // its file.
  os::fs::write_text(path("go"), "");
  ASSERT_TRUE(index.has_value())
      << "nothing listened on port " << port << errors();
  // rfind from position 0 can match only at the start, which makes this a test for the beginning
  // of the status line.
  EXPECT_EQ(index->rfind("HTTP/1.", 0), 0u) << *index;
  EXPECT_NE(index->find(" 200 "), std::string::npos) << *index;
  EXPECT_NE(index->find("JobLog.job"), std::string::npos) << *index;

  ASSERT_EQ(finish(run), os::ExitStatus{}) << output() << errors();
  EXPECT_TRUE(ends_with(output(), LiveviewPlugin::kTip)) << output();
}

}  // namespace
}  // namespace tolvar::runvex::plugins
