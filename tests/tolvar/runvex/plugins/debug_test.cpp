/*
 * Runs the plugins that keep a record of a run and checks the files they leave in the run
 * directory: the job file, the manifest, the configuration with the options, and the environment.
 * The fixture points the runtime and the job at real paths. Its pre_job helper builds one plugin,
 * runs that stage and hands back the stored error, so nullopt means that the hook succeeded.
 */
#include "tolvar/runvex/plugins/debug.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/plugins/support.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using testing::LogCapture;
using testing::LogEntry;

constexpr std::string_view kModule = "tolvar.runvex.plugins.debug";

class DebugPluginTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    fs::create_directories(run_dir());
    runtime_.set_directory(run_dir().string());
    job_.file =
        write("jobs/nightly.py", "def main(runtime):\n    pass\n").string();
  }

  /// Runs pre_job of the class; returns the stored error text, if any.
  std::optional<std::string> pre_job(std::string_view class_name) {
    BasePlugin& plugin = build(kModule, class_name);
    // run stores a hook's error instead of throwing it, so the plugin has to be asked afterwards.
    // pre_job is a job stage, hence the key without a pid.
    plugin.run(job_, "pre_job", reporter_);
    if (!plugin.has_errors()) return std::nullopt;
    return plugin.errors().get("pre_job", "").str();
  }
};

TEST_F(DebugPluginTest, CopiesTheJobFile) {
  LogCapture log("tolvar.runvex.plugins.debug");
  EXPECT_EQ(pre_job("CopyJobfileToKeepsake"), std::nullopt);
  fs::path copy = run_dir() / "nightly.py";
  EXPECT_EQ(os::fs::read_text(copy), "def main(runtime):\n    pass\n");
  EXPECT_EQ(
      log.entries(),
      (std::vector<LogEntry>{{log::kDebug, "Copied the job file " + job_.file +
                                               " to " + copy.string()}}));
}

// An empty variable counts the same as an unset one, and in neither case does the plugin report an
// error.
TEST_F(DebugPluginTest, CopiesTheManifestOnlyWhenTheRunCameFromOne) {
  struct Row {
    const char* name;
    std::optional<std::string> variable;
    bool copied;
  };
  const std::string manifest =
      write("jobs/nightly.tem", "type: runvex\n").string();
  // The row that copies must come last: the run directory is not emptied between rows, and a copy
  // left there would make the exists check fail for the rows after it.
  const Row rows[] = {{"no manifest", std::nullopt, false},
                      {"empty variable", "", false},
                      {"from a manifest", manifest, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.variable) {
      ::setenv("TOLVAR_MANIFEST_FILE", row.variable->c_str(), 1);
    } else {
      ::unsetenv("TOLVAR_MANIFEST_FILE");
    }
    EXPECT_EQ(pre_job("CopyManifestFileToKeepsake"), std::nullopt);
    EXPECT_EQ(fs::exists(run_dir() / "nightly.tem"), row.copied);
  }
  ::unsetenv("TOLVAR_MANIFEST_FILE");
}

TEST_F(DebugPluginTest, ArchivesTheEffectiveConfigurationAndOptions) {
  // The user file is merged over the defaults key by key. It gives LogWarnings just enabled:
  // false, so module and order 10 come from the defaults, while MyPlugin is new and appears with
  // its own two keys.
  fs::path user = write("user.yaml",
                        "plugins:\n"
                        "  LogWarnings:\n"
                        "    enabled: false\n"
                        "  MyPlugin:\n"
                        "    order: 5\n"
                        "    module: my.plugins\n");
  runtime_.args().set("configuration", user.string());
  runtime_.args().set("testbed_file", "/tb/lab.yaml");
  runtime_.args().set("callback_token", "s3cr3t");
  runtime_.args().set("meta", Value::list({"a=1"}));

  EXPECT_EQ(pre_job("ArchiveConfigPlugin"), std::nullopt);
  fs::path written = run_dir() / "configuration.yaml";
  EXPECT_EQ(mode_of(written), 0600u);
  Value record = yaml::load_file(written);
  const Value plugins = record.getitem("configuration").getitem("plugins");
  EXPECT_EQ(plugins.getitem("LogWarnings"),
            Value(Dict{{"enabled", false},
                       {"module", "tolvar.runvex.plugins.logs"},
                       {"order", 10}}));
  EXPECT_EQ(plugins.getitem("MyPlugin"),
            Value(Dict{{"module", "my.plugins"}, {"order", 5}}));
  // The user file says nothing about components, so this entry shows that untouched defaults are
  // archived too.
  EXPECT_EQ(
      record.getitem("configuration").getitem("components").getitem("job"),
      Value(Dict{{"class", "tolvar.runvex.job.Job"}}));
  EXPECT_EQ(record.getitem("arguments"),
            Value(Dict{{"callback_token", "********"},
                       {"configuration", user.string()},
                       {"meta", Value::list({"a=1"})},
                       {"testbed_file", "/tb/lab.yaml"}}));
}

// What the run read as it started is what it ran with: the file is not
// read again (it may have changed or gone since).
TEST_F(DebugPluginTest, ArchivesTheConfigurationTheRunReadAtItsStart) {
  // Nothing is written at this path, so a plugin that read the file again could not produce the
  // record expected below.
  runtime_.args().set("configuration", (dir() / "gone.yaml").string());
  runtime_.set_configuration(
      Dict{{"plugins", Dict{{"MyPlugin", Dict{{"order", 5}, {"password", "hunter2"}}}}}});
  EXPECT_EQ(pre_job("ArchiveConfigPlugin"), std::nullopt);
  Value record = yaml::load_file(run_dir() / "configuration.yaml");
  // Equality over the whole mapping also shows that no defaults are merged in here, and that
  // masking reaches nested keys.
  EXPECT_EQ(record.getitem("configuration"),
            Value(Dict{{"plugins",
                        Dict{{"MyPlugin", Dict{{"order", 5}, {"password", "********"}}}}}}));
}

TEST_F(DebugPluginTest, WritesThePrivateEnvironmentSortedAndMasked) {
  ::setenv("TOLVAR_TEST_PLAIN", "visible", 1);
  ::setenv("TOLVAR_TEST_PASSWORD", "hunter2", 1);
  EXPECT_EQ(pre_job("EnvironmentDebugPlugin"), std::nullopt);
  ::unsetenv("TOLVAR_TEST_PLAIN");
  ::unsetenv("TOLVAR_TEST_PASSWORD");

  fs::path written = run_dir() / "env.txt";
  EXPECT_EQ(mode_of(written), 0600u);
  std::string text = os::fs::read_text(written);
  // The newline in front ties the match to the start of a line, so a longer variable name with the
  // same ending cannot satisfy it.
  EXPECT_NE(text.find("\nTOLVAR_TEST_PASSWORD=********\n"), std::string::npos);
  EXPECT_NE(text.find("\nTOLVAR_TEST_PLAIN=visible\n"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The two were set in the opposite order, so this one comes from the sort: PASSWORD precedes
  // PLAIN because A comes before L.
  EXPECT_LT(text.find("TOLVAR_TEST_PASSWORD="),
            text.find("TOLVAR_TEST_PLAIN="));
}

TEST_F(DebugPluginTest, WithoutARunDirectoryTheErrorIsStored) {
  runtime_.set_directory("");
  const char* classes[] = {"CopyJobfileToKeepsake", "ArchiveConfigPlugin",
                           "EnvironmentDebugPlugin"};
  for (const char* name : classes) {
    SCOPED_TRACE(name);
    // An empty optional compares unequal to any text, so a plugin that finishes without an error
    // fails here too.
    EXPECT_EQ(pre_job(name),
              "Traceback (most recent call last):\n"
              "RuntimeError: the run directory is not set: nothing to keep "
              "files in\n");
  }
}

}  // namespace
}  // namespace tolvar::runvex::plugins
