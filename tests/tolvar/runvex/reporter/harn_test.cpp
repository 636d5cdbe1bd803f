// The reporter component: its options, how it settles the run's values,
// and the life of the report server and client it owns.

#include "tolvar/runvex/reporter/harn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "tolvar/info.hpp"
#include "tolvar/module.hpp"
#include "tolvar/reporter/server.hpp"
#include "support/log_capture.hpp"
#include "tolvar/runvex/reporter/harn_fixture.hpp"

namespace tolvar::runvex {
namespace {

using test_support::LogCapture;
using testing::HarnTest;
using testing::TestPlugin;
using Words = std::vector<std::string>;

// ---- options --------------------------------------------------------------

TEST(HarnReporterOptions, EachFormSetsTheSameDestinations) {
  // The two rows spell the same eight options, once with a single dash and underscores and once
  // with two dashes and hyphens. Both share the checks in the loop, so code that reads the
  // namespace need not know which form was used: -source_id and --source-id both land in
  // source_id.
  struct Row {
    const char* name;
    bool legacy_cli;
    Words words;
  };
  const Row rows[] = {
      {"legacy",
       true,
       {"-image", "img.bin", "-release", "r1", "-branch", "main", "-component",
        "bgp", "-label", "nightly", "-meta", "a=1", "-meta", "b=2",
        "-source_id", "ci@example.com", "-no_xml_report"}},
      {"current",
       false,
       {"--image", "img.bin", "--release", "r1", "--branch", "main",
        "--component", "bgp", "--label", "nightly", "--meta", "a=1", "--meta",
        "b=2", "--source-id", "ci@example.com", "--no-xml-report"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own parser because configure_parser adds options to the one it is handed.
    // A shared parser would know both forms by the second row and could not show that each works
    // alone.
    cli::ArgumentParser parser(cli::ParserOptions{.prog = "tolvar run job"});
    HarnReporter::configure_parser(parser, row.legacy_cli);
    Namespace args = parser.parse_args(row.words);
    EXPECT_EQ(args.get("image"), Value("img.bin"));
    EXPECT_EQ(args.get("release"), Value("r1"));
    EXPECT_EQ(args.get("branch"), Value("main"));
    EXPECT_EQ(args.get("component"), Value("bgp"));
    EXPECT_EQ(args.get("label"), Value("nightly"));
    // The repeated option collects its words in order, still as raw text. Parsing them into one
    // mapping is left to the constructor of HarnReporter, so a malformed word is not noticed here.
    EXPECT_EQ(args.get("meta"), Value::list({"a=1", "b=2"}));
    EXPECT_EQ(args.get("source_id"), Value("ci@example.com"));
    EXPECT_EQ(args.get("no_xml_report"), Value(true));
  }
}

// A parser set up for one form must not quietly accept the other. parse_known_args is used instead
// of parse_args because it hands back the words it does not know, which lets the test look at
// them.
TEST(HarnReporterOptions, OnlyTheChosenFormIsKnown) {
  struct Row {
    const char* name;
    bool legacy_cli;
    Words words;
  };
  const Row rows[] = {
      {"legacy parser, current image", true, {"--image", "x"}},
      {"legacy parser, current source id", true, {"--source-id", "x"}},
      {"legacy parser, current no-xml", true, {"--no-xml-report"}},
      {"current parser, legacy image", false, {"-image", "x"}},
      {"current parser, legacy source id", false, {"-source_id", "x"}},
      {"current parser, legacy no-xml", false, {"-no_xml_report"}},
      {"current parser, legacy meta", false, {"-meta", "a=1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::ArgumentParser parser(cli::ParserOptions{.prog = "tolvar run job"});
    HarnReporter::configure_parser(parser, row.legacy_cli);
    cli::KnownArgs known = parser.parse_known_args(row.words);
    // The option comes back together with its value. For the legacy parser given {"--image", "x"},
    // both words are in extras, which shows that neither was consumed under another option.
    EXPECT_EQ(known.extras, row.words);
    // The destinations still exist although nothing matched, and they hold their defaults. The
    // flag's default is false and not null, so it is compared by value.
    EXPECT_TRUE(known.args.get("image").is_null());
    EXPECT_TRUE(known.args.get("source_id").is_null());
    EXPECT_EQ(known.args.get("no_xml_report"), Value(false));
  }
}

TEST(HarnReporterOptions, DefaultsAreNullAndFalse) {
  // The defaults must not depend on the form, since the same reporter code reads them in both
  // cases.
  for (bool legacy_cli : {true, false}) {
    SCOPED_TRACE(legacy_cli ? "legacy" : "current");
    cli::ArgumentParser parser(cli::ParserOptions{.prog = "tolvar run job"});
    HarnReporter::configure_parser(parser, legacy_cli);
    Namespace args = parser.parse_args({});
    Dict expected{{"image", nullptr},     {"release", nullptr},
                  {"branch", nullptr},    {"component", nullptr},
                  {"label", nullptr},     {"meta", nullptr},
                  {"source_id", nullptr}, {"no_xml_report", false}};
    // The whole namespace is compared, so a destination added without an entry here fails the test
    // as well as a missing or changed one.
    EXPECT_EQ(Value(args.items()), Value(expected));
    EXPECT_EQ(testing::keys_among(args.items(), {"image", "release", "branch",
                                                 "component", "label", "meta",
                                                 "source_id", "no_xml_report"}),
              (Words{"image", "release", "branch", "component", "label", "meta",
                     "source_id", "no_xml_report"}))
        << "options are added in this order";
  }
}

// The help with its line folding undone: each option, its empty metavar and
// its help text, under the group "Reporter".
TEST(HarnReporterOptions, HelpListsEveryOptionUnderReporter) {
  cli::ArgumentParser parser(cli::ParserOptions{.prog = "tolvar run job"});
  HarnReporter::configure_parser(parser, false);
  // Every run of whitespace becomes one space, so the expected texts match wherever the help was
  // wrapped. An option on one line with its help on the next reads as "--image Specify the image
  // under test".
  std::string help =
      std::regex_replace(parser.format_help(), std::regex(R"(\s+)"), " ");
  // The first text includes the group title, which ties --image to the start of the Reporter
  // group. The source id text stops before its example address, because only the shape of the
  // address is checked, further down.
  const char* expected[] = {
      "Reporter: --image Specify the image under test",
      "--release Specify the release being tested",
      "--branch Specify the branch being tested",
      "--component Specify the component being tested",
      "--label Specify the label being tested",
      "--meta Specify some meta information as a dict. Supports a JSON string, "
      "a base64 "
      "encoded string, a URL, a file path, or an individual (\"=\" separated) "
      "key=value pair. "
      "Can be used multiple times in one command.",
      "--source-id VELOMAT source - eg. ",
      "--no-xml-report Disable generation of the XML Report",
  };
  for (const char* text : expected) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\nin: " << help;
  }
  EXPECT_TRUE(std::regex_search(
      help, std::regex(R"(VELOMAT source - eg\. \S+@\S+\.\S+)")))
      << "an e-mail address as the example source";
}

// ---- settling the run's values -------------------------------------------

class HarnReporterValues : public HarnTest {};

// The choice goes by truthiness and not by presence: an empty string or an empty mapping passed as
// an argument counts as not given. The option is then used, and null is left when there is no
// option either.
TEST_F(HarnReporterValues, ArgumentsWinWhenTruthyElseTheOptions) {
  struct Row {
    const char* name;
    Words words;
    // Members left out of the braces keep their defaults, so {} stands for a description with
    // nothing given, and as an expectation it means that every value stays null.
    RunDescription given;
    RunDescription expected;
  };
  // The two -meta words merge into one mapping: a=1 gives the text "1", while the JSON word keeps
  // its number and its nesting, so the result is {a: "1", b: {c: 2}}. When a non-empty meta
  // argument is given, the option is not merged into it: a=1 is absent from the result that holds
  // x.
  const Row rows[] = {
      {"nothing given", {}, {}, {}},
      {"options only",
       {"-image", "i", "-release", "r", "-branch", "b", "-component", "c",
        "-label", "l", "-source_id", "s"},
       {},
       {.image = "i",
        .release = "r",
        .branch = "b",
        .component = "c",
        .label = "l",
        .source_id = "s"}},
      {"arguments win",
       {"-image", "i", "-release", "r", "-source_id", "s"},
       {.image = "I", .release = "R", .source_id = "S"},
       {.image = "I", .release = "R", .source_id = "S"}},
      {"an empty argument falls back to the option",
       {"-image", "from-option"},
       {.image = ""},
       {.image = "from-option"}},
      {"an empty argument without an option stays null", {}, {.label = ""}, {}},
      {"-meta twice becomes one mapping",
       {"-meta", "a=1", "-meta", R"({"b": {"c": 2}})"},
       {},
       {.meta = Dict{{"a", "1"}, {"b", Dict{{"c", 2}}}}}},
      {"a meta mapping argument stays as given",
       {"-meta", "a=1"},
       {.meta = Dict{{"x", List{1, 2}}}},
       {.meta = Dict{{"x", List{1, 2}}}}},
      {"an empty meta argument falls back to the option",
       {"-meta", "a=1"},
       {.meta = Dict()},
       {.meta = Dict{{"a", "1"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsing has to come before the reporter is made, because the constructor reads the runtime's
    // options and settles the values there.
    parse(row.words);
    HarnReporter reporter(runtime_, row.given);
    const RunDescription& got = reporter.description();
    EXPECT_EQ(got.image, row.expected.image);
    EXPECT_EQ(got.release, row.expected.release);
    EXPECT_EQ(got.branch, row.expected.branch);
    EXPECT_EQ(got.component, row.expected.component);
    EXPECT_EQ(got.label, row.expected.label);
    EXPECT_EQ(got.meta, row.expected.meta);
    EXPECT_EQ(got.source_id, row.expected.source_id);
    // The contexts read the same values by name.
    EXPECT_EQ(reporter.getattr("image"), row.expected.image);
    EXPECT_EQ(reporter.getattr("meta"), row.expected.meta);
    EXPECT_EQ(reporter.getattr("source_id"), row.expected.source_id);
  }
}

// XML is on unless something turns it off. The option wins over a configured true, and without the
// option the configured value decides, with true standing in for an unset key.
TEST_F(HarnReporterValues, GenerateXmlFromConfigurationAndOption) {
  struct Row {
    const char* name;
    // nullopt leaves the configuration key unset, which is a different case from setting it to
    // false.
    std::optional<Value> configured;
    Words words;
    bool expected;
  };
  const Row rows[] = {
      {"unset", std::nullopt, {}, true},
      {"configured true", Value(true), {}, true},
      {"configured false", Value(false), {}, false},
      {"unset, option given", std::nullopt, {"-no_xml_report"}, false},
      {"configured true, option given", Value(true), {"-no_xml_report"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reloading drops the value set by an earlier row. Otherwise the false of the third row would
    // still be there in the fourth, which would then pass without its option having any effect.
    configuration().reload();
    if (row.configured) configuration().set("report.xml", *row.configured);
    parse(row.words);
    HarnReporter reporter(runtime_);
    // Only truthiness is compared, since the value may come straight from the configuration and
    // need not be a boolean.
    EXPECT_EQ(reporter.generate_xml().truthy(), row.expected);
    EXPECT_EQ(reporter.getattr("generate_xml").truthy(), row.expected);
  }
}

// A destination that is absent differs from one that is null. Null means the option was not used
// and is accepted, while an absent one shows that the parser was never configured for this
// reporter and raises an error.
TEST_F(HarnReporterValues, AMissingDestinationIsAnAttributeError) {
  struct Row {
    const char* name;
    const char* missing;
    RunDescription given;
  };
  const Row rows[] = {
      {"a descriptive option", "branch", {}},
      // Given arguments spare their options, never no_xml_report.
      {"no_xml_report",
       "no_xml_report",
       {.image = "i",
        .release = "r",
        .branch = "b",
        .component = "c",
        .label = "l",
        .meta = Dict{{"k", 1}},
        .source_id = "s"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    parse({});
    // The erase has to follow parse, which puts every destination in place with its default.
    // Erasing exactly one afterwards makes the error name that one.
    runtime_.args().erase(row.missing);
    try {
      HarnReporter reporter(runtime_, row.given);
      // This line is reached only if the constructor returned. ADD_FAILURE records the failure
      // without throwing, so the handler below cannot swallow it, and an exception of another type
      // leaves the test and fails it too.
      ADD_FAILURE() << "no error";
    } catch (const AttributeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("'Namespace' object has no attribute '") +
                    row.missing + "'");
    }
  }
}

TEST_F(HarnReporterValues, AnUnreadableMetaIsRefused) {
  // The first word is valid, yet the constructor still fails as a whole, and the message quotes
  // only the word it could not read.
  parse({"-meta", "a=1", "-meta", "not-a-mapping"});
  try {
    HarnReporter reporter(runtime_);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'not-a-mapping' is none of: a JSON object, base64 of a JSON "
              "object, an http(s) "
              "URL, an existing file, key=value");
  }
}

// ---- life of the server and client --------------------------------------

class HarnReporterLife : public HarnTest {};

TEST_F(HarnReporterLife, StartServesTheRunDirectoryInForkedMode) {
  HarnReporter reporter(runtime_);
  EXPECT_EQ(reporter.server(), nullptr);
  EXPECT_EQ(reporter.client(), nullptr);
  // Asking for details before start is allowed and gives null, since there is no client yet to
  // ask. After start the same call gives a mapping.
  EXPECT_TRUE(reporter.details().is_null()) << "details before start";
  EXPECT_TRUE(reporter.getattr("socketpath").is_null());

  reporter.start();
  ASSERT_NE(reporter.server(), nullptr);
  ASSERT_NE(reporter.client(), nullptr);
  EXPECT_TRUE(reporter.server()->running());
  EXPECT_FALSE(reporter.socketpath().empty());
  // The reporter, its server and its client must agree on one socket path, because a client with
  // another path would not reach the server this reporter owns.
  EXPECT_EQ(reporter.socketpath(), reporter.server()->socketpath());
  EXPECT_EQ(reporter.client()->socketpath(), reporter.socketpath());
  EXPECT_EQ(reporter.getattr("socketpath"), Value(reporter.socketpath()));
  // start leaves the client in forked mode, so that task processes forked later can report through
  // it. stop has to switch that off again.
  EXPECT_TRUE(reporter.client()->is_forked());
  EXPECT_TRUE(reporter.details().is_dict());
  reporter.stop();
}

TEST_F(HarnReporterLife, StartLogsAtDebug) {
  // The capture is set up before start so that it sees the record, and it listens only to this
  // module's logger, which keeps messages of other components out of the count.
  LogCapture log("tolvar.runvex.reporter.harn");
  HarnReporter reporter(runtime_);
  reporter.start();
  // The count is asserted, not just expected, because the lines below index the first record and
  // must not run on an empty list.
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].levelno, log::kDebug);
  EXPECT_EQ(log.records()[0].message, "Creating instance to Reporter Server");
  reporter.stop();
}

TEST_F(HarnReporterLife, StopWritesTheReportsAndShutsDown) {
  HarnReporter reporter(runtime_);
  reporter.start();
  // The path is copied before stop so that it can be compared afterwards. stop keeps it readable
  // even though nothing is served there any longer.
  std::string socketpath = reporter.socketpath();
  reporter.stop();

  EXPECT_TRUE(std::filesystem::is_regular_file(rundir_ /
                                               tolvar::reporter::kReportJson));
  EXPECT_TRUE(
      std::filesystem::is_regular_file(rundir_ / tolvar::reporter::kReportXml));
  // Nothing is reset: the stopped objects stay in place.
  ASSERT_NE(reporter.server(), nullptr);
  ASSERT_NE(reporter.client(), nullptr);
  EXPECT_FALSE(reporter.server()->running());
  EXPECT_FALSE(reporter.client()->is_forked());
  EXPECT_EQ(reporter.socketpath(), socketpath);
  EXPECT_ANY_THROW(reporter.client()->add_extra(Dict{{"late", 1}}))
      << "the client is closed";
}

TEST_F(HarnReporterLife, TheXmlReportOnlyWhenAsked) {
  struct Row {
    const char* name;
    std::optional<Value> configured;
    Words words;
    bool expected;
  };
  // The last row configures true on purpose: it shows that the option suppresses the file itself
  // and not merely the value reported by generate_xml.
  const Row rows[] = {
      {"default", std::nullopt, {}, true},
      {"configured false", Value(false), {}, false},
      {"option given", Value(true), {"-no_xml_report"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configuration().reload();
    if (row.configured) configuration().set("report.xml", *row.configured);
    parse(row.words);
    // The rows share one run directory and the first one writes an XML report. Left in place, that
    // file would make the later rows see a report which their own stop never wrote.
    std::filesystem::remove(rundir_ / tolvar::reporter::kReportXml);
    HarnReporter reporter(runtime_);
    reporter.start();
    reporter.stop();
    EXPECT_TRUE(
        std::filesystem::exists(rundir_ / tolvar::reporter::kReportJson));
    EXPECT_EQ(std::filesystem::exists(rundir_ / tolvar::reporter::kReportXml),
              row.expected);
  }
}

TEST_F(HarnReporterLife, AFailingXmlReportIsLoggedAndStopGoesOn) {
  // The XML report cannot take the place of a non-empty directory.
  std::filesystem::create_directories(rundir_ / tolvar::reporter::kReportXml /
                                      "occupied");
  // The level keeps out the debug record that start writes to the same logger, so the single
  // record counted below is the one about the XML failure.
  LogCapture log("tolvar.runvex.reporter.harn", {.level = log::kError});
  HarnReporter reporter(runtime_);
  reporter.start();
  reporter.stop();

  ASSERT_EQ(log.records().size(), 1u);
  const log::LogRecord& record = log.records()[0];
  EXPECT_EQ(record.levelno, log::kError);
  EXPECT_EQ(record.message, "Error when generating XML:");
  // The failure is not rethrown, so the logged traceback is the only trace of its cause and has to
  // be attached to the record.
  ASSERT_TRUE(record.exc_text.has_value());
  EXPECT_TRUE(
      record.exc_text->starts_with("Traceback (most recent call last):\n"))
      << *record.exc_text;
  // The XML failure must not cut the shutdown short: forked mode is left, the server stops and the
  // JSON report is on disk, as in a stop without errors.
  EXPECT_FALSE(reporter.server()->running());
  EXPECT_FALSE(reporter.client()->is_forked());
  EXPECT_TRUE(std::filesystem::is_regular_file(rundir_ /
                                               tolvar::reporter::kReportJson));
}

// Unlike the XML report, a failing JSON report is passed on to the caller. stop writes the reports
// before it shuts anything down, so an error there leaves client and server as they were.
TEST_F(HarnReporterLife, AFailingReportStopsStopAtOnce) {
  std::filesystem::create_directories(rundir_ / tolvar::reporter::kReportJson /
                                      "occupied");
  HarnReporter reporter(runtime_);
  reporter.start();
  EXPECT_ANY_THROW(reporter.stop());
  // Neither disable_forked, close nor stop_server ran.
  EXPECT_TRUE(reporter.server()->running());
  EXPECT_TRUE(reporter.client()->is_forked());
  EXPECT_NO_THROW(reporter.client()->get_report())
      << "the client is still connected";
}

// Both misuses are refused without spoiling the reporter: after the early stop it can still be
// started, and after the second start it can still be stopped.
TEST_F(HarnReporterLife, StopBeforeStartAndASecondStartAreRefused) {
  HarnReporter reporter(runtime_);
  try {
    reporter.stop();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "HarnReporter.stop: the reporter was never started: there is no "
              "report client "
              "to stop");
  }
  reporter.start();
  try {
    reporter.start();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "HarnReporter.start: the reporter was already started; it cannot "
              "be started "
              "again");
  }
  // The second start has to be refused before a new server is made, or the reporter would lose
  // hold of the one that is running.
  EXPECT_TRUE(reporter.server()->running()) << "the first server is untouched";
  reporter.stop();
}

TEST_F(HarnReporterLife, ContextsComeWithThisReporterAsParent) {
  HarnReporter& reporter = start_reporter({.image = "img"});
  TestPlugin plugin(runtime_);

  std::unique_ptr<JobContext> job_context = reporter.child();
  // The reporter hands out the base type, so the cast checks which concrete class stands behind it
  // and gives access to the members tested below.
  auto* job = dynamic_cast<HarnJobReporter*>(job_context.get());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(&job->top(), &reporter);
  EXPECT_EQ(&job->client(), reporter.client());
  // The job context was given no image of its own, so resolve has to find the value in the
  // reporter above it.
  EXPECT_EQ(job->resolve("image"), Value("img"));
  EXPECT_EQ(job->job(), nullptr);

  std::unique_ptr<PluginReporter> stage = reporter.plugin(plugin, job_);
  auto* per_plugin = dynamic_cast<HarnPluginReporter*>(stage.get());
  ASSERT_NE(per_plugin, nullptr);
  EXPECT_EQ(&per_plugin->plugin(), &plugin);
  EXPECT_EQ(&per_plugin->obj(), &job_);
  EXPECT_EQ(&per_plugin->client(), reporter.client());
  EXPECT_FALSE(per_plugin->started());
  // The new reporter lives until the end of this expression while stage still holds the older one.
  // Both objects exist at the same time, so different addresses do prove that they are two
  // objects.
  EXPECT_NE(reporter.plugin(plugin, job_).get(), stage.get())
      << "a new one on every call";
  reporter.stop();
}

// A task process forked while the client is in forked mode reports through
// the client it inherited.
TEST_F(HarnReporterLife, AForkedProcessReportsThroughTheInheritedClient) {
  HarnReporter& reporter = start_reporter();
  open_suite();
  TestPlugin plugin(runtime_,
                    Dict{{"uid", "ForkedPlugin"}, {"name", "ForkedPlugin"}});
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  // No exception may leave this branch, or the child would go on as a second copy of the test
  // program. It ends through _exit, which runs no destructors and no exit handlers, so it does not
  // tear down the server and client that it shares with the parent. The exit status is all it
  // returns about its success.
  if (pid == 0) {
    int status = 0;
    try {
      std::unique_ptr<PluginReporter> stage = reporter.plugin(plugin, job_);
      stage->start();
      stage->stop();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  // The parent waits before it looks at the report, so the child's start and stop are complete by
  // then. WIFEXITED is checked first because WEXITSTATUS has a meaning only for a process that
  // ended normally and not by a signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The nodes are read in the parent. Memory changed in the child is not visible here, so a node
  // found now must have travelled through the client to the server.
  std::vector<Dict> plugins = plugin_nodes();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].at("name"), Value("ForkedPlugin"));
  EXPECT_TRUE(is_closed(plugins[0]));
  reporter.stop();
}

// ---- the module -----------------------------------------------------------

TEST(HarnModule, RegistersTheComponentAndItsConstants) {
  const module::Module& harn = module::load("tolvar.runvex.reporter.harn");
  EXPECT_EQ(harn.attribute("XML_CONFIG"), Value("report.xml"));
  EXPECT_EQ(harn.attribute("REPORT_GIT_INFO"), Value("report.git_info"));
  EXPECT_EQ(harn.attribute("tolvar_version"), Value(info::version()));

  const module::ClassSpec& spec =
      module::find_class_path("tolvar.runvex.reporter.harn.HarnReporter");
  EXPECT_EQ(spec.path(), "tolvar.runvex.reporter.harn.HarnReporter");
  EXPECT_TRUE(spec.has_configure_parser());
  // The component takes part through its parser options and its own start and stop, and registers
  // no hook for any stage.
  for (module::Stage stage : module::kStages)
    EXPECT_FALSE(spec.has_hook(stage));

  Runtime runtime;
  cli::ArgumentParser parser(cli::ParserOptions{.prog = "tolvar run job"});
  spec.configure_parser(parser, false);
  // The parsed options must be in the runtime before construct is called, since the constructor
  // reads them. The label checked at the end shows that the whole path works through the registry,
  // from option to description.
  runtime.args() = parser.parse_args({"--label", "from-registry"});
  std::unique_ptr<Component> component = spec.construct(runtime);
  EXPECT_EQ(component->type_name(), "HarnReporter");
  auto* reporter = dynamic_cast<HarnReporter*>(component.get());
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->description().label, Value("from-registry"));
}

}  // namespace
}  // namespace tolvar::runvex
