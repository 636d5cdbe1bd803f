/*
 * Tests the job subcommand first as an object in this process and then through the whole program
 * started with "run job". The in-process tests work on the one global runtime: running the command
 * stores a pointer to the command's own parser there, so a test that runs it has to set the
 * pointer back to null before the command is destroyed. The program tests write a small
 * configuration and a job file, start the program and judge it by its exit status and output. They
 * share nothing with the global runtime, since the program is a separate process.
 */
#include "tolvar/runvex/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;

TEST(RunRunvex, DescribesTheJobSubcommand) {
  RunRunvex command;
  EXPECT_EQ(command.name(), "job");
  EXPECT_EQ(command.help(), "runs the provided tolvar job file");
  EXPECT_EQ(command.usage(),
            "{prog} [file] [options]\n"
            "\n"
            "Example\n"
            "-------\n"
            "  {prog} /path/to/jobfile.py\n"
            "  {prog} /path/to/jobfile.py --testbed-file "
            "/path/to/testbed.yaml\n");
  EXPECT_EQ(command.description(),
            "\nRuns a tolvar job file with the provided arguments, generating "
            "& report result.\n");
}

TEST(RunRunvex, MainWithoutAParserFailsAndChangesNothing) {
  Runtime& runtime = global_runtime();
  // Start from null: the runtime outlives a single test, and the check after the catch can tell
  // "unchanged" only from a known start.
  runtime.set_parser(nullptr);
  RunRunvex command;
  try {
    command.main({"job.py"});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "command 'job' has no parser: it is built when the command "
                 "runs");
  }
  EXPECT_EQ(runtime.parser(), nullptr);
}

std::string exit_text(const cli::ParserExit& e) {
  return "status " + std::to_string(e.code()) + ": " + e.text();
}

// How the runtime ends for some words, seen directly.
std::string runtime_error_for(std::vector<std::string> argv) {
  // A runtime of its own keeps this reference run from touching the global one, whose parser
  // pointer the calling test inspects.
  Runtime fresh;
  try {
    fresh.main(std::move(argv));
  } catch (const std::exception&) {
    return exception_line(std::current_exception());
  } catch (const cli::ParserExit& e) {
    // An exit asked for by the parser is not caught by the clause for std::exception, so it needs
    // this one. The empty word list ends here, with status 2 and the text about the job file.
    return exit_text(e);
  }
  return "no error";
}

TEST(RunRunvex, HandsItsParserAndTheWordsUnchangedToTheRuntime) {
  Runtime& runtime = global_runtime();
  RunRunvex command;
  // No job file: whatever the runtime makes of the empty word list reaches
  // the caller as it is; the command adds nothing.
  const std::string expected = runtime_error_for({});
  EXPECT_EQ(expected, "status 2: tolvar run job: error: no job file given\n");
  // The second call uses the same command object, which shows that a rerun gives the same result
  // and that the runtime follows the newly built parser.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    try {
      command.run("tolvar run job", {});
      ADD_FAILURE() << "no error";
    } catch (const cli::ParserExit& e) {
      EXPECT_EQ(exit_text(e), expected);
    }
    // Each run builds a new parser; the runtime gets the current one.
    EXPECT_EQ(runtime.parser(), &command.parser());
  }
  // The parser belongs to the local command, so the global runtime would otherwise keep a dangling
  // pointer once this test returns.
  runtime.set_parser(nullptr);
}

TEST(RunRunvex, ModuleMakesTheCommand) {
  const module::Module& commands = module::load("tolvar.runvex.commands");
  using Maker = std::unique_ptr<cli::Command>();
  std::unique_ptr<cli::Command> made = commands.function<Maker>("RunRunvex")();
  // Fatal on purpose, because the next line dereferences the pointer.
  ASSERT_NE(dynamic_cast<RunRunvex*>(made.get()), nullptr);
  EXPECT_EQ(made->name(), "job");
}

// "tolvar run job" through the program, with a configuration that leaves
// out every plugin and the mail bot, so the run needs only the runner core
// and the reporter.
class JobCommandProgram : public test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    std::string config = "plugins:\n";
    // These are the same sixteen names as in the kPlugins table of the defaults test. A plugin
    // added there has to be added here too, or the list no longer covers them all.
    for (const char* name :
         {"LogWarnings", "KeepsakeSymlinkPlugin", "CopyJobfileToKeepsake",
          "CopyManifestFileToKeepsake", "LiveviewPlugin", "JobLogPlugin",
          "TaskLogPlugin", "ArchiveConfigPlugin", "TestbedPlugin",
          "EnvironmentDebugPlugin", "ScourbyPlugin", "TaskResultsPlugin",
          "RerunPlugin", "LedgexPlugin", "ViewsheafPlugin", "ReplayPlugin"}) {
      config += std::string("  ") + name + ": null\n";
    }
    config += "components:\n  mailbot: null\n";
    write("config.yaml", config);
  }

  // Puts "run job" in front and the configuration behind, so {"--help"} becomes "run job --help
  // --configuration" and the path. The style variable and the column count are set here so that
  // the output does not depend on the caller's terminal.
  os::RunResult run_job(std::vector<std::string> words) const {
    words.insert(words.begin(), {"run", "job"});
    words.insert(words.end(), {"--configuration", at("config.yaml").string()});
    return tolvar(words, {.cwd = dir(),
                          .env_update = {{"TOLVAR_CLI_STYLE", std::nullopt}, {"COLUMNS", "80"}}});
  }
};

// The usage template of the first test appears here with {prog} filled in as "tolvar run job".
// Just the start is compared, because more help text may follow it.
TEST_F(JobCommandProgram, HelpShowsTheUsageWithTheProgramName) {
  os::RunResult r = run_job({"--help"});
  EXPECT_EQ(r.status.to_shell(), 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("usage: tolvar run job [file] [options]\n"
                        "\n"
                        "Example\n"
                        "-------\n"
                        "  tolvar run job /path/to/jobfile.py\n"
                        "  tolvar run job /path/to/jobfile.py --testbed-file "
                        "/path/to/testbed.yaml\n"))
      << r.out;
}

// The script's own status is not passed on: exit 3 makes the task fail, and the program then ends
// with 1.
TEST_F(JobCommandProgram, ExitStatusIsTheRuntimes) {
  struct Row {
    const char* name;
    const char* script;
    int status;
    const char* summary;  // so a failed task is told from a broken run
  };
  const Row rows[] = {
      {"passing task", "#!/bin/sh\nexit 0\n", 0, "Results: 1 passed\n"},
      {"failing task", "#!/bin/sh\nexit 3\n", 1, "Results: 1 failed\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path script = write("script.sh", row.script, 0755);
    // The path goes in through repr(), which writes it as a quoted Python literal, so quotes or
    // backslashes in it cannot break the job file.
    fs::path job = write("job.py",
                         "from tolvar.runvex import run\n"
                         "def main(runtime):\n"
                         "    run(" +
                             Value(script.string()).repr() + ")\n");
    // The row's name is part of the keepsake directory, so the second run does not meet the first
    // one's output.
    os::RunResult r =
        run_job({job.string(), "--keepsake-dir",
                at(std::string("run-") + row.name).string(), "--no-archive"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.to_shell(), row.status) << r.out << r.err;
    EXPECT_NE(r.out.find(row.summary), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tolvar::runvex
