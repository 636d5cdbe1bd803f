// The result files of a whole run of the demo job through the tolvar
// program: the JUnit-style report and its fragment, the HTML log page
// (opened in headless Chromium when installed) and the replay extras in the
// report; and a run that asks for none of them, which never imports the
// Python libraries that make them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/chromium.hpp"
#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/value.hpp"

// Runs the demo job in a child process and holds the files it leaves against fixed values and
// against each other. The fixture writes a reduced configuration first, and each test then adds
// its own options and variables to a common command line. The XML report is read back into plain
// values for comparison, while the JSON report supplies offsets that cut the task logs into steps.
// Those same cuts must appear in the page once a browser has rendered it. One demo task fails, so
// a good run here ends with status 1.
extern char** environ;

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::kDemo;

class ResultFilesRun : public test_support::ProgramTest {
 protected:
  // The plugins and components of other areas that these runs do without
  // (the clean plugin, the rerun file, the mail).
  void SetUp() override {
    ProgramTest::SetUp();
    write("configuration.yaml",
          "plugins:\n"
          "  ScourbyPlugin: null\n"
          "  RerunPlugin: null\n"
          "components:\n"
          "  mailbot: null\n");
  }

  fs::path config() const { return at("configuration.yaml"); }

  // "tolvar run job" on the demo job and only the given request and meta
  // variables.
  os::RunResult run_job(
      std::vector<std::string> extra,
      std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> words = {"run", "job", (kDemo / "job.py").string(),
                                      "--configuration", config().string(),
                                      "--keepsake-dir", run_dir().string(),
                                      "--no-archive"};
    // The presence of the variable, not its value, picks the older spelling: one dash, and
    // underscores inside the names. Both lists ask for the same run directory and no archive. The
    // variable also reaches the program with the rest of env below.
    if (env.count("TOLVAR_CLI_STYLE")) {
      words = {"run", "job", (kDemo / "job.py").string(),
               "-configuration", config().string(),
               "-keepsake_dir", run_dir().string(),
               "-no_archive"};
    }
    words.insert(words.end(), extra.begin(), extra.end());
    os::RunOptions options;
    // Variables of these names inherited from the host, such as a CI job's own request id, would
    // end up in the report's extras. A nullopt entry takes them out of the child's environment.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // An entry has the form NAME=value, so the offset of the first '=' is the length of the
      // name: "meta=a=b" gives 4 and "meta".
      std::string name(*entry, std::string_view(*entry).find('='));
      if (name == "meta" || name.find("_REQUEST_ID") != std::string::npos)
        options.env_update[name] = std::nullopt;
    }
    // Comes after the removals, so a value the test passes wins even if the host has a variable of
    // the same name.
    for (auto& [name, value] : env) options.env_update[name] = value;
    return tolvar(words, options);
  }
};

// One testsuite element as plain data. The names in failures are a subset of those in cases, and
// the defaulted comparison makes the order of both lists count.
struct Suite {
  std::string name;
  std::vector<std::string> cases;
  std::vector<std::string> failures;
  bool operator==(const Suite&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Suite. Without it a failed comparison would print the raw bytes of the object.
void PrintTo(const Suite& s, std::ostream* out) {
  *out << s.name << ::testing::PrintToString(s.cases)
       << ::testing::PrintToString(s.failures);
}

// Keeps suites and cases in document order. A file that does not parse is recorded as a failure
// but does not stop the caller; pugixml hands out empty nodes for missing elements, so the loops
// simply find nothing.
std::vector<Suite> suites_of(const fs::path& file) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  EXPECT_TRUE(parsed) << file << ": " << parsed.description();
  std::vector<Suite> out;
  for (pugi::xml_node suite : doc.child("testsuites").children("testsuite")) {
    Suite s{suite.attribute("name").value(), {}, {}};
    for (pugi::xml_node test_case : suite.children("testcase")) {
      s.cases.push_back(test_case.attribute("name").value());
      if (test_case.child("failure")) s.failures.push_back(s.cases.back());
    }
    out.push_back(s);
  }
  return out;
}

// The level-2 sections of the report with their slices of the task logs.
std::vector<std::pair<std::string, std::string>> step_slices(
    const Value& report, const fs::path& run) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Value& task : report.as_dict().at("tasks").as_list()) {
    const Dict& t = task.as_dict();
    // Read once for each task and kept as bytes, since the steps below index into it by offset.
    std::string log =
        os::fs::read_text(run / ("TaskLog." + t.at("id").as_text()));
    for (const Value& section : t.at("sections").as_list()) {
      for (const Value& step : section.as_dict().at("sections").as_list()) {
        const Dict& s = step.as_dict();
        // A step without an offset has no part of the log to compare, so it yields no pair.
        if (!s.contains("log_begin")) continue;
        // The ids are joined with dots, so task "a", section "b" and step "c" give "a.b.c", the
        // form the page uses for its element ids. A log_begin of 10 with a log_size of 5 takes
        // bytes 10 to 14; a begin past the end of the log makes substr throw.
        out.emplace_back(
            t.at("id").as_text() + "." + section.as_dict().at("id").as_text() +
                "." + s.at("id").as_text(),
            log.substr(static_cast<std::size_t>(s.at("log_begin").as_int()),
                       static_cast<std::size_t>(s.at("log_size").as_int())));
      }
    }
  }
  return out;
}

// Escapes text the way a browser writes a text node when it serialises the DOM; quotes stay as
// they are there. "a<b&c" becomes "a&lt;b&amp;c".
std::string dom_text(std::string text) {
  // The ampersand has to come first. Replaced last, it would also hit the entities just made and
  // turn "&lt;" into "&amp;lt;".
  const std::pair<const char*, const char*> entities[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}};
  for (const auto& [from, to] : entities) {
    std::string out;
    for (char c : text) out += c == *from ? std::string(to) : std::string(1, c);
    text = out;
  }
  return text;
}

TEST_F(ResultFilesRun, DemoJobLeavesReportPageAndExtras) {
  os::RunResult result =
      run_job({"--ledgex", (dir() / "ci").string(), "--html-logs",
               (dir() / "pages").string()},
              {{"ALPHA_REQUEST_ID", "req-7"},
               {"meta", "ssr_sanity=S-1,instance_url=http://i/1"}});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status.code, 1)
      << result.out << result.err;  // one task fails

  const std::vector<Suite> expected = {
      {"1_interfaces.sh",
       {"001_common_setup", "002_interface_counters", "003_interface_status",
        "004_common_cleanup"},
       {}},
      {"2_routing.py",
       {"001_common_setup", "002_bgp_neighbors", "003_ospf_neighbors",
        "004_common_cleanup"},
       {"002_bgp_neighbors"}},
      {"3_ping.sh", {"001_ping"}, {}}};
  EXPECT_EQ(suites_of(run_dir() / "ledgex.xml"), expected);
  std::string fragment = os::fs::read_text(run_dir() / "report.html");
  // A default run's link is its run directory, and it is live.
  EXPECT_NE(fragment.find("<a href=\"file://" + run_dir().string() +
                          "\">job</a> (P: 2, Px: 0,\n"
                          "                         F: 1,"),
            std::string::npos)
      << fragment;
  // Two of the three tasks passed, and 2 / 3 is 66.67 percent.
  EXPECT_NE(fragment.find("<b>Success Rate</b>: 66.67%"), std::string::npos)
      << fragment;
  // The directory given to --ledgex must receive the same bytes as the run directory.
  for (const char* name : {"ledgex.xml", "report.html"}) {
    EXPECT_EQ(os::fs::read_bytes(dir() / "ci" / name),
              os::fs::read_bytes(run_dir() / name))
        << name;
  }

  const fs::path page = run_dir() / "TaskLog.job.html";
  ASSERT_TRUE(fs::exists(page)) << result.out << result.err;
  EXPECT_EQ(os::fs::read_bytes(dir() / "pages/TaskLog.job.html"),
            os::fs::read_bytes(page));

  Value r = report();
  const Dict& extra = r.as_dict().at("extra").as_dict();
  // The id comes from ALPHA_REQUEST_ID and the backend from that variable's prefix in lower case;
  // suite_id and instance_url come from the two pairs in meta.
  EXPECT_EQ(extra.get("request_id"), Value("req-7"));
  EXPECT_EQ(extra.get("backend"), Value("alpha"));
  EXPECT_EQ(extra.get("suite_id"), Value("S-1"));
  EXPECT_EQ(extra.get("instance_url"), Value("http://i/1"));
  EXPECT_FALSE(extra.contains("source_id"));

  auto slices = step_slices(r, run_dir());
  // With no slices the loop at the end would check nothing and still pass.
  ASSERT_FALSE(slices.empty()) << to_json(r);

  // Left until last, so that a machine without the browser still checks the XML, the fragment, the
  // copies and the extras.
  std::optional<std::string> chromium = test_support::chromium();
  if (!chromium)
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  os::RunResult dom = test_support::dump_dom(*chromium, "file://" + page.string());
  ASSERT_FALSE(dom.timed_out);
  ASSERT_EQ(dom.status, (os::ExitStatus{0, 0})) << dom.err;
  EXPECT_NE(dom.out.find("<title>job - "), std::string::npos) << dom.out;
  for (const auto& [fullid, text] : slices) {
    SCOPED_TRACE(fullid);
    std::size_t at = dom.out.find("id=\"" + fullid + "\"");
    ASSERT_NE(at, std::string::npos) << dom.out;
    // Ends the search at the first closing tag after the id, so text shown for a later step cannot
    // satisfy this one.
    std::size_t end = dom.out.find("</details>", at);
    std::string shown = dom.out.substr(at, end - at);
    // The '>' in front and the closing tag behind pin the whole content of the element: one line
    // too many or too few in the slice fails.
    EXPECT_NE(shown.find(">" + dom_text(text) + "</pre>"), std::string::npos)
        << shown;
  }
}

TEST_F(ResultFilesRun, TheLegacyFormsAskForTheSameFiles) {
  os::RunResult result =
      run_job({"-ledgex", "-ledgex_dir", (dir() / "ci").string(), "-html_logs"},
              {{"TOLVAR_CLI_STYLE", "legacy"}});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status.code, 1) << result.out << result.err;
  EXPECT_EQ(suites_of(dir() / "ci/ledgex.xml").size(), 3u);
  EXPECT_TRUE(fs::exists(dir() / "ci/report.html"));
  EXPECT_TRUE(fs::exists(run_dir() / "TaskLog.job.html"));
}

// Stand-ins for the two libraries that would leave a mark if imported.
TEST_F(ResultFilesRun, ARunWithoutResultFilesNeverImportsTheirLibraries) {
  // Each package appends its name to a marker file before it raises, so even an import whose error
  // is caught leaves a trace. str_repr turns the path into a Python literal.
  for (const char* package : {"junit_xml", "jinja2"}) {
    fs::create_directories(dir() / "python" / package);
    os::fs::write_text(dir() / "python" / package / "__init__.py",
                       "open(" +
                           pytext::str_repr((dir() / "imported").string()) +
                           ", 'a').write('" + package +
                           "\\n')\n"
                           "raise ImportError('a stand-in')\n");
  }
  // PYTHONPATH is searched ahead of the installed packages, so these two hide real ones.
  os::RunResult result =
      run_job({}, {{"PYTHONPATH", (dir() / "python").string()}});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status.code, 1) << result.out << result.err;
  EXPECT_FALSE(fs::exists(dir() / "imported"))
      << os::fs::read_text(dir() / "imported");
  for (const char* name : {"ledgex.xml", "report.html", "TaskLog.job.html"})
    EXPECT_FALSE(fs::exists(run_dir() / name)) << name;
  // The stand-ins are on the path: asked for, the report finds no library.
  result = run_job({"--ledgex"}, {{"PYTHONPATH", (dir() / "python").string()}});
  EXPECT_NE(
      result.out.find("Cannot enable Ledgex xml generation when junit-xml "
                      "package is not installed."),
      std::string::npos)
      << result.out << result.err;
  // The exact content shows one attempt at junit_xml and none at jinja2.
  EXPECT_EQ(os::fs::read_text(dir() / "imported"), "junit_xml\n");
}

}  // namespace
}  // namespace tolvar
