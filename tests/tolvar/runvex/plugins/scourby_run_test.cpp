// Whole runs of the tolvar program with the clean plugin: the demo's clean
// file on the demo testbed, in job and in task scope, with and without the
// demo's logical testbed, and a clean that fails. Stand-ins for the
// optional grapher and telemetry packages (scourby_python/) record what
// they are handed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/lines.hpp"
#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using Words = std::vector<std::string>;

using test_support::kDemo;
const fs::path kStandIns =
    test_support::kSource / "tests" / "tolvar" / "runvex" / "plugins" / "scourby_python";

// Starts the real program for each run and judges it from outside, by its exit status, the files
// in the run directory, the logs and the report. The job and its script are the same in all tests;
// only the options differ.
class CleanRun : public test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The script prints one passing TAP result, and before it the testbed path it was given, which
    // lands in the task's log and can be searched there. It needs the execute bits to be run as a
    // program.
    os::fs::write_text(dir() / "ok.sh",
                       "#!/bin/sh\necho \"testbed: $TOLVAR_TESTBED_FILE\"\n"
                       "echo 1..1\necho 'ok 1 - fine'\n",
                       0755);
    // Two tasks run the same script, so tests can tell work done once per job from work done once
    // per task. The ids first and second reappear in file names, logs and drawings.
    os::fs::write_text(dir() / "job.py",
                       "from tolvar.runvex import run\n"
                       "def main(runtime):\n"
                       "    run('" +
                           (dir() / "ok.sh").string() +
                           "', taskid='first')\n"
                           "    run('" +
                           (dir() / "ok.sh").string() +
                           "', taskid='second')\n");
  }

  os::RunResult run_job(const Words& options) {
    Words words = {"run",
                   "job",
                   (dir() / "job.py").string(),
                   "--configuration",
                   (kDemo / "configuration.yaml").string(),
                   "--keepsake-dir",
                   run_dir().string(),
                   "--no-archive",
                   "--no-mail",
                   "--testbed-file",
                   (kDemo / "testbed.yaml").string()};
    // The caller's options come last, so a repeated one such as --testbed-file replaces the
    // default above.
    words.insert(words.end(), options.begin(), options.end());
    os::RunOptions run_options;
    run_options.env_update["PYTHONPATH"] = kStandIns.string();
    // Telemetry is recorded beside the run directory, not in it, so it is read from dir() while
    // the drawings are read from run_dir().
    run_options.env_update["SCOURBY_TELEMETRY_DIR"] = dir().string();
    return tolvar(words, run_options);
  }

  /// The clean plugin's records among a node's plugins.
  static List clean_records(const Dict& node) {
    List found;
    for (const Value& plugin : node.at("plugins").as_list())
      if (plugin.as_dict().at("name") == Value("ScourbyPlugin"))
        found.push_back(plugin);
    return found;
  }
  /// "R1=passed", ...: the sections of a clean record.
  static Words sections(const Value& record) {
    Words out;
    for (const Value& s : record.as_dict().at("sections").as_list())
      out.push_back(s.as_dict().at("id").as_text() + "=" +
                    s.as_dict().at("result").str());
    return out;
  }
  // Lists the files with clean or bring-up prefixes, sorted so that tests can compare exact lists.
  // The launched prefix is included to expose markers that a teardown should have removed.
  // testbed.static.yaml shares a prefix but is left out, so the expected lists need not name it.
  Words clean_files_in_run_dir() const {
    Words names;
    for (const auto& entry : fs::directory_iterator(run_dir())) {
      const std::string name = entry.path().filename().string();
      if ((name.starts_with("testbed") && name != "testbed.static.yaml") ||
          name.starts_with("bringup") || name.starts_with("launched"))
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  /// What the stand-in grapher was asked to draw by the clean plugin (the
  /// testbed plugin passes no task id).
  Words drawings() const {
    Words out;
    for (const std::string& line : test_support::lines_if_any(run_dir() / "drawings.jsonl")) {
      Value record = from_json(line);
      // A null id marks the testbed plugin's drawing. The clean plugin passes an empty string in
      // job scope, which is not null, so its record is kept and shows up as [].
      if (record.as_dict().at("task_id").is_null()) continue;
      // These three settings are the same for each drawing by the clean plugin, so they are
      // checked here and left out of the returned text.
      EXPECT_EQ(record.as_dict().at("view_graph"), Value(false));
      EXPECT_EQ(record.as_dict().at("clean_dot"), Value(true));
      EXPECT_EQ(record.as_dict().at("file_format"), Value("pdf"));
      std::string devices;
      // Joins the names with commas: R1 and R2 of testbed demo, drawn for task first, come out as
      // "[first] demo:R1,R2".
      for (const Value& d : record.as_dict().at("devices").as_list())
        devices += (devices.empty() ? "" : ",") + d.as_text();
      out.push_back("[" + record.as_dict().at("task_id").as_text() + "] " +
                    record.as_dict().at("testbed").as_text() + ":" + devices);
    }
    return out;
  }
};

TEST_F(CleanRun, JobScopeCleansTheDevicesOnceBeforeTheTasks) {
  const std::string clean = (kDemo / "clean.yaml").string();
  os::RunResult result = run_job({"--clean-file", clean, "--invoke-clean"});
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;

  EXPECT_EQ(clean_files_in_run_dir(),
            (Words{"testbed.clean.extended.yaml", "testbed.clean.yaml"}));
  // The plain copy must match the input byte for byte, comments and layout included; the extended
  // file is the parsed and completed form and is therefore checked by its content.
  EXPECT_EQ(os::fs::read_bytes(run_dir() / "testbed.clean.yaml"),
            os::fs::read_bytes(clean));
  EXPECT_EQ(mode_of(run_dir() / "testbed.clean.yaml"), 0600u);
  EXPECT_EQ(mode_of(run_dir() / "testbed.clean.extended.yaml"), 0600u);
  EXPECT_EQ(yaml::load_file(run_dir() / "testbed.clean.extended.yaml")
                .getattr("cleaners")
                .getattr("reset")
                .getattr("class"),
            Value("command"));

  const Value r = report();
  List records = clean_records(r.as_dict());
  ASSERT_EQ(records.size(), 1u);
  const Dict& record = records[0].as_dict();
  EXPECT_EQ(record.at("type"), Value("PreJobPlugin"));
  // In job scope the log is recorded by its bare name, whereas a task's record holds the full
  // path.
  EXPECT_EQ(record.at("logfile"), Value("JobLog.job"));
  EXPECT_EQ(record.at("extra"),
            Value(Dict{{"clean_files", Value::list({clean})}}));
  EXPECT_EQ(sections(records[0]), (Words{"R1=passed", "R2=passed"}));
  // A clean in job scope must not be repeated by the tasks, so their own plugin lists hold no
  // record of it.
  for (const char* id : {"first", "second"}) {
    EXPECT_TRUE(clean_records(task(r, id)).empty()) << id;
    EXPECT_EQ(task(r, id).at("result"), Value("passed"));
  }

  // The text echoed by the cleaning command is looked for in the job log, which proves that the
  // command ran for each device with that device's own image.
  const std::string joblog = os::fs::read_text(run_dir() / "JobLog.job");
  EXPECT_NE(joblog.find("resetting R1 (iosxe) with "
                        "/images/csr1000v-universalk9.17.03.04.bin"),
            std::string::npos)
      << joblog;
  EXPECT_NE(
      joblog.find("resetting R2 (iosxr) with /images/xrv9k-fullk9-x.7.3.2.iso"),
      std::string::npos);

  EXPECT_EQ(drawings(), (Words{"[] demo:R1,R2"}));
  // Telemetry gets one entry per task even though the clean ran only once: each task is handed the
  // clean files that applied to it.
  EXPECT_EQ(test_support::lines_if_any(dir() / "telemetry.jsonl"),
            (Words{R"({"clean_files": [")" + clean +
                       R"("], "plugin": "ScourbyPlugin", "task": "first"})",
                   R"({"clean_files": [")" + clean +
                       R"("], "plugin": "ScourbyPlugin", "task": "second"})"}));
}

TEST_F(CleanRun, TaskScopeCleansBeforeEachTaskInItsProcess) {
  const std::string clean = (kDemo / "clean.yaml").string();
  os::RunResult result = run_job(
      {"--clean-file", clean, "--invoke-clean", "--clean-scope", "task"});
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;

  // Each task writes its own pair of files with its id in the name, so the second task does not
  // overwrite those of the first.
  EXPECT_EQ(
      clean_files_in_run_dir(),
      (Words{"testbed_first.clean.extended.yaml", "testbed_first.clean.yaml",
             "testbed_second.clean.extended.yaml",
             "testbed_second.clean.yaml"}));
  const Value r = report();
  // The run itself has no clean record in this scope; the records sit under the tasks.
  EXPECT_TRUE(clean_records(r.as_dict()).empty());
  for (const char* id : {"first", "second"}) {
    SCOPED_TRACE(id);
    List records = clean_records(task(r, id));
    ASSERT_EQ(records.size(), 1u);
    const Dict& record = records[0].as_dict();
    EXPECT_EQ(record.at("type"), Value("PreTaskPlugin"));
    EXPECT_EQ(record.at("logfile"),
              Value((run_dir() / ("TaskLog." + std::string(id))).string()));
    EXPECT_EQ(record.at("extra"),
              Value(Dict{{"clean_files", Value::list({clean})}}));
    EXPECT_EQ(sections(records[0]), (Words{"R1=passed", "R2=passed"}));
  }
  // The runner's loggers write into the job log from task processes too.
  const std::string joblog = os::fs::read_text(run_dir() / "JobLog.job");
  // The second search starts one character after the first hit, so it succeeds only if the text
  // occurs twice, once for each task's clean.
  std::size_t first = joblog.find("resetting R2 (iosxr)");
  ASSERT_NE(first, std::string::npos) << joblog;
  EXPECT_NE(joblog.find("resetting R2 (iosxr)", first + 1), std::string::npos);
  EXPECT_EQ(drawings(), (Words{"[first] demo:R1,R2", "[second] demo:R1,R2"}));
}

TEST_F(CleanRun, ALogicalTestbedIsBroughtUpCleanedAndTornDown) {
  struct Row {
    const char* name;
    Words options;
    Words files;
    Words drawings;
  };
  // An empty options list stands for job scope, and the checks below use it as the switch between
  // the two scopes. The just-in-time file keeps one name in both, so in task scope the two tasks
  // share it, while state, launched and logical files are per task.
  const Row rows[] = {
      {"job scope",
       {},
       {"bringup.state.yaml", "testbed.clean.extended.yaml",
        "testbed.clean.yaml", "testbed.jit_clean.yaml", "testbed.launched.yaml",
        "testbed.logical.yaml"},
       {"[] demo-dynamic:R1,R2,R3"}},
      {"task scope",
       {"--clean-scope", "task"},
       {"bringup_first.state.yaml", "bringup_second.state.yaml",
        "testbed.jit_clean.yaml", "testbed_first.clean.extended.yaml",
        "testbed_first.clean.yaml", "testbed_first.launched.yaml",
        "testbed_first.logical.yaml", "testbed_second.clean.extended.yaml",
        "testbed_second.clean.yaml", "testbed_second.launched.yaml",
        "testbed_second.logical.yaml"},
       {"[first] demo-dynamic:R1,R2,R3", "[second] demo-dynamic:R1,R2,R3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file list and the drawings are compared exactly, so nothing from the previous row may
    // remain.
    fs::remove_all(run_dir());
    Words options = {"--clean-file", (kDemo / "clean.yaml").string(),
                     "--logical-testbed-file",
                     (kDemo / "logical_testbed.yaml").string(),
                     "--invoke-clean"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    os::RunResult result = run_job(options);
    ASSERT_EQ(result.status.code, 0) << result.out << result.err;

    // The launch markers are gone again: every bring-up was torn down.
    EXPECT_EQ(clean_files_in_run_dir(), row.files);
    for (const std::string& name : row.files) {
      // State files are compared by content and the others by their owner-only mode. The expected
      // taskid is cut from the name: in bringup_first.state.yaml the prefix takes 8 characters and
      // the first dot is at 13, so 5 characters from position 8 give first. Job scope has no task,
      // and the entry is null.
      if (name.starts_with("bringup")) {
        EXPECT_EQ(
            yaml::load_file(run_dir() / name),
            yaml::load("status: down\n"
                       "taskid: " +
                       std::string(row.options.empty()
                                       ? "null"
                                       : name.substr(8, name.find('.') - 8)) +
                       "\nlogical_testbed_file: " +
                       (kDemo / "logical_testbed.yaml").string() +
                       "\nlaunched: [R3]\n"))
            << name;
      } else {
        EXPECT_EQ(mode_of(run_dir() / name), 0600u) << name;
      }
    }
    const Value jit = yaml::load_file(run_dir() / "testbed.jit_clean.yaml");
    // R3 exists only through the bring-up, so its place in the device list and its images below
    // show that the bring-up's clean data was merged into the clean file.
    EXPECT_EQ(jit.getattr("cleaners").getattr("reset").getattr("devices"),
              Value::list({"R1", "R2", "R3"}));
    EXPECT_EQ(jit.getattr("devices").getattr("R3").getattr("images"),
              Value::list({"/images/csr1000v-universalk9.17.03.04.bin"}));

    // Each task's script got the launched topology as its testbed file.
    for (const char* id : {"first", "second"}) {
      // In job scope both tasks are given the one launched file; in task scope each gets the file
      // named after itself.
      const fs::path launched =
          run_dir() / (row.options.empty()
                           ? std::string("testbed.launched.yaml")
                           : "testbed_" + std::string(id) + ".launched.yaml");
      // The newline after the path makes the match cover the whole line, so a longer path that
      // merely starts the same does not pass.
      EXPECT_NE(os::fs::read_text(run_dir() / ("TaskLog." + std::string(id)))
                    .find("testbed: " + launched.string() + "\n"),
                std::string::npos)
          << id;
      EXPECT_EQ(yaml::load_file(launched).getattr("devices").getattr("R3")
                    .getattr("os"),
                Value("iosxe"));
      // Only R3 was launched, but the file describes the whole topology, so R1 must still be in it
      // for the script to use.
      EXPECT_TRUE(
          yaml::load_file(launched).getattr("devices").as_dict().contains("R1"));
    }

    const Value r = report();
    List records = clean_records(r.as_dict());
    // The same three device results are expected in either scope, but they move from the run's
    // plugin list to that of each task.
    if (row.options.empty()) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(sections(records[0]),
                (Words{"R1=passed", "R2=passed", "R3=passed"}));
    } else {
      EXPECT_TRUE(records.empty());
      for (const char* id : {"first", "second"}) {
        List task_records = clean_records(task(r, id));
        ASSERT_EQ(task_records.size(), 1u) << id;
        EXPECT_EQ(sections(task_records[0]),
                  (Words{"R1=passed", "R2=passed", "R3=passed"}));
      }
    }
    EXPECT_EQ(drawings(), row.drawings);
  }
}

TEST_F(CleanRun, AFailingCleanCommandIsTheStagesErrorAndFailsTheRun) {
  // Cleaners are numbered from 1 in file order, so broken is cleaner 2 in the messages below. The
  // word true is quoted because YAML would otherwise read it as a boolean and not as a command
  // name. The bring-up uses marker files, so its teardown can be observed.
  os::fs::write_text(
      dir() / "failing.yaml",
      "cleaners:\n"
      "  fine: {class: command, devices: [R1], command: [\"true\"]}\n"
      "  broken:\n"
      "    class: command\n"
      "    devices: [R2]\n"
      "    command: [sh, -c, 'echo flash full; exit 3']\n"
      "bringup:\n"
      "  local:\n"
      "    launch: [touch, '{keepsake_dir}/launched.{device}']\n"
      "    teardown: [rm, '{keepsake_dir}/launched.{device}']\n");
  os::RunResult result = run_job(
      {"--clean-file", (dir() / "failing.yaml").string(), "--invoke-clean",
       "--logical-testbed-file", (kDemo / "logical_testbed.yaml").string()});
  // Both tasks pass, so the status 1 comes from the failed clean alone.
  EXPECT_EQ(result.status.code, 1) << result.out << result.err;

  const std::string error =
      "CleanError: Clean failed on device R2: the command of cleaner 2 "
      "(command) on device R2 exited with status 3";
  const std::string joblog = os::fs::read_text(run_dir() / "JobLog.job");
  EXPECT_NE(joblog.find("Caught error in plugin 'ScourbyPlugin':"),
            std::string::npos)
      << joblog;
  EXPECT_NE(joblog.find(error), std::string::npos) << joblog;
  // The failing command's own output has to reach the job log too, since its exit status alone
  // does not tell what went wrong.
  EXPECT_NE(joblog.find("flash full"), std::string::npos);

  const Value r = report();
  List records = clean_records(r.as_dict());
  ASSERT_EQ(records.size(), 1u);
  // R1 keeps its passed result because its cleaner succeeded before R2's failed. R3 has no
  // section, as neither cleaner lists it.
  EXPECT_EQ(sections(records[0]), (Words{"R1=passed", "R2=failed"}));
  // The device's cause reaches the report beside its result.
  const Value& failed = records[0].as_dict().at("sections").as_list()[1];
  EXPECT_EQ(failed.as_dict().get("reason"),
            Value("the command of cleaner 2 (command) on device R2 exited "
                  "with status 3"));
  // Searched as one string, so the reason has to follow the result directly within the same XML
  // element.
  EXPECT_NE(os::fs::read_text(run_dir() / "report.xml")
                .find("result=\"failed\" reason=\"the command of cleaner 2 "
                      "(command) on device R2 exited with status 3\""),
            std::string::npos);
  // The bring-up was torn down when the clean failed, and the job ran on.
  EXPECT_FALSE(fs::exists(run_dir() / "launched.R3"));
  EXPECT_EQ(yaml::load_file(run_dir() / "bringup.state.yaml").getattr("status"),
            Value("down"));
  EXPECT_EQ(task(r, "first").at("result"), Value("passed"));
  EXPECT_EQ(task(r, "second").at("result"), Value("passed"));
}

TEST_F(CleanRun, EitherPdbSpellingShowsTheCleanCommandsAtInfo) {
  const std::string command_line =
      "Running the command of cleaner 1 (command) on device R1:";
  // The empty string is the control case: no flag is added for it, and the command line must then
  // be missing from the program's output.
  for (const char* flag : {"-pdb", "--pdb", ""}) {
    SCOPED_TRACE(flag);
    fs::remove_all(run_dir());
    Words options = {"--clean-file", (kDemo / "clean.yaml").string(),
                     "--invoke-clean"};
    if (*flag) options.push_back(flag);
    os::RunResult result = run_job(options);
    EXPECT_EQ(result.status.code, 0) << result.out << result.err;
    // Compares two truths, so it fails in both directions: with -pdb or --pdb the line must be on
    // standard output, and with no flag it must not be.
    EXPECT_EQ(result.out.find(command_line) != std::string::npos, *flag != 0)
        << result.out;
  }
}

TEST_F(CleanRun, WithoutCleanOptionsOnlyTheExtendedFileIsWritten) {
  os::RunResult result = run_job({});
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;
  EXPECT_EQ(clean_files_in_run_dir(), (Words{"testbed.clean.extended.yaml"}));
  // Without a clean file the extended file still carries both top-level keys, as empty mappings,
  // and there is no plain copy because there was nothing to copy.
  EXPECT_EQ(yaml::load_file(run_dir() / "testbed.clean.extended.yaml"),
            yaml::load("{cleaners: {}, devices: {}}"));
  EXPECT_TRUE(clean_records(report().as_dict()).empty());
  // The drawing does not depend on any clean option.
  EXPECT_EQ(drawings(), (Words{"[] demo:R1,R2"}));
}

TEST_F(CleanRun, AGrapherThatFailsIsAWarning) {
  os::fs::write_text(dir() / "broken.yaml",
                     "testbed: {name: broken}\ndevices: {R1: {os: iosxe}}\n");
  // This --testbed-file follows the demo's in the command line and takes its place.
  os::RunResult result =
      run_job({"--testbed-file", (dir() / "broken.yaml").string()});
  // A drawing is an extra, so its failure must not change the exit status; it shows only as a
  // warning in the job log.
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;
  const std::string joblog = os::fs::read_text(run_dir() / "JobLog.job");
  EXPECT_NE(
      joblog.find("%WARNING: The grapher has failed, if any files named " +
                  (run_dir() / "broken").string() +
                  " were created, they are corrupted\n"),
      std::string::npos)
      << joblog;
  EXPECT_EQ(joblog.find("UNABLE TO MAP"), std::string::npos);
}

}  // namespace
}  // namespace tolvar
