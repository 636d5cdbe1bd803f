#include "tolvar/runvex/plugins/ledgex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/plugins/result_files_support.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogEntry;
using testing::section;
using testing::summary;
using testing::task;
using testing::tree;

constexpr std::string_view kModule = "tolvar.runvex.plugins.ledgex";
const fs::path kGolden =
    fs::path(TOLVAR_SOURCE_DIR) / "tests/tolvar/runvex/plugins/ledgex";

// A run-information component whose log_url cannot be had, or not read.
class KeepsakeWithoutUrl : public Keepsake {
 public:
  using Keepsake::Keepsake;
  Value getattr(std::string_view name) const override {
    if (name == "log_url")
      throw AttributeError("'Keepsake' object has no attribute 'log_url'");
    return Keepsake::getattr(name);
  }
};
class KeepsakeWithBrokenUrl : public Keepsake {
 public:
  using Keepsake::Keepsake;
  Value getattr(std::string_view name) const override {
    if (name == "log_url") throw RuntimeError("the results service is down");
    return Keepsake::getattr(name);
  }
};

struct Failure {
  std::string element;  // "failure", "error", "skipped", or "" for none
  std::string message;
  std::string output;
  bool operator==(const Failure&) const = default;
};

void PrintTo(const Failure& f, std::ostream* out) {
  *out << "<" << f.element << " message=" << f.message << ">" << f.output;
}

Failure failure_of(const pugi::xml_node& test_case) {
  for (const char* name : {"failure", "error", "skipped"}) {
    if (pugi::xml_node node = test_case.child(name)) {
      return {name, node.attribute("message").value(), node.text().get()};
    }
  }
  return {};
}

class LedgexTest : public testing::ResultFilesTest {
 protected:
  void SetUp() override {
    ResultFilesTest::SetUp();
    keepsake_.log_url = "";
    runtime_.args().set("ledgex", true);
  }

  std::optional<std::string> post_job() {
    return ResultFilesTest::post_job(kModule, "LedgexPlugin");
  }

  pugi::xml_document report() {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_file((run_dir() / "ledgex.xml").c_str());
    EXPECT_TRUE(parsed) << parsed.description();
    return doc;
  }

  std::string fragment() {
    return os::fs::read_text(run_dir() / "report.html");
  }
};

TEST(PadNumber, FillsToThreeCharactersAfterTheSign) {
  struct Row {
    std::int64_t number;
    const char* text;
  };
  const Row rows[] = {{0, "000"},   {1, "001"},     {42, "042"},
                      {999, "999"}, {1000, "1000"}, {-5, "-05"},
                      {-42, "-42"}, {-100, "-100"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(pad_number(row.number), row.text);
  }
}

TEST(LedgexOptions, LegacyHasAFlagAndADirectoryCurrentOneOptionalValue) {
  struct Row {
    const char* name;
    bool legacy;
    std::vector<std::string> words;
    Value ledgex;
    std::optional<std::string> directory;  // absent: no destination
  };
  const Row rows[] = {
      {"legacy, nothing", true, {}, Value(false), std::nullopt},
      {"legacy flag", true, {"-ledgex"}, Value(true), std::nullopt},
      {"legacy directory alone",
       true,
       {"-ledgex_dir", "/out"},
       Value(false),
       "/out"},
      {"legacy both",
       true,
       {"-ledgex", "-ledgex_dir", "/out"},
       Value(true),
       "/out"},
      {"current, nothing", false, {}, Value(false), std::nullopt},
      {"current bare", false, {"--ledgex"}, Value(), std::nullopt},
      {"current with a directory",
       false,
       {"--ledgex", "/out"},
       Value("/out"),
       std::nullopt},
      {"current with an empty text",
       false,
       {"--ledgex="},
       Value(""),
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    EXPECT_EQ(&LedgexPlugin::configure_parser(parser, row.legacy),
              static_cast<cli::ArgumentContainer*>(&parser));
    Namespace args = parser.parse_args(row.words);
    EXPECT_EQ(args.get("ledgex"), row.ledgex);
    EXPECT_EQ(args.has("ledgex_directory"), row.directory.has_value());
    if (row.directory) {
      EXPECT_EQ(args.get("ledgex_directory"), Value(*row.directory));
    }
  }
  cli::ArgumentParser legacy({.prog = "tolvar run job"});
  LedgexPlugin::configure_parser(legacy, true);
  EXPECT_THROW(legacy.parse_args({"-ledgex", "/out"}), cli::UsageError);
  EXPECT_THROW(legacy.parse_args({"--ledgex"}), cli::UsageError);
  std::string help = legacy.format_help();
  EXPECT_NE(help.find("\nLedgex:\n"), std::string::npos) << help;
  EXPECT_NE(help.find("Generate ledgex report"), std::string::npos) << help;
  EXPECT_NE(help.find("Specify an alternative location for the ledgex file"),
            std::string::npos)
      << help;
  cli::ArgumentParser current({.prog = "tolvar run job"});
  LedgexPlugin::configure_parser(current, false);
  EXPECT_THROW(current.parse_args({"-ledgex_dir", "/out"}), cli::UsageError);
  EXPECT_NE(current.format_help().find("--ledgex [DIR]"), std::string::npos)
      << current.format_help();
}

TEST_F(LedgexTest, TheRequestDecidesWhatIsWrittenAndWhereItIsCopied) {
  const std::set<std::string> both = {"ledgex.xml", "report.html"};
  struct Row {
    const char* name;
    Value ledgex;
    std::optional<std::string> directory;  // ledgex_directory, when given
    bool written;
    std::optional<std::string> copied_to;  // relative to dir()
    Value field;                           // the plugin's `ledgex` after
  };
  const std::string out = (dir() / "out/deeper").string();
  const Row rows[] = {
      {"not asked", Value(false), std::nullopt, false, std::nullopt,
       Value(false)},
      {"an empty directory text", Value(""), std::nullopt, false, std::nullopt,
       Value("")},
      {"legacy directory alone", Value(false), out, false, std::nullopt,
       Value(false)},
      {"legacy flag", Value(true), std::nullopt, true, std::nullopt,
       Value(true)},
      {"current bare", Value(), std::nullopt, true, std::nullopt, Value(true)},
      {"legacy flag and directory", Value(true), out, true, "out/deeper",
       Value(out)},
      {"current with a directory", Value(out), std::nullopt, true, "out/deeper",
       Value(out)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir() / "out");
    for (const std::string& name : both) fs::remove(run_dir() / name);
    tree_reporter_.details_calls = 0;
    tree_reporter_.tree = tree({task("t", {section("a")})});
    runtime_.args().set("ledgex", row.ledgex);
    runtime_.args().erase("ledgex_directory");
    if (row.directory) runtime_.args().set("ledgex_directory", *row.directory);
    LogCapture log("tolvar.runvex.plugins.ledgex");

    EXPECT_EQ(post_job(), std::nullopt);
    EXPECT_EQ(last_->getattr("ledgex"), row.field);
    EXPECT_EQ(names_in(run_dir()),
              row.written ? both : std::set<std::string>{});
    EXPECT_EQ(tree_reporter_.details_calls, row.written ? 1 : 0);
    std::vector<LogEntry> logged;
    if (row.written)
      logged.push_back({log::kInfo, "Generating Ledgex report files"});
    EXPECT_EQ(log.entries(), logged);
    if (row.copied_to) {
      EXPECT_EQ(names_in(dir() / *row.copied_to), both);
      for (const std::string& name : both) {
        EXPECT_EQ(os::fs::read_bytes(dir() / *row.copied_to / name),
                  os::fs::read_bytes(run_dir() / name));
      }
    } else {
      EXPECT_FALSE(fs::exists(dir() / "out"));
    }
  }
}

TEST_F(LedgexTest, FieldIsAbsentUntilTheHookRuns) {
  BasePlugin& plugin = build(kModule, "LedgexPlugin");
  try {
    plugin.getattr("ledgex");
    ADD_FAILURE() << "no AttributeError";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'LedgexPlugin' object has no attribute 'ledgex'");
  }
}

TEST_F(LedgexTest, CopiesReplaceFilesAndKeepPermissionBits) {
  fs::create_directories(dir() / "out");
  os::fs::write_text(dir() / "out/ledgex.xml", "old", 0600);
  os::fs::write_text(dir() / "out/report.html", "old", 0600);
  os::fs::write_text(dir() / "out/other.txt", "kept");
  tree_reporter_.tree = tree({task("t", {section("a")})});
  runtime_.args().set("ledgex", (dir() / "out").string());
  EXPECT_EQ(post_job(), std::nullopt);
  EXPECT_EQ(names_in(dir() / "out"),
            (std::set<std::string>{"ledgex.xml", "report.html", "other.txt"}));
  for (const char* name : {"ledgex.xml", "report.html"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(os::fs::read_bytes(dir() / "out" / name),
              os::fs::read_bytes(run_dir() / name));
    struct stat copy {
    }, original{};
    ASSERT_EQ(::stat((dir() / "out" / name).c_str(), &copy), 0);
    ASSERT_EQ(::stat((run_dir() / name).c_str(), &original), 0);
    EXPECT_EQ(copy.st_mode & 07777, original.st_mode & 07777);
  }
}

TEST_F(LedgexTest, ACopyDirectoryThatIsTheRunDirectoryIsNotCopiedOntoItself) {
  tree_reporter_.tree = tree({task("t", {section("a")})});
  const std::string spellings[] = {run_dir().string(),
                                   (run_dir() / "." / "").string(),
                                   (dir() / "run/../run").string()};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    runtime_.args().set("ledgex", spelling);
    EXPECT_EQ(post_job(), std::nullopt);
    EXPECT_EQ(names_in(run_dir()),
              (std::set<std::string>{"ledgex.xml", "report.html"}));
    EXPECT_NE(os::fs::read_text(run_dir() / "ledgex.xml").find("<testsuite "),
              std::string::npos);
  }
}

TEST_F(LedgexTest, OneSuitePerTaskOneCasePerTopLevelSection) {
  tree_reporter_.tree = tree(
      {task("Setup",
            {section("common_setup", "passed", {testing::step("Setup.a.x")}),
             section("check", "failed"), section("common_cleanup", "passx")}),
       task("Tests", {section("one", "errored"), section("two", "aborted"),
                      section("three", "skipped")}),
       task("Empty", {}), task("Odd", {section("blocked_one", "blocked")})},
      summary(1, 1));
  ASSERT_EQ(post_job(), std::nullopt);
  pugi::xml_document doc = report();
  pugi::xml_node suites = doc.child("testsuites");
  ASSERT_TRUE(suites);
  std::vector<std::string> names;
  std::vector<std::pair<std::string, Failure>> cases;
  for (pugi::xml_node suite : suites.children("testsuite")) {
    names.push_back(suite.attribute("name").value());
    for (pugi::xml_node test_case : suite.children("testcase")) {
      cases.emplace_back(test_case.attribute("name").value(),
                         failure_of(test_case));
      EXPECT_FALSE(test_case.attribute("classname"));
      EXPECT_STREQ(test_case.attribute("time").value(), "1.500000");
      EXPECT_STREQ(test_case.child("system-out").text().get(),
                   "# FIXME: fill this with the STDOUT of the test run");
      EXPECT_STREQ(test_case.child("system-err").text().get(),
                   "# FIXME: fill this with the STDERR of the test run");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1_Setup", "2_Tests", "3_Empty",
                                             "4_Odd"}));
  const std::string see = " Please see the molda link to view the log: ";
  EXPECT_EQ(cases, (std::vector<std::pair<std::string, Failure>>{
                       {"001_common_setup", {}},
                       {"002_check", {"failure", "Test failed", see}},
                       {"003_common_cleanup", {}},
                       {"001_one", {"error", "Test errored", see}},
                       {"002_two", {"error", "Test aborted", see}},
                       {"003_three", {"skipped", "Test skipped", see}},
                       {"001_blocked_one", {"skipped", "Test blocked", see}}}));
  EXPECT_STREQ(suites.attribute("tests").value(), "7");
  EXPECT_STREQ(suites.attribute("failures").value(), "1");
  EXPECT_STREQ(suites.attribute("errors").value(), "2");
  pugi::xml_node tests =
      suites.find_child_by_attribute("testsuite", "name", "2_Tests");
  EXPECT_STREQ(tests.attribute("tests").value(), "3");
  EXPECT_STREQ(tests.attribute("errors").value(), "2");
  EXPECT_STREQ(tests.attribute("skipped").value(), "1");
}

TEST_F(LedgexTest, TheCauseOfAResultIsInItsMessage) {
  auto with_reason = [](Value section, const char* reason) {
    section.as_dict().set("reason", reason);
    return section;
  };
  tree_reporter_.tree = tree({task(
      "crash", {with_reason(section("first", "failed"), "got 1, expected 2"),
                with_reason(section("killed", "errored"),
                            "killed by signal 11 (SIGSEGV); planned 3 test "
                            "points, saw 1"),
                with_reason(section("bail_out", "aborted"), "bail out: gone"),
                with_reason(section("later", "skipped"), "no device"),
                with_reason(section("empty", "failed"), "")})});
  ASSERT_EQ(post_job(), std::nullopt);
  pugi::xml_document doc = report();
  std::vector<std::string> messages;
  for (pugi::xml_node test_case :
       doc.child("testsuites").child("testsuite").children("testcase")) {
    for (pugi::xml_node info : test_case.children())
      if (info.attribute("message"))
        messages.push_back(info.attribute("message").value());
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Test failed: got 1, expected 2",
                "Test errored: killed by signal 11 (SIGSEGV); planned 3 test "
                "points, saw 1",
                "Test aborted: bail out: gone", "Test skipped: no device",
                "Test failed"}));
}

TEST_F(LedgexTest, TheThousandthSectionIsNamedWithFourDigits) {
  List sections;
  for (int i = 1; i <= 1000; ++i)
    sections.push_back(section("s" + std::to_string(i)));
  tree_reporter_.tree = tree({task("big", std::move(sections))});
  ASSERT_EQ(post_job(), std::nullopt);
  pugi::xml_document doc = report();
  pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_STREQ(suite.first_child().attribute("name").value(), "001_s1");
  EXPECT_STREQ(suite.last_child().attribute("name").value(), "1000_s1000");
}

TEST_F(LedgexTest, JobWithoutTasksHasNoSuiteButAFragment) {
  tree_reporter_.tree = tree({}, summary(0, 0, 0.0));
  ASSERT_EQ(post_job(), std::nullopt);
  pugi::xml_document doc = report();
  EXPECT_TRUE(doc.child("testsuites"));
  EXPECT_FALSE(doc.child("testsuites").child("testsuite"));
  EXPECT_NE(fragment().find("(P: 0, Px: 0,"), std::string::npos) << fragment();
}

TEST_F(LedgexTest, LinksOfTestCasesAndTheTitle) {
  struct Row {
    const char* name;
    std::optional<std::string> log_url;  // absent: the component has none
    std::string case_link;               // of task "T 1", section "b&c=d"
    std::string title;
  };
  const Row rows[] = {
      {"no log_url", std::nullopt, "", "nightly"},
      {"empty", "", "", "nightly"},
      {"a results viewer link", "http://molda/resultsviewer.faces?id=7",
       "http://molda/CLLogViewer.jsp?id=7&t=T%201&tc=b%26c%3Dd&top=tc",
       "<a href=\"http://molda/resultsviewer.faces?id=7\">nightly</a>"},
      {"https", "https://molda/x?id=7",
       "https://molda/x?id=7&t=T%201&tc=b%26c%3Dd&top=tc",
       "<a href=\"https://molda/x?id=7\">nightly</a>"},
      {"upper-case scheme: no suffix", "HTTP://MOLDA/x", "HTTP://MOLDA/x",
       "<a href=\"HTTP://MOLDA/x\">nightly</a>"},
      {"a path: no suffix, a live link", "/runs/7", "/runs/7",
       "<a href=\"/runs/7\">nightly</a>"},
      {"a relative path with a colon", "runs/a:b", "runs/a:b",
       "<a href=\"runs/a:b\">nightly</a>"},
      {"a file link", "file:///runs/7", "file:///runs/7",
       "<a href=\"file:///runs/7\">nightly</a>"},
      {"a script link is never live", "javascript:alert(1)",
       "javascript:alert(1)", "nightly"},
      {"nor in capitals", "JavaScript:alert(1)", "JavaScript:alert(1)",
       "nightly"},
      {"nor a data link", "data:text/html,x", "data:text/html,x", "nightly"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeepsakeWithoutUrl bare(runtime_);
    bare.keepsake_dir = run_dir().string();
    runtime_.set_keepsake(row.log_url ? &keepsake_ : &bare);
    keepsake_.log_url = row.log_url.value_or("");
    tree_reporter_.tree = tree(
        {task("T 1", {section("b&c=d", "failed"), section("e", "skipped")})});
    ASSERT_EQ(post_job(), std::nullopt);
    pugi::xml_document doc = report();
    pugi::xml_node suite = doc.child("testsuites").child("testsuite");
    EXPECT_EQ(std::string(suite.first_child().child("failure").text().get()),
              " Please see the molda link to view the log: " + row.case_link);
    std::string second = suite.last_child().child("skipped").text().get();
    if (!row.case_link.empty() && row.case_link != *row.log_url) {
      EXPECT_NE(second.find("&tc=e&top=tc"), std::string::npos) << second;
    }
    std::string html = fragment();
    EXPECT_NE(html.find("\n                " + row.title + " (P: 0, Px: 0,\n"),
              std::string::npos)
        << html;
  }
  runtime_.set_keepsake(&keepsake_);
}

TEST_F(LedgexTest, TheFragmentEscapesTheNameAndTheLink) {
  keepsake_.log_url = "https://molda.example/resultsviewer.faces?id=7&x=\"q\"";
  Dict counts = summary(3, 1, 83.33333);
  counts.set("passx", 1);
  tree_reporter_.tree =
      tree({}, counts, Value("2021-03-05T10:00:00+00:00"), "nightly <b>&'\"");
  ASSERT_EQ(post_job(), std::nullopt);
  EXPECT_EQ(fragment(), os::fs::read_text(kGolden / "report.html"));
}

TEST_F(LedgexTest, SuccessRateAlwaysHasTwoDecimals) {
  const std::pair<double, const char*> rows[] = {{100.0, "100.00"},
                                                 {0.0, "0.00"},
                                                 {66.666666, "66.67"},
                                                 {12.345, "12.35"}};
  for (const auto& [rate, text] : rows) {
    SCOPED_TRACE(text);
    tree_reporter_.tree = tree({}, summary(1, 0, rate));
    ASSERT_EQ(post_job(), std::nullopt);
    EXPECT_NE(fragment().find(std::string("\n                <br /><b>Success "
                                          "Rate</b>: ") +
                              text + "%\n"),
              std::string::npos)
        << fragment();
  }
}

TEST_F(LedgexTest, FailuresKeepWhatWasWrittenBefore) {
  struct Row {
    const char* name;
    Value tree;
    bool broken_url;
    std::set<std::string> left;
    std::string error;  // the last line of the stored traceback
  };
  Dict no_rate = summary();
  no_rate.erase("success_rate");
  Dict text_rate = summary();
  text_rate.set("success_rate", "high");
  Value no_name = tree({});
  no_name.as_dict().erase("name");
  Value no_runtime = tree({task("t", {section("a")})});
  no_runtime.as_dict()
      .at("tasks")
      .as_list()[0]
      .as_dict()
      .at("sections")
      .as_list()[0]
      .as_dict()
      .erase("runtime");
  const Row rows[] = {
      {"log_url cannot be read",
       tree({}),
       true,
       {},
       "RuntimeError: the results service is down"},
      {"a section without runtime",
       no_runtime,
       false,
       {},
       "KeyError: 'runtime'"},
      {"summary without success_rate",
       tree({}, no_rate),
       false,
       {"ledgex.xml"},
       "KeyError: 'success_rate'"},
      {"a success rate that is text",
       tree({}, text_rate),
       false,
       {"ledgex.xml"},
       "ValueError: Unknown format code 'f' for object of type 'str'"},
      {"tree without name", no_name, false, {"ledgex.xml"}, "KeyError: 'name'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : names_in(run_dir()))
      fs::remove(run_dir() / name);
    KeepsakeWithBrokenUrl broken(runtime_);
    broken.keepsake_dir = run_dir().string();
    runtime_.set_keepsake(row.broken_url ? &broken : &keepsake_);
    tree_reporter_.tree = row.tree;
    std::optional<std::string> error = post_job();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->ends_with(row.error + "\n") ||
                error->ends_with(row.error))
        << *error;
    EXPECT_EQ(names_in(run_dir()), row.left);
  }
  runtime_.set_keepsake(&keepsake_);
}

TEST_F(LedgexTest, AnUnwritableDirectoryIsTheHooksError) {
  keepsake_.keepsake_dir = (dir() / "missing").string();
  tree_reporter_.tree = tree({});
  std::optional<std::string> error = post_job();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(
      error->ends_with("FileNotFoundError: [Errno 2] mkstemp failed: No such "
                       "file or directory: '" +
                       (dir() / "missing/ledgex.xml").string() + "'\n"))
      << *error;
  EXPECT_FALSE(fs::exists(dir() / "missing"));
}

TEST_F(LedgexTest, WithoutJunitXmlOnlyAnErrorIsLogged) {
  python::call(
      "builtins", "exec",
      {Value("import sys; sys.modules['junit_xml'] = None"), Value(Dict())});
  tree_reporter_.tree = tree({task("t", {section("a")})});
  LogCapture log("tolvar.runvex.plugins.ledgex");
  std::optional<std::string> error = post_job();
  python::call(
      "builtins", "exec",
      {Value("import sys; sys.modules.pop('junit_xml', None)"), Value(Dict())});
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(
      log.entries(),
      (std::vector<LogEntry>{
          {log::kError,
           "Cannot enable Ledgex xml generation when junit-xml package "
           "is not installed.\n(hint: apt-get install python3-junit.xml)"}}));
  EXPECT_EQ(names_in(run_dir()), std::set<std::string>{});
  EXPECT_EQ(tree_reporter_.details_calls, 0);
}

}  // namespace
}  // namespace tolvar::runvex::plugins
