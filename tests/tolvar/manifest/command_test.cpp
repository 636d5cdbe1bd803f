// "tolvar run manifest": profile selection and the command itself, run in
// this process against manifests in a per-test directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/manifest/manifest.hpp"

namespace tolvar::manifest {
namespace {

using testing::ManifestTest;
using testing::recording_command;

// Lets the tables below give manifests and expected values as short YAML text.
Value yaml(std::string_view text) { return yaml::load(text); }

TEST(SelectProfile, ByNameOrTheDefault) {
  // An empty Value as `profile` stands for a run in which no profile was named.
  struct Row {
    const char* name;
    const char* manifest;
    Value profile;
    const char* expected;
  };
  const char* two =
      "{profiles: {default: {runtime: a}, nightly: {runtime: b}}}";
  // With no name given, missing or null profiles and a null default profile yield an empty
  // mapping, not an error.
  const Row rows[] = {
      {"default", two, Value(), "{runtime: a}"},
      {"named", two, Value("nightly"), "{runtime: b}"},
      {"no profiles", "{name: x}", Value(), "{}"},
      {"null profiles", "{profiles: ~}", Value(), "{}"},
      {"null profile", "{profiles: {default: ~}}", Value(), "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected text goes through the same loader, so both sides are compared as the repr of
    // parsed values.
    EXPECT_EQ(select_profile(yaml(row.manifest), row.profile, "m.yaml").repr(),
              yaml(row.expected).repr());
  }
}

TEST(SelectProfile, NamesTheManifestAndItsProfiles) {
  struct Row {
    const char* manifest;
    Value profile;
    const char* message;
  };
  // An explicit name must exist even if the manifest has no profiles. The default may be absent
  // only when there are no profiles at all: with just nightly present, naming none is an error.
  const Row value_errors[] = {
      {"{profiles: {default: {}, nightly: {}}}", Value("x"),
       "manifest 'm.yaml' has no profile 'x' (profiles: default, nightly)"},
      {"{profiles: {nightly: {}}}", Value(),
       "manifest 'm.yaml' has no profile 'default' (profiles: nightly)"},
      {"{}", Value("x"),
       "manifest 'm.yaml' has no profile 'x' (it has no profiles)"},
  };
  for (const auto& row : value_errors) {
    SCOPED_TRACE(row.message);
    try {
      select_profile(yaml(row.manifest), row.profile, "m.yaml");
      // Reached only if select_profile() returns, so a missing exception fails the row.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // The three rows put the wrong kind at successive levels: the manifest, its profiles, and the
  // chosen profile.
  const Row type_errors[] = {
      {"[a]", Value(), "manifest 'm.yaml' is a list, not a mapping of keys"},
      {"{profiles: [a]}", Value(),
       "manifest 'm.yaml': profiles is a list, not a mapping of profiles"},
      {"{profiles: {default: text}}", Value(),
       "manifest 'm.yaml': profile 'default' is a str, not a mapping"},
  };
  for (const auto& row : type_errors) {
    SCOPED_TRACE(row.message);
    try {
      select_profile(yaml(row.manifest), row.profile, "m.yaml");
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

class Command : public ManifestTest {
 protected:
  // A fresh command object for each run keeps one run's parsed options out of the next.
  int run(const std::vector<std::string>& words) {
    ManifestCommand command;
    return command.run("tolvar run manifest", words);
  }
  // Writes demo.yaml anew on each call. The command passes through yaml::dump, which takes care of
  // quoting, while `rest` is appended as raw YAML and so must hold further top-level keys.
  std::string manifest(const std::string& command, const char* rest = "") {
    const std::string path = (dir() / "demo.yaml").string();
    write("demo.yaml", yaml::dump(Value(Dict{{"command", command}})) + rest);
    return path;
  }
};

TEST_F(Command, PassesTheWordsAndTheProfile) {
  std::string file = manifest(recording_command(), R"(
arguments: {configuration: c.yaml}
profiles:
  default: {arguments: {loglevel: INFO}}
  nightly: {arguments: {loglevel: DEBUG}}
)");
  // The first --profile selects the profile; the one after "--" belongs to the job and must reach
  // it untouched.
  EXPECT_EQ(run({file, "--testbed-file", "tb.yaml", "--profile", "nightly",
                 "--", "--profile", "x y"}),
            0);
  // The recorded order is the manifest's arguments, the profile's, the command line's, then the
  // words after "--". "x y" on one line shows that it arrived as a single word.
  EXPECT_EQ(read("args.txt"),
            "demo.py\n--configuration\nc.yaml\n--loglevel\nDEBUG\n"
            "--testbed-file\ntb.yaml\n--profile\nx y\n");

  // Without --profile the default applies, so the log level is INFO, and nothing from the first
  // run's command line remains.
  EXPECT_EQ(run({file}), 0);
  EXPECT_EQ(read("args.txt"),
            "demo.py\n--configuration\nc.yaml\n--loglevel\nINFO\n");
}

TEST_F(Command, ExitsWithTheJobsStatus) {
  // $$ is the shell's own process ID, so the second command ends its shell with SIGTERM, number
  // 15; by shell convention that is reported as 128 + 15 = 143.
  const std::pair<const char*, int> rows[] = {
      {"exit 3;", 3},
      {"kill -TERM $$;", 128 + 15},
      {"true", 0},
  };
  for (const auto& [command, status] : rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(run({manifest(command)}), status);
  }
  // Checked after all three jobs, so it also covers the one ended by a signal.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Command, RefusesABadCommandLineOrManifest) {
  try {
    run({});
    ADD_FAILURE() << "no error";
  } catch (const cli::UsageError& e) {
    // The usage error arrives as an exception carrying exit code 2, not as a return value of
    // run().
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.error(), "the following arguments are required: MANIFEST");
  }
  const std::string missing = (dir() / "missing.yaml").string();
  try {
    run({missing});
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "[Errno 2] open failed: No such file or directory: '" + missing + "'");
  }
  try {
    // This manifest holds only the command key, hence the "it has no profiles" ending.
    run({manifest("true"), "--profile", "nightly"});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "manifest '" + (dir() / "demo.yaml").string() +
                  "' has no profile 'nightly' (it has no profiles)");
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tolvar::manifest
