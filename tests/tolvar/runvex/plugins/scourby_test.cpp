/*
 * Drives the clean plugin through its parser and its pre_job and pre_task hooks, checking the
 * files left in the run directory, the captured log and the values the plugin exposes. Most tests
 * are tables of rows: a row sets options, task keywords or the testbed, runs one stage, then
 * compares the outcome. Rows share the fixture's runtime, run directory and plugin_, so a loop has
 * to reset what it relies on before it calls run_stage. A stage that succeeds returns nullopt, and
 * one that fails returns traceback text.
 */
#include "tolvar/runvex/plugins/scourby.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/log/utils.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/plugins/scourby_fixture.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

using namespace scourby_testing;
using testing::LogCapture;
using testing::LogEntry;

// Both spellings run through the same body, so the legacy single-dash form cannot drift from the
// current one in its defaults, its stored keys or its help text.
TEST_F(ScourbyPluginTest, TheOptionGroupsInEitherForm) {
  struct Row {
    const char* name;
    bool legacy;
    std::string prefix;  // before the option's words
    char joiner;
  };
  const Row rows[] = {{"current", false, "--", '-'},
                      {"legacy", true, "-", '_'}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Builds the spelling for the row from one underscore name: "clean_file" becomes
    // "--clean-file" in the current form and stays "-clean_file" in the legacy one. Spaces in the
    // words are left alone, which the hidden-option check further down depends on.
    auto option = [&](std::string words) {
      std::replace(words.begin(), words.end(), '_', row.joiner);
      return row.prefix + words;
    };
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    EXPECT_EQ(&ScourbyPlugin::configure_parser(parser, row.legacy), &parser);

    // The whole namespace is compared, so an option added to the parser has to be added here too.
    // An option that was not given is None rather than an empty list, and the deprecated image
    // options have keys of their own, apart from their replacements.
    Namespace defaults = parser.parse_args({});
    EXPECT_EQ(Value(defaults.items()),
              Value(Dict{{"clean_files", Value()},
                         {"clean_devices", Value()},
                         {"clean_scope", "job"},
                         {"invoke_clean", false},
                         {"device_image_deprecated", Value()},
                         {"os_image_deprecated", Value()},
                         {"clean_separator", ":"},
                         {"device_image", Value()},
                         {"os_image", Value()},
                         {"group_image", Value()},
                         {"platform_image", Value()},
                         {"image_set", Value()},
                         {"logical_testbed_file", Value()}}));

    // Three ways of collecting words are mixed here. A repeated clean_file replaces the earlier
    // list, so a.yaml and b.yaml are lost and c.yaml remains. A repeated clean_device_image
    // appends one inner list per use, giving [[R1:/a, R2:/b], [R3:/c]]. The clean_devices option
    // accepts no words at all and then yields an empty list, which is distinct from the None of an
    // absent option.
    Namespace given = parser.parse_args({option("clean_file"),
                                         "a.yaml",
                                         "b.yaml",
                                         option("clean_file"),
                                         "c.yaml",
                                         option("clean_devices"),
                                         option("clean_scope"),
                                         "task",
                                         option("invoke_clean"),
                                         option("clean_device_image"),
                                         "R1:/a",
                                         "R2:/b",
                                         option("clean_device_image"),
                                         "R3:/c",
                                         option("clean_image"),
                                         "R1:/old",
                                         option("clean_separator"),
                                         "=",
                                         option("logical_testbed_file"),
                                         "l.yaml"});
    EXPECT_EQ(given.get("clean_files"), Value::list({"c.yaml"}));
    EXPECT_EQ(given.get("clean_devices"), Value::list({}));
    EXPECT_EQ(given.get("clean_scope"), Value("task"));
    EXPECT_EQ(given.get("invoke_clean"), Value(true));
    EXPECT_EQ(
        given.get("device_image"),
        Value::list({Value::list({"R1:/a", "R2:/b"}), Value::list({"R3:/c"})}));
    EXPECT_EQ(given.get("device_image_deprecated"),
              Value::list({Value::list({"R1:/old"})}));
    EXPECT_EQ(given.get("clean_separator"), Value("="));
    EXPECT_EQ(given.get("logical_testbed_file"), Value("l.yaml"));

    // The scope is a closed choice, so a near miss such as "jobs" is refused while parsing instead
    // of reaching the plugin.
    EXPECT_THROW(parser.parse_args({option("clean_scope"), "jobs"}),
                 cli::UsageError);
    // A parser configured for one form must refuse the other form's spelling.
    const std::string other = row.legacy ? "--clean-file" : "-clean_file";
    EXPECT_THROW(parser.parse_args({other, "a.yaml"}), cli::UsageError);

    const std::string help = parser.format_help();
    const std::size_t clean = help.find("\nClean:\n");
    const std::size_t bringup = help.find("\nBringup:\n");
    ASSERT_NE(clean, std::string::npos) << help;
    ASSERT_NE(bringup, std::string::npos) << help;
    // Every search starts at the previous match, so the loop checks the order of the options as
    // well as their presence. The upper bound at the Bringup heading keeps them inside the Clean
    // group.
    std::size_t last = clean;
    for (const char* visible :
         {"clean_file", "clean_devices", "clean_scope", "invoke_clean",
          "clean_device_image", "clean_os_image", "clean_group_image",
          "clean_platform_image", "clean_image_json"}) {
      const std::size_t at = help.find("\n  " + option(visible), last);
      EXPECT_NE(at, std::string::npos) << visible << "\n" << help;
      EXPECT_LT(at, bringup) << visible;
      last = at;
    }
    EXPECT_NE(help.find("\n  " + option("logical_testbed_file"), bringup),
              std::string::npos);
    EXPECT_NE(help.find(option("clean_file") + " FILE [FILE ...]"),
              std::string::npos)
        << help;
    // These options still parse but must stay out of the help. The trailing space matters: without
    // it "clean_image" would match the visible "clean_image_json", and "clean_platform" would
    // match "clean_platform_image".
    for (const char* hidden :
         {"clean_image ", "clean_platform ", "clean_separator"})
      EXPECT_EQ(help.find(option(hidden)), std::string::npos) << hidden;
    EXPECT_NE(help.find("\"[[dev1, dev2], dev3]\"."), std::string::npos)
        << help;
  }
}

// A single clean file is copied without a number, while several get their position in the option
// as a suffix. The position counts entries that are not copied: with http_local.yaml first,
// clean.yaml becomes testbed.clean2.yaml and there is no clean1. The same file given twice yields
// two copies.
TEST_F(ScourbyPluginTest, TheFilesAreKeptAsPrivateCopiesUnderTheirNames) {
  os::fs::write_text("second.yaml", "devices: {R1: {images: [/two.bin]}}\n");
  os::fs::write_text("http_local.yaml", "{}\n");
  os::fs::write_text("logical.yaml", "devices: {R9: {os: iosxe}}\n");
  struct Row {
    const char* name;
    bool task_scope;
    Words options;
    Words files;  // in the run directory afterwards
  };
  const Row rows[] = {
      {"no files", false, {}, {"testbed.clean.extended.yaml"}},
      {"one clean file",
       false,
       {"--clean-file", "clean.yaml"},
       {"testbed.clean.extended.yaml", "testbed.clean.yaml"}},
      {"two clean files",
       false,
       {"--clean-file", "clean.yaml", "second.yaml"},
       {"testbed.clean.extended.yaml", "testbed.clean1.yaml",
        "testbed.clean2.yaml"}},
      {"one file twice",
       false,
       {"--clean-file", "clean.yaml", "clean.yaml"},
       {"testbed.clean.extended.yaml", "testbed.clean1.yaml",
        "testbed.clean2.yaml"}},
      // Neither copied nor tested: left to the loader, which reads the
      // local one.
      {"a name starting with http",
       false,
       {"--clean-file", "http_local.yaml", "clean.yaml"},
       {"testbed.clean.extended.yaml", "testbed.clean2.yaml"}},
      {"the logical testbed file",
       false,
       {"--logical-testbed-file", "logical.yaml"},
       {"testbed.clean.extended.yaml", "testbed.logical.yaml"}},
      {"task scope",
       true,
       {"--clean-scope", "task", "--clean-file", "clean.yaml", "second.yaml",
        "--logical-testbed-file", "logical.yaml"},
       {"testbed_Task-1.clean.extended.yaml", "testbed_Task-1.clean1.yaml",
        "testbed_Task-1.clean2.yaml", "testbed_Task-1.logical.yaml"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting from an empty directory lets the full listing be compared, since leftovers of the
    // previous row would otherwise show up in it.
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    // An older file of the same name is replaced.
    os::fs::write_text(run_dir() / row.files.back(), "old", 0644);
    set_options(row.options);
    // Drops the plugin of the previous row, so that nothing it prepared under other options
    // carries over.
    plugin_ = nullptr;
    EXPECT_EQ(run_stage(row.task_scope ? "pre_task" : "pre_job"), std::nullopt);
    EXPECT_EQ(files_in(run_dir()), row.files);
    // The file planted above had mode 0644, so this also shows that replacing a file tightens its
    // mode instead of inheriting the looser one.
    for (const std::string& name : row.files)
      EXPECT_EQ(mode_of(run_dir() / name), 0600u) << name;
  }
  // The run directory still holds the output of the last row, the task-scope one, so its copies
  // can be compared with their sources here. Adding a row after it would break these two checks.
  EXPECT_EQ(os::fs::read_bytes(run_dir() / "testbed_Task-1.clean1.yaml"),
            kCleanFile);
  EXPECT_EQ(os::fs::read_bytes(run_dir() / "testbed_Task-1.logical.yaml"),
            "devices: {R9: {os: iosxe}}\n");
}

TEST_F(ScourbyPluginTest, FilesThatCannotBeUsedStopThePreparation) {
  fs::create_directories("adir");
  struct Case {
    const char* name;
    Words options;
    std::string error;
  };
  const Case cases[] = {
      {"missing clean file",
       {"--clean-file", "clean.yaml", "missing.yaml"},
       "FileNotFoundError: the provided clean file missing.yaml does not "
       "exist"},
      {"a directory",
       {"--clean-file", "adir"},
       "FileNotFoundError: the provided clean file adir does not exist"},
      {"upper-case HTTP is a path",
       {"--clean-file", "HTTP://example.invalid/c.yaml"},
       "FileNotFoundError: the provided clean file "
       "HTTP://example.invalid/c.yaml "
       "does not exist"},
      {"missing logical testbed",
       {"--logical-testbed-file", "none.yaml"},
       "FileNotFoundError: the provided logical testbed file none.yaml does "
       "not "
       "exist"},
      {"a logical testbed is never fetched",
       {"--logical-testbed-file", "https://example.invalid/l.yaml"},
       "FileNotFoundError: the provided logical testbed file "
       "https://example.invalid/l.yaml does not exist"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    set_options(row.options);
    plugin_ = nullptr;
    EXPECT_EQ(run_stage("pre_job"), kTraceback + row.error + "\n");
    // After a refusal the configuration stays None, so a caller cannot pick up a half-built one.
    EXPECT_EQ(plugin().clean_config(), Value());
  }
  // The first of the two files was copied before the second was refused.
  set_options({"--clean-file", "clean.yaml", "missing.yaml"});
  plugin_ = nullptr;
  run_stage("pre_job");
  // Files are handled in order and earlier copies are not rolled back. The suffix 1 shows that
  // numbering follows the count of files given, not of files copied. No extended file appears,
  // because the failure comes before it is written.
  EXPECT_EQ(files_in(run_dir()), (Words{"testbed.clean1.yaml"}));

  if (::geteuid() != 0) {  // root reads every file
    os::fs::write_text("locked.yaml", "{}\n");
    fs::permissions("locked.yaml", fs::perms::none);
    set_options({"--clean-file", "locked.yaml"});
    plugin_ = nullptr;
    EXPECT_EQ(run_stage("pre_job"),
              kTraceback +
                  "PermissionError: the provided clean file locked.yaml is not "
                  "readable\n");
  }
}

// Dots and slashes in the task id each turn into an underscore. For "../up/../x" the leading "../"
// gives three and the inner "/../" gives four; the joining underscore after "testbed" makes the
// first run four long, hence "testbed____up____x".
TEST_F(ScourbyPluginTest, ATaskIdNeverLeadsOutOfTheRunDirectory) {
  set_options({"--clean-scope", "task", "--clean-file", "clean.yaml"});
  task_.taskid = "../up/../x";
  EXPECT_EQ(run_stage("pre_task"), std::nullopt);
  EXPECT_EQ(files_in(run_dir()),
            (Words{"testbed____up____x.clean.extended.yaml",
                   "testbed____up____x.clean.yaml"}));
  // The listing of the parent directory shows that nothing was written one level up, where a raw
  // "../" would have led.
  EXPECT_EQ(files_in(dir()), (Words{"clean.yaml", "lab.yaml", "run"}));
}

// The presence of the keyword decides, not its value: a clean_files keyword holding None switches
// off the option's file, leaving just the extended file, whereas an absent keyword lets the option
// through.
TEST_F(ScourbyPluginTest, ATasksKeywordsWinOverTheOptions) {
  set_options({"--clean-scope", "task", "--clean-file", "clean.yaml"});
  struct Row {
    const char* name;
    Dict kwargs;
    Words files;
  };
  os::fs::write_text("mine.yaml", "devices: {}\n");
  const Row rows[] = {
      {"the option",
       {},
       {"testbed_Task-1.clean.extended.yaml", "testbed_Task-1.clean.yaml"}},
      {"a keyword holding None",
       Dict{{"clean_files", Value()}},
       {"testbed_Task-1.clean.extended.yaml"}},
      {"a keyword of its own",
       Dict{{"clean_files", Value::list({"mine.yaml"})}},
       {"testbed_Task-1.clean.extended.yaml", "testbed_Task-1.clean.yaml"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    task_.kwargs = row.kwargs;
    plugin_ = nullptr;
    EXPECT_EQ(run_stage("pre_task"), std::nullopt);
    EXPECT_EQ(files_in(run_dir()), row.files);
    EXPECT_EQ(plugin().getattr("clean_files"),
              row.kwargs.contains("clean_files") ? row.kwargs.at("clean_files")
                                                 : Value::list({"clean.yaml"}));
  }
  // The copy is named after the testbed and task, not after its source, so the first and last rows
  // list the same names. The content is what proves that mine.yaml was used rather than
  // clean.yaml.
  EXPECT_EQ(os::fs::read_text(run_dir() / "testbed_Task-1.clean.yaml"),
            "devices: {}\n");
}

// The same configuration leaves the plugin in two ways: masked in the log, where the password
// becomes asterisks, and in full in the extended file. A change to the dumping code must keep
// these two apart.
TEST_F(ScourbyPluginTest, ThePreparationLogsAndWritesTheLoadedConfiguration) {
  os::fs::write_text("secret.yaml",
                     "cleaners:\n"
                     "  reset: {class: command, devices: [R1], command: [x],\n"
                     "          password: hunter2}\n");
  set_options({"--clean-file", "secret.yaml", "--clean-image", "R1:/old.bin",
               "--clean-platform", "iosxe:/os.bin"});
  load_testbed("lab.yaml");
  LogCapture log(kLogger);
  EXPECT_EQ(run_stage("pre_job"), std::nullopt);
  // Keys come out in alphabetical order, so command precedes devices here although secret.yaml has
  // them the other way round. The R1 entry is not in that file at all; it comes from the
  // deprecated --clean-image option.
  const std::string shown =
      "cleaners:\n"
      "  reset:\n"
      "    class: command\n"
      "    command:\n"
      "    - x\n"
      "    devices:\n"
      "    - R1\n"
      "    password: '********'\n"
      "devices:\n"
      "  R1:\n"
      "    images:\n"
      "    - /old.bin\n\n";
  const std::vector<LogEntry> expected = {
      {log::kDebug, "Preparing clean"},
      {log::kDebug, "Verifying clean files..."},
      {log::kInfo, "Clean file secret.yaml exists and is readable."},
      {log::kWarning,
       "DeprecationWarning: --clean-image is deprecated. Use "
       "--clean-device-image "
       "instead"},
      {log::kWarning,
       "DeprecationWarning: --clean-platform is deprecated. Use "
       "--clean-os-image "
       "instead"},
      {log::kInfo, log::utils::banner("Clean Information")},
      {log::kInfo, shown},
  };
  // Only the start of the log is pinned down, so later messages may change freely. The size check
  // has to be fatal, because the iterator arithmetic below would otherwise run past the end.
  ASSERT_GE(log.entries().size(), expected.size());
  EXPECT_EQ(std::vector<LogEntry>(log.entries().begin(),
                                  log.entries().begin() + expected.size()),
            expected);
  // The extended file is the configuration itself, credentials and all,
  // which is why it is private.
  EXPECT_EQ(yaml::load_file(run_dir() / "testbed.clean.extended.yaml"),
            plugin().clean_config());
  EXPECT_EQ(plugin().clean_config().getattr("devices"),
            Value(Dict{{"R1", Dict{{"images", Value::list({"/old.bin"})}}}}));
}

// The selection is a list of words, and nullopt (no selection) differs from an empty list (nothing
// selected). A selection from the file arrives as a single word holding the Python text of the
// list, quotes included, while words from the command line are kept split exactly as given.
TEST_F(ScourbyPluginTest, TheDeviceSelectionComesFromTheOptionElseTheFile) {
  os::fs::write_text("selecting.yaml", "clean_devices: [[R1, R2], R3]\n");
  struct Row {
    const char* name;
    Words options;
    std::optional<Words> selection;
  };
  const Row rows[] = {
      {"neither", {}, std::nullopt},
      {"the file's, as Python's text of it",
       {"--clean-file", "selecting.yaml"},
       Words{"[['R1', 'R2'], 'R3']"}},
      {"the option's words win",
       {"--clean-file", "selecting.yaml", "--clean-devices", "[[R1,", "R2],",
        "R3]"},
       Words{"[[R1,", "R2],", "R3]"}},
      {"an option without words is an empty selection",
       {"--clean-file", "selecting.yaml", "--clean-devices"},
       Words{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_options(row.options);
    plugin_ = nullptr;
    EXPECT_EQ(run_stage("pre_job"), std::nullopt);
    EXPECT_EQ(plugin().clean_devices(), row.selection);
  }
}

TEST_F(ScourbyPluginTest, AnUnwritableRunDirectoryOnlyCostsTheExtendedFile) {
  // The directory does not exist, and no clean files are given, so writing the extended file is
  // the one step that needs it. The stage must still succeed, must not create the directory, and
  // must log nothing at warning level or above.
  runtime_.set_directory((dir() / "gone").string());
  LogCapture log(kLogger);
  EXPECT_EQ(run_stage("pre_job"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir() / "gone"));
  for (const LogEntry& entry : log.entries())
    EXPECT_LT(entry.level, log::kWarning);
}

// Each hook checks the scope for itself and does nothing when it does not match, so an unknown
// scope disables both. Files in the run directory serve as the sign of work, since the extended
// file is written even without clean files.
TEST_F(ScourbyPluginTest, TheScopeDecidesWhichHookWorks) {
  log::managed_handlers::tasklog()->changeFile(run_dir() / "JobLog.nightly");
  struct Row {
    const char* name;
    std::string scope;
    std::string stage;
    bool works;
  };
  const Row rows[] = {
      {"job scope, pre_job", "job", "pre_job", true},
      {"job scope, pre_task", "job", "pre_task", false},
      {"task scope, pre_task", "task", "pre_task", true},
      {"task scope, pre_job", "task", "pre_job", false},
      {"another scope, pre_job", "neither", "pre_job", false},
      {"another scope, pre_task", "neither", "pre_task", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    // Set on the arguments directly, past the parser's check of the choices, so that a scope other
    // than job or task can reach the hooks.
    runtime_.args().set("clean_scope", row.scope);
    plugin_ = nullptr;
    EXPECT_EQ(run_stage(row.stage), std::nullopt);
    EXPECT_EQ(!files_in(run_dir()).empty(), row.works);
    if (!row.works) {
      // The logfile attribute comes into being when a hook does its work; before that, reading it
      // is an error rather than None.
      EXPECT_THROW(plugin().getattr("logfile"), AttributeError);
    } else if (row.stage == "pre_job") {
      // The job log's base name, a task log's whole path.
      EXPECT_EQ(plugin().getattr("logfile"), Value("JobLog.nightly"));
    } else {
      EXPECT_EQ(plugin().getattr("logfile"),
                Value((run_dir() / "JobLog.nightly").string()));
    }
  }
}

// Clean files and a testbed are both present, so the absent option alone accounts for the skip.
// The preparation still runs; the reporter gets neither a start nor a section.
TEST_F(ScourbyPluginTest, WithoutInvokeCleanTheReporterIsNeverStarted) {
  set_options({"--clean-file", "clean.yaml"});
  load_testbed("lab.yaml");
  LogCapture log(kLogger);
  EXPECT_EQ(run_stage("pre_job"), std::nullopt);
  EXPECT_EQ(
      log.entries().back(),
      (LogEntry{log::kDebug,
                "Skipping clean since the -invoke_clean parameter was not "
                "specified."}));
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_TRUE(recorder_.sections.empty());
}

// Once cleaning is invoked the reporter is started and stopped as a pair even if no device
// qualifies, but no section is opened. The last row gives no clean file either, yet the message is
// about the selection, so that reason takes precedence over the missing cleaners.
TEST_F(ScourbyPluginTest, InvokeCleanWithNothingToCleanSaysSo) {
  struct Row {
    const char* name;
    Words options;
    bool testbed;
    std::vector<LogEntry> last;
  };
  const Row rows[] = {
      {"no testbed",
       {"--invoke-clean"},
       false,
       {{log::kDebug, "Skipping clean since no testbed was found."},
        {log::kWarning,
         "Nothing was cleaned: -invoke_clean was given, but no testbed is "
         "loaded."}}},
      {"no cleaner names a device",
       {"--invoke-clean"},
       true,
       {{log::kWarning,
         "Nothing to clean: no cleaner names a device of the testbed 'lab'."}}},
      {"the selected names are not in the testbed",
       {"--invoke-clean", "--clean-devices", "R7", "R8"},
       true,
       {{log::kWarning,
         "Nothing to clean: none of the selected devices is in the testbed."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_options(row.options);
    // The testbed loaded by one row would otherwise remain for the next, and a row without a
    // testbed would depend on its place in the table.
    job_.testbed = Value();
    if (row.testbed) load_testbed("lab.yaml");
    recorder_.calls.clear();
    plugin_ = nullptr;
    LogCapture log(kLogger);
    EXPECT_EQ(run_stage("pre_job"), std::nullopt);
    EXPECT_EQ(recorder_.calls, (Words{"start", "stop"}));
    EXPECT_TRUE(recorder_.sections.empty());
    ASSERT_GE(log.entries().size(), row.last.size());
    // Compares the end of the log, as the preparation's messages come before these. The fatal size
    // check above keeps the iterator inside the vector.
    EXPECT_EQ(std::vector<LogEntry>(log.entries().end() - row.last.size(),
                                    log.entries().end()),
              row.last);
  }
}

TEST_F(ScourbyPluginTest, DebugIsWhetherDashPdbIsAnArgument) {
  // A reference to the process-wide argument list, so the assignments in the loop are visible to
  // the plugin and to later tests. The saved copy is put back at the end; the loop uses EXPECT
  // rather than ASSERT, so a failed row does not return before that.
  std::vector<std::string>& argv = process_argv();
  const std::vector<std::string> saved = argv;
  struct Row {
    Words argv;
    bool debug;
  };
  // The match is on the whole word "-pdb": neither the longer "-pdbx" nor the double-dash "--pdb"
  // counts.
  const Row rows[] = {{{"tolvar", "-pdb"}, true},
                      {{"tolvar", "-pdbx", "--pdb"}, false},
                      {{"tolvar"}, false}};
  for (const Row& row : rows) {
    argv = row.argv;
    plugin_ = nullptr;
    EXPECT_EQ(plugin().debug(), row.debug) << row.argv.back();
    EXPECT_EQ(plugin().getattr("debug"), Value(row.debug));
  }
  argv = saved;
}

// The second source of the debug flag: the argument list is left untouched here, and the parsed
// value is enough.
TEST_F(ScourbyPluginTest, DebugIsAlsoTheParsedPdbOption) {
  runtime_.args().set("pdb", true);
  EXPECT_TRUE(plugin().debug());
}

}  // namespace
}  // namespace tolvar::runvex::plugins
