/*
 * Runs the plugin that turns a result tree into one HTML page, and checks the page by searching
 * its text. A test puts a tree into the fixture's reporter, writes the log files that the steps
 * refer to, runs post_job and then reads the page from the run directory. A log slice that cannot
 * be shown costs a note on the page and a warning, while an error in rendering fails the stage and
 * leaves an earlier page in place. Options, duration texts and the overall result are tested
 * without a run.
 */
#include "tolvar/runvex/plugins/viewsheaf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/plugins/result_files_support.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogEntry;
using testing::section;
using testing::slice;
using testing::step;
using testing::summary;
using testing::task;
using testing::tree;

constexpr std::string_view kModule = "tolvar.runvex.plugins.viewsheaf";
constexpr std::string_view kLogger = "tolvar.runvex.plugins.viewsheaf";
// The page shows this sentence for a step without a log entry, and shown() uses it to tell that
// case from an empty slice.
constexpr std::string_view kNoLog = "No log recorded for this step.";

// Turns page text back into what was escaped. The ampersand entity must come last: "&amp;lt;"
// stands for the text "&lt;", and decoding the ampersand first would turn it into "<" in a later
// pass.
std::string unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},
                                                          {"&gt;", ">"},
                                                          {"&#34;", "\""},
                                                          {"&#39;", "'"},
                                                          {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    std::string out;
    for (std::size_t at = 0;;) {
      std::size_t next = text.find(from, at);
      // When no entity is left, next is npos and the count is larger than the remaining text;
      // substr then stops at the end, so the tail is added before the loop breaks.
      out += text.substr(at, next - at);
      if (next == std::string::npos) break;
      out += to;
      at = next + std::string_view(from).size();
    }
    text = out;
  }
  return text;
}

// What the page shows for one step: its slice's height and text, or the
// note that it has none; nullopt when the step is not on the page.
struct Shown {
  // No real height is negative, so a default Shown means that the step is on the page without a
  // log. An empty slice has height 28 instead.
  std::int64_t height = -1;
  std::string data;
  bool operator==(const Shown&) const = default;
};

// GoogleTest finds this function through the argument's namespace and uses it to print both fields
// when a comparison fails.
void PrintTo(const Shown& s, std::ostream* out) {
  *out << "height " << s.height << ": " << ::testing::PrintToString(s.data);
}

// Cuts out the step from its opening tag to the first closing details tag, then reads the height
// and text of its log block. A step that has neither the note nor a log block also gives nullopt,
// so it matches no expected Shown.
std::optional<Shown> shown(const std::string& page, const std::string& fullid) {
  std::size_t at = page.find("<details class=\"step\" id=\"" + fullid + "\"");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = page.find("</details>", at);
  std::string step = page.substr(at, end - at);
  if (step.find(kNoLog) != std::string::npos) return Shown{};
  const std::string open = "<pre class=\"log\" style=\"height: ";
  std::size_t pre = step.find(open);
  if (pre == std::string::npos) return std::nullopt;
  std::size_t px = step.find("px\">", pre);
  std::size_t close = step.find("</pre>", px);
  Shown out;
  // The digits lie between the end of the opening text and "px". For "height: 42px" the count is 2
  // and the result 42.
  out.height =
      std::stoll(step.substr(pre + open.size(), px - pre - open.size()));
  // The four characters of px"> are skipped, so the text starts right after the tag.
  out.data = unescape(step.substr(px + 4, close - px - 4));
  return out;
}

class ViewsheafTest : public testing::ResultFilesTest {
 protected:
  void SetUp() override {
    ResultFilesTest::SetUp();
    // Null is what the bare option parses to: write the page into the run directory and copy it
    // nowhere. Tests that need another value set it themselves.
    runtime_.args().set("html_logs", Value());
  }
  std::optional<std::string> post_job() {
    return ResultFilesTest::post_job(kModule, "ViewsheafPlugin");
  }
  // The middle part is the job's name, so a test that renames the job has to look for a different
  // file.
  fs::path page() const { return run_dir() / "TaskLog.demo.html"; }
  std::string page_text() const { return os::fs::read_text(page()); }
  void write_log(const std::string& name, std::string_view text) const {
    os::fs::write_text(run_dir() / name, text);
  }
};

TEST(ViewsheafOptions, BothFormsTakeAnOptionalDirectory) {
  struct Row {
    const char* name;
    bool legacy;
    std::vector<std::string> words;
    Value expected;
  };
  // Three outcomes must stay distinct: false when the option is absent, null when it is given
  // bare, and text when a directory follows. An explicit empty text is kept as such, and the
  // plugin then treats it like an absent option.
  const Row rows[] = {
      {"legacy, absent", true, {}, Value(false)},
      {"legacy bare", true, {"-html_logs"}, Value()},
      {"legacy with a directory", true, {"-html_logs", "/out"}, Value("/out")},
      {"current, absent", false, {}, Value(false)},
      {"current bare", false, {"--html-logs"}, Value()},
      {"current with a directory",
       false,
       {"--html-logs", "/out"},
       Value("/out")},
      {"current with an empty text", false, {"--html-logs="}, Value("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    // The caller gets the parser itself back and not the group that was added. The cast gives both
    // addresses the same type for the comparison.
    EXPECT_EQ(&ViewsheafPlugin::configure_parser(parser, row.legacy),
              static_cast<cli::ArgumentContainer*>(&parser));
    EXPECT_EQ(parser.parse_args(row.words).get("html_logs"), row.expected);
    // Each form refuses the other's spelling, even without a directory after it.
    EXPECT_THROW(parser.parse_args({row.legacy ? "--html-logs" : "-html_logs"}),
                 cli::UsageError);
    std::string help = parser.format_help();
    std::size_t group = help.find("\nHTML Logging:\n");
    ASSERT_NE(group, std::string::npos) << help;
    EXPECT_NE(
        help.find(row.legacy ? "-html_logs [DIR]" : "--html-logs [DIR]", group),
        std::string::npos)
        << help;
    EXPECT_NE(
        help.find("Directory to generate HTML logs in addition to any", group),
        std::string::npos)
        << help;
  }
}

// The value is rounded to whole microseconds first, and then the fraction of a second is dropped.
// Negative values count back from a whole day, as Python's timedelta prints them.
TEST(ConvertSecondsToHhmmss, WritesTimedeltaWithoutTheFraction) {
  struct Row {
    double seconds;
    const char* text;
  };
  // 3600 - 0.4e-6 rounds up to 3600 seconds and gives 1:00:00, while 3600 - 0.6e-6 rounds to
  // 3599.999999 and loses its fraction, giving 0:59:59. For -1 the text is one day back plus 86399
  // seconds, so -1 day, 23:59:59. 1e6 is 11 days, or 950400 seconds, plus 49600 seconds, which is
  // 13:46:40.
  const Row rows[] = {
      {0, "0:00:00"},
      {65, "0:01:05"},
      {65.5, "0:01:05"},
      {3600 - 0.4e-6, "1:00:00"},
      {3600 - 0.6e-6, "0:59:59"},
      {86400, "1 day, 0:00:00"},
      {2 * 86400 + 0.25, "2 days, 0:00:00"},
      {-1, "-1 day, 23:59:59"},
      {-0.5, "-1 day, 23:59:59"},
      {-86400, "-1 day, 0:00:00"},
      {-86401, "-2 days, 23:59:59"},
      {1e6, "11 days, 13:46:40"},
      {86399.9999999, "1 day, 0:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(convert_seconds_to_hhmmss(row.seconds), row.text);
  }
}

TEST(GetOverallResult, CombinesThePassedStartWithEachNonZeroCount) {
  struct Row {
    const char* name;
    Dict counts;
    results::Result expected;
  };
  Dict example = summary(3, 1);
  example.set("passx", 1);
  example.set("aborted", 2);
  example.set("blocked", 1);
  example.set("skipped", 5);
  Dict only_skipped = summary();
  only_skipped.set("skipped", 2);
  Dict errored = summary(0, 1);
  errored.set("errored", 1);
  // A count matters only by being non-zero, not by its size. With all counts at zero the passed
  // start is the result, and an errored count outweighs a failed one.
  const Row rows[] = {
      {"the example", example,
       results::Passed + results::Failed + results::Aborted + results::Blocked +
           results::Skipped},
      {"all zero", summary(), results::Passed},
      {"passed only", summary(4), results::Passed},
      {"only skipped", only_skipped, results::Passed + results::Skipped},
      {"failed and errored", errored, results::Errored},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(get_overall_result(Value(row.counts)), row.expected);
  }
}

// False, the empty text and zero all count as not asked. The reporter's details are not even
// requested, so a run without the option does not pay for building the tree.
TEST_F(ViewsheafTest, NotAskedDoesNothingAtAll) {
  const Value rows[] = {Value(false), Value(""), Value(0)};
  for (const Value& row : rows) {
    SCOPED_TRACE(row.repr());
    runtime_.args().set("html_logs", row);
    LogCapture log(kLogger);
    EXPECT_EQ(post_job(), std::nullopt);
    EXPECT_EQ(last_->getattr("html_logs"), row);
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
    EXPECT_EQ(tree_reporter_.details_calls, 0);
    EXPECT_EQ(names_in(run_dir()), std::set<std::string>{});
  }
}

TEST_F(ViewsheafTest, EveryStepShowsItsSliceEscaped) {
  const std::string content =
      "alpha\n"          // bytes 0-5
      "<b>&'\"</b>\n"    // 6-16
      "two\nlines\n"     // 17-26
      "cr\r\nlf\rend\n"  // 27-37
      "tail";            // 38-41
  write_log("TaskLog.t", content);
  // The first bad byte follows "ok ", which fills bytes 0 to 2, so the message must name byte 3.
  os::fs::write_text(run_dir() / "TaskLog.bad",
                     std::string("ok \xff\xfe bad\n"));
  fs::create_directories(dir() / "elsewhere");
  os::fs::write_text(dir() / "elsewhere/secret", "top secret\n");
  // The link itself lies in the run directory but its target does not, so a check of the path text
  // alone would let it through.
  fs::create_symlink(dir() / "elsewhere/secret", run_dir() / "TaskLog.link");
  // Its name begins with the run directory's: a prefix, not a parent.
  const std::string sibling = run_dir().string() + "-other/TaskLog.x";
  fs::create_directories(run_dir().string() + "-other");
  os::fs::write_text(sibling, "not this run's\n");
  // Opening a named pipe for reading normally waits for a writer. There is none here, so a plugin
  // that opened it that way would hang instead of giving the expected warning.
  ASSERT_EQ(::mkfifo((run_dir() / "TaskLog.fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    Value logs;
    Shown expected;
    std::string warning;  // the WARNING's text after "...section <id>: "
  };
  const std::string inside = (run_dir() / "TaskLog.t").string();
  // The height is 28 plus 14 for each line feed in the shown text: none gives 28, one 42, two 56
  // and three 70. In the carriage return row "\r\n" becomes one line feed and the lone "\r"
  // another, which makes three with the final "\n". Offsets and sizes count bytes in the file. A
  // slice reaching past the end is shortened without a warning.
  const Row rows[] = {
      {"no line feed", slice("TaskLog.t", 0, 5), {28, "alpha"}, ""},
      {"one line feed", slice("TaskLog.t", 0, 6), {42, "alpha\n"}, ""},
      {"markup is text", slice("TaskLog.t", 6, 11), {42, "<b>&'\"</b>\n"}, ""},
      {"two line feeds", slice("TaskLog.t", 17, 10), {56, "two\nlines\n"}, ""},
      {"carriage returns read as line feeds",
       slice("TaskLog.t", 27, 11),
       {70, "cr\nlf\nend\n"},
       ""},
      {"size 0", slice("TaskLog.t", 3, 0), {28, ""}, ""},
      {"past the end: fewer", slice("TaskLog.t", 38, 100), {28, "tail"}, ""},
      {"begin past the end", slice("TaskLog.t", 500, 10), {28, ""}, ""},
      {"an absolute path inside", slice(inside, 0, 5), {28, "alpha"}, ""},
      {"a missing file",
       slice("TaskLog.gone", 0, 5),
       {28,
        "[log not available: [Errno 2] open failed: No such file or directory: "
        "'" +
            (run_dir() / "TaskLog.gone").string() + "']"},
       "[Errno 2] open failed: No such file or directory: '" +
           (run_dir() / "TaskLog.gone").string() + "'"},
      {"a named pipe",
       slice("TaskLog.fifo", 0, 5),
       {28, "[log not available: the log file '" +
                (run_dir() / "TaskLog.fifo").string() +
                "' is not a regular file]"},
       "the log file '" + (run_dir() / "TaskLog.fifo").string() +
           "' is not a regular file"},
      {"not UTF-8",
       slice("TaskLog.bad", 0, 12),
       {28, "[log not available: the log file '" +
                (run_dir() / "TaskLog.bad").string() +
                "' is not UTF-8 text at byte 3]"},
       "the log file '" + (run_dir() / "TaskLog.bad").string() +
           "' is not UTF-8 text at byte 3"},
      {"a relative path out",
       slice("../elsewhere/secret", 0, 10),
       {28, "[log not available: the log file '" +
                (run_dir() / "../elsewhere/secret").string() +
                "' is outside the run directory '" + run_dir().string() + "']"},
       "the log file '" + (run_dir() / "../elsewhere/secret").string() +
           "' is outside the run directory '" + run_dir().string() + "'"},
      {"an absolute path out",
       slice((dir() / "elsewhere/secret").string(), 0, 10),
       {28, "[log not available: the log file '" +
                (dir() / "elsewhere/secret").string() +
                "' is outside the run directory '" + run_dir().string() + "']"},
       "the log file '" + (dir() / "elsewhere/secret").string() +
           "' is outside the run directory '" + run_dir().string() + "'"},
      {"a sibling with the run's name as a prefix",
       slice(sibling, 0, 10),
       {28, "[log not available: the log file '" + sibling +
                "' is outside the run directory '" + run_dir().string() + "']"},
       "the log file '" + sibling + "' is outside the run directory '" +
           run_dir().string() + "'"},
      {"a link out",
       slice("TaskLog.link", 0, 10),
       {28, "[log not available: the log file '" +
                (run_dir() / "TaskLog.link").string() +
                "' is outside the run directory '" + run_dir().string() + "']"},
       "the log file '" + (run_dir() / "TaskLog.link").string() +
           "' is outside the run directory '" + run_dir().string() + "'"},
      {"no size",
       Dict{{"file", "TaskLog.t"}, {"begin", 0}},
       {28, "[log not available: the log entry has no 'size']"},
       "the log entry has no 'size'"},
      {"a negative begin",
       slice("TaskLog.t", -1, 3),
       {28,
        "[log not available: the log entry's 'begin' is not a whole number "
        ">= 0: -1]"},
       "the log entry's 'begin' is not a whole number >= 0: -1"},
  };
  List steps;
  // The row's index becomes part of the step's id, and the checking loop rebuilds the same id to
  // find the row on the page.
  for (std::size_t i = 0; i < std::size(rows); ++i)
    steps.push_back(
        step("t.case.s" + std::to_string(i), "passed", rows[i].logs));
  steps.push_back(step("t.case.nolog"));
  tree_reporter_.tree = tree({task("t", {section("case", "passed", steps)})});
  LogCapture log(kLogger);
  // Log problems stay with their step: the stage succeeds although many of the rows cannot be
  // shown.
  ASSERT_EQ(post_job(), std::nullopt);

  std::string text = page_text();
  std::vector<LogEntry> warnings;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::string fullid = "t.case.s" + std::to_string(i);
    EXPECT_EQ(shown(text, fullid), rows[i].expected);
    // Warnings are gathered in row order, which is also the order of the steps, so the final
    // comparison checks their sequence too.
    if (!rows[i].warning.empty()) {
      warnings.push_back({log::kWarning, "Cannot show the log of section " +
                                             fullid + ": " + rows[i].warning});
    }
  }
  EXPECT_EQ(shown(text, "t.case.nolog"), Shown{});
  // Nothing from the file outside may appear anywhere on the page, whichever of the steps pointed
  // to it.
  EXPECT_EQ(text.find("top secret"), std::string::npos);
  EXPECT_EQ(text.find("<b>&'"), std::string::npos);
  std::vector<LogEntry> expected = {
      {log::kInfo, "Generating HTML report file"}};
  expected.insert(expected.end(), warnings.begin(), warnings.end());
  // The list is compared as a whole, so a shown slice, a shortened one or a step without a log
  // must not add an entry.
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(ViewsheafTest, EveryResultShowsItsCauseAndEveryElementItsFullid) {
  // Adds a reason to any node of the tree, so tasks, sections and steps can be given one in the
  // same way.
  auto because = [](Value node, const char* reason) {
    node.as_dict().set("reason", reason);
    return node;
  };
  Value crashed = because(task("crash", {}, "errored"), "killed by <signal>");
  crashed.as_dict().set(
      "sections",
      List{section("first", "passed", {step("crash.first.sub")}),
           because(
               section("killed", "errored",
                       {because(step("crash.killed.open", "errored"),
                                "killed by signal 9 (SIGKILL)")}),
               "killed by signal 9 (SIGKILL); planned 3 test points, saw 1")});
  tree_reporter_.tree = tree({crashed});
  ASSERT_EQ(post_job(), std::nullopt);
  const std::string text = page_text();
  // The ids differ by level: task-crash for the task, section-task.killed for a section, and the
  // bare full id crash.killed.open for a step. The reason with angle brackets must arrive escaped.
  for (const char* shown_text :
       {"id=\"task-crash\"", "id=\"section-task.first\"",
        "id=\"section-task.killed\"", "id=\"crash.killed.open\"",
        "<span class=\"reason\">killed by &lt;signal&gt;</span>",
        "<span class=\"reason\">killed by signal 9 (SIGKILL); planned 3 test "
        "points, saw 1</span>",
        "<span class=\"reason\">killed by signal 9 (SIGKILL)</span>"}) {
    EXPECT_NE(text.find(shown_text), std::string::npos) << shown_text;
  }
  // The first section and its step have no reason, and for them the element is left out instead of
  // being written empty.
  EXPECT_EQ(text.find("<span class=\"reason\"></span>"), std::string::npos);
}

TEST_F(ViewsheafTest, OnlyTheStepsWithinATasksSectionsAreRead) {
  write_log("TaskLog.t", "step text\n");
  Value own_logs = section("case", "passed", {});
  // A top-level section's own slice and one below the steps would both
  // warn if they were read: their file does not exist.
  own_logs.as_dict().set("logs", slice("TaskLog.gone", 0, 4));
  Value deep = step("t.case.s.deeper", "passed", slice("TaskLog.gone", 0, 4));
  // Nine bytes of the log take in "step text" without its line feed, so the expected height is 28.
  Value with_child = step("t.case.s", "passed", slice("TaskLog.t", 0, 9));
  with_child.as_dict().set("sections", List{deep});
  own_logs.as_dict().set("sections", List{with_child});
  tree_reporter_.tree = tree({task("t", {own_logs})});
  LogCapture log(kLogger);
  ASSERT_EQ(post_job(), std::nullopt);
  EXPECT_EQ(shown(page_text(), "t.case.s"), (Shown{28, "step text"}));
  // The step one level further down is not on the page at all, which is different from being there
  // without a log.
  EXPECT_EQ(shown(page_text(), "t.case.s.deeper"), std::nullopt);
  EXPECT_EQ(
      log.entries(),
      (std::vector<LogEntry>{{log::kInfo, "Generating HTML report file"}}));
}

TEST_F(ViewsheafTest, VersionMetadataFromTheExtras) {
  // These extras hold no version key, so the metadata that the section already has must survive.
  Value kept = section("kept", "passed", {}, Dict{{"other", "x"}});
  kept.as_dict().set("metadata", Dict{{"hwversion", "earlier"}});
  // One version key among the extras is enough to replace the metadata as a whole, so the earlier
  // fwversion disappears. The empty swversion is still shown, as a row with an empty cell.
  Value replaced =
      section("replaced", "passed", {},
              Dict{{"tstversion", "T9"}, {"swversion", ""}, {"x", "y"}});
  replaced.as_dict().set("metadata", Dict{{"fwversion", "gone"}});
  tree_reporter_.tree = tree({task("t", {kept, replaced})});
  ASSERT_EQ(post_job(), std::nullopt);
  std::string text = page_text();
  // Limits a search to one section, from its name to the next closing details tag, so a row of the
  // other section cannot satisfy a check.
  auto section_text = [&](const std::string& id) {
    std::size_t at = text.find("<span class=\"name\">" + id + "</span>");
    return text.substr(at, text.find("</details>", at) - at);
  };
  EXPECT_NE(section_text("kept").find(
                "<tr><th>Hardware version</th><td>earlier</td></tr>"),
            std::string::npos)
      << section_text("kept");
  std::string shown_replaced = section_text("replaced");
  EXPECT_NE(shown_replaced.find("<tr><th>Software version</th><td></td></tr>"),
            std::string::npos)
      << shown_replaced;
  EXPECT_NE(shown_replaced.find("<tr><th>Test version</th><td>T9</td></tr>"),
            std::string::npos);
  EXPECT_EQ(shown_replaced.find("Firmware"), std::string::npos);
}

TEST_F(ViewsheafTest, TheRunsDateResultAndTotals) {
  struct Row {
    const char* name;
    Dict counts;
    Value stoptime;
    std::string expected;
  };
  Dict example = summary(3, 1);
  example.set("passx", 1);
  example.set("aborted", 2);
  example.set("blocked", 1);
  example.set("skipped", 5);
  // In the example 3 passed and 1 passx give 4 passed, and 1 failed, 2 aborted and 1 blocked give
  // 4 failed. The 5 skipped are in neither total.
  const Row rows[] = {
      {"the example", example, Value("2021-03-05T23:59:58.000001+01:00"),
       "Finished 2021-03-05 &middot; 4 passed &middot; 4 failed"},
      {"all zero", summary(), Value("2021-03-05T00:00:00+00:00"),
       "Finished 2021-03-05 &middot; 0 passed &middot; 0 failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tree_reporter_.tree = tree({}, row.counts, row.stoptime);
    ASSERT_EQ(post_job(), std::nullopt);
    EXPECT_NE(page_text().find(row.expected), std::string::npos) << page_text();
  }
  // The page on disk is still that of the last row, where all counts are zero, so the title says
  // PASSED.
  EXPECT_NE(page_text().find("<title>nightly - 2021-03-05 - PASSED</title>"),
            std::string::npos);
  // The title carries the combined result: with the example's mixed counts, aborted prevails.
  tree_reporter_.tree = tree({}, example);
  ASSERT_EQ(post_job(), std::nullopt);
  EXPECT_NE(page_text().find("- ABORTED</title>"), std::string::npos);
}

TEST_F(ViewsheafTest, WithoutAStopTimeInTheTreeTheJobsStopTimeCounts) {
  // std::tm counts years from 1900 and months from zero, and mktime reads the fields as local
  // time. Noon keeps the date the same even if a daylight saving rule moves the time by an hour.
  std::tm tm{};
  tm.tm_year = 2022 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 12;
  job_.stoptime = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  tree_reporter_.tree = tree({}, summary(), Value());
  ASSERT_EQ(post_job(), std::nullopt);
  EXPECT_NE(page_text().find("Finished 2022-01-02 "), std::string::npos);

  // The job's stop time stands in for a null value only. A text that is no date is an error and is
  // not silently replaced.
  tree_reporter_.tree = tree({}, summary(), Value("yesterday"));
  std::optional<std::string> error = post_job();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("ValueError: the result tree's stoptime is not a date "
                        "and time: 'yesterday'"),
            std::string::npos)
      << *error;
}

TEST_F(ViewsheafTest, TheJobNameIsMadeSafeForTheFileName) {
  job_.name = "../up/and\nout";
  tree_reporter_.tree = tree({});
  ASSERT_EQ(post_job(), std::nullopt);
  // Slashes and the line feed become underscores while dots stay, so "TaskLog." is followed by
  // ".._up_and_out". Without a slash the name cannot lead to another directory.
  EXPECT_EQ(names_in(run_dir()),
            std::set<std::string>{"TaskLog..._up_and_out.html"});
  // The test's directory still holds nothing but the run directory, so no file was written beside
  // or above it.
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"run"}));
}

TEST_F(ViewsheafTest, TheCopyGoesIntoTheGivenDirectory) {
  tree_reporter_.tree = tree({task("t", {section("a")})});
  struct Row {
    const char* name;
    fs::path directory;
    bool exists_before;
  };
  // The target may lack several levels of parents, which are then created, or may hold an older
  // copy, which is overwritten.
  const Row rows[] = {
      {"missing, with missing parents", dir() / "out/a/b", false},
      {"existing, with an old copy", dir() / "old", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.exists_before) {
      fs::create_directories(row.directory);
      os::fs::write_text(row.directory / "TaskLog.demo.html", "old page");
    }
    runtime_.args().set("html_logs", row.directory.string());
    ASSERT_EQ(post_job(), std::nullopt);
    // The full listing is compared, so a temporary file left beside the copy would fail the test.
    EXPECT_EQ(names_in(row.directory),
              std::set<std::string>{"TaskLog.demo.html"});
    EXPECT_EQ(os::fs::read_bytes(row.directory / "TaskLog.demo.html"),
              os::fs::read_bytes(page()));
    EXPECT_EQ(names_in(run_dir()), std::set<std::string>{"TaskLog.demo.html"});
  }
  // The added dot makes the path text differ although it names the run directory itself. The page
  // must not be emptied by being copied onto itself, so its closing tag is looked for below.
  runtime_.args().set("html_logs", (run_dir() / ".").string());
  ASSERT_EQ(post_job(), std::nullopt);
  EXPECT_EQ(names_in(run_dir()), std::set<std::string>{"TaskLog.demo.html"});
  EXPECT_NE(page_text().find("</html>"), std::string::npos);
}

TEST_F(ViewsheafTest, AFailedRenderLeavesNoPage) {
  os::fs::write_text(page(), "the previous page");
  // The first section can be rendered; the duration of 1e300 seconds in the second makes the
  // rendering fail partway.
  tree_reporter_.tree = tree({task(
      "t", {section("a"), section("b", "passed", {}, {}, Value(1e300))})});
  std::optional<std::string> error = post_job();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(
      error->find("ValueError: cannot convert 1e+300 seconds into a duration"),
      std::string::npos)
      << *error;
  // The listing shows that no half-written file stays behind, and the next check that the earlier
  // page is unchanged.
  EXPECT_EQ(names_in(run_dir()), std::set<std::string>{"TaskLog.demo.html"});
  EXPECT_EQ(page_text(), "the previous page");
}

// The run directory must exist beforehand: it is not created, unlike the directory for the copy.
// The failure comes from making the temporary file, but the message names the page that was to be
// written.
TEST_F(ViewsheafTest, AMissingRunDirectoryIsTheHooksError) {
  const fs::path missing = dir() / "missing";
  runtime_.set_directory(missing.string());
  tree_reporter_.tree = tree({});
  std::optional<std::string> error = post_job();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(
      error->ends_with("FileNotFoundError: [Errno 2] mkstemp failed: No such "
                       "file or directory: '" +
                       (missing / "TaskLog.demo.html").string() + "'\n"))
      << *error;
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tolvar::runvex::plugins
