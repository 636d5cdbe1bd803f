// The launcher in run mode, with job commands that are small shell
// functions recording what they were called with, so no runner is needed.

#include "tolvar/runvex/manifest/cradle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/manifest/manifest.hpp"
#include "tolvar/manifest/support.hpp"
#include "tolvar/module.hpp"

namespace tolvar::runvex::manifest {
namespace {

namespace fs = std::filesystem;
using ::tolvar::manifest::testing::ManifestTest;
using ::tolvar::manifest::testing::recording_command;
using test_support::expect_error;

// Checks the launcher from a manifest to a finished bash process: the script it generates, the
// directory it runs in, quoting, exit status, logging and interrupts. `launch` really runs a job,
// whose shell command leaves files in `jobs` that the tests read back. `describe` sets
// SAVE_JOB_JSON instead and returns the fields of the description, which suits tests that only
// concern the chosen command, path or environment. After runs and failures alike, many tests use
// `leftovers` to see that no temporary files stay behind.
class Cradle : public ManifestTest {
 protected:
  void SetUp() override {
    ManifestTest::SetUp();
    // Creates the `jobs` directory, which the launcher changes into before the job starts.
    write("jobs/.keep", "");
  }
  // The manifest's YAML with `command` set.
  Value manifest(const std::string& command,
                 std::string_view rest = "{}") const {
    Value out = yaml(rest);
    // Set after parsing, so a command full of quotes and shell syntax needs no YAML escaping, and
    // it replaces any `command` in `rest`.
    out.as_dict().set("command", command);
    return out;
  }
  Value launch(const Value& manifest, const Value& profile = Dict(),
               const std::vector<std::string>& words = {},
               const std::string& manifest_file = "jobs/demo.manifest") const {
    return main(profile, manifest, (dir() / manifest_file).string(), words);
  }
  // The description's fields, for the first phase's choices; nothing
  // there touches `manifest_file`, so it may be relative.
  Dict describe(Value manifest, const Value& profile = Dict(),
                const std::vector<std::string>& words = {},
                const std::string& manifest_file = "jobs/demo.manifest") const {
    // Turns the launch into a description, so a command such as `run` need not exist.
    manifest.as_dict().set("SAVE_JOB_JSON", (dir() / "job.json").string());
    Value json = main(profile, manifest, manifest_file, words);
    return from_json(json.as_text()).as_dict();
  }
};

TEST_F(Cradle, RunsTheScriptFromAPrivateDirectory) {
  // The command defines a shell function and ends with its name; the launcher appends the job
  // file, which makes `demo.py` the function's argument.
  const std::string command =
      "where() { printf '%s\\n' \"$0\" \"$PWD\" > where.txt; "
      "stat -c %a \"$0\" \"$(dirname \"$0\")\" >> where.txt; "
      "cat \"$0\" > script.txt; }; where";
  EXPECT_EQ(launch(manifest(command)), Value(0));

  const std::string where = read("jobs/where.txt");
  // The first recorded line is `$0`, the path of the generated script. It has to be read back, as
  // its directory differs from run to run.
  const std::string script_path = where.substr(0, where.find('\n'));
  EXPECT_EQ(fs::path(script_path).filename(), "demo.sh");
  // The working directory is that of the job, not that of the script; the script has mode 600 and
  // its directory 700.
  EXPECT_EQ(where,
            script_path + "\n" + (dir() / "jobs").string() + "\n600\n700\n");
  // The run of empty lines is where sources and exports would stand; both are empty here.
  const std::string script =
      "#!/bin/bash\n\nset -e\n\n\n\n\n\n" + command + " demo.py \n\n";
  EXPECT_EQ(read("jobs/script.txt"), script);
  // The private directory is gone once the launch returns, not just the script in it.
  EXPECT_FALSE(fs::exists(fs::path(script_path).parent_path()));
  EXPECT_TRUE(leftovers().empty());

  const std::vector<std::string> expected = {
      "DEBUG: Script: demo.py",
      "DEBUG: Path: " + (dir() / "jobs").string(),
      "DEBUG: Type: None",
      "DEBUG: Runtime: NestedAttrDict({'source': [], 'environment': {}})",
      "DEBUG: Arguments: {}",
      "DEBUG: CLI arguments: ",
      "DEBUG: Profile: {}",
      "INFO: Executing: " + command + " demo.py ",
      "DEBUG: Saving job file " + script_path,
      "DEBUG: " + script,
      "DEBUG: Executing job " + script_path,
  };
  EXPECT_EQ(log_lines(), expected);
}

TEST_F(Cradle, ReturnsBashsExitStatus) {
  // A job ended by a signal gives the negated signal number, so SIGTERM gives -15. The semicolons
  // keep the appended `demo.py` from becoming an argument of `exit` or `kill`; after `false;` it
  // is `set -e` that ends the script with 1 before `demo.py` is tried as a command.
  const std::pair<const char*, int> rows[] = {
      {"true", 0}, {"exit 3;", 3}, {"false;", 1}, {"kill -TERM $$;", -15}};
  for (const auto& [command, status] : rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(launch(manifest(command)), Value(status));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(Cradle, SourcesThenExportsInOrder) {
  // The blank in the name requires the generated `source` line to quote it.
  write("one env.sh", "FROM_SOURCE=yes\n");
  Value m = manifest(recording_command({"FROM_SOURCE", "BASE", "LIB", "COUNT",
                                        "RATIO", "FLAG", "EMPTY"}),
                     R"(
runtimes:
  system:
    environment:
      BASE: /opt
      LIB: $BASE/lib
      COUNT: 3
      RATIO: 9.0
      FLAG: true
      EMPTY: ~
)");
  // The source is added in code because the test directory is known only at run time.
  m.as_dict()
      .at("runtimes")
      .as_dict()
      .at("system")
      .as_dict()
      .set("source", List{(dir() / "one env.sh").string()});
  EXPECT_EQ(launch(m), Value(0));
  // LIB refers to BASE and gets its value, which works only if the exports keep the manifest's
  // order. True is spelled as in Python, 9.0 keeps its decimal and null becomes empty text.
  EXPECT_EQ(read("jobs/vars.txt"),
            "FROM_SOURCE=yes\nBASE=/opt\nLIB=/opt/lib\nCOUNT=3\nRATIO=9.0\n"
            "FLAG=True\nEMPTY=\n");
  const std::vector<std::string>& lines = log_lines();
  // The script is the last line but one of the log; the line announcing its execution follows it.
  const std::string script = lines.at(lines.size() - 2);
  EXPECT_NE(script.find("\n\nsource \"" + (dir() / "one env.sh").string() +
                        "\"\n\nexport BASE=\"/opt\"\nexport "
                        "LIB=\"$BASE/lib\"\nexport COUNT=\"3\"\nexport "
                        "RATIO=\"9.0\"\nexport FLAG=\"True\"\nexport "
                        "EMPTY=\"\"\n\n"),
            std::string::npos)
      << script;
}

TEST_F(Cradle, DefaultAndAlternativeValuesExpandWhenTheScriptRuns) {
  ::setenv("TOLVAR_TEST_SET", "on", 1);
  ::unsetenv("TOLVAR_TEST_UNSET");
  // The four forms cover an empty default for an unset name, a default that refers to the earlier
  // LIB, an alternative for a set name, and a default holding a command, which must remain plain
  // text.
  Value m = manifest(recording_command({"LIB", "FALLBACK", "ALT", "CODE"}),
                     R"(
runtimes:
  system:
    environment:
      LIB: "/opt/lib:${TOLVAR_TEST_UNSET:-}"
      FALLBACK: "${TOLVAR_TEST_UNSET-$LIB}"
      ALT: "${TOLVAR_TEST_SET:+-DON}"
      CODE: "${TOLVAR_TEST_UNSET:-$(touch pwned)}"
)");
  EXPECT_EQ(launch(m), Value(0));
  ::unsetenv("TOLVAR_TEST_SET");
  // FALLBACK takes LIB's value, colon included. CODE arrives exactly as written in the manifest,
  // so its `$(touch pwned)` was not run.
  EXPECT_EQ(read("jobs/vars.txt"),
            "LIB=/opt/lib:\nFALLBACK=/opt/lib:\nALT=-DON\n"
            "CODE=${TOLVAR_TEST_UNSET:-$(touch pwned)}\n");
  EXPECT_FALSE(exists("jobs/pwned"));
}

TEST_F(Cradle, TheJobGetsSecretsTheLogDoesNot) {
  Value m = manifest(recording_command({"API_TOKEN"}), R"(
arguments: {password: hunter2}
runtimes: {system: {environment: {API_TOKEN: hunter2}}}
)");
  // The word after `--` reaches the job unchanged, and its secret has to be masked in the log
  // although it was never parsed as an argument of the manifest.
  EXPECT_EQ(launch(m, Dict(), {"--", "--secret=hunter2"}), Value(0));
  EXPECT_EQ(read("jobs/vars.txt"), "API_TOKEN=hunter2\n");
  EXPECT_EQ(read("jobs/args.txt"),
            "demo.py\n--password\nhunter2\n--secret=hunter2\n");
  ASSERT_FALSE(log_lines().empty());
  for (const std::string& line : log_lines())
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // Only the logged copy of the script is masked; the files read above show that the job got the
  // real values. Names such as `--password` stay readable, and the asterisks are quoted as shell
  // text.
  const std::string script = log_lines().at(log_lines().size() - 2);
  EXPECT_NE(script.find("export API_TOKEN=\"********\"\n\n" +
                        recording_command({"API_TOKEN"}) +
                        " demo.py --password '********' "
                        "'--secret=********'\n\n"),
            std::string::npos)
      << script;
}

// The generated script starts with `set -e`, so a `source` that fails ends it before the command
// is reached. The test asks only for a nonzero status.
TEST_F(Cradle, AFailingSourceStopsTheScript) {
  Value m = manifest(recording_command());
  m.as_dict().set("runtimes", yaml("{system: {source: [missing.sh]}}"));
  EXPECT_NE(launch(m), Value(0));
  EXPECT_FALSE(exists("jobs/args.txt"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cradle, ShellMetacharactersInValuesRunNothing) {
  // Each text would create a file named `pwned` or break the script if some value were put in
  // unquoted, or quoted with one kind of quote only.
  const std::vector<std::string> hostile = {
      "$(touch pwned)",
      "`touch pwned`",
      "a; touch pwned",
      "a && touch pwned",
      "a || touch pwned",
      "line\ntouch pwned",
      "\"; touch pwned; \"",
      "'; touch pwned; '",
      "${X@P}",
      "$((y[$(touch pwned)]))",
      "\\",
      "> pwned",
  };
  std::vector<std::string> names = {"X"};
  // X comes first and holds a command as text: bash's `${X@P}` expands the value of X like a
  // prompt, which would run that command if the entry were expanded.
  Dict environment{{"X", "$(touch pwned)"}};
  Dict arguments;
  // Each text goes in both as a variable and as an argument, since the two are quoted differently:
  // variables may still expand names, arguments must not.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const std::string name = "V" + std::to_string(i);
    names.push_back(name);
    environment.set(name, hostile[i]);
    arguments.set("arg" + std::to_string(i), hostile[i]);
  }
  // The relative source is found because the script runs in `jobs`; its name would be two commands
  // if it were not quoted.
  write("jobs/a;touch pwned.sh", "SOURCED=1\n");
  names.push_back("SOURCED");

  Value m = manifest(recording_command(names));
  Dict system{{"source", List{"a;touch pwned.sh"}},
              {"environment", environment}};
  m.as_dict().set("runtimes", Dict{{"system", system}});
  m.as_dict().set("arguments", arguments);
  // Covers both routes on the command line: an option with a value before the separator, and words
  // passed through after it.
  std::vector<std::string> words = {"--cli", "`touch pwned`", "--"};
  words.insert(words.end(), hostile.begin(), hostile.end());
  // The job file takes its name from the manifest, so an apostrophe and blanks there test the
  // quoting of the script name as well.
  EXPECT_EQ(launch(m, Dict(), words, "jobs/it's a demo.manifest"), Value(0));

  std::string vars = "X=$(touch pwned)\n";
  std::string args = "it's a demo.py\n";
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    vars += "V" + std::to_string(i) + "=" + hostile[i] + "\n";
    args += "--arg" + std::to_string(i) + "\n" + hostile[i] + "\n";
  }
  args += "--cli\n`touch pwned`\n";
  for (const auto& word : hostile) args += word + "\n";
  // An exact comparison shows that each value arrived whole, including the one with a newline.
  EXPECT_EQ(read("jobs/vars.txt"), vars + "SOURCED=1\n");
  EXPECT_EQ(read("jobs/args.txt"), args);
  // A relative `touch` would leave its file in the job's directory; the directory above is checked
  // as well.
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists("jobs/pwned"));
}

TEST_F(Cradle, VariableNamesMustBeNames) {
  // Covers a shell separator, a leading digit, a dash, a blank and the empty name; a name cannot
  // be quoted in an `export`, so it has to be rejected.
  for (const char* name : {"A;touch pwned", "1A", "A-B", "A B", ""}) {
    SCOPED_TRACE(name);
    Value m = manifest(recording_command());
    m.as_dict().set("runtimes",
                    Dict{{"system", Dict{{"environment", Dict{{name, "1"}}}}}});
    expect_error([&] { launch(m); }, "ValueError",
                             "runtime environment: " + Value(name).repr() +
                                 " is not a variable name "
                                 "([A-Za-z_][A-Za-z0-9_]*)");
  }
  // Checked once after all rows: had one of them been run, its recording would still be there.
  EXPECT_FALSE(exists("jobs/args.txt"));
  EXPECT_FALSE(exists("jobs/pwned"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cradle, JobFileBesideTheManifest) {
  struct Row {
    const char* manifest_file;
    const char* name;
    std::string path;
  };
  // Only the last extension is replaced, so `demo.nightly.manifest` gives `demo.nightly.py`. A
  // name that consists of a leading dot and letters has no extension, which is why `.manifest`
  // becomes `.manifest.py`. Paths are normalised, and a manifest without a directory gives `.`.
  const Row rows[] = {
      {"jobs/demo.manifest", "demo.py", "jobs"},
      {"demo.manifest", "demo.py", "."},
      {"./demo.manifest", "demo.py", "."},
      {"jobs//./demo.manifest", "demo.py", "jobs"},
      {"demo.nightly.manifest", "demo.nightly.py", "."},
      {".manifest", ".manifest.py", "."},
      {"/demo.manifest", "demo.py", "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifest_file);
    Dict d = describe(manifest("run"), Dict(), {}, row.manifest_file);
    EXPECT_EQ(d.at("command"), Value(std::string("run ") + row.name + " "));
    EXPECT_EQ(d.at("job_path"), Value(row.path));
  }
}

TEST_F(Cradle, FollowSymlinkTakesTheTargetsNameAndDirectory) {
  write("real/real.py", "");
  // The link beside the manifest has the expected name, while its target differs in both name and
  // directory, so the two settings cannot give the same result.
  fs::create_symlink(dir() / "real/real.py", dir() / "jobs/demo.py");
  const std::string command =
      "where() { printf '%s\\n' \"$(basename \"$0\")\" \"$PWD\" \"$1\" > "
      "where.txt; }; where";
  Value m = manifest(command, "{follow_symlink: true}");
  EXPECT_EQ(launch(m), Value(0));
  EXPECT_EQ(read("real/where.txt"),
            "real.sh\n" + (dir() / "real").string() + "\nreal.py\n");

  // With the setting off, the link is used as it stands: script name, directory and argument all
  // come from `jobs/demo.py`.
  m.as_dict().set("follow_symlink", false);
  EXPECT_EQ(launch(m), Value(0));
  EXPECT_EQ(read("jobs/where.txt"),
            "demo.sh\n" + (dir() / "jobs").string() + "\ndemo.py\n");
}

TEST_F(Cradle, TheLegacyCommandSpellsLegacyOptions) {
  struct Row {
    const char* name;
    const char* manifest;
    const char* command;
    const char* environment;
  };
  // Only a command that is exactly `runvex` gets single dashes and underscores, as in `-no_mail`;
  // another letter case or added options do not. An existing TOLVAR_CLI_STYLE is overwritten but
  // keeps its position. The default command stands in for an absent entry only: an empty one is
  // kept, which leaves the leading blank.
  const Row rows[] = {
      {"default command", "{name: s}", "tolvar run job demo.py --suite-name s",
       "{}"},
      {"legacy command",
       "{command: runvex, name: s, arguments: {no-mail: true}}",
       "runvex demo.py -no_mail -suite_name s", "{TOLVAR_CLI_STYLE: legacy}"},
      {"legacy style set before keeps its place",
       "{command: runvex, runtimes: {system: {environment: "
       "{TOLVAR_CLI_STYLE: x, B: '1'}}}}",
       "runvex demo.py ", "{TOLVAR_CLI_STYLE: legacy, B: '1'}"},
      {"other letter case", "{command: Runvex, name: s}",
       "Runvex demo.py --suite-name s", "{}"},
      {"with options", "{command: runvex -v, name: s}",
       "runvex -v demo.py --suite-name s", "{}"},
      {"present but empty", "{command: '', name: s}", " demo.py --suite-name s",
       "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Dict d = describe(yaml(row.manifest));
    EXPECT_EQ(d.at("command"), Value(row.command));
    EXPECT_EQ(d.at("environment_vars").repr(), yaml(row.environment).repr());
  }
}

TEST_F(Cradle, ArgumentsMergeInOrder) {
  struct Row {
    const char* name;
    const char* manifest;
    const char* profile;
    std::vector<std::string> words;
    const char* command;
  };
  // Mixes options and a plain word in one list. `suite_name` is to be replaced by the manifest's
  // `name`, and `loglevel` by the profile.
  const char* merged =
      "{name: demo, arguments: [{configuration: c, loglevel: INFO, "
      "suite_name: old}, mw]}";
  // Options come first, each at the place where it was first set, then the plain words of manifest
  // and profile, then the words after the first `--`. In the first row this gives `-a 1`, `mw pw`
  // and `-b -- c`: a second separator is passed on as a word. With words but no options, two
  // blanks follow `demo.py`.
  const Row rows[] = {
      {"everything",
       merged,
       "{arguments: [{loglevel: DEBUG}, pw]}",
       {"-a", "1", "--", "-b", "--", "c"},
       "run demo.py --configuration c --loglevel DEBUG --suite-name demo -a 1 "
       "mw pw -b -- c"},
      {"empty name keeps the arguments' suite name",
       "{name: '', arguments: {suite-name: old}}",
       "{}",
       {},
       "run demo.py --suite-name old"},
      {"a trailing separator adds nothing",
       "{}",
       "{}",
       {"--xy", "1", "--"},
       "run demo.py --xy 1"},
      {"command line over the profile",
       "{}",
       "{arguments: {xy: 1}}",
       {"--xy=2"},
       "run demo.py --xy 2"},
      {"only extra words", "{}", "{}", {"--", "w"}, "run demo.py  w"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Value m = yaml(row.manifest);
    m.as_dict().set("command", "run");
    EXPECT_EQ(describe(m, yaml(row.profile), row.words).at("command"),
              Value(row.command));
  }
}

TEST_F(Cradle, WrongKindsFailBeforeAnythingRuns) {
  struct Row {
    const char* manifest;
    const char* message;
  };
  // The last row uses the legacy command, which adds an entry to the environment; a wrong kind
  // must still give the same message there.
  const Row rows[] = {
      {"{runtimes: [a]}",
       "manifest runtimes must be a mapping of runtime name to runtime, not "
       "list"},
      {"{runtimes: {system: text}}",
       "runtime 'system' of the manifest must be a mapping, not str"},
      {"{runtimes: {system: {source: 5}}}",
       "runtime source must be a list of files to source, not int"},
      {"{runtimes: {system: {environment: [a]}}}",
       "runtime environment must be a mapping of variable name to value, not "
       "list"},
      {"{command: runvex, runtimes: {system: {environment: text}}}",
       "runtime environment must be a mapping of variable name to value, not "
       "str"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifest);
    expect_error([&] { launch(yaml(row.manifest)); }, "TypeError", row.message);
  }
  // The profile is checked too, before the empty manifest and its file name play a part.
  expect_error([&] { main(List{}, Dict(), "m", {}); }, "TypeError",
                          "profile must be a mapping, not list");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cradle, NoBashOrNoJobDirectoryLeavesNothing) {
  // The directory `gone` was never made, so starting the job fails at the change of directory,
  // with that directory named in the error.
  expect_error(
      [&] { launch(manifest("true"), Dict(), {}, "gone/demo.manifest"); }, "FileNotFoundError",
      "[Errno 2] chdir failed: No such file or directory: '" +
          (dir() / "gone").string() + "'");
  EXPECT_TRUE(leftovers().empty());

  // Copied into a string, because the pointer from `getenv` may no longer be valid after `setenv`.
  const std::string path = std::getenv("PATH");
  // `jobs` holds no programs, so the search for bash finds nothing.
  setenv("PATH", (dir() / "jobs").c_str(), 1);
  expect_error(
      [&] { launch(manifest("true")); }, "FileNotFoundError",
      "[Errno 2] posix_spawn failed: No such file or directory: 'bash'");
  // Restored at once, since later tests in this process need bash and other programs.
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cradle, AnInterruptIsPassedOnAndTheDirectoryRemoved) {
  // Without the handler, the SIGINT that the job sends to its parent would end the test program.
  interrupt::install();
  // $PPID is the launcher: the job sends it the SIGINT a terminal would,
  // then waits (boundedly) for the launcher to pass one on to bash. bash
  // waits through the `wait` builtin: a SIGINT that comes while it waits
  // for a foreground command that then exits normally is taken as handled
  // by that command, and its trap never runs.
  const std::string until_passed_on =
      "for ((i = 0; i < 200; i++)); do [ -e seen.txt ] && break; sleep 0.05 & wait $!; done; ";
  Value m = manifest("trap 'echo INT >> seen.txt' INT; kill -INT $PPID; " +
                     until_passed_on + "true");
  // The interrupt reaches the caller as an exception even though bash caught its own signal and
  // went on.
  EXPECT_THROW(launch(m), KeyboardInterrupt);
  EXPECT_EQ(read("jobs/seen.txt"), "INT\n");
  EXPECT_TRUE(leftovers().empty());
  // The interrupt was consumed by the exception, so it does not strike the next launch.
  EXPECT_FALSE(interrupt::pending());

  // A second one stops bash without waiting for it.
  fs::remove(dir() / "jobs/seen.txt");
  // After the first interrupt has been passed on, the job sends another and sleeps. Its output
  // goes to /dev/null, so the sleeping process does not hold the test's own output open.
  m = manifest("trap 'echo INT >> seen.txt' INT; kill -INT $PPID; " +
               until_passed_on +
               "kill -INT $PPID; exec >/dev/null 2>&1; sleep 5; "
               "echo late > late.txt; true");
  EXPECT_THROW(launch(m), KeyboardInterrupt);
  EXPECT_EQ(read("jobs/seen.txt"), "INT\n");
  // This file would exist if the launch had waited out the 5 seconds of sleep; together with the
  // single INT above, it shows that the second interrupt ended bash instead of being handed to its
  // trap.
  EXPECT_FALSE(exists("jobs/late.txt"));
  EXPECT_TRUE(leftovers().empty());
}

TEST(CradleModules, BothEntriesAreOneFunction) {
  using Main = ::tolvar::manifest::LauncherFunction;
  const module::Module& cradle = module::load("tolvar.runvex.manifest.cradle");
  const module::Module& system = module::load("tolvar.runvex.manifest.system");
  // Compares function pointers, so two separate functions that behave alike would not pass.
  EXPECT_EQ(cradle.function<Main>("main"), system.function<Main>("main"));
  EXPECT_EQ(cradle.function<Main>("main"), &main);
  // The default published here is the one used when a manifest has no `command`.
  EXPECT_EQ(cradle.attribute("SCRIPT_DEFAULTS"),
            Value(Dict{{"command", "tolvar run job"}}));
}

}  // namespace
}  // namespace tolvar::runvex::manifest
