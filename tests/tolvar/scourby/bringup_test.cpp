/*
 * Drives BringUp through launch and teardown with a small shell script as the command for both.
 * Results are read from three places: the script's log of calls, the state file in the run
 * directory, and the object's own accessors. The tests that build a BringUp start from kwargs(),
 * change what they need, and then construct it or go on to enter() and exit(). The script reads
 * FAIL each time it runs, so a test can choose whether launch or teardown fails by when it sets
 * the variable.
 */
#include "tolvar/scourby/bringup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/lines.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::scourby {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// R3 and R4 are to be launched, while R5 has no logical flag and passes through untouched. R4
// already carries a custom mapping, which shows that launch data is merged into it and does not
// replace it.
constexpr std::string_view kLogical =
    "testbed: {name: dynamic}\n"
    "devices:\n"
    "  R3: {logical: true, os: iosxe}\n"
    "  R4: {logical: true, custom: {rack: 7}}\n"
    "  R5: {os: nxos}\n";

class BringUpTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(run_dir());
    os::fs::write_text(logical_path(), kLogical);
    os::fs::write_text(dir() / "static.yaml",
                       "testbed: {name: lab}\ndevices: {R1: {os: iosxr}}\n");
    // Records its words and fails for the device named in FAIL.
    script_ = (dir() / "step.sh").string();
    // The second word is the device, so with FAIL=R4 the call "launch R4" exits with 4. Logging
    // comes before that check, so failed attempts are counted in calls() too. The mode lets the
    // script be started directly as a command.
    os::fs::write_text(script_,
                       "#!/bin/sh\n"
                       "echo \"$*\" >> '" +
                           (dir() / "calls").string() +
                           "'\n"
                           "[ \"$2\" = \"$FAIL\" ] && exit 4\n"
                           "exit 0\n",
                       0755);
  }
  // The variable belongs to the whole process and would otherwise make commands fail in later
  // tests.
  void TearDown() override { ::unsetenv("FAIL"); }

  fs::path run_dir() const { return dir() / "run"; }
  std::string logical_path() const {
    return (dir() / "logical.yaml").string();
  }
  // The log does not exist until the script first runs, and that reads as no calls.
  Lines calls() const { return test_support::lines_if_any(at("calls")); }
  // BringUp fills the words in braces for each device, so {device} becomes R3 in one call and R4
  // in the next.
  Dict settings(bool with_teardown = true) const {
    Dict s{{"launch", Value::list({script_, "launch", "{device}", "{taskid}",
                                   "{keepsake_dir}"})}};
    if (with_teardown)
      s.set("teardown", Value::list({script_, "teardown", "{device}"}));
    return s;
  }
  // A null taskid leads to the plain bringup.state.yaml, the default name that state() reads.
  Dict kwargs(Dict bringup_settings, Value taskid = Value()) const {
    return Dict{{"taskid", taskid},
                {"runvex", true},
                {"bringup_clean_config", Value(std::move(bringup_settings))},
                {"clean_config", Dict{{"cleaners", Dict()}}},
                {"testbed_file", (dir() / "static.yaml").string()},
                {"logical_testbed_file", logical_path()},
                {"keepsake_dir", run_dir().string()},
                {"debug", false}};
  }
  // Loads the file afresh on each call, so a check after exit() sees the status written last.
  Value state(const std::string& name = "bringup.state.yaml") const {
    return yaml::load_file(run_dir() / name);
  }

  std::string script_;
};

TEST_F(BringUpTest, KnowsALogicalTestbedByItsLogicalDevices) {
  EXPECT_TRUE(testbed_config_contains_logical_routers(logical_path()));
  EXPECT_FALSE(
      testbed_config_contains_logical_routers(dir() / "static.yaml"));
  // A missing file is an error, not a testbed without logical devices.
  EXPECT_THROW(
      testbed_config_contains_logical_routers(dir() / "none.yaml"),
      FileNotFoundError);
}

TEST_F(BringUpTest, LaunchesTheLogicalDevicesAndTearsThemDownOnce) {
  Dict jit{
      {"devices", Dict{{"R3", Dict{{"images", Value::list({"/r3.bin"})}}}}}};
  Dict s = settings();
  s.set("clean", Value(jit));
  BringUp bringup(kwargs(s, "T/1"));
  // The slash of the task id becomes an underscore in the file name, which keeps the file directly
  // in the run directory. The launch command and the state content still carry T/1 unchanged.
  EXPECT_EQ(bringup.state_file(), run_dir() / "bringup_T_1.state.yaml");
  bringup.enter();
  EXPECT_TRUE(bringup.is_up());
  EXPECT_EQ(bringup.launched(), (Lines{"R3", "R4"}));
  EXPECT_EQ(calls(), (Lines{"launch R3 T/1 " + run_dir().string(),
                            "launch R4 T/1 " + run_dir().string()}));
  // The testbed file's devices, and the logical ones as launched.
  EXPECT_EQ(
      Value(bringup.topology_config()),
      yaml::load("testbed: {name: dynamic}\n"
                 "devices:\n"
                 "  R1: {os: iosxr}\n"
                 "  R3: {logical: false, os: iosxe,\n"
                 "       custom: {launched: true, launcher: local}}\n"
                 "  R4: {logical: false,\n"
                 "       custom: {rack: 7, launched: true, launcher: local}}\n"
                 "  R5: {os: nxos}\n"));
  // The content given under 'clean' comes back as it was, although it mentions only R3.
  EXPECT_EQ(bringup.output_clean_config(), Value(jit));
  EXPECT_EQ(state("bringup_T_1.state.yaml"),
            yaml::load("status: up\ntaskid: T/1\nlogical_testbed_file: " +
                       logical_path() + "\nlaunched: [R3, R4]\n"));

  bringup.exit();
  // The second call must run nothing: two launches and two teardowns make the four calls expected
  // below.
  bringup.exit();
  EXPECT_FALSE(bringup.is_up());
  EXPECT_EQ(calls().size(), 4u);
  // Teardown goes in reverse order of launch.
  EXPECT_EQ(calls()[2], "teardown R4");
  EXPECT_EQ(calls()[3], "teardown R3");
  EXPECT_EQ(state("bringup_T_1.state.yaml").getattr("status"), Value("down"));
  // A BringUp that has been torn down cannot be entered again.
  EXPECT_THROW(bringup.enter(), RuntimeError);
}

TEST_F(BringUpTest, NothingIsLaunchedWithoutALaunchCommand) {
  // Empty settings are accepted by the constructor; the missing command matters only once enter()
  // finds logical devices to launch.
  BringUp bringup(kwargs(Dict()));
  try {
    bringup.enter();
    // ADD_FAILURE records the failure without throwing a ValueError, so the handler below cannot
    // mistake it for the expected error.
    ADD_FAILURE() << "launched";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bring-up: the logical testbed " + logical_path() +
                  " has logical devices (R3, R4), and the bring-up settings "
                  "give no 'launch' command");
  }
  EXPECT_FALSE(bringup.is_up());
  // The refusal comes before any state is written, and exit() then has nothing to tear down.
  EXPECT_FALSE(fs::exists(bringup.state_file()));
  bringup.exit();
  EXPECT_TRUE(calls().empty());
}

TEST_F(BringUpTest, AFailedLaunchLeavesWhatIsUpForTheTeardown) {
  ::setenv("FAIL", "R4", 1);
  BringUp bringup(kwargs(settings()));
  try {
    bringup.enter();
    ADD_FAILURE() << "launched";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bring-up: launching logical device R4 failed: the launch "
              "command of logical device R4 exited with status 4");
  }
  EXPECT_EQ(state().getattr("status"), Value("launch failed"));
  // R3 was up before R4 failed, so it alone is recorded as launched.
  EXPECT_EQ(state().getattr("launched"), Value::list({"R3"}));
  // FAIL still names R4, so a teardown of R4 would raise here. Returning normally shows that only
  // R3 was torn down.
  bringup.exit();
  EXPECT_EQ(calls().back(), "teardown R3");
  EXPECT_EQ(state().getattr("status"), Value("down"));
}

TEST_F(BringUpTest, AFailedTeardownIsTriedForEveryDeviceThenNamed) {
  BringUp bringup(kwargs(settings()));
  // Both launches succeed because FAIL is not yet set; only the teardown of R4 meets it.
  bringup.enter();
  ::setenv("FAIL", "R4", 1);
  try {
    bringup.exit();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bring-up teardown failed for R4: the teardown command of "
              "device R4 exited with status 4");
  }
  // R4 is torn down first and fails, yet R3 still gets its turn before the error is raised.
  EXPECT_EQ(calls().back(), "teardown R3");
  // The launched list keeps both devices, and the failed one is named separately.
  EXPECT_EQ(state(),
            yaml::load("status: teardown failed\ntaskid: null\n"
                       "logical_testbed_file: " +
                       logical_path() +
                       "\nlaunched: [R3, R4]\nteardown_failed: [R4]\n"));
  // Idempotent: a second call does not retry.
  bringup.exit();
  // Two launches and two teardown attempts; a retry of R4 would add a fifth call.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(BringUpTest, KeywordsAreCheckedAndUnknownOnesKept) {
  struct Row {
    const char* name;
    std::string key;
    Value value;
    std::string error;
  };
  // These rows must all be rejected by the constructor, before enter() is called. Null and empty
  // text are told apart in the message, as None and ''.
  const Row rows[] = {
      {"no logical testbed file", "logical_testbed_file", Value(),
       "BringUp: 'logical_testbed_file' must be a non-empty text, not None"},
      {"no run directory", "keepsake_dir", "",
       "BringUp: 'keepsake_dir' must be a non-empty text, not ''"},
      {"settings not a mapping", "bringup_clean_config", Value::list({}),
       "BringUp: the bring-up settings must be a mapping, not list"},
      {"an unknown setting", "bringup_clean_config",
       Value(Dict{{"image", "x"}}),
       "bring-up settings: unknown key 'image' (known: clean, launch, "
       "teardown, "
       "timeout)"},
      {"a shell string to launch", "bringup_clean_config",
       Value(Dict{{"launch", "start.sh"}}),
       "bring-up settings: 'launch' must be a non-empty list of words"},
      {"a bad timeout", "bringup_clean_config", Value(Dict{{"timeout", -1}}),
       "bring-up settings: 'timeout' must be a positive number of seconds"},
      {"jit data not a mapping", "bringup_clean_config",
       Value(Dict{{"clean", Value::list({})}}),
       "bring-up settings: 'clean' must be clean-file content (a mapping), not "
       "list"},
      {"a testbed file that is no text", "testbed_file", 3,
       "BringUp: 'testbed_file' must be a path or a URL, not 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dict given = kwargs(settings());
    // Replaces one entry of an otherwise valid set, so the error can come only from the row's
    // value. For the settings rows this swaps the whole mapping, launch command included.
    given.set(row.key, row.value);
    try {
      BringUp bringup(given);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
  // An unknown top-level keyword is kept in extra_kwargs(), unlike an unknown key inside the
  // settings, which the 'image' row shows to be an error.
  Dict given = kwargs(settings());
  given.set("flavour", "small");
  EXPECT_EQ(Value(BringUp(given).extra_kwargs()),
            Value(Dict{{"flavour", "small"}}));
}

}  // namespace
}  // namespace tolvar::scourby
