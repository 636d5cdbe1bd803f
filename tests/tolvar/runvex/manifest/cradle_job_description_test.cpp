// The job description that a manifest with SAVE_JOB_JSON saves instead of
// running its job.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tolvar/manifest/support.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/runvex/manifest/cradle.hpp"

namespace tolvar::runvex::manifest {
namespace {

using ::tolvar::manifest::testing::ManifestTest;
using ::tolvar::manifest::testing::recording_command;

// Checks the launcher when SAVE_JOB_JSON is set: it writes the launch as one line of JSON to that
// file, returns the same text and runs nothing. The fixture's `manifest` adds the setting to a
// piece of YAML and `launch` passes the result to `main`. The tests then compare the returned
// text, the file with its permissions, and the log, in which secrets are masked although the file
// holds them. Two further tests cover settings that count as false, where the job does run, and
// failures, which must not damage an earlier file.
class JobDescription : public ManifestTest {
 protected:
  // The manifest's YAML with SAVE_JOB_JSON set to job.json in the test
  // directory.
  Value manifest(std::string_view text) const {
    // Empty YAML text gives null, which has no entries to set, so it is replaced by an empty
    // mapping.
    Value out = yaml(text);
    if (out.is_null()) out = Dict();
    out.as_dict().set("SAVE_JOB_JSON", (dir() / "job.json").string());
    return out;
  }
  Value launch(const Value& manifest, const Value& profile = Dict(),
               const std::vector<std::string>& words = {}) const {
    // The `jobs` directory need not exist here, because the description only derives a path from
    // the manifest's name.
    return main(
        profile, manifest, (dir() / "jobs/demo.manifest").string(), words);
  }
};

TEST_F(JobDescription, SavesOneJsonLineAndReturnsIt) {
  Value result = launch(manifest(R"(
arguments: {testbed-file: tb.yaml}
runtimes:
  system:
    source: [/opt/env.sh, ~/my env.sh]
    environment:
      PATH: $PATH:/opt/bin
      COUNT: 3
      RATIO: 9.10
      FLAG: true
      EMPTY: ~
      NAME: "Gr\u00fc\u00df \U0001F600"
)"));
  const std::string expected =
      "{\"set_env\": \"set -e\", "
      "\"environment_sources\": \"source /opt/env.sh\\nsource ~/\\\"my "
      "env.sh\\\"\", "
      "\"environment_vars\": {\"PATH\": \"$PATH:/opt/bin\", \"COUNT\": 3, "
      "\"RATIO\": 9.1, \"FLAG\": true, \"EMPTY\": null, "
      "\"NAME\": \"Gr\\u00fc\\u00df \\ud83d\\ude00\"}, "
      "\"command\": \"tolvar run job demo.py --testbed-file tb.yaml\", "
      "\"job_path\": \"" +
      (dir() / "jobs").string() + "\"}";
  ASSERT_TRUE(result.is_text()) << result.repr();
  EXPECT_EQ(result.as_text(), expected);
  EXPECT_EQ(read("job.json"), expected);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(exists("jobs"));  // nothing ran there
}

// Absent parts are still present as empty text or an empty mapping, and the command keeps the
// blank after the script name even with no arguments to follow.
TEST_F(JobDescription, EmptyRuntimeAndArguments) {
  Value result = launch(manifest("{}"));
  EXPECT_EQ(
      result.as_text(),
      "{\"set_env\": \"set -e\", \"environment_sources\": \"\", "
      "\"environment_vars\": {}, \"command\": \"tolvar run job demo.py \", "
      "\"job_path\": \"" +
          (dir() / "jobs").string() + "\"}");
}

TEST_F(JobDescription, LogsTheLaunchFactsButNoExecutingLine) {
  launch(manifest(R"(
type: easy
runtimes: {system: {environment: {A: '1'}}}
)"),
         yaml("{arguments: {xy: z}}"));
  // The whole log is compared, so an additional line, such as one announcing an execution, fails
  // the test.
  const std::vector<std::string> expected = {
      "DEBUG: Script: demo.py",
      "DEBUG: Path: " + (dir() / "jobs").string(),
      "DEBUG: Type: easy",
      "DEBUG: Runtime: NestedAttrDict({'source': [], 'environment': {'A': "
      "'1'}})",
      "DEBUG: Arguments: {'xy': 'z'}",
      "DEBUG: CLI arguments: --xy z",
      "DEBUG: Profile: {'arguments': {'xy': 'z'}}",
      "INFO: Saving the json file in the path " + (dir() / "job.json").string(),
      "INFO: Showing the json file contents \n",
  };
  EXPECT_EQ(log_lines(), expected);
}

TEST_F(JobDescription, HoldsTheRealValuesPrivatelyAndTheLogMasksThem) {
  // Gives the target a wider mode beforehand, so that the check for 0600 below also shows that the
  // old file's mode is not carried over.
  write("job.json", "an older, readable file");
  ::chmod((dir() / "job.json").c_str(), 0644);
  Value result =
      launch(manifest(R"(
arguments: {api-token: hunter2, password-flag: true}
runtimes: {system: {environment: {DB_PASSWORD: hunter2, TOKEN_FILE: /run/t}}}
)"),
             Dict(), {"--secret", "hunter2", "--", "--token=hunter2"});
  const std::string& json = result.as_text();
  EXPECT_NE(
      json.find("\"DB_PASSWORD\": \"hunter2\", \"TOKEN_FILE\": \"/run/t\""),
      std::string::npos)
      << json;
  // A true argument becomes a bare option, and the first `--` is dropped while the word after it
  // is passed on.
  EXPECT_NE(json.find("demo.py --api-token hunter2 --password-flag "
                      "--secret hunter2 --token=hunter2"),
            std::string::npos)
      << json;
  EXPECT_EQ(read("job.json"), json);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "job.json").c_str(), &st), 0);
  // The mask removes the file type bits, leaving permissions and the set-id and sticky bits to
  // compare.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Without this, an empty log would let the loop below pass with nothing checked.
  EXPECT_FALSE(log_lines().empty());
  for (const std::string& line : log_lines())
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(JobDescription, FalseValuesRunTheJobInstead) {
  // Empty text, false, null and zero all switch the saving off.
  for (const char* value : {"''", "false", "~", "0"}) {
    SCOPED_TRACE(value);
    Value manifest = yaml(std::string("{SAVE_JOB_JSON: ") + value + "}");
    manifest.as_dict().set("command", recording_command());
    // A job that runs needs its directory to exist, unlike one that is only described.
    write("jobs/.keep", "");
    Value result = launch(manifest);
    EXPECT_EQ(result, Value(0));
    EXPECT_EQ(read("jobs/args.txt"), "demo.py\n");
    EXPECT_NE(std::find(log_lines().begin(), log_lines().end(),
                        "INFO: Executing: " + recording_command() + " demo.py "),
              log_lines().end());
  }
}

// Both an invalid variable name and a target directory that does not exist end in an error; the
// first is raised before the existing file is replaced.
TEST_F(JobDescription, FailuresLeaveAnExistingFileAlone) {
  write("job.json", "old");
  try {
    launch(manifest("runtimes: {system: {environment: {'A B': 1}}}"));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "runtime environment: 'A B' is not a variable name "
                 "([A-Za-z_][A-Za-z0-9_]*)");
  }
  EXPECT_EQ(read("job.json"), "old");

  // The error comes from creating a temporary file, yet it names the path that the manifest asked
  // for.
  Value unwritable = manifest("{}");
  const std::string target = (dir() / "missing/job.json").string();
  unwritable.as_dict().set("SAVE_JOB_JSON", target);
  try {
    launch(unwritable);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] mkstemp failed: No such file or directory: '" +
                  target + "'");
  }
}

}  // namespace
}  // namespace tolvar::runvex::manifest
