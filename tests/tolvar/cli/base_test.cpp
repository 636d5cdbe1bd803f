/*
 * Tests how command words are turned into a command, from the table of paths through dispatch() to
 * the exit status of the program. Most cases register a fake command in a copy of the builtin
 * table and dispatch words to it in this process, where help and usage errors arrive as exceptions
 * carrying a text and a code. The last test starts the built program instead and checks that the
 * same endings come out as exit status, standard output and standard error.
 */
#include "tolvar/cli/base.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/info.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::cli {
namespace {

using Words = std::vector<std::string>;

// The root listing of the program, as argparse lays out a subparsers
// action with these choices (checked against /usr/bin/python3).
const char* const kRootHelp =
    "usage: tolvar [-h] [--version] <command> ...\n"
    "\n"
    "positional arguments:\n"
    "  <command>\n"
    "    run job     runs the provided tolvar job file\n"
    "    run manifest\n"
    "                runs the jobs of the provided tolvar manifest file\n"
    "    logs view   serves the logs of a run to a web browser\n"
    "\n"
    "options:\n"
    "  -h, --help    show this help message and exit\n"
    "  --version     show the version of tolvar and exit\n";

// Help texts start at column 14 here, and "manifest" just fits: 4 of indent, 8 letters and a gap
// of 2. In the root listing the column is 16, which "run manifest" (4 + 12) already reaches, so
// its help moves to the next line.
const char* const kRunHelp =
    "usage: tolvar run [-h] <command> ...\n"
    "\n"
    "positional arguments:\n"
    "  <command>\n"
    "    job       runs the provided tolvar job file\n"
    "    manifest  runs the jobs of the provided tolvar manifest file\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n";

// What FakeJob's texts become: {prog} is replaced by "tolvar run job", and the raw_description
// formatter keeps the blank line and the indent of the description.
const char* const kJobHelp =
    "usage: tolvar run job JOBFILE [options]\n"
    "\n"
    "Runs a job.\n"
    "\n"
    "  indented example\n"
    "\n"
    "positional arguments:\n"
    "  jobfile\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --flag      a flag\n";

// What FakeJob received, held by the test because the command itself is made by the factory and
// out of the test's reach.
struct Seen {
  std::string prog;
  Words argv;
  bool flag = false;
};

// A command that parses one positional and one flag, writes what it got into the test's Seen, and
// returns the status it was built with. It does not own the Seen, which must outlive the run.
class FakeJob : public Command {
 public:
  FakeJob(Seen* seen, std::optional<int> status)
      : Command({.name = "job",
                 .help = "runs the provided tolvar job file",
                 .usage = "{prog} JOBFILE [options]",
                 .description = "Runs a job.\n\n  indented example\n",
                 .formatter = HelpFormatter::raw_description}),
        seen_(seen),
        status_(status) {}

 protected:
  std::optional<int> main(std::vector<std::string> argv) override {
    // Arguments are added here and not in the constructor, because the parser does not exist until
    // the command runs.
    parser().add_argument({"jobfile"});
    parser().add_argument({"--flag"},
                          {.action = Action::store_true, .help = "a flag"});
    // Help and usage errors leave by exception from this call, so Seen is filled only after a
    // successful parse.
    Namespace ns = parser().parse_args(argv);
    seen_->prog = parser().prog();
    seen_->argv = argv;
    seen_->flag = ns.get("flag").as_bool();
    return status_;
  }

 private:
  Seen* seen_;
  std::optional<int> status_;
};

CommandTable table_with_job(Seen* seen,
                            std::optional<int> status = std::nullopt) {
  CommandTable t = CommandTable::builtin();
  // The empty help text keeps the one the builtin row already has, which is what the expected
  // listings show. The lambda copies the pointer and the status, so it stays usable after this
  // function returns.
  t.register_command({"run", "job"}, "",
                     [=] { return std::make_unique<FakeJob>(seen, status); });
  return t;
}

class Dispatch : public ::testing::Test {
 protected:
  // A fixed width keeps the terminal's size out of the expected help texts.
  void SetUp() override { setenv("COLUMNS", "80", 1); }
};

TEST_F(Dispatch, RunsTheCommandWithTheWordsAfterItsPath) {
  struct Row {
    const char* name;
    Words words;
    Words argv;
    bool flag;
  } rows[] = {
      {"positional then option",
       {"run", "job", "j.py", "--flag"},
       {"j.py", "--flag"},
       true},
      {"option first",
       {"run", "job", "--flag", "j.py"},
       {"--flag", "j.py"},
       true},
      {"words after --", {"run", "job", "--", "-j.py"}, {"--", "-j.py"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    EXPECT_EQ(dispatch(table_with_job(&seen), "tolvar", row.words), 0);
    EXPECT_EQ(seen.prog, "tolvar run job");
    // Only the path words are taken off. A "--" after them is passed on, so {"run", "job", "--",
    // "-j.py"} reaches the command as {"--", "-j.py"}, and its own parser then accepts "-j.py" as
    // the job file.
    EXPECT_EQ(seen.argv, row.argv);
    EXPECT_EQ(seen.flag, row.flag);
  }
}

// A command that returns no status counts as success, and a number is passed through unchanged:
// nullopt gives 0, 3 gives 3.
TEST_F(Dispatch, ExitStatusIsTheCommandsAndZeroForNone) {
  Seen seen;
  EXPECT_EQ(dispatch(table_with_job(&seen, std::nullopt), "tolvar",
                     {"run", "job", "j"}),
            0);
  EXPECT_EQ(dispatch(table_with_job(&seen, 3), "tolvar", {"run", "job", "j"}),
            3);
}

// The level is set by where the help option stands: "-h run" stops at the root before "run" is
// looked at, while "run --help" lists the commands of that group.
TEST_F(Dispatch, HelpAtEachLevelListsWhatIsBelowIt) {
  struct Row {
    const char* name;
    Words words;
    const char* help;
  } rows[] = {
      {"root", {"--help"}, kRootHelp},
      {"root, short", {"-h", "run"}, kRootHelp},
      {"run", {"run", "--help"}, kRunHelp},
      {"the command's own", {"run", "job", "--help"}, kJobHelp},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    try {
      dispatch(table_with_job(&seen), "tolvar", row.words);
      // Reached only when dispatch() returns normally, which would otherwise let the row pass
      // without a check.
      ADD_FAILURE() << "no help";
    } catch (const HelpRequested& e) {
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.text(), row.help);
    }
  }
}

// Each row expects the usage line of the level where the words stop making sense. An unknown
// option alone is reported as a missing command, and is named itself only when a command follows
// it. The choices at the root are first words, so "run" appears once although two commands start
// with it.
TEST_F(Dispatch, WrongWordsAreUsageErrorsOfTheirLevel) {
  struct Row {
    const char* name;
    Words words;
    std::string text;
  } rows[] = {
      {"nothing",
       {},
       "usage: tolvar [-h] [--version] <command> ...\n"
       "tolvar: error: the following arguments are required: <command>\n"},
      {"unknown option alone",
       {"--bogus"},
       "usage: tolvar [-h] [--version] <command> ...\n"
       "tolvar: error: the following arguments are required: <command>\n"},
      {"unknown option before a command",
       {"--bogus", "run", "job", "j"},
       "usage: tolvar [-h] [--version] <command> ...\n"
       "tolvar: error: unrecognized arguments: --bogus\n"},
      {"unknown command",
       {"frob"},
       "usage: tolvar [-h] [--version] <command> ...\n"
       "tolvar: error: argument <command>: invalid choice: 'frob' (choose from "
       "'run', 'logs')\n"},
      {"group without command",
       {"run"},
       "usage: tolvar run [-h] <command> ...\n"
       "tolvar run: error: the following arguments are required: <command>\n"},
      {"unknown subcommand",
       {"run", "jobs"},
       "usage: tolvar run [-h] <command> ...\n"
       "tolvar run: error: argument <command>: invalid choice: 'jobs' (choose "
       "from 'job', "
       "'manifest')\n"},
      {"the command's own",
       {"run", "job"},
       "usage: tolvar run job JOBFILE [options]\n"
       "tolvar run job: error: the following arguments are required: "
       "jobfile\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen seen;
    try {
      dispatch(table_with_job(&seen), "tolvar", row.words);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(e.text(), row.text);
    }
  }
}

// The builtin table lists "logs view" without a factory, so this test must use it without any
// registration. The words after the path play no part, as there is no command to parse them.
TEST_F(Dispatch, ListedCommandNobodyRegisteredIsNotImplemented) {
  try {
    dispatch(CommandTable::builtin(), "tolvar",
             {"logs", "view", "--port", "1"});
    ADD_FAILURE() << "ran";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "command 'logs view' is not available: nothing in this "
                 "program provides it");
  }
}

TEST(CommandTable, RefusesBadRegistrations) {
  // The factory yields no command, which is enough here: the test registers it but does not run
  // it.
  auto factory = [] { return std::unique_ptr<Command>(); };
  struct Row {
    const char* name;
    Words path;
    std::string message;
  } rows[] = {
      {"twice", {"run", "job"}, "command 'run job' is already registered"},
      {"group as command",
       {"run"},
       "cannot register command 'run': it clashes with command 'run job', and "
       "a path "
       "cannot both be a command and lead to one"},
      {"below a command",
       {"run", "job", "fast"},
       "cannot register command 'run job fast': it clashes with command 'run "
       "job', and a "
       "path cannot both be a command and lead to one"},
      {"empty", {}, "cannot register a command with an empty path"},
      {"blank in a word",
       {"run", "two words"},
       "cannot register command 'run two words': path word 'two words' is "
       "empty, starts "
       "with '-' or holds a blank"},
      {"option-like word",
       {"-x"},
       "cannot register command '-x': path word '-x' is empty, starts with '-' "
       "or holds "
       "a blank"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CommandTable t = CommandTable::builtin();
    // Registering over the builtin row succeeds the first time, because that row has no factory
    // yet. It gives the "twice" row something to repeat and the two clash rows a command to
    // collide with.
    t.register_command({"run", "job"}, "", factory);
    try {
      t.register_command(row.path, "help", factory);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// Registering a listed path fills in its row and keeps its help, while a new path is appended:
// three builtin rows and "selftest" make four. "run" alone is not found, since a group has no row
// of its own.
TEST(CommandTable, RegistrationKeepsOrAddsRows) {
  CommandTable t = CommandTable::builtin();
  t.register_command({"run", "job"}, "",
                     [] { return std::unique_ptr<Command>(); });
  t.register_command({"selftest"}, "checks the installation", {});
  ASSERT_EQ(t.entries().size(), 4u);
  EXPECT_EQ(t.find({"run", "job"})->help, "runs the provided tolvar job file");
  EXPECT_TRUE(t.find({"run", "job"})->factory);
  EXPECT_EQ(t.entries().back().path, (Words{"selftest"}));
  EXPECT_EQ(t.find({"run"}), nullptr);
}

TEST(Command, ParserExistsOnlyOnceRun) {
  Seen seen;
  FakeJob job(&seen, std::nullopt);
  try {
    job.parser();
    ADD_FAILURE() << "had a parser";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(
        e.what(),
        "command 'job' has no parser: it is built when the command runs");
  }
  // The parser takes its program name from the first argument of run(), not from the command's own
  // name, and it is still there after run() has returned.
  EXPECT_EQ(job.run("x job", {"j"}), 0);
  EXPECT_EQ(job.parser().prog(), "x job");
}

// Runs the real program, where the exceptions of the earlier tests have become output and a
// status: help and version go to standard output with 0, a usage error to standard error with 2,
// and an error from a command to standard error with 1. Here "logs view" does have an
// implementation, so the missing directory is what fails.
TEST(Program, ExitsWithTheStatusOfEachEnding) {
  struct Row {
    const char* name;
    Words args;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {"help", {"--help"}, 0, kRootHelp, ""},
      {"version", {"--version"}, 0, std::string("tolvar ") + info::version() + "\n", ""},
      {"usage error",
       {"--bogus", "run"},
       2,
       "",
       "usage: tolvar [-h] [--version] <command> ...\n"
       "tolvar: error: unrecognized arguments: --bogus\n"},
      {"command error",
       {"logs", "view", "/no/such/run-directory"},
       1,
       "",
       "tolvar: error: FileNotFoundError: [Errno 2] open run directory "
       "failed: No such file or directory: '/no/such/run-directory'\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Words argv{TOLVAR_PROGRAM};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The child gets its own COLUMNS, because this test does not use the Dispatch fixture that
    // sets it.
    os::RunResult r = os::run(
        argv, {.env_update = {{"COLUMNS", "80"}}, .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, (os::ExitStatus{row.status, 0}));
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

}  // namespace
}  // namespace tolvar::cli
