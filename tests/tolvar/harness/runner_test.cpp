/*
 * Runs scripts through run_script and checks what a run leaves behind: the returned result, the
 * task log and the sections held by a report server. RunScript tests pass a null client and look
 * at result and log; ReportedRun adds a live server and a connected client, and its tests start a
 * task before they read sections back. The log is appended to, so loops that search its text for
 * one row's lines remove it first. Working directory, environment and the interrupt flag belong to
 * the whole process, so tests that touch them set them up or put them back themselves.
 */
#include "tolvar/harness/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/server.hpp"

namespace tolvar::harness {
namespace {

namespace fs = std::filesystem;

// The two literals are joined at compile time, so TOLVAR_SOURCE_DIR must expand to a quoted
// string.
std::string script_path(const std::string& name) {
  return TOLVAR_SOURCE_DIR "/tests/tolvar/harness/scripts/" + name;
}

// The log and the runinfo directory both lie under dir(), so files a script leaves in its runinfo
// directory, such as background.pid, can be found by the test.
class RunScript : public test_support::TempDirTest {
 protected:
  // Fields not set here, such as uids and testbed_file, keep their defaults; a test that needs
  // them changes the returned copy.
  ScriptRequest request(const std::string& script, Dict kwargs = {}) const {
    ScriptRequest r;
    r.testscript = script;
    r.taskid = "Task-1";
    r.kwargs = std::move(kwargs);
    r.logfile = logfile();
    r.runinfo_dir = dir().string();
    return r;
  }
  std::string logfile() const { return (dir() / "TaskLog.Task-1").string(); }
  std::string log() const { return os::fs::read_bytes(logfile()); }

};

TEST_F(RunScript, ResultRollsUpTheScriptsSections) {
  struct Row {
    const char* name;
    std::string script;
    Dict kwargs;
    results::ResultKind kind;
    std::string reason;
  } rows[] = {
      {"setup, a failing testcase, cleanup",
       script_path("suite.sh"),
       {},
       results::ResultKind::failed,
       ""},
      {"a failing subtest's parent",
       script_path("subtests.sh"),
       {},
       results::ResultKind::failed,
       ""},
      {"skip and todo",
       script_path("directives.sh"),
       {},
       results::ResultKind::passx,
       "known bug"},
      {"bail out",
       script_path("bail.sh"),
       {},
       results::ResultKind::aborted,
       "bail out: lost the device"},
      {"killed halfway through its plan",
       script_path("crash.sh"),
       {},
       results::ResultKind::errored,
       "killed by signal 9 (SIGKILL); planned 3 test points, saw 1"},
      {"a skip-all plan",
       script_path("skip_all.sh"),
       {},
       results::ResultKind::skipped,
       "no device"},
      {"TAP on stderr is not read",
       script_path("stderr.sh"),
       {},
       results::ResultKind::passed,
       ""},
      {"no TAP, exit 0",
       script_path("plain.sh"),
       {},
       results::ResultKind::passed,
       ""},
      {"no TAP, exit 3", script_path("plain.sh"), Dict{{"mode", "fail"}},
       results::ResultKind::failed, "exit status 3"},
      {"no TAP, killed", script_path("plain.sh"), Dict{{"mode", "kill"}},
       results::ResultKind::errored, "killed by signal 9 (SIGKILL)"},
      {"python, passing", script_path("kwargs.py"), Dict{{"answer", 42}},
       results::ResultKind::passed, ""},
      {"python, failing", script_path("kwargs.py"), Dict{{"answer", 41}},
       results::ResultKind::failed, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is not removed between rows and keeps growing, which does no harm because only the
    // result is compared.
    results::Result result =
        run_script(request(row.script, row.kwargs), nullptr);
    EXPECT_EQ(result.kind(), row.kind);
    // An absent reason is read as empty text, so this table does not tell the two apart.
    EXPECT_EQ(result.reason().value_or(""), row.reason);
  }
}

TEST_F(RunScript, OutputIsAppendedBetweenBoundaryLines) {
  // Text already in the log must survive. It ends in a newline, so the opening boundary line
  // starts on a line of its own.
  os::fs::write_text(logfile(), "written by the task before\n");
  std::string script = script_path("directives.sh");
  run_script(request(script), nullptr);
  EXPECT_EQ(log(),
            "written by the task before\n"
            "--- running " +
                script +
                " ---\n"
                "1..3\n"
                "ok 1 - needs_network # SKIP no network\n"
                "not ok 2 - flaky # TODO known bug\n"
                "ok 3 - works\n"
                "--- " +
                script + " exited with status 0 ---\n");
}

// The fake plan and failure go to stderr and must be logged although they don't count as TAP.
// stdout and stderr have no fixed order between them, so each line is searched for instead of
// comparing the whole log.
TEST_F(RunScript, StderrGoesIntoTheLog) {
  std::string script = script_path("stderr.sh");
  run_script(request(script), nullptr);
  std::string text = log();
  EXPECT_NE(text.find("not ok 1 - fake\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1..7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ok 1 - real\n"), std::string::npos) << text;
}

// Each problem gets its own line after the exit line, with the plan mismatch before the signal.
// The result's reason for the same script lists the two the other way round.
TEST_F(RunScript, ProtocolProblemsAreWrittenIntoTheLog) {
  std::string script = script_path("crash.sh");
  run_script(request(script), nullptr);
  EXPECT_EQ(log(), "--- running " + script +
                       " ---\n"
                       "1..3\n"
                       "ok 1 - first\n"
                       "--- " +
                       script +
                       " was killed by signal 9 (SIGKILL) ---\n"
                       "--- " +
                       script +
                       ": planned 3 test points, saw 1 ---\n"
                       "--- " +
                       script + ": killed by signal 9 (SIGKILL) ---\n");
}

// The second row passes null uids and an empty testbed and expects "unset" for both, so the
// variables must be removed from the script's environment; leaving them alone would let the stale
// values through.
TEST_F(RunScript, ScriptSeesItsTaskInTheEnvironment) {
  // Stale values inherited from outside must not reach the script.
  ::setenv("TOLVAR_UIDS", "[\"stale\"]", 1);
  ::setenv("TOLVAR_TESTBED_FILE", "/stale/testbed.yaml", 1);
  struct Row {
    const char* name;
    // A Value, so that null can mean no uids. A list reaches the script as JSON text, here
    // ["tc_a", "tc_b"].
    Value uids;
    std::string testbed;
    std::string expected_uids;
    std::string expected_testbed;
  } rows[] = {
      {"uids and testbed given", Value::list({"tc_a", "tc_b"}),
       "/tmp/testbed.yaml", "[\"tc_a\", \"tc_b\"]", "/tmp/testbed.yaml"},
      {"neither given", nullptr, "", "unset", "unset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, lines from the row before, such as the same KWARGS line, could satisfy the
    // search even if this run printed nothing.
    fs::remove(logfile());
    ScriptRequest r =
        request(script_path("env.sh"), Dict{{"name", "x"}, {"n", 1}});
    r.uids = row.uids;
    r.testbed_file = row.testbed;
    EXPECT_EQ(run_script(r, nullptr).kind(), results::ResultKind::passed);
    std::string text = log();
    for (const std::string& line : {
             std::string("KWARGS={\"name\": \"x\", \"n\": 1}"),
             "UIDS=" + row.expected_uids,
             "TESTBED=" + row.expected_testbed,
             "RUNINFO=" + dir().string(),
             std::string("TASKID=Task-1"),
             "CWD=" + fs::current_path().string(),
         }) {
      // The newlines on both sides force a match of the whole line, so a longer value that merely
      // starts the same way fails. The opening boundary line makes sure that even the script's
      // first line has a newline before it.
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos)
          << line << " in\n"
          << text;
    }
  }
  ::unsetenv("TOLVAR_UIDS");
  ::unsetenv("TOLVAR_TESTBED_FILE");
}

// A plain exec by bare name would search PATH and miss this file, so the name has to be resolved
// against the working directory.
TEST_F(RunScript, BareScriptNameIsTheFileInTheWorkingDirectory) {
  fs::copy_file(script_path("env.sh"), dir() / "env.sh");
  fs::path before = fs::current_path();
  fs::current_path(dir());
  results::Result result = run_script(request("env.sh"), nullptr);
  // Put back as soon as the run ends, before any check. The log can still be read, because its
  // path is built from dir() and not from the working directory.
  fs::current_path(before);
  EXPECT_EQ(result.kind(), results::ResultKind::passed)
      << result.reason().value_or("");
  EXPECT_NE(log().find("\nCWD=" + dir().string() + "\n"), std::string::npos)
      << log();
}

// Script, runinfo directory and testbed are all given in relative form and must arrive absolute. A
// URL is the exception: joining it to the working directory would ruin it, so it has to pass
// unchanged.
TEST_F(RunScript, PathsHandedToTheScriptAreAbsolute) {
  struct Row {
    const char* name;
    std::string testbed;
    std::string expected_testbed;
  } rows[] = {
      {"relative testbed file", "lab/testbed.yaml",
       dir().string() + "/lab/testbed.yaml"},
      {"testbed URL", "https://lab.example/testbed.yaml",
       "https://lab.example/testbed.yaml"},
  };
  const fs::path before = fs::current_path();
  fs::current_path(dir());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(logfile());
    // fs::relative measures from the current directory, so this works only after the switch to
    // dir() above.
    ScriptRequest r = request(fs::relative(script_path("env.sh")).string());
    r.runinfo_dir = ".";
    r.testbed_file = row.testbed;
    EXPECT_EQ(run_script(r, nullptr).kind(), results::ResultKind::passed);
    const std::string text = log();
    // The relative form may climb through ".." parts; the script must see the path with those
    // folded away, hence the normalised expectation.
    for (const std::string& line :
         {"SCRIPT=" + fs::path(script_path("env.sh")).lexically_normal().string(),
          "TESTBED=" + row.expected_testbed, "RUNINFO=" + dir().string()}) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos)
          << line << " in\n"
          << text;
    }
  }
  fs::current_path(before);
}

TEST_F(RunScript, PythonScriptRunsByItsShebangOrWithThePython3OnPath) {
  fs::create_directory(dir() / "bin");
  // A fake python3 that prints its first argument as a test point, which shows both that PATH was
  // searched and that the script's path was handed over.
  os::fs::write_text(dir() / "bin/python3",
             "#!/bin/sh\necho 1..1\necho \"ok 1 - python3 on PATH ran $1\"\n");
  // A PATH search passes over files without execute permission, so the fake would be ignored
  // without this.
  fs::permissions(dir() / "bin/python3", fs::perms::owner_all);
  os::fs::write_text(dir() / "plain.py", "print('never run by this test')\n");
  // The name ends in .py but the first line asks for sh. If the runner chose python3 by extension,
  // the fake interpreter's line would appear in the log instead of this one.
  os::fs::write_text(dir() / "shebang.py",
             "#!/bin/sh\necho 1..1\necho 'ok 1 - ran by its shebang'\n");
  fs::permissions(dir() / "shebang.py", fs::perms::owner_all);
  struct Row {
    const char* name;
    fs::path script;
    std::string expected;
  } rows[] = {
      {"not executable", dir() / "plain.py",
       "ok 1 - python3 on PATH ran " + (dir() / "plain.py").string()},
      {"executable", dir() / "shebang.py", "ok 1 - ran by its shebang"},
  };
  // Copied into a string because setenv may invalidate the buffer getenv returned. The new
  // directory goes in front, so the fake wins while ordinary commands are still found.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", ((dir() / "bin").string() + ":" + path).c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(logfile());
    results::Result result = run_script(request(row.script.string()), nullptr);
    EXPECT_EQ(result.kind(), results::ResultKind::passed)
        << result.reason().value_or("");
    // The kind alone proves little here: a real python3 would run plain.py without TAP and exit 0,
    // which also counts as passed. The logged line tells which program ran.
    EXPECT_NE(log().find(row.expected + "\n"), std::string::npos) << log();
  }
  ::setenv("PATH", path.c_str(), 1);
}

// A script that can't be started gives an errored result, not an exception, and the same reason is
// written to the log as a boundary line.
TEST_F(RunScript, UnusableScriptIsErroredWithoutRunning) {
  fs::path not_executable = dir() / "not_executable.sh";
  fs::copy_file(script_path("plain.sh"), not_executable);
  // Replaces the mode that copy_file carried over from the source, leaving out the execute bit.
  fs::permissions(not_executable,
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::path no_interpreter = dir() / "no_interpreter.sh";
  // Without a "#!" line the file passes the existence and permission checks and fails only in
  // exec, with ENOEXEC. A shell would fall back to running it itself; the runner must not.
  os::fs::write_text(no_interpreter, "echo ok 1\n");
  fs::permissions(no_interpreter, fs::perms::owner_all);
  struct Row {
    const char* name;
    std::string script;
    std::string reason;
  } rows[] = {
      {"missing", (dir() / "missing.sh").string(),
       "test script " + (dir() / "missing.sh").string() + " does not exist"},
      {"not executable", not_executable.string(),
       "test script " + not_executable.string() + " is not executable"},
      {"a directory", dir().string(),
       "test script " + dir().string() + " is a directory"},
      {"no interpreter line", no_interpreter.string(),
       "test script " + no_interpreter.string() +
           " could not start: Exec format error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(logfile());
    results::Result result = run_script(request(row.script), nullptr);
    EXPECT_EQ(result.kind(), results::ResultKind::errored);
    EXPECT_EQ(result.reason().value_or(""), row.reason);
    EXPECT_NE(log().find("--- " + row.reason + " ---\n"), std::string::npos)
        << log();
  }
}

TEST_F(RunScript, InterruptStopsTheScriptAndThrows) {
  interrupt::install();
  // A flag left pending by earlier work would make run_script throw before it starts the script,
  // as PendingInterruptThrowsBeforeStarting shows.
  interrupt::clear();
  std::string script = script_path("interrupted.sh");
  EXPECT_THROW(run_script(request(script), nullptr), KeyboardInterrupt);
  // Throwing uses up the flag; otherwise the next run would be stopped as well.
  EXPECT_FALSE(interrupt::pending());
  // The script's SIGINT handler ran and its last words were kept.
  EXPECT_EQ(log(), "--- running " + script +
                       " ---\n"
                       "1..2\n"
                       "ok 1 - before\n"
                       "cleaning up after SIGINT\n"
                       "--- " +
                       script + " exited with status 130 ---\n");
}

// The background process inherits the write ends of the output pipes, so a runner that waited for
// end of file would hang until that process ended. The run has to finish once the script itself
// has exited.
TEST_F(RunScript, BackgroundProcessHoldingThePipesDoesNotHoldTheTask) {
  results::Result result =
      run_script(request(script_path("background.sh")), nullptr);
  std::ifstream pid_file(dir() / "background.pid");
  pid_t background = 0;
  pid_file >> background;
  // If the pid file is missing or unreadable, background is 0, and kill with pid 0 would signal
  // the test's own process group. The kill comes before the checks so the process doesn't outlive
  // the test.
  if (background > 0) ::kill(background, SIGKILL);
  EXPECT_EQ(result.kind(), results::ResultKind::passed)
      << result.reason().value_or("");
  EXPECT_NE(log().find("ok 1 - done\n--- " + script_path("background.sh") +
                       " exited with status 0 ---\n"),
            std::string::npos)
      << log();
}

TEST_F(RunScript, PendingInterruptThrowsBeforeStarting) {
  interrupt::raise_flag();
  EXPECT_THROW(run_script(request(script_path("plain.sh")), nullptr),
               KeyboardInterrupt);
  EXPECT_FALSE(interrupt::pending());
  // The throw comes before the opening boundary line is written, so not even an empty log appears.
  EXPECT_FALSE(fs::exists(logfile()));
}

// "id:Type:result(reason)[children]" for each section of a report.
std::string render(const Value& sections) {
  // Goes depth first: siblings are parted by a space and children follow their parent in brackets,
  // as in ping:Testcase:failed[host_a:TestSection:passed host_b:TestSection:failed].
  std::string out;
  for (const Value& section : sections.as_list()) {
    const Dict& fields = section.as_dict();
    if (!out.empty()) out += " ";
    out += fields.get("id").str() + ":" + fields.get("type").str() + ":" +
           fields.get("result").str();
    // A section without a reason gets no parentheses, so null and empty text render differently.
    if (fields.get("reason").is_text())
      out += "(" + fields.get("reason").as_text() + ")";
    if (!fields.at("sections").as_list().empty())
      out += "[" + render(fields.at("sections")) + "]";
  }
  return out;
}

// Removes only the first occurrence, and returns the text unchanged if there is none.
std::string without(std::string text, const std::string& line) {
  std::size_t at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

// A report server with a test suite and one task per run, as the job
// process sets them up.
class ReportedRun : public RunScript {
 protected:
  // The order matters: the base sets up dir(), the server needs dir(), the client needs the
  // running server's socket, and the suite must exist before a task's sections are accepted.
  void SetUp() override {
    RunScript::SetUp();
    server_ = std::make_unique<reporter::ReportServer>(dir());
    server_->start_server();
    client_ = std::make_unique<reporter::ReportClient>(server_->socketpath());
    client_->connect();
    client_->start_testsuite(Dict{{"name", "runner-test"}});
  }
  // The client goes first, while the server can still see it leave. A test may have stopped the
  // server already, so stop_server can be called twice.
  void TearDown() override {
    client_.reset();
    server_->stop_server();
  }

  // sections() finds the task by comparing ids, so it must be given the same id later.
  void start_task(const std::string& id) {
    client_->start_task(Dict{{"id", id}});
    client_->enter_task(id);
  }
  // The task's sections as the server holds them.
  Value sections(const std::string& id) {
    // Fetches a new report on each call, so polling sees sections arrive. An unknown id gives an
    // empty list, which renders as empty text.
    Value report = client_->get_report();
    for (const Value& task : report.as_dict().at("tasks").as_list()) {
      if (task.as_dict().get("id") == Value(id))
        return task.as_dict().at("sections");
    }
    return Value::list();
  }
  // The bytes of the task log each section's slice names, in tree order.
  std::vector<std::string> slices(const Value& sections) {
    // Each level reads the log again and lists a parent before its children. A parent's slice
    // contains those of its children, so their bytes appear more than once in the output.
    std::string text = log();
    std::vector<std::string> out;
    for (const Value& section : sections.as_list()) {
      const Dict& fields = section.as_dict();
      EXPECT_EQ(fields.get("logfile"), Value(logfile()));
      // Offsets count from the start of the log file. substr cuts off a size that is too long
      // without complaint, but throws if the beginning lies past the end.
      out.push_back(text.substr(
          static_cast<std::size_t>(fields.at("log_begin").as_int()),
          static_cast<std::size_t>(fields.at("log_size").as_int())));
      for (std::string& inner : slices(fields.at("sections")))
        out.push_back(std::move(inner));
    }
    return out;
  }
  reporter::ReportClient& client() { return *client_; }
  void stop_server() { server_->stop_server(); }

 private:
  std::unique_ptr<reporter::ReportServer> server_;
  std::unique_ptr<reporter::ReportClient> client_;
};

// A section's slice runs from the end of the one before it, so output printed ahead of a test
// point belongs to that point: "checking interfaces" goes with ok 2. YAML and "#" lines after a
// point stay with it, and the first slice also takes the version and plan lines.
TEST_F(ReportedRun, SectionsAndTheirSlicesLandOnTheServer) {
  struct Row {
    const char* name;
    std::string script;
    Dict kwargs;
    // Faults that belong to no test point appear as extra CommonSetup sections: bail_out, killed,
    // plan_mismatch and not_started.
    std::string tree;
    // In tree order. An extra section may have an empty slice, as after the kill, while the one
    // for a bail-out also takes the output that follows, including a point that is not counted.
    std::vector<std::string> slices;
  } rows[] = {
      {"setup, testcases, a YAML block, cleanup",
       script_path("suite.sh"),
       {},
       "common_setup:CommonSetup:passed check_interfaces:Testcase:passed "
       "check_routes:Testcase:failed common_cleanup:CommonCleanup:passed",
       {"TAP version 14\n1..4\nconnecting to the testbed\nok 1 - "
        "common_setup\n",
        "checking interfaces\nok 2 - check_interfaces\n",
        "checking routes\nnot ok 3 - check_routes\n  ---\n"
        "  message: route 10.0.0.0/8 missing\n  ...\n",
        "disconnecting\nok 4 - common_cleanup\n"}},
      {"subtests",
       script_path("subtests.sh"),
       {},
       "common_setup:CommonSetup:passed ping:Testcase:failed"
       "[host_a:TestSection:passed host_b:TestSection:failed]",
       {"TAP version 14\n1..2\nok 1 - common_setup\n",
        "# Subtest: ping\n    1..2\n    pinging a\n    ok 1 - host_a\n"
        "    pinging b\n    not ok 2 - host_b\nnot ok 2 - ping\n",
        "# Subtest: ping\n    1..2\n    pinging a\n    ok 1 - host_a\n",
        "    pinging b\n    not ok 2 - host_b\n"}},
      {"skip and todo",
       script_path("directives.sh"),
       {},
       "needs_network:Testcase:skipped(no network) "
       "flaky:Testcase:passx(known bug) works:Testcase:passed",
       {"1..3\nok 1 - needs_network # SKIP no network\n",
        "not ok 2 - flaky # TODO known bug\n", "ok 3 - works\n"}},
      {"bail out",
       script_path("bail.sh"),
       {},
       "common_setup:CommonSetup:passed "
       "bail_out:CommonSetup:aborted(bail out: lost the device)",
       {"1..3\nok 1 - common_setup\n",
        "Bail out! lost the device\nok 2 - never_counted\n"}},
      {"killed between test points",
       script_path("crash.sh"),
       {},
       "first:Testcase:passed killed:CommonSetup:errored(killed by signal 9 "
       "(SIGKILL); planned 3 test points, saw 1)",
       {"1..3\nok 1 - first\n", ""}},
      {"diagnostics after their test point, on stdout and on stderr",
       script_path("diagnostics.sh"),
       {},
       "compare:Testcase:failed traceback:Testcase:failed last:Testcase:passed",
       {"1..3\nnot ok 1 - compare\n#   Failed test 'compare'\n"
        "#          got: '1'\n#     expected: '2'\n",
        "not ok 2 - traceback\n# Traceback (most recent call last):\n"
        "#   File \"t.py\", line 3, in test\n# AssertionError\n",
        "preparing the third\nok 3 - last\n"}},
      {"a YAML block that comes later",
       script_path("late_yaml.sh"),
       {},
       "late_yaml:Testcase:failed after:Testcase:passed",
       {"1..2\nnot ok 1 - late_yaml\n  ---\n  message: slow\n  ...\n",
        "ok 2 - after\n"}},
      {"a subtest left open at the end",
       script_path("open_subtest.sh"),
       {},
       "links:Testcase:errored(output ended inside the subtest)"
       "[link_a:TestSection:passed] "
       "plan_mismatch:CommonSetup:errored(planned 1 test point, saw 0; "
       "output ended inside subtest 'links')",
       {"1..1\n# Subtest: links\n    ok 1 - link_a\n",
        "1..1\n# Subtest: links\n    ok 1 - link_a\n", ""}},
      {"a script that cannot start",
       (dir() / "missing.sh").string(),
       {},
       "not_started:CommonSetup:errored(test script " +
           (dir() / "missing.sh").string() + " does not exist)",
       {"--- test script " + (dir() / "missing.sh").string() +
        " does not exist ---\n"}},
      {"no TAP: one testcase named after the file",
       script_path("plain.sh"),
       Dict{{"mode", "fail"}},
       "plain:Testcase:failed(exit status 3)",
       {"plain output\n"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tasks of earlier rows stay in the report, so each row needs its own id. The request still
    // says Task-1; sections land under the task the client entered, not under the request's
    // taskid.
    std::string id = "Task-" + std::to_string(++n);
    fs::remove(logfile());
    start_task(id);
    run_script(request(row.script, row.kwargs), &client());
    Value reported = sections(id);
    EXPECT_EQ(render(reported), row.tree);
    std::vector<std::string> got = slices(reported);
    // stderr lands wherever its pipe was read: not part of the check.
    for (std::string& slice : got) {
      // Applied to each slice, since a stderr line inside a subtest would show up in the parent's
      // slice and in the child's.
      slice = without(without(slice, "interface warning\n"), "plain error\n");
    }
    EXPECT_EQ(got, row.slices);
    client().stop_task(Dict{{"id", id}});
  }
}

TEST_F(ReportedRun, SilentWorkCountsInThePointsRuntime) {
  start_task("Task-1");
  run_script(request(script_path("silent.sh")), &client());
  const Value reported = sections("Task-1");
  // Must stop the test on a mismatch, because an empty list would make the index below invalid.
  ASSERT_EQ(render(reported), "silent:Testcase:passed");
  // The runtime has to include the quiet time before the point's line arrived. Counted from the
  // first output, it would be close to zero.
  EXPECT_GE(reported.as_list()[0].as_dict().at("runtime").as_float(), 1.0);
}

// Each case prints 360 dots plus its own lines, about 380 bytes, so 200 cases make over 75,000
// bytes and arrive in many reads. An offset lost at one read would shift each later slice.
TEST_F(ReportedRun, SlicesStayExactAcrossManyReads) {
  start_task("Task-1");
  EXPECT_EQ(run_script(request(script_path("many.sh")), &client()).kind(),
            results::ResultKind::passed);
  std::vector<std::string> got = slices(sections("Task-1"));
  // Guards the indexing in the loop, which assumes exactly 200 slices.
  ASSERT_EQ(got.size(), 200u);
  const std::string dots(5 * 72, '.');
  for (int i = 1; i <= 200; ++i) {
    SCOPED_TRACE(i);
    std::string n = std::to_string(i);
    EXPECT_EQ(got[i - 1], std::string(i == 1 ? "1..200\n" : "") + "case " + n +
                              ": " + dots + "\nok " + n + " - case_" + n +
                              "\n");
  }
}

// As in a run: the task process reports through the client it inherited,
// while the job process's own connection watches.
TEST_F(ReportedRun, SectionsReachTheServerWhileTheScriptRuns) {
  // The task is started and the client made ready for forking before the fork, so the child
  // inherits both.
  start_task("Task-1");
  client().enable_forked();
  ScriptRequest r = request(script_path("waits.sh"));
  // The child's only answer is its exit code, so it returns the result kind as a number and the
  // parent compares it after the wait.
  os::Process task = os::fork_child([&] {
    client().enter_task("Task-1");
    return static_cast<int>(run_script(r, &client()).kind());
  });
  std::string seen;
  // Polls until the second point shows. The script holds back the third until the file "go"
  // exists, so seeing exactly two proves that sections are sent during the run and not at its end.
  test_support::wait_until([&] {
    seen = render(sections("Task-1"));
    return seen.find("second") != std::string::npos;
  });
  EXPECT_EQ(seen, "first:Testcase:passed second:Testcase:passed");
  os::fs::write_text(dir() / "go", "");
  std::optional<os::ExitStatus> status = task.wait(std::chrono::seconds(30));
  // An empty status means the task was still running after 30 seconds; it must not be
  // dereferenced.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, static_cast<int>(results::ResultKind::passed));
  EXPECT_EQ(render(sections("Task-1")),
            "first:Testcase:passed second:Testcase:passed "
            "third:Testcase:passed");
}

// Without TAP the whole script is one testcase named after the file, so the interruption marks
// that testcase itself. The section is reported before the exception leaves run_script.
TEST_F(ReportedRun, AnInterruptedScriptWithoutTapIsAborted) {
  interrupt::install();
  interrupt::clear();
  start_task("Task-1");
  EXPECT_THROW(
      run_script(request(script_path("interrupted_plain.sh")), &client()),
      KeyboardInterrupt);
  EXPECT_EQ(render(sections("Task-1")),
            "interrupted_plain:Testcase:aborted(interrupted)");
}

// With TAP, points already parsed keep their results, and the interruption is added as a section
// of its own.
TEST_F(ReportedRun, InterruptKeepsWhatWasParsed) {
  interrupt::install();
  interrupt::clear();
  start_task("Task-1");
  EXPECT_THROW(run_script(request(script_path("interrupted.sh")), &client()),
               KeyboardInterrupt);
  EXPECT_EQ(
      render(sections("Task-1")),
      "before:Testcase:passed interrupted:CommonSetup:aborted(interrupted)");
}

TEST_F(ReportedRun, ARefusedRecordErrorsTheTaskButTheScriptRunsOn) {
  // A server that holds no test suite refuses the section.
  std::filesystem::create_directories(dir() / "empty");
  // Has a directory of its own because the fixture's server already works in dir().
  reporter::ReportServer empty(dir() / "empty");
  empty.start_server();
  // Waiting for each record, or streaming them and told at the sync.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "waiting");
    reporter::ReportClient refusing(empty.socketpath());
    refusing.connect();
    if (streaming) refusing.enable_streaming();
    std::string script = script_path("directives.sh");
    // The refusal changes the result but doesn't stop the script, so the log shows the exit line
    // first and the reporting failure after it.
    results::Result result = run_script(request(script), &refusing);
    EXPECT_EQ(result.kind(), results::ResultKind::errored);
    std::string reason = result.reason().value_or("");
    const std::string begins =
        "reporting section 'needs_network' failed: ValueError: ";
    // Only the beginning is fixed; the rest is the server's own wording. The section named is the
    // first of the script's three.
    EXPECT_EQ(reason.substr(0, begins.size()), begins) << reason;
    EXPECT_NE(log().find("--- " + script +
                         " exited with status 0 ---\n"
                         "--- " +
                         reason + " ---\n"),
              std::string::npos)
        << log();
  }
}

// A lost connection is treated differently from a refused record: the result stays what the script
// earned, and the log gets no line about reporting.
TEST_F(ReportedRun, AServerThatIsGoneCostsTheTaskNothing) {
  start_task("Task-1");
  stop_server();
  std::string script = script_path("directives.sh");
  results::Result result = run_script(request(script), &client());
  // Checked after the run, since it is the reporting during the run that meets the stopped server.
  EXPECT_TRUE(client().is_lost());
  EXPECT_EQ(result.kind(), results::ResultKind::passx);
  EXPECT_EQ(result.reason(), std::optional<std::string>("known bug"));
  EXPECT_NE(log().find("--- " + script + " exited with status 0 ---\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("reporting section"), std::string::npos) << log();
}

}  // namespace
}  // namespace tolvar::harness
