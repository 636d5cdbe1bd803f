/*
 * Runs ScourbyEngine against a small testbed, mostly with a real shell script as the cleaning
 * command. An engine is built from cleaner definitions and handed groups of devices, or the whole
 * testbed; the tests then compare what it left behind: the lines the script appended to a calls
 * file, the sections the reporter recorded, and the entries captured from a logger. The FAIL
 * environment variable picks the devices whose command fails, and it has to be set before the
 * clean starts because the script reads it from the environment it inherits. Further tests cover
 * the clean data stored on the testbed, the refusal of unusable definitions, and cleaner classes
 * registered by name.
 */
#include "tolvar/scourby/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/lines.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/support.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/scourby/cleaners.hpp"
#include "tolvar/scourby/recording_reporter.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"

namespace tolvar::scourby::engine {
namespace {

namespace fs = std::filesystem;
using runvex::testing::LogCapture;
using runvex::testing::LogEntry;
using testing::Sections;
using Lines = std::vector<std::string>;

// The logger handed to clean and clean_testbed. The static update_testbed takes no logger, so its
// warnings are captured under another name.
constexpr std::string_view kLogger = "scourby.engine.test";

// Each test gets its own instance, and so its own directory, testbed and recorder; calls and
// sections of one test cannot leak into the next.
class CleanEngineTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The three devices differ in what they lack, so that the fallbacks show: R1 has an alias but
    // no platform, R2 a platform but no alias, and R3 nothing but its name.
    testbed_ = Value(topology::loader::load_mapping(Dict{
        {"testbed", Dict{{"name", "lab"}}},
        {"devices", Dict{{"R1", Dict{{"os", "iosxe"}, {"alias", "edge"}}},
                         {"R2", Dict{{"os", "iosxr"}, {"platform", "xrv"}}},
                         {"R3", Dict{}}}}}));
    // Records its words, one line per call, and fails for the devices
    // named in FAIL ("R2 R3").
    script_ = (dir() / "clean.sh").string();
    // The call is recorded before the FAIL loop, so a device that fails still appears in calls().
    // $FAIL is left unquoted so that the shell splits it: "R1 R3" makes two rounds, and an unset
    // FAIL makes none and leads to exit 0. The file must be executable because the cleaner's
    // command names the script itself as its program.
    os::fs::write_text(
        script_,
        "#!/bin/sh\n"
        "echo \"$*\" >> '" +
            calls_path() +
            "'\n"
            "echo \"cleaning $1\"\n"
            "for f in $FAIL; do [ \"$f\" = \"$1\" ] && exit 3; done\n"
            "exit 0\n",
        0755);
  }
  void TearDown() override { ::unsetenv("FAIL"); }

  std::string calls_path() const { return (dir() / "calls").string(); }
  // When no command has run there is no calls file, and the result is an empty list rather than an
  // error.
  Lines calls() const { return test_support::lines_if_any(calls_path()); }
  topology::DevicePtr device(const std::string& name) const {
    return std::dynamic_pointer_cast<topology::Testbed>(testbed_.as_object())
        ->device(name);
  }
  // Builds a definition whose command is the script, the {device} placeholder and then the extra
  // words. The first word the script records is therefore the device's name: with "--password" as
  // an extra word, R1 is recorded as "R1 --password".
  Value command_cleaner(List devices, List extra_words = {}) const {
    List command = {script_, "{device}"};
    command.insert(command.end(), extra_words.begin(), extra_words.end());
    return Value(Dict{{"class", "command"},
                      {"devices", Value(std::move(devices))},
                      {"command", Value(std::move(command))}});
  }
  // The false turns debug off, so command lines are logged at DEBUG. The engine is given the
  // address of a fixture member, which outlives an engine local to a test body.
  ScourbyEngine engine(const List& definitions) {
    return ScourbyEngine::from_cleandefs(definitions, false, &reporter_);
  }

  Value testbed_;
  std::string script_;
  // The order of these three members matters: top_ is built on runtime_ and reporter_ on top_, and
  // C++ initialises members in the order they are declared.
  runvex::Runtime runtime_;
  runvex::testing::StubReporter top_{runtime_};
  testing::SectionRecorder reporter_{top_};
};

TEST_F(CleanEngineTest, GroupsAreCleanedInOrderEachDeviceItsOwnSection) {
  // The definition lists R1 before R2 while the first group asks for R2 before R1. The calls come
  // out as R2, R1, R3, so the groups set the order and not the cleaner's own list.
  ScourbyEngine e = engine({command_cleaner({"R1", "R2", "R3"})});
  LogCapture log(kLogger);
  e.clean({{device("R2"), device("R1")}, {device("R3")}}, nullptr,
          log::get_logger(kLogger));
  EXPECT_EQ(calls(), (Lines{"R2", "R1", "R3"}));
  EXPECT_EQ(reporter_.sections,
            (Sections{"R2 passed", "R1 passed", "R3 passed"}));
  // Stops the test on a shorter log, for which begin() + 4 below would be undefined. The four
  // entries compared are those of R2, the first device cleaned.
  ASSERT_GE(log.entries().size(), 4u);
  EXPECT_EQ(
      std::vector<LogEntry>(log.entries().begin(), log.entries().begin() + 4),
      (std::vector<LogEntry>{
          {log::kDebug, "Cleaning device R2"},
          {log::kDebug,
           "Running the command of cleaner 1 (command) on "
           "device R2: ['" +
               script_ + "', 'R2']"},
          {log::kInfo,
           "Output of the command of cleaner 1 (command) on device "
           "R2:\ncleaning R2"},
          {log::kInfo, "Device R2 is clean."}}));
}

TEST_F(CleanEngineTest, AFailedGroupIsFinishedAndTheRestLeftAlone) {
  ::setenv("FAIL", "R1", 1);
  ScourbyEngine e = engine({command_cleaner({"R1", "R2", "R3"})});
  LogCapture log(kLogger);
  try {
    e.clean({{device("R1"), device("R2")}, {device("R3")}}, nullptr,
            log::get_logger(kLogger));
    ADD_FAILURE() << "no error";
  } catch (const CleanError& error) {
    // With one failed device, its reason follows the name directly; the form for several devices
    // is different.
    EXPECT_EQ(std::string(error.what()),
              "Clean failed on device R1: the command of cleaner 1 (command) "
              "on device R1 exited with status 3");
    EXPECT_EQ(error.failed_devices(), (Lines{"R1"}));
  }
  // R1 exits with 3, yet R2 in the same group still runs. R3 is in the next group and has neither
  // a call nor a section.
  EXPECT_EQ(calls(), (Lines{"R1", "R2"}));
  EXPECT_EQ(reporter_.sections,
            (Sections{"R1 failed: the command of cleaner 1 (command) on device "
                      "R1 exited with status 3",
                      "R2 passed"}));
  // Groups are counted from 1 in the message, so the group at index 0 is "group 1".
  const LogEntry not_cleaned{
      log::kError,
      "The remaining device groups are not cleaned: group 1 has a failed "
      "device."};
  EXPECT_NE(std::find(log.entries().begin(), log.entries().end(), not_cleaned),
            log.entries().end());
}

TEST_F(CleanEngineTest, SeveralFailedDevicesAreAllNamed) {
  ::setenv("FAIL", "R1 R3", 1);
  ScourbyEngine e = engine({command_cleaner({"R1", "R3"})});
  try {
    // R2 is selected, but no cleaner names it.
    e.clean({{device("R1"), device("R2"), device("R3")}}, nullptr,
            log::get_logger(kLogger));
    ADD_FAILURE() << "no error";
  } catch (const CleanError& error) {
    // For several failures the names come first and each reason follows in brackets as "name:
    // reason". R2 counts as failed because the caller put it in a group explicitly; clean_testbed
    // instead leaves out devices that no cleaner names.
    EXPECT_EQ(std::string(error.what()),
              "Clean failed on devices R1, R2, R3 (R1: the command of cleaner "
              "1 (command) on device R1 exited with status 3; R2: no cleaner "
              "names device R2; R3: the command of cleaner 1 (command) on "
              "device R3 exited with status 3)");
    EXPECT_EQ(error.failed_devices(), (Lines{"R1", "R2", "R3"}));
  }
}

TEST_F(CleanEngineTest, EveryCleanerOfADeviceRunsAndANoopCleanerClaimsNothing) {
  // Cleaners are numbered by their place in this list, which makes the noop one "cleaner 1". R1
  // has that one alone and ends as skipped; R2 has both, and one cleaner that acted is enough for
  // it to pass.
  ScourbyEngine e = engine({
      Value(Dict{{"class", "noop"}, {"devices", Value::list({"R1", "R2"})}}),
      command_cleaner({"R2"}),
  });
  LogCapture log(kLogger);
  e.clean({{device("R1"), device("R2")}}, nullptr, log::get_logger(kLogger));
  EXPECT_EQ(calls(), (Lines{"R2"}));
  EXPECT_EQ(
      reporter_.sections,
      (Sections{"R1 skipped: no cleaner acted on device R1", "R2 passed"}));
  EXPECT_EQ(log.entries()[1],
            (LogEntry{log::kDebug,
                      "cleaner 1 (noop) did nothing to device R1: it is a noop "
                      "cleaner."}));
  // The closing line differs from the "is clean." line of a device that was acted on, so the log
  // does not claim a clean that never took place.
  EXPECT_EQ(log.entries()[2],
            (LogEntry{log::kInfo, "Nothing was done to device R1."}));
}

TEST_F(CleanEngineTest, NothingToCleanIsAWarningAndNoSection) {
  // R9 is not in the testbed. A cleaner may name such a device without an error when the engine is
  // built; it just has nothing to act on.
  ScourbyEngine e = engine({command_cleaner({"R9"})});
  // The warning is the whole log expected of the call, not one entry among others.
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string warning;
  };
  // The two entry points word their warning differently: clean speaks of the selected devices,
  // clean_testbed of the devices cleaners name, adding the testbed's name when there is a testbed.
  const Row rows[] = {
      {"empty groups",
       [&] {
         // Two groups without devices are treated like no groups at all.
         e.clean({{}, {}}, nullptr, log::get_logger(kLogger));
       },
       "Nothing to clean: none of the selected devices is in the testbed."},
      {"no groups", [&] { e.clean({}, nullptr, log::get_logger(kLogger)); },
       "Nothing to clean: none of the selected devices is in the testbed."},
      {"a testbed no cleaner names",
       [&] { e.clean_testbed(testbed_, nullptr, log::get_logger(kLogger)); },
       "Nothing to clean: no cleaner names a device of the testbed 'lab'."},
      {"no testbed",
       [&] { e.clean_testbed(Value(), nullptr, log::get_logger(kLogger)); },
       "Nothing to clean: no cleaner names a device of the testbed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The capture must exist before the call, and a new one per row keeps an earlier row's warning
    // from satisfying this one.
    LogCapture log(kLogger);
    row.call();
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{{log::kWarning, row.warning}}));
    EXPECT_TRUE(reporter_.sections.empty());
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(CleanEngineTest,
       TheWholeTestbedMeansTheDevicesCleanersNameInTestbedOrder) {
  // The cleaner's order is R3, R1, R9, but the calls follow the testbed: R1, then R3. R2 is in the
  // testbed without a cleaner and is passed over, not failed, and R9 is ignored.
  ScourbyEngine e = engine({command_cleaner({"R3", "R1", "R9"})});
  e.clean_testbed(testbed_, nullptr, log::get_logger(kLogger));
  EXPECT_EQ(calls(), (Lines{"R1", "R3"}));
}

TEST_F(CleanEngineTest, CommandWordsAreFilledInPerDevice) {
  // Clean data may be keyed by alias, so "edge" reaches R1. A null entry, as for R2, is accepted
  // and means no images. R9 is unknown to the testbed, which does not stop the others from being
  // stored.
  ScourbyEngine::update_testbed(
      testbed_,
      Dict{{"edge", Dict{{"images", Value::list({"/a.bin", "/b.bin"})}}},
           {"R2", Value()},
           {"R9", Dict{{"images", Value::list({"/x"})}}}});
  // The brackets around {platform} make an empty value visible in the recorded line. {print $1}
  // looks like a placeholder but is not one, and has to reach the command unchanged.
  ScourbyEngine e = engine({command_cleaner(
      {"R1", "R2", "R3"},
      {"{os}", "{alias}", "[{platform}]", "{taskid}", "{images}", "{print $1}"})});
  runvex::Task task("T-1", "script.py", {});
  e.clean({{device("R1"), device("R2"), device("R3")}}, &task,
          log::get_logger(kLogger));
  // {images} becomes one word per path, and no word at all when there are none. The other
  // placeholders always leave a word, even an empty one: R3 has no os, which "$*" shows as two
  // spaces in "R3  R3". The second R3 is the alias, which falls back to the device's name.
  EXPECT_EQ(calls(),
            (Lines{"R1 iosxe edge [] T-1 /a.bin /b.bin {print $1}",
                   "R2 iosxr R2 [xrv] T-1 {print $1}",
                   "R3  R3 [] T-1 {print $1}"}));

  // New clean data replaces the old; a device left out has none.
  ScourbyEngine::update_testbed(
      testbed_, Dict{{"R2", Dict{{"images", Value::list({"/c"})}}}});
  // The script appends, so the lines of the first clean must go before the next comparison.
  fs::remove(calls_path());
  e.clean({{device("R1"), device("R2")}}, nullptr, log::get_logger(kLogger));
  // R1 was left out of the second update and has lost /a.bin and /b.bin. Without a task {taskid}
  // is an empty word, hence the two spaces before {print $1} for R1.
  EXPECT_EQ(calls(), (Lines{"R1 iosxe edge []  {print $1}",
                            "R2 iosxr R2 [xrv]  /c {print $1}"}));
}

TEST_F(CleanEngineTest, ACommandIsToldTheRunsTestbedFileDirectoryAndTask) {
  ::setenv("TOLVAR_TASKID", "stale", 1);
  // The command writes to a file of its own because it prints the variables instead of calling the
  // fixture's script.
  const std::string shown = (dir() / "env").string();
  // In the shell, ${TOLVAR_TASKID-unset} gives "unset" only when the variable is absent; an empty
  // one would print as nothing. That lets the test tell a removed variable from an emptied one.
  // The engine does not take these braces for a placeholder.
  ScourbyEngine e = ScourbyEngine::from_cleandefs(
      {Value(Dict{{"class", "command"},
                  {"devices", Value::list({"R1"})},
                  {"command",
                   Value::list({"sh", "-c",
                                "echo \"$TOLVAR_TESTBED_FILE|$TOLVAR_RUNINFO_DIR|"
                                "${TOLVAR_TASKID-unset}\" >> " +
                                    shown})}})},
      false, &reporter_,
      {.testbed_file = "/lab/testbed.yaml", .runinfo_dir = "/runs/r1"});
  runvex::Task task("T-1", "script.py", {});
  e.clean({{device("R1")}}, &task, log::get_logger(kLogger));
  e.clean({{device("R1")}}, nullptr, log::get_logger(kLogger));
  ::unsetenv("TOLVAR_TASKID");
  // The "stale" value of the test's own process appears in neither line: the first clean replaces
  // it with T-1, and the second, which has no task, removes it.
  EXPECT_EQ(os::fs::read_text(shown),
            "/lab/testbed.yaml|/runs/r1|T-1\n/lab/testbed.yaml|/runs/r1|unset\n");
}

TEST_F(CleanEngineTest, ACommandsSecretsStayOutOfTheLog) {
  ScourbyEngine e = ScourbyEngine::from_cleandefs(
      {command_cleaner({"R1"}, {"--password", "s3cret", "--token=t0k"})}, true,
      &reporter_);
  LogCapture log(kLogger);
  e.clean({{device("R1")}}, nullptr, log::get_logger(kLogger));
  // The script receives the real words; masking touches the logged copy alone. It covers a secret
  // in the word after its option as well as one joined to the option by "=".
  EXPECT_EQ(calls(), (Lines{"R1 --password s3cret --token=t0k"}));
  // With debug the command line is logged at INFO.
  EXPECT_EQ(
      log.entries()[1],
      (LogEntry{log::kInfo,
                "Running the command of cleaner 1 (command) on device R1: ['" +
                    script_ +
                    "', 'R1', '--password', '********', "
                    "'--token=********']"}));
}

TEST_F(CleanEngineTest, UpdateTestbedChecksTheEntriesAndNamesStrangers) {
  // This warning goes to the engine's own logger, so the capture listens there and not on kLogger.
  LogCapture log("tolvar.scourby.engine");
  ScourbyEngine::update_testbed(testbed_, Dict{{"R9", Dict()}});
  EXPECT_EQ(log.entries(),
            (std::vector<LogEntry>{{log::kWarning,
                                    "The clean file has clean data for device "
                                    "'R9', which the testbed 'lab' does not "
                                    "have."}}));
  try {
    // The shape of each entry is checked even when there is no testbed to store it on, so the null
    // testbed does not hide the bad entry.
    ScourbyEngine::update_testbed(Value(), Dict{{"R1", Value::list({"x"})}});
    ADD_FAILURE() << "accepted";
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the clean data of device 'R1' must be a mapping, not list");
  }
  // Null stands for no testbed, but any other value that is not one, such as this text, is refused
  // even when there is no clean data to store.
  EXPECT_THROW(ScourbyEngine::update_testbed(Value("lab"), Dict()), TypeError);
}

TEST_F(CleanEngineTest, ACommandThatCannotFinishIsTheDevicesFailure) {
  struct Row {
    const char* name;
    List command;
    // Null means that the definition gets no timeout key.
    Value timeout;
    // Empty where the system words the failure; then the section only has to mention the program.
    std::string reason;
  };
  // Sleeping for 5 s against limits of 0.2 s and 1 s leaves a wide margin on a slow machine. The
  // limit is printed as it was given, so the whole number reads "1 s" and not "1.0 s". With $$ the
  // shell kills itself, which ends it by a signal instead of an exit status.
  const Row rows[] = {
      {"timeout",
       {"sleep", "5"},
       0.2,
       "the command of cleaner 1 (command) on device R1 timed out after 0.2 s"},
      {"timeout of whole seconds",
       {"sleep", "5"},
       1,
       "the command of cleaner 1 (command) on device R1 timed out after 1 s"},
      {"killed",
       {"sh", "-c", "kill -9 $$"},
       Value(),
       "the command of cleaner 1 (command) on device R1 was killed by signal "
       "9"},
      {"missing program",
       {(dir() / "no-such-program").string()},
       Value(),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one recorder; without this, sections[0] would still be the first row's.
    reporter_.sections.clear();
    Dict definition{{"class", "command"},
                    {"devices", Value::list({"R1"})},
                    {"command", Value(row.command)}};
    if (!row.timeout.is_null()) definition.set("timeout", row.timeout);
    ScourbyEngine e = engine({Value(definition)});
    // A timeout, a signal and a program that cannot be started all surface as the same CleanError,
    // so the cause is read from the section below.
    EXPECT_THROW(e.clean({{device("R1")}}, nullptr, log::get_logger(kLogger)),
                 CleanError);
    // Ends the test if there is no section, since the lines below index the first one.
    ASSERT_EQ(reporter_.sections.size(), 1u);
    if (!row.reason.empty()) {
      EXPECT_EQ(reporter_.sections[0], "R1 failed: " + row.reason);
    } else {
      EXPECT_NE(reporter_.sections[0].find("no-such-program"),
                std::string::npos)
          << reporter_.sections[0];
    }
  }
}

TEST_F(CleanEngineTest, DefinitionsItCannotUseAreRefused) {
  struct Row {
    const char* name;
    Value definition;
    std::string error;
  };
  // A message says "cleaner definition 1" until a class name has been read, and "cleaner 1 (noop)"
  // from then on. The known classes are spelled out here, so the expected text relies on no
  // further class having been registered in this process before this test runs.
  const Row rows[] = {
      {"not a mapping", Value("noop"),
       "cleaner definition 1 must be a mapping, not str"},
      {"no class", Value(Dict{{"devices", Value::list({"R1"})}}),
       "cleaner definition 1 needs a 'class' naming a cleaner"},
      {"unknown class",
       Value(Dict{{"class", "reboot"}, {"devices", Value::list({"R1"})}}),
       "cleaner 1 (reboot): unknown cleaner class 'reboot' (known: command, "
       "noop)"},
      {"no devices", Value(Dict{{"class", "noop"}}),
       "cleaner 1 (noop): 'devices' must be a non-empty list of words"},
      {"no command",
       Value(Dict{{"class", "command"}, {"devices", Value::list({"R1"})}}),
       "cleaner 1 (command): 'command' must be a non-empty list of words"},
      {"a shell string",
       Value(Dict{{"class", "command"},
                  {"devices", Value::list({"R1"})},
                  {"command", "reset R1"}}),
       "cleaner 1 (command): 'command' must be a non-empty list of words"},
      {"a bad timeout",
       Value(Dict{{"class", "command"},
                  {"devices", Value::list({"R1"})},
                  {"command", Value::list({"true"})},
                  {"timeout", 0}}),
       "cleaner 1 (command): 'timeout' must be a positive number of seconds"},
      {"an unknown placeholder",
       Value(Dict{{"class", "command"},
                  {"devices", Value::list({"R1"})},
                  {"command", Value::list({"reset", "--os={OS}"})}}),
       "cleaner 1 (command): 'command': unknown placeholder {OS} (known: "
       "{alias}, {device}, {images}, {os}, {platform}, {taskid})"},
      {"images inside a word",
       Value(Dict{{"class", "command"},
                  {"devices", Value::list({"R1"})},
                  {"command", Value::list({"flash", "--image={images}"})}}),
       "cleaner 1 (command): 'command': {images} must be a word of its own"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // The refusal comes while the engine is being built, before any device could be touched, so
      // no reporter is needed.
      ScourbyEngine::from_cleandefs({row.definition}, false, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

TEST_F(CleanEngineTest, ARegisteredCleanerClassIsUsedByName) {
  // Static because a member function of a local class cannot use the automatic variables of the
  // function around it.
  static std::vector<std::string> seen;
  class Recorder : public cleaners::Cleaner {
   public:
    cleaners::Outcome clean(const cleaners::CleanRequest& request) override {
      // Joins what the request carries into one text, such as "R3/T-2", so that one comparison
      // covers the device and the task.
      seen.push_back(request.device.name() + "/" + request.taskid);
      return cleaners::Outcome::cleaned;
    }
  };
  // A second registration under the same name throws and an entry stays for the life of the
  // process, so the class is added only when it is absent.
  if (!cleaners::is_registered("recorder")) {
    cleaners::register_cleaner("recorder", [](const std::string&, const Dict&) {
      return std::make_unique<Recorder>();
    });
  }
  try {
    cleaners::register_cleaner("noop", [](const std::string&, const Dict&) {
      return std::make_unique<Recorder>();
    });
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cleaner class 'noop' is already registered");
  }
  // The refused "noop" has changed nothing: the list holds the two built-in names and the new one,
  // in sorted order.
  EXPECT_EQ(cleaners::registered_names(),
            (Lines{"command", "noop", "recorder"}));
  // Without a reporter nothing is reported, and the clean is the same.
  ScourbyEngine e = ScourbyEngine::from_cleandefs(
      {Value(Dict{{"class", "recorder"}, {"devices", Value::list({"R3"})}})},
      false, nullptr);
  // The whole testbed is handed over, but the cleaner names R3 alone, so a single entry is
  // recorded, with this task's id.
  runvex::Task task("T-2", "script.py", {});
  e.clean_testbed(testbed_, &task, log::get_logger(kLogger));
  EXPECT_EQ(seen, (Lines{"R3/T-2"}));
}

}  // namespace
}  // namespace tolvar::scourby::engine
