// The clean plugin's dynamic-topology bring-up: real launch and teardown
// commands, the launched testbed, the just-in-time clean data, and the
// teardown after a failure and after the job or the task.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/plugins/scourby.hpp"
#include "tolvar/runvex/plugins/scourby_fixture.hpp"
#include "tolvar/scourby/bringup.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

using namespace scourby_testing;
using testing::LogCapture;
using testing::LogEntry;

// A logical testbed whose R3 the bring-up launches by creating a marker
// file in the run directory.
class ScourbyBringUpTest : public ScourbyPluginTest {
 protected:
  // The base SetUp must run first: it makes the per-test directory current and writes lab.yaml, so
  // the relative names used here and in the tests resolve there.
  void SetUp() override {
    ScourbyPluginTest::SetUp();
    os::fs::write_text("logical.yaml",
                       "testbed: {name: dynamic}\n"
                       "devices: {R3: {logical: true, os: iosxe}}\n");
    // The marker's name shows which scope launched it. In job scope {taskid} expands to nothing
    // and R3 gives up.R3; in task scope for Task-1 it gives up.R3Task-1. The teardown names the
    // same path.
    write_clean_file({"touch", "{keepsake_dir}/up.{device}{taskid}"},
                     {"rm", "{keepsake_dir}/up.{device}{taskid}"});
    load_testbed("lab.yaml");
  }
  // Writes bringup.yaml as the base clean file plus a local bring-up section. The section's clean
  // part lists R3 beside R1 for the reset cleaner and gives R3 images; this is the just-in-time
  // data that gets merged.
  void write_clean_file(const Words& launch, const Words& teardown) {
    // Dumping the words as YAML leaves the quoting to the library, which the sh script with its
    // quotes and brackets needs.
    auto flow = [](const Words& words) {
      List list(words.begin(), words.end());
      return yaml::dump(Value(std::move(list)));
    };
    os::fs::write_text("bringup.yaml",
                       std::string(kCleanFile) +
                           "bringup:\n"
                           "  local:\n"
                           "    launch:\n" +
                           indent(flow(launch)) + "    teardown:\n" +
                           indent(flow(teardown)) +
                           "    clean:\n"
                           "      cleaners: {reset: {devices: [R1, R3]}}\n"
                           "      devices: {R3: {images: [/r3.bin]}}\n");
  }
  // Puts six spaces before each line, so that a dumped list nests under launch or teardown, which
  // sit at four. The last line must end in a newline too: without it find returns npos, the next
  // position wraps round to 0 and the loop starts over. For two lines of 8 and 4 characters, the
  // position goes 0, 8, 12 and the loop stops.
  static std::string indent(const std::string& block) {
    std::string out;
    for (std::size_t at = 0; at < block.size();) {
      std::size_t end = block.find('\n', at);
      out += "      " + block.substr(at, end - at + 1);
      at = end + 1;
    }
    return out;
  }
};

TEST_F(ScourbyBringUpTest, TheLaunchedTopologyReplacesTheTestbed) {
  set_options({"--clean-file", "bringup.yaml", "--logical-testbed-file",
               "logical.yaml"});
  LogCapture log(kLogger);
  EXPECT_EQ(run_stage("pre_job"), std::nullopt);

  EXPECT_TRUE(fs::exists(run_dir() / "up.R3"));
  EXPECT_EQ(job_.testbed.getattr("name"), Value("dynamic"));
  // logical.yaml declares only R3, so R1 has to be carried over from the lab.yaml testbed loaded
  // in SetUp.
  EXPECT_FALSE(topology_device("R1").is_null());
  EXPECT_EQ(topology_device("R3").getattr("custom"),
            Value(Dict{{"launched", true}, {"launcher", "local"}}));
  const LogEntry merging{
      log::kInfo, "Just-in-time clean configuration detected.  Merging ..."};
  EXPECT_NE(std::find(log.entries().begin(), log.entries().end(), merging),
            log.entries().end());

  // The clean files' content with the just-in-time data merged in, and
  // the configuration loaded from it.
  const fs::path jit = run_dir() / "testbed.jit_clean.yaml";
  EXPECT_EQ(mode_of(jit), 0600u);
  Value merged = yaml::load_file(jit);
  // The merge keeps the cleaner's class, which the just-in-time data does not repeat, but the
  // device list becomes [R1, R3] and not [R1, R1, R3].
  EXPECT_EQ(
      merged.getattr("cleaners"),
      Value(Dict{{"reset", Dict{{"class", "noop"},
                                {"devices", Value::list({"R1", "R3"})}}}}));
  EXPECT_EQ(merged.getattr("devices"),
            Value(Dict{{"R1", Dict{{"images", Value::list({"/r1.bin"})}}},
                       {"R3", Dict{{"images", Value::list({"/r3.bin"})}}}}));
  EXPECT_EQ(plugin().clean_config(), merged);
  EXPECT_EQ(yaml::load_file(run_dir() / "bringup.state.yaml").getattr("status"),
            Value("up"));

  // In job scope the end of a task must leave the topology up, as later tasks may still use it;
  // only post_job removes the marker.
  EXPECT_EQ(run_stage("post_task"), std::nullopt);
  EXPECT_TRUE(fs::exists(run_dir() / "up.R3"));
  EXPECT_EQ(run_stage("post_job"), std::nullopt);
  EXPECT_FALSE(fs::exists(run_dir() / "up.R3"));
  EXPECT_EQ(yaml::load_file(run_dir() / "bringup.state.yaml").getattr("status"),
            Value("down"));
  // A second teardown does nothing (rm would fail on the missing marker).
  EXPECT_EQ(run_stage("post_job"), std::nullopt);
}

TEST_F(ScourbyBringUpTest, ATasksOverridesReachItsOwnBringUp) {
  set_options({"--clean-scope", "task", "--clean-file", "bringup.yaml",
               "--logical-testbed-file", "logical.yaml"});
  // The three keys cover three cases: taskid collides with a core keyword and loses, flavour is
  // unknown to the plugin and is passed on as an extra, and bringup_clean_config is recognised and
  // so stays out of the extras.
  Dict overrides{{"taskid", "not-mine"},
                 {"flavour", "small"},
                 {"bringup_clean_config", Dict{{"timeout", 5}}}};
  task_.kwargs = Dict{{"bringup_override_kwargs", overrides}};
  EXPECT_EQ(run_stage("pre_task"), std::nullopt);
  ASSERT_NE(plugin().bringup(), nullptr);
  EXPECT_EQ(Value(plugin().bringup()->extra_kwargs()),
            Value(Dict{{"flavour", "small"}}));
  // The task's own mapping received the core keywords, theirs winning.
  const Dict& merged = task_.kwargs.at("bringup_override_kwargs").as_dict();
  EXPECT_EQ(merged.at("taskid"), Value("Task-1"));
  EXPECT_EQ(merged.at("bringup_clean_config").getattr("timeout"), Value(5));
  EXPECT_EQ(merged.at("keepsake_dir"), Value(run_dir().string()));
  EXPECT_TRUE(fs::exists(run_dir() / "up.R3Task-1"));
  EXPECT_TRUE(fs::exists(run_dir() / "bringup_Task-1.state.yaml"));

  // The mirror image of job scope: post_job leaves a task's bring-up alone, and post_task takes it
  // down.
  EXPECT_EQ(run_stage("post_job"), std::nullopt);
  EXPECT_TRUE(fs::exists(run_dir() / "up.R3Task-1"));
  EXPECT_EQ(run_stage("post_task"), std::nullopt);
  EXPECT_FALSE(fs::exists(run_dir() / "up.R3Task-1"));
  EXPECT_TRUE(task_.manager.messages().empty());
}

TEST_F(ScourbyBringUpTest, AFailedCleanRunTearsTheBringUpDown) {
  // R3 has to launch before R4 fails, or there would be nothing to tear down.
  os::fs::write_text("logical.yaml",
                     "devices:\n"
                     "  R3: {logical: true}\n"
                     "  R4: {logical: true}\n");
  struct Row {
    const char* name;
    Words teardown;
    std::vector<LogEntry> errors;  // the plugin's ERROR entries
  };
  const Row rows[] = {
      {"the teardown works", {"rm", "{keepsake_dir}/up.{device}"}, {}},
      // Its failure is logged; the stage keeps the clean run's error.
      {"the teardown fails too",
       {"false"},
       {{log::kError,
         "The bring-up could not be torn down after the clean run failed:"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows use the same file names, so a marker or state file left by the first row could
    // satisfy or break the checks of the second.
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    // With sh -c the first word after the script becomes $0 and the next $1, here the device and
    // the run directory. For R3 the marker is made and the test succeeds; for R4 the marker is
    // made too, but the test is false and the command exits with 1.
    write_clean_file({"sh", "-c", "touch \"$1/up.$0\" && [ \"$0\" != R4 ]",
                      "{device}", "{keepsake_dir}"},
                     row.teardown);
    set_options({"--clean-file", "bringup.yaml", "--logical-testbed-file",
                 "logical.yaml"});
    // Makes plugin() build a new instance, so that no bring-up or stored error of the previous row
    // carries over.
    plugin_ = nullptr;
    LogCapture log(kLogger);
    EXPECT_EQ(run_stage("pre_job"),
              kTraceback +
                  "RuntimeError: bring-up: launching logical device R4 failed: "
                  "the launch command of logical device R4 exited with status "
                  "1\n");
    // Entries of level ERROR and above are compared as a whole list, so an unexpected extra error
    // fails the row as well.
    std::vector<LogEntry> errors;
    for (const LogEntry& entry : log.entries())
      if (entry.level >= log::kError) errors.push_back(entry);
    EXPECT_EQ(errors, row.errors);
    // The row's command decides the outcome: rm removes R3's marker and the state ends as down,
    // while false leaves the marker and the state records the failed teardown.
    const bool torn_down = row.teardown.front() == "rm";
    EXPECT_EQ(fs::exists(run_dir() / "up.R3"), !torn_down);
    EXPECT_EQ(
        yaml::load_file(run_dir() / "bringup.state.yaml").getattr("status"),
        Value(torn_down ? "down" : "teardown failed"));
    // The testbed was never replaced.
    EXPECT_EQ(job_.testbed.getattr("name"), Value("lab"));
  }
}

TEST_F(ScourbyBringUpTest, AFailedTeardownAfterATaskPostsAMessage) {
  // The launch succeeds without creating anything, so the only failure in this test is the
  // teardown's.
  write_clean_file({"true"}, {"false"});
  set_options({"--clean-scope", "task", "--clean-file", "bringup.yaml",
               "--logical-testbed-file", "logical.yaml"});
  EXPECT_EQ(run_stage("pre_task"), std::nullopt);
  EXPECT_EQ(run_stage("post_task"),
            kTraceback +
                "RuntimeError: bring-up teardown failed for R3: the teardown "
                "command of device R3 exited with status 1\n");
  EXPECT_EQ(task_.manager.messages(),
            (Words{"!!! Bringup Teardown Failed !!!"}));
}

TEST_F(ScourbyBringUpTest,
       ALogicalTestbedWithoutLogicalDevicesLaunchesNothing) {
  // lab.yaml serves as both testbeds here. Its R1 is not marked logical, so no bring-up object is
  // created and no just-in-time file is written, yet the stage succeeds.
  set_options(
      {"--clean-file", "bringup.yaml", "--logical-testbed-file", "lab.yaml"});
  LogCapture log(kLogger);
  EXPECT_EQ(run_stage("pre_job"), std::nullopt);
  EXPECT_EQ(plugin().bringup(), nullptr);
  const LogEntry skipped{log::kDebug,
                         "Skipping dynamic bringup since the logical testbed "
                         "contains no logical devices."};
  EXPECT_NE(std::find(log.entries().begin(), log.entries().end(), skipped),
            log.entries().end());
  EXPECT_FALSE(fs::exists(run_dir() / "testbed.jit_clean.yaml"));
}

}  // namespace
}  // namespace tolvar::runvex::plugins
