// "tolvar run manifest" as a user runs it: the program, the bundled demo
// manifest and the real job command, with HOME in a per-test directory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/manifest/support.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::manifest {
namespace {

namespace fs = std::filesystem;
using testing::ManifestTest;
using testing::recording_command;

// Launches manifests through the program and checks the command it builds, the job it starts and
// the files it leaves. The tests use either the bundled demo manifest, which runs a real job, or
// one written in the test whose recording_command() leaves its words in args.txt and chosen
// variables in vars.txt. EndToEnd::tolvar() runs the program in dir() with a home directory below
// it, and runs() lists the run directories in that home, which tells whether a job really ran.
const fs::path kDemo = test_support::kDemo / "manifest.yaml";

class EndToEnd : public ManifestTest {
 protected:
  // create_directory makes just the last level, so dir() must exist already; the base class's
  // SetUp() therefore goes first.
  void SetUp() override {
    ManifestTest::SetUp();
    fs::create_directory(dir() / "home");
  }
  // stderr joins stdout, in order.
  os::RunResult tolvar(std::vector<std::string> words,
                       std::optional<std::string> loglevel = {}) const {
    // Put in front of the caller's words, so {m} becomes "run manifest m".
    words.insert(words.begin(), {"run", "manifest"});
    // The job command "tolvar run job" is found on PATH.
    return test_support::run_program(
        words, dir() / "home",
        {.cwd = dir(),
         .env_update = {{"PATH", test_support::path_with_program()},
                        {"TOLVAR_LOGLEVEL", loglevel}},
         .merge_stderr = true});
  }
  // Returns the bare names of the run directories, in no particular order.
  std::vector<fs::path> runs() const {
    std::vector<fs::path> out;
    const fs::path runinfo = dir() / "home/.tolvar/runinfo";
    // Iterating over a missing directory would throw; here a missing one means that no job has
    // run.
    if (!fs::exists(runinfo)) return out;
    for (const auto& entry : fs::directory_iterator(runinfo))
      out.push_back(entry.path().filename());
    return out;
  }
};

TEST_F(EndToEnd, RunsTheDemoJobAndReturnsItsStatus) {
  os::RunResult result = tolvar({kDemo.string()});
  // One of the demo's three tasks fails.
  EXPECT_EQ(result.status, (os::ExitStatus{1, 0})) << result.out;
  // The launcher's line must come before the job's output, which can be checked because both
  // streams are merged in order.
  EXPECT_TRUE(result.out.starts_with(
      "Executing: tolvar run job job.py --configuration configuration.yaml "
      "--no-archive --suite-name demo\n"))
      << result.out;
  EXPECT_NE(result.out.find("Results: 2 passed, 1 failed\n"), std::string::npos)
      << result.out;
  // Asserted because front() on an empty list is undefined.
  ASSERT_EQ(runs().size(), 1u) << result.out;
  EXPECT_TRUE(runs().front().string().starts_with("job.")) << runs().front();
  // The manifest's --no-archive has to reach the job for this to hold.
  EXPECT_FALSE(exists("home/.tolvar/archive"));
  EXPECT_TRUE(leftovers().empty());
}

// The profile's --loglevel goes between the manifest's own words, while the words after "--" are
// added at the very end.
TEST_F(EndToEnd, ProfileAndPassedWordsReachTheJob) {
  os::RunResult result = tolvar(
      {kDemo.string(), "--profile", "verbose", "--", "--job-uid", "e2e-1"});
  EXPECT_EQ(result.status, (os::ExitStatus{1, 0})) << result.out;
  EXPECT_TRUE(result.out.starts_with(
      "Executing: tolvar run job job.py --configuration configuration.yaml "
      "--no-archive --loglevel DEBUG --suite-name demo --job-uid e2e-1\n"))
      << result.out;
  // The launcher's own level is not raised here, so these lines come from the job, which got
  // --loglevel DEBUG.
  EXPECT_NE(result.out.find("\nDEBUG: "), std::string::npos) << result.out;
}

TEST_F(EndToEnd, SavesTheJobDescriptionInsteadOfRunning) {
  // Copies the demo manifest with one more top-level key, which relies on the original ending in a
  // newline.
  write("demo.yaml", os::fs::read_text(kDemo) + "SAVE_JOB_JSON: job.json\n");
  os::RunResult result = tolvar({(dir() / "demo.yaml").string()});
  // The copy is called demo.yaml and the command names demo.py, where the bundled manifest.yaml
  // gives job.py. The job path is the directory that holds the copy.
  const std::string json =
      "{\"set_env\": \"set -e\", \"environment_sources\": \"\", "
      "\"environment_vars\": {\"DEMO_DEVICE\": \"R1\"}, "
      "\"command\": \"tolvar run job demo.py --configuration "
      "configuration.yaml --no-archive --suite-name demo\", "
      "\"job_path\": \"" +
      dir().string() + "\"}";
  EXPECT_EQ(result.status, (os::ExitStatus{0, 0})) << result.out;
  // The whole output is compared, so an "Executing:" line would make this fail.
  EXPECT_EQ(result.out,
            "Saving the json file in the path job.json\n"
            "Showing the json file contents \n\n" +
                json + "\n");
  EXPECT_EQ(read("job.json"), json);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(leftovers().empty());
}

// The position of --loglevel decides whose it is: before the manifest it sets the launcher's
// level, after it the words go to the job untouched.
TEST_F(EndToEnd, TheLaunchersLogLevelComesBeforeTheManifest) {
  write("m.yaml", yaml::dump(Value(Dict{{"command", recording_command()}})));
  const std::string m = (dir() / "m.yaml").string();
  // One command line with the TOLVAR_LOGLEVEL value to run it under; an empty variable leaves
  // TOLVAR_LOGLEVEL unset.
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::optional<std::string> variable;
    bool debug;  // the launch facts and the script are shown
    bool info;   // the "Executing:" line is shown
    std::string job_words;
  };
  const Row rows[] = {
      {"default", {m}, {}, false, true, "m.py\n"},
      {"option", {"--loglevel", "DEBUG", m}, {}, true, true, "m.py\n"},
      {"option with =", {"--loglevel=DEBUG", m}, {}, true, true, "m.py\n"},
      {"variable", {m}, "DEBUG", true, true, "m.py\n"},
      {"option over the variable",
       {"--loglevel", "WARNING", m},
       "DEBUG",
       false,
       false,
       "m.py\n"},
      {"after the manifest it is the job's",
       {m, "--loglevel", "DEBUG"},
       {},
       false,
       true,
       "m.py\n--loglevel\nDEBUG\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    os::RunResult result = tolvar(row.words, row.variable);
    EXPECT_EQ(result.status, (os::ExitStatus{0, 0})) << result.out;
    // Comparing "found" with the row's flag checks both ways: the line must appear when expected
    // and be absent otherwise.
    EXPECT_EQ(result.out.find("DEBUG: Script: m.py\n") != std::string::npos,
              row.debug)
        << result.out;
    EXPECT_EQ(result.out.find("DEBUG: #!/bin/bash\n") != std::string::npos,
              row.debug)
        << result.out;
    EXPECT_EQ(result.out.find("Executing: ") != std::string::npos, row.info)
        << result.out;
    // The recorded words, one to a line, show that a level meant for the launcher is not passed on
    // to the job.
    EXPECT_EQ(read("args.txt"), row.job_words);
  }

  struct Refused {
    std::vector<std::string> words;
    std::optional<std::string> variable;
    const char* error;
  };
  // The same bad value is refused from either source, and the message names the source it came
  // from.
  const Refused refused[] = {
      {{"--loglevel", "LOUD", m},
       {},
       "argument --loglevel: invalid loglevel value: 'LOUD'"},
      {{m}, "LOUD", "TOLVAR_LOGLEVEL: invalid loglevel value: 'LOUD'"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.error);
    os::RunResult result = tolvar(row.words, row.variable);
    EXPECT_EQ(result.status, (os::ExitStatus{2, 0})) << result.out;
    // Checks just the end of the output, which leaves room for other lines before the error.
    EXPECT_TRUE(result.out.ends_with(
        std::string("tolvar run manifest: error: ") + row.error + "\n"))
        << result.out;
  }
}

TEST_F(EndToEnd, ShellMetacharactersInAManifestRunNothing) {
  // Holds both forms of command substitution, a semicolon, && and a newline. If a shell
  // interpreted one of them, a file named pwned would appear in the working directory.
  const std::string hostile =
      "$(touch pwned) `touch pwned`; touch pwned && "
      "touch pwned\ntouch pwned";
  // The text enters as an argument and as an environment variable here, and below as an extra
  // option's value and as a word after "--".
  Dict manifest{
      {"command", recording_command({"VALUE"})},
      {"arguments", Dict{{"suite-name", hostile}}},
      {"runtimes",
       Dict{{"system", Dict{{"environment", Dict{{"VALUE", hostile}}}}}}},
  };
  write("meta.yaml", yaml::dump(Value(manifest)));
  os::RunResult result = tolvar(
      {(dir() / "meta.yaml").string(), "--extra", hostile, "--", hostile});
  EXPECT_EQ(result.status, (os::ExitStatus{0, 0})) << result.out;
  // Each copy must arrive whole. The text contains a newline itself, so every copy takes up two
  // lines of args.txt.
  EXPECT_EQ(read("args.txt"), "meta.py\n--suite-name\n" + hostile +
                                  "\n--extra\n" + hostile + "\n" + hostile +
                                  "\n");
  EXPECT_EQ(read("vars.txt"), "VALUE=" + hostile + "\n");
  EXPECT_FALSE(exists("pwned"));
}

}  // namespace
}  // namespace tolvar::manifest
