/*
 * Drives TapParser with literal TAP streams and compares the section tree, summary, byte slices
 * and times with written-out expectations. Many tests are tables whose rows go through parse(),
 * which feeds a text in one piece, and whose results are flattened to strings by render(), join()
 * or collect_slices(). Tests of offsets, chunking and time drive the parser by hand: feeds in log
 * order, then one finish(). The last two run real shell scripts through a pipe, so that reads and
 * wait statuses come from the system.
 */
#include "tolvar/harness/tap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/harness/tap_invariants.hpp"

// POSIX leaves it to the program to declare this; posix_spawn below takes it to hand the test's
// own environment to the shell.
extern char** environ;

namespace tolvar::harness {
namespace {

std::string render(const std::vector<Section>& sections, bool with_slices) {
  return testing::render_tree(sections, with_slices);
}

// An empty list gives "", which the tables use for a stream without problems. The separator goes
// in only once `out` has text, so the items a and b give a|b.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}

// Holds its own section vector, so a result can be read after the parser that built it is gone.
struct Parse {
  std::vector<Section> sections;
  TapSummary summary;
};

// Feeds the text as one chunk at log offset 0 with all times 0, so a section's begin is an index
// straight into `text`. The defaults describe a script that exited with 0; a killed script is
// described by nullopt and the signal.
Parse parse(std::string_view text, std::optional<int> exit_code = 0,
            std::optional<int> signal = std::nullopt) {
  TapParser parser;
  parser.feed(text, 0, 0);
  TapSummary summary = parser.finish(exit_code, signal, 0);
  return {parser.sections(), std::move(summary)};
}

// Slices are left out of the comparison, so this table is about ids, types, verdicts and reasons.
// It also shows which lines count as TAP: the first YAML row has `ok 3` and `1..9` inside its
// block, yet expects just the points a and b and no problem. Text that merely resembles a point,
// such as `okay`, `ok1` or a point indented by two spaces, is passed over silently.
TEST(TapParser, StreamsGiveTheirSectionTree) {
  // Four spaces make one subtest level, so this is one level deeper than kMaxTapDepth; the row
  // that uses it expects the point to be missing from the tree, not to open a subtest.
  const std::string deep_indent(4 * (kMaxTapDepth + 1), ' ');
  struct Row {
    const char* name;
    // A std::string and not a C string because one row holds a NUL byte. That row passes the
    // length 16 (5 for the plan line, 8 for `ok 1 - a`, then NUL, b and newline); without it the
    // text would end at the NUL.
    std::string input;
    // Ids are made unique among siblings in order of arrival. With the points x, x, x_2, x the
    // second takes x_2, so the literal x_2 has to become x_2_2 and the last x becomes x_3. Under
    // different parents the same id may return. In the UTF-8 row the three bytes of an encoded
    // surrogate become three replacement characters, while the two-byte control character U+0085
    // becomes one.
    std::string tree;
    std::string problems;
    // A non-zero status is itself a problem unless something accounts for it, so the rows that
    // pass 1 and expect no problem have a failing point, a bail-out or no TAP at all. The reverse
    // is accepted: a failed subtest point under a passing parent goes with the default 0 and an
    // empty list.
    std::optional<int> exit_code = 0;
    // Set in the killed row alone, together with an exit code of nullopt, as a killed process has
    // no exit status.
    std::optional<int> signal = std::nullopt;
  } rows[] = {
      {"points and types",
       "TAP version 14\n1..4\nok 1 - common_setup\nnot ok 2 - check ports\n"
       "ok 3 - a-b\nok 4 - common_cleanup\n",
       "common_setup:CommonSetup:passed check ports:Testcase:failed "
       "a-b:Testcase:passed common_cleanup:CommonCleanup:passed",
       "", 1},
      {"skip directives",
       "1..6\nok 1 - a # SKIP no network\nok 2 - b # skip\n"
       "not ok 3 - c #Skip: later\nok 4 - d # skipped\n"
       "ok 5 - e \\# SKIP escaped\nok 6 - f#SKIP inside a word\n",
       "a:Testcase:skipped(no network) b:Testcase:skipped "
       "c:Testcase:skipped(later) d:Testcase:passed "
       "e # SKIP escaped:Testcase:passed f#SKIP inside a word:Testcase:passed",
       ""},
      {"todo directives",
       "1..3\nnot ok 1 - a # TODO fix later\nok 2 - b # todo\n"
       "not ok 3 - c # TODOs are comments\n",
       "a:Testcase:passx(fix later) b:Testcase:passed c:Testcase:failed", "",
       1},
      {"descriptions",
       "1..6\nok 1\nok\nok 3 no dash\nok 4 -- two dashes\n"
       "ok 5 -   \\\\ spaced \\x  \nok 6 # SKIP\n",
       "test_1:Testcase:passed test_2:Testcase:passed "
       "no dash:Testcase:passed -- two dashes:Testcase:passed "
       "\\ spaced \\x:Testcase:passed test_6:Testcase:skipped",
       ""},
      {"not test points",
       "1..1\nokay\nok1 - glued\nnot okay\n  ok 7 - two spaces\n\tok 8 - "
       "tab\n" +
           deep_indent + "ok 9 - too deep\nok 1 - real\n",
       "real:Testcase:passed", ""},
      {"duplicate ids",
       "1..6\nok 1 - x\nok 2 - x\nok 3 - x_2\nok 4 - x\nok 5 - common_setup\n"
       "ok 6 - common_setup\n",
       "x:Testcase:passed x_2:Testcase:passed x_2_2:Testcase:passed "
       "x_3:Testcase:passed common_setup:CommonSetup:passed "
       "common_setup_2:Testcase:passed",
       ""},
      {"subtests announced at the parent's level",
       "1..2\n# Subtest: outer\n    1..2\n    ok 1 - one\n    not ok 2 - two\n"
       "not ok 1 - outer\nok 2 - after\n",
       "outer:Testcase:failed{one:TestSection:passed two:TestSection:failed} "
       "after:Testcase:passed",
       "", 1},
      {"subtests without announcement keep the parent's verdict",
       "1..1\n    not ok 1 - inner\n    1..1\nok 1 - parent\n",
       "parent:Testcase:passed{inner:TestSection:failed}", ""},
      {"subtests with duplicate ids under different parents",
       "1..2\n    ok 1 - x\n    ok 2 - x\n    1..2\nok 1 - p\n"
       "    ok 1 - x\n    1..1\nok 2 - q\n",
       "p:Testcase:passed{x:TestSection:passed x_2:TestSection:passed} "
       "q:Testcase:passed{x:TestSection:passed}",
       ""},
      {"nested subtests, announced at the child's level",
       "1..1\n    # Subtest: a\n        # Subtest: b\n        ok 1 - c\n"
       "        1..1\n    ok 1 - b\n    1..1\nok 1 - a\n",
       "a:Testcase:passed{b:TestSection:passed{c:TestSection:passed}}", ""},
      {"bail out inside a subtest",
       "1..3\nok 1 - first\n# Subtest: second\n    ok 1 - inner\n"
       "Bail out! database gone\nok 2 - never\n",
       "first:Testcase:passed "
       "second:Testcase:aborted(database gone){inner:TestSection:passed}",
       "", 1},
      {"bail out with a subtest only announced",
       "1..2\nok 1 - a\n# Subtest: b\nbail out!\n",
       "a:Testcase:passed b:Testcase:aborted", ""},
      {"bail out between test points", "1..2\nok 1 - a\nBail out! why\n",
       "a:Testcase:passed", ""},
      {"bail out indented", "# Subtest: s\n    ok 1 - i\n    Bail out! deep\n",
       "s:Testcase:aborted(deep){i:TestSection:passed}", ""},
      {"missing plan", "ok 1 - a\n", "a:Testcase:passed", "no plan"},
      {"plan at the end", "ok 1 - a\nok 2 - b\n1..2\n",
       "a:Testcase:passed b:Testcase:passed", ""},
      {"plan mismatch", "1..3\nok 1 - a\n", "a:Testcase:passed",
       "planned 3 test points, saw 1"},
      {"test point after the trailing plan", "ok 1 - a\n1..1\nok 2 - b\n",
       "a:Testcase:passed b:Testcase:passed",
       "line 3: test point after the plan at line 2|"
       "planned 1 test point, saw 2"},
      {"second plan", "1..1\nok 1 - a\n1..1\n", "a:Testcase:passed",
       "line 3: a second plan (the first at line 1)"},
      {"numbers out of sequence, reported once",
       "1..3\nok 2 - a\nok 3 - b\nok 7 - c\n",
       "a:Testcase:passed b:Testcase:passed c:Testcase:passed",
       "line 2: test point 2 out of sequence, expected 1"},
      {"subtest without plan", "1..1\n    ok 1 - i\nok 1 - p\n",
       "p:Testcase:passed{i:TestSection:passed}",
       "line 3: subtests of 'p': no plan"},
      {"subtest plan mismatch", "1..1\n    1..2\n    ok 1 - i\nok 1 - p\n",
       "p:Testcase:passed{i:TestSection:passed}",
       "line 4: subtests of 'p': planned 2 test points, saw 1"},
      {"yaml blocks are not TAP",
       "1..2\nnot ok 1 - a\n  ---\n  message: \"ok 5 - not a point\"\n"
       "  data:\n    ok 3\n\n    1..9\n  ...\nok 2 - b\n",
       "a:Testcase:failed b:Testcase:passed", "", 1},
      {"yaml in a subtest",
       "1..1\n    not ok 1 - i\n      ---\n      ok 2\n      ...\n"
       "    1..1\nok 1 - p\n",
       "p:Testcase:passed{i:TestSection:failed}", "", 1},
      {"unterminated yaml ends at an outdented line",
       "1..2\nnot ok 1 - a\n  ---\n  reason: x\nok 2 - b\n  ---\n",
       "a:Testcase:failed b:Testcase:passed", "", 1},
      {"yaml start only right after a point",
       "1..1\n  ---\nok 1 - a\nnoise\n  ---\n  ...\n", "a:Testcase:passed", ""},
      {"crlf line ends", "1..2\r\nok 1 - a # SKIP why\r\nok 2 - b\r\n",
       "a:Testcase:skipped(why) b:Testcase:passed", ""},
      {"output around points",
       "starting\n1..1\nlog line\nok 1 - a\nshutting down\n",
       "a:Testcase:passed", ""},
      {"subtest closed by an outer point",
       "1..1\n# Subtest: p\n    # Subtest: q\n        ok 1 - x\nok 1 - p\n",
       "p:Testcase:passed{q:TestSection:errored(subtest not closed by a test "
       "point){x:TestSection:passed}}",
       "line 5: subtest 'q' not closed by a test point|"
       "line 5: subtests of 'p': no plan"},
      {"subtest closed by an outer plan", "ok 1 - a\n    ok 1 - i\n1..1\n",
       "a:Testcase:passed test_2:Testcase:errored(subtest not closed by a test "
       "point){i:TestSection:passed}",
       "line 3: subtest 'test_2' not closed by a test point"},
      {"output ends inside a subtest",
       "1..2\nok 1 - a\n# Subtest: b\n    ok 1 - i",
       "a:Testcase:passed b:Testcase:errored(output ended inside the "
       "subtest){i:TestSection:passed}",
       "output ended inside subtest 'b'|planned 2 test points, saw 1"},
      {"an announcement does not outlive its test point",
       "1..2\n# Subtest: a\nok 1 - a\n    ok 1 - i\n",
       "a:Testcase:passed test_2:Testcase:errored(output ended inside the "
       "subtest){i:TestSection:passed}",
       "output ended inside subtest 'test_2'|planned 2 test points, saw 1"},
      {"output ends after an announcement", "1..1\n# Subtest: b\n",
       "b:Testcase:errored(output ended inside the subtest)",
       "output ended inside subtest 'b'|planned 1 test point, saw 0"},
      {"no tap at all", "hello\nokay\n# Subtest: x\n  ---\n", "", "", 1},
      {"version line only", "TAP version 14\n", "", "no plan"},
      {"skip all", "1..0 # SKIP no hardware\n", "", ""},
      {"non-zero exit though all passed", "1..1\nok 1 - a\n",
       "a:Testcase:passed", "exit status 3 though no test point failed", 3},
      {"non-zero exit with a failure", "1..1\nnot ok 1 - a\n",
       "a:Testcase:failed", "", 1},
      {"killed", "1..2\nok 1 - a\n", "a:Testcase:passed",
       "planned 2 test points, saw 1|killed by signal 9 (SIGKILL)",
       std::nullopt, SIGKILL},
      {"huge numbers",
       "1..2\nok 99999999999999999999999 - big\nok 99999999999999999999999\n",
       "big:Testcase:passed test_99999999999999999999999:Testcase:passed",
       "line 2: test point 99999999999999999999999 out of sequence, "
       "expected 1"},
      {"invalid utf-8 and control characters",
       std::string("1..1\nok 1 - a\x01") + "b\xff" + "c\xc3\xa9\xed\xa0\x80" +
           "d\xc2\x85\n",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD"
       "d\xEF\xBF\xBD:Testcase:passed",
       ""},
      {"nul bytes", std::string("1..1\nok 1 - a\0b\n", 16),
       "a\xEF\xBF\xBD"
       "b:Testcase:passed",
       ""},
  };
  for (const Row& row : rows) {
    // Puts the row's name into failure messages, which would otherwise point to the same few lines
    // whichever row failed.
    SCOPED_TRACE(row.name);
    Parse result = parse(row.input, row.exit_code, row.signal);
    EXPECT_EQ(render(result.sections, false), row.tree);
    EXPECT_EQ(join(result.summary.problems), row.problems);
    // The two checks differ in one case: a bail-out with nothing else wrong has an outcome section
    // but no problem, so it is not errored.
    EXPECT_EQ(result.summary.is_errored(), !row.problems.empty());
    EXPECT_EQ(result.summary.outcome.has_value(),
              !row.problems.empty() || result.summary.bailed_out);
  }
}

// Gives "" when there is no outcome, so a row can expect its absence in the same field as its
// text.
std::string render_outcome(const TapSummary& summary) {
  return summary.outcome ? render({*summary.outcome}, false) : "";
}

// The id names the leading cause, and the reason starts with it. A kill outranks a short plan:
// with three points planned and one seen the section is `killed`, and the plan follows after a
// semicolon. A bail-out alone is aborted and the points it cut off are not held against the plan,
// but together with an out-of-sequence number it becomes errored.
TEST(TapParser, WhatEndedTheScriptBadlyIsOneMoreSection) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<int> exit_code;
    std::optional<int> signal;
    // The row with many causes has five: the kill, the wrong first number, two subtests without a
    // plan and no plan at the top level. Three are spelled out and the rest become `and 2 more`.
    // When a point already has the id `killed`, the outcome takes `killed_2`. Empty means no extra
    // section, as for a failing point that explains exit status 1, or for output without TAP even
    // if the script was killed.
    std::string outcome;
  } rows[] = {
      {"a clean run", "1..2\nok 1 - a\nnot ok 2 - b\n", 1, std::nullopt, ""},
      {"killed between points", "1..3\nok 1 - a\n", std::nullopt, SIGSEGV,
       "killed:CommonSetup:errored(killed by signal 11 (SIGSEGV); planned 3 "
       "test points, saw 1)"},
      {"killed after its last point", "1..1\nok 1 - a\n", std::nullopt, SIGTERM,
       "killed:CommonSetup:errored(killed by signal 15 (SIGTERM))"},
      {"bail out", "1..3\nok 1 - a\nBail out! database gone\n", 255,
       std::nullopt, "bail_out:CommonSetup:aborted(bail out: database gone)"},
      {"bail out without a reason", "1..3\nBail out!\n", 0, std::nullopt,
       "bail_out:CommonSetup:aborted(bail out)"},
      {"bail out after a protocol fault", "1..3\nok 2 - a\nBail out! x\n", 0,
       std::nullopt,
       "bail_out:CommonSetup:errored(bail out: x; line 2: test point 2 out "
       "of sequence, expected 1)"},
      {"no plan", "ok 1 - a\n", 0, std::nullopt,
       "no_plan:CommonSetup:errored(no plan)"},
      {"a plan that is short", "1..3\nok 1 - a\n", 0, std::nullopt,
       "plan_mismatch:CommonSetup:errored(planned 3 test points, saw 1)"},
      {"a plan that is long", "1..1\nok 1 - a\nok 2 - b\n", 0, std::nullopt,
       "plan_mismatch:CommonSetup:errored(planned 1 test point, saw 2)"},
      {"exit status after passing points", "1..1\nok 1 - a\n", 3, std::nullopt,
       "exit_status:CommonSetup:errored(exit status 3 though no test point "
       "failed)"},
      {"numbers out of sequence", "1..2\nok 2 - a\nok 3 - b\n", 0, std::nullopt,
       "tap_error:CommonSetup:errored(line 2: test point 2 out of sequence, "
       "expected 1)"},
      {"many causes", "ok 2\n    ok 1\nok 3\n    ok 1\nok 4\n", 0, SIGKILL,
       "killed:CommonSetup:errored(killed by signal 9 (SIGKILL); line 1: test "
       "point 2 out of sequence, expected 1; line 3: subtests of 'test_3': no "
       "plan; and 2 more)"},
      {"its id does not take a point's", "ok 1 - killed\n", std::nullopt,
       SIGKILL,
       "killed_2:CommonSetup:errored(killed by signal 9 (SIGKILL); no plan)"},
      {"no TAP at all", "hello\n", 1, SIGKILL, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parse result = parse(row.input, row.exit_code, row.signal);
    EXPECT_EQ(render_outcome(result.summary), row.outcome);
  }
}

// The comment right after the point still belongs to a, so the outcome starts at the first line
// that is neither TAP nor comment and runs to the end of the output.
TEST(TapParser, OutcomeTakesTheOutputAfterTheLastPoint) {
  const std::string stream =
      "1..3\nok 1 - a\n# fine so far\nconnecting\nSegmentation fault\n";
  // The log offset 5 and the start time 1.0 are both non-zero, so a position counted from the
  // start of the stream instead of the log would show up as a difference of 5.
  TapParser parser(5, 1.0);
  parser.feed(stream, 5, 2.0);
  TapSummary summary = parser.finish(std::nullopt, SIGSEGV, 4.0);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(summary.outcome);
  const Section& outcome = *summary.outcome;
  EXPECT_EQ(outcome.begin, 5 + stream.find("connecting"));
  EXPECT_EQ(outcome.begin + outcome.size, 5 + stream.size());
  // The clock of the outcome starts when the last point arrived, at 2.0, and stops at finish(), at
  // 4.0.
  EXPECT_EQ(outcome.start_time, 2.0);
  EXPECT_EQ(outcome.end_time, 4.0);
  // Treats the outcome as one more top-level section after a: the pair has to join without a gap,
  // have different ids and stay within the log range and the clock from 1.0 to 4.0.
  EXPECT_EQ(testing::check_tree({parser.sections()[0], outcome}, 5,
                                5 + stream.size(), 1.0, 4.0),
            "");
}

// These fields describe the top level alone. In the second row there are two `ok` lines and two
// plans, but the indented ones belong to the subtest, so the row expects a plan of 1 and 1 point.
TEST(TapParser, SummaryDescribesTheStream) {
  struct Row {
    const char* name;
    std::string input;
    bool saw_tap;
    // nullopt says that no plan line was seen, which differs from the plan 0 of `1..0`, where the
    // whole script is skipped and plan_ok holds.
    std::optional<std::uint64_t> plan;
    // Points after a bail-out are not counted: the third row has `ok 2` after it and still expects
    // 1.
    std::uint64_t points;
    // False for a missing plan as well as for a wrong count, and also after a bail-out that left
    // planned points unseen.
    bool plan_ok;
    bool bailed_out;
    std::string bail_reason;
    // The directive word is dropped and the rest kept, so `# Skipped: no hardware` gives `no
    // hardware`. A comment without such a word is taken whole.
    std::string plan_skip_reason;
  } rows[] = {
      {"plain", "1..2\nok 1\nok 2\n", true, 2, 2, true, false, "", ""},
      {"subtests not counted", "1..1\n    ok 1\n    1..1\nok 1\n", true, 1, 1,
       true, false, "", ""},
      {"bail out", "1..3\nok 1\nBail out!   no disk  \nok 2\n", true, 3, 1,
       false, true, "no disk", ""},
      {"skip all", "1..0 # Skipped: no hardware\n", true, 0, 0, true, false, "",
       "no hardware"},
      {"skip all without a directive word", "1..0 # nothing here\n", true, 0, 0,
       true, false, "", "nothing here"},
      {"point after trailing plan", "ok 1\n1..1\nok 2\n", true, 1, 2, false,
       false, "", ""},
      {"no plan", "ok 1\n", true, std::nullopt, 1, false, false, "", ""},
      {"no tap", "ok? maybe\n1..x\n", false, std::nullopt, 0, false, false, "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TapSummary summary = parse(row.input).summary;
    EXPECT_EQ(summary.saw_tap, row.saw_tap);
    EXPECT_EQ(summary.plan, row.plan);
    EXPECT_EQ(summary.points, row.points);
    EXPECT_EQ(summary.plan_ok, row.plan_ok);
    EXPECT_EQ(summary.bailed_out, row.bailed_out);
    EXPECT_EQ(summary.bail_reason, row.bail_reason);
    EXPECT_EQ(summary.plan_skip_reason, row.plan_skip_reason);
  }
}

TEST(TapParser, PointNumbersAreKept) {
  Parse result = parse("1..3\nok 1 - a\nok - b\nok 03\n");
  // Fatal, so the indexing below cannot run past a shorter vector.
  ASSERT_EQ(result.sections.size(), 3u);
  EXPECT_EQ(result.sections[0].number, 1u);
  // A point without a number keeps none, although its place in the stream would make it the
  // second.
  EXPECT_EQ(result.sections[1].number, std::nullopt);
  EXPECT_EQ(result.sections[2].number, 3u);
  // The id is built from the value and not the digits as written: `ok 03` gives test_3. The table
  // above shows the other end, where a number too long for an integer keeps its digits in the id.
  EXPECT_EQ(result.sections[2].id, "test_3");
}

// A stream with a piece of every kind of slice boundary.
const std::string kSliceStream =
    "prelude\n"
    "1..4\n"
    "ok 1 - a\n"
    "noise\n"
    "# Subtest: b\n"
    "    ok 1 - b1\n"
    "    out\n"
    "    not ok 2 - b2\n"
    "      ---\n"
    "      at: x\n"
    "      ...\n"
    "    after yaml\n"
    "    1..2\n"
    "ok 2 - b\n"
    "not ok 3 - c\n"
    "  ---\n"
    "  ...\n"
    "ok 4 - d\n"
    "trailer\n";

// The slice of every section, as the text it covers in `log`.
void collect_slices(const std::vector<Section>& sections,
                    const std::string& log, std::string prefix,
                    std::vector<std::string>& out) {
  for (const Section& s : sections) {
    // A fatal assertion leaves only the call it is in, which is why the function returns void;
    // callers go on with what has been collected. The check comes first because substr would
    // silently shorten a slice that runs past the log.
    ASSERT_LE(s.begin + s.size, log.size()) << s.id;
    // The parent is written before its children, each with its path as prefix, so b1 inside b
    // appears as `b/b1=` after `b=`. The expected lists below rely on this order.
    out.push_back(prefix + s.id + "=" + log.substr(s.begin, s.size));
    collect_slices(s.children, log, prefix + s.id + "/", out);
  }
}

// A slice starts where the previous sibling's ended, or at the parent's start for a first child,
// so text before a point goes to that point. That is why `noise` and the announcement appear in
// both b and b/b1. A YAML block extends the slice of its point, while `after yaml` and the inner
// plan are in b alone. The trailer follows the last point and is in no slice.
TEST(TapParser, SlicesCoverWhatEachSectionWrote) {
  TapParser parser;
  parser.feed(kSliceStream, 0, 0);
  parser.finish(0, std::nullopt, 0);
  std::vector<std::string> slices;
  collect_slices(parser.sections(), kSliceStream, "", slices);
  EXPECT_EQ(slices, (std::vector<std::string>{
                        "a=prelude\n1..4\nok 1 - a\n",
                        "b=noise\n# Subtest: b\n    ok 1 - b1\n    out\n"
                        "    not ok 2 - b2\n      ---\n      at: x\n      ...\n"
                        "    after yaml\n    1..2\nok 2 - b\n",
                        "b/b1=noise\n# Subtest: b\n    ok 1 - b1\n",
                        "b/b2=    out\n    not ok 2 - b2\n      ---\n"
                        "      at: x\n      ...\n",
                        "c=not ok 3 - c\n  ---\n  ...\n",
                        "d=ok 4 - d\n",
                    }));
}

TEST(TapParser, SlicesAreTaskLogRangesWhenOtherWritersInterleave) {
  // The task log also receives stderr and the runner's lines between the
  // script's chunks; a slice spans them.
  const std::string preamble = "runner: starting\n";
  // Starts with text the parser is not fed; passing its size to the constructor makes the first
  // slice begin after it.
  std::string log = preamble;
  TapParser parser(log.size());
  std::size_t start = 0;
  // Feeds one line at a time, newline included. The stream ends in a newline, so no rest is left
  // over when the search fails.
  for (std::size_t nl;
       (nl = kSliceStream.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = kSliceStream.substr(start, nl + 1 - start);
    // The size before the append is the offset at which the line lands, so feed() has to come
    // first. The stderr text added below is not fed and shows up to the parser as a gap of 9 bytes
    // before the next chunk.
    parser.feed(line, log.size(), 0);
    log += line + "[stderr]\n";
  }
  parser.finish(0, std::nullopt, 0);
  std::vector<std::string> slices;
  collect_slices(parser.sections(), log, "", slices);
  // A gap goes to the section that follows it. The slice of a ends with its own line, so the
  // stderr text after that line opens b; gaps between the lines of one section lie inside it.
  EXPECT_EQ(slices, (std::vector<std::string>{
                        "a=prelude\n[stderr]\n1..4\n[stderr]\nok 1 - a\n",
                        "b=[stderr]\nnoise\n[stderr]\n# Subtest: b\n[stderr]\n"
                        "    ok 1 - b1\n[stderr]\n    out\n[stderr]\n"
                        "    not ok 2 - b2\n[stderr]\n      ---\n[stderr]\n"
                        "      at: x\n[stderr]\n      ...\n[stderr]\n"
                        "    after yaml\n[stderr]\n    1..2\n[stderr]\n"
                        "ok 2 - b\n",
                        "b/b1=[stderr]\nnoise\n[stderr]\n# Subtest: b\n"
                        "[stderr]\n    ok 1 - b1\n",
                        "b/b2=[stderr]\n    out\n[stderr]\n"
                        "    not ok 2 - b2\n[stderr]\n      ---\n[stderr]\n"
                        "      at: x\n[stderr]\n      ...\n",
                        "c=[stderr]\nnot ok 3 - c\n[stderr]\n  ---\n"
                        "[stderr]\n  ...\n",
                        "d=[stderr]\nok 4 - d\n",
                    }));
}

TEST(TapParser, StderrCommentsAfterAPointAreInItsSlice) {
  // As Perl's Test::More writes them: the point on stdout, why it failed
  // on stderr. Feeds go in log order.
  std::string log;
  TapParser parser;
  // Both helpers call the parser before appending, so that log.size() is the offset of the text
  // being fed. Swapping the two steps would shift each slice by the length of its chunk.
  auto out = [&](const std::string& text) {
    parser.feed(text, log.size(), 0);
    log += text;
  };
  auto err = [&](const std::string& text) {
    // Takes no time, unlike feed(): stderr text can lengthen a slice but makes no section here.
    parser.feed_stderr(text, log.size());
    log += text;
  };
  out("1..3\nnot ok 1 - a\n");
  err("#   Failed test 'a'\n#   at t.pl line 5.\n");
  // By itself this would not be a diagnostic, but it does not end them either. The comment after
  // it still counts for a, and as a slice is one unbroken range, the warning lies within it.
  err("warning: no comment, but only stdout ends a's diagnostics\n");
  err("# still a's\n");
  out("ok 2 - b\n");
  // A plain line on stdout ends b's diagnostics, so the stderr comment that follows falls into the
  // slice of c.
  out("noise\n");
  err("# too late for b: c's\n");
  out("not ok 3 - c\n");
  out("ok 4");  // half a line: a stderr comment now is not c's
  err("# while a stdout line is half read\n");
  // Completes the line begun two calls earlier: the parser reads `ok 4 - d`, while the slice of d
  // covers the log range from `ok 4` on, with the stderr text in its middle.
  out(" - d\n1..4\n");
  parser.finish(1, std::nullopt, 0);
  std::vector<std::string> slices;
  collect_slices(parser.sections(), log, "", slices);
  EXPECT_EQ(
      slices,
      (std::vector<std::string>{
          "a=1..3\nnot ok 1 - a\n#   Failed test 'a'\n"
          "#   at t.pl line 5.\nwarning: no comment, but only stdout "
          "ends a's diagnostics\n# still a's\n",
          "b=ok 2 - b\n", "c=noise\n# too late for b: c's\nnot ok 3 - c\n",
          "d=ok 4# while a stdout line is half read\n - d\n"}));
}

// final_count() tells how many top-level sections have a slice that can no longer grow. The newest
// point is held back, because a YAML block or comments may still follow and be added to it; a
// reader that took its slice early would miss them.
TEST(TapParser, FinalCountHoldsBackASliceThatMayGrow) {
  struct Step {
    const char* fed;
    // The count after this chunk. a stays open through its YAML block and the comment, and `noise`
    // settles it. The announcement of c settles b. The point that closes c is then itself held
    // back, so the count stays at 2.
    std::size_t final_count;
  } steps[] = {
      {"1..3\nok 1 - a\n", 0},
      {"  ---\n  got: 1\n", 0},
      {"  ...\n# still a's\n", 0},
      {"noise\n", 1},
      {"ok 2 - b\n# Subtest: c\n    ok 1 - i\n", 2},
      {"    1..1\nok 3 - c\n", 2},
  };
  TapParser parser;
  std::size_t at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.fed);
    parser.feed(step.fed, at, 0);
    // The chunks are C strings, so the length is measured here; the next offset must not lie
    // before the end of this chunk.
    at += std::string_view(step.fed).size();
    EXPECT_EQ(parser.final_count(), step.final_count);
  }
  parser.finish(0, std::nullopt, 0);
  // With no more output to come, finish() settles the last section too.
  EXPECT_EQ(parser.final_count(), 3u);
}

// Shows where a slice stops. Comments and a YAML block right after a point extend it; a blank
// line, other text or an announcement does not. Only comments at the point's own indentation
// count, so `# outer comment` after an inner point is in the slice of p but not in that of p/i.
TEST(TapParser, SlicesEndWithTheirDiagnosticsOrWhereTheyWereCut) {
  struct Row {
    const char* name;
    std::string input;
    // In the order collect_slices writes them, parent first. An unfinished subtest is cut in two
    // ways: `Bail out!` is the last line of its slice, whereas an outer plan that closes it stays
    // outside, so `test_2` covers just its indented line.
    std::vector<std::string> slices;
  } rows[] = {
      {"comments after a failing point, as tap.py writes a traceback",
       "1..2\nnot ok 1 - a\n# Traceback (most recent call last):\n"
       "#   File \"t.py\"\n# AssertionError\nsetting up b\nok 2 - b\n",
       {"a=1..2\nnot ok 1 - a\n# Traceback (most recent call last):\n"
        "#   File \"t.py\"\n# AssertionError\n",
        "b=setting up b\nok 2 - b\n"}},
      {"comments after a YAML block",
       "not ok 1 - a\n  ---\n  got: 1\n  ...\n# more\nok 2 - b\n1..2\n",
       {"a=not ok 1 - a\n  ---\n  got: 1\n  ...\n# more\n", "b=ok 2 - b\n"}},
      {"an announcement is not a diagnostic",
       "ok 1 - a\n# Subtest: b\n    ok 1 - i\n    1..1\nok 2 - b\n",
       {"a=ok 1 - a\n", "b=# Subtest: b\n    ok 1 - i\n    1..1\nok 2 - b\n",
        "b/i=# Subtest: b\n    ok 1 - i\n"}},
      {"a subtest point takes its own indented diagnostics only",
       "    not ok 1 - i\n    #   Failed test 'i'\n# outer comment\n"
       "    1..1\nnot ok 1 - p\n#   Failed test 'p'\n",
       {"p=    not ok 1 - i\n    #   Failed test 'i'\n# outer comment\n"
        "    1..1\nnot ok 1 - p\n#   Failed test 'p'\n",
        "p/i=    not ok 1 - i\n    #   Failed test 'i'\n"}},
      {"a blank line ends the diagnostics",
       "not ok 1 - a\n# got 1\n\n# later\nok 2 - b\n",
       {"a=not ok 1 - a\n# got 1\n", "b=\n# later\nok 2 - b\n"}},
      {"bail out ends the slice after its line",
       "ok 1 - a\n# Subtest: b\n    ok 1 - i\nlog\nBail out! x\nmore\n",
       {"a=ok 1 - a\n", "b=# Subtest: b\n    ok 1 - i\nlog\nBail out! x\n",
        "b/i=# Subtest: b\n    ok 1 - i\n"}},
      {"truncated output ends at the last byte",
       "ok 1 - a\n# Subtest: b\n    ok 1 - i\n    partial",
       {"a=ok 1 - a\n", "b=# Subtest: b\n    ok 1 - i\n    partial",
        "b/i=# Subtest: b\n    ok 1 - i\n"}},
      {"an outer line ends the slice before itself",
       "1..2\n    ok 1 - i\nlog\nok 1 - a\n    ok 1 - j\n1..2\n",
       {"a=1..2\n    ok 1 - i\nlog\nok 1 - a\n", "a/i=1..2\n    ok 1 - i\n",
        "test_2=    ok 1 - j\n", "test_2/j=    ok 1 - j\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parse result = parse(row.input);
    std::vector<std::string> slices;
    // The input can serve as the log here because parse() feeds it at offset 0.
    collect_slices(result.sections, row.input, "", slices);
    EXPECT_EQ(slices, row.slices);
  }
}

// However the reads happen to split the output, the tree, slices and problems must be those of a
// single feed. The appended line ends in CR LF so that one of the cuts falls between the two
// characters.
TEST(TapParser, AnyChunkingGivesTheSameResult) {
  const std::string stream = kSliceStream + "Bail out! done\r\n";
  Parse whole = parse(stream);
  const std::string expected = render(whole.sections, true);
  // An empty tree would make the comparisons below pass without showing anything.
  ASSERT_NE(expected, "");
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    // The first cut visits every position, the second only every seventh, which keeps the number
    // of parses down. Starting at j = i makes the middle chunk empty once for each i.
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      TapParser parser;
      parser.feed(stream.substr(0, i), 0, 0);
      parser.feed(stream.substr(i, j - i), i, 0);
      parser.feed(stream.substr(j), j, 0);
      TapSummary summary = parser.finish(0, std::nullopt, 0);
      // Fatal, so that the first bad pair of cuts ends the test instead of being followed by a
      // message for many others.
      ASSERT_EQ(render(parser.sections(), true), expected) << i << " " << j;
      ASSERT_EQ(summary.problems, whole.summary.problems) << i << " " << j;
    }
  }
  // The extreme case, with a cut inside each line and each word longer than one byte.
  TapParser bytewise;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    bytewise.feed(stream.substr(i, 1), i, 0);
  }
  bytewise.finish(0, std::nullopt, 0);
  EXPECT_EQ(render(bytewise.sections(), true), expected);
}

TEST(TapParser, EmptyChunksAreIgnored) {
  const std::string stream = "ok 1 - a\n# Subtest: b\n    ok 1 - i\n    tail";
  TapParser parser;
  parser.feed("", 0, 0);
  parser.feed(stream, 0, 0);
  // An offset far past the end must not move the point up to which output counts as read. If it
  // did, the unfinished b would be 500 bytes longer.
  parser.feed("", stream.size() + 500, 0);
  parser.finish(0, std::nullopt, 0);
  // `ok 1 - a` with its newline is 9 bytes, so b starts at 9. The announcement and the inner point
  // have 13 bytes each, which gives i the slice 9+26. With 8 more bytes of unfinished line b
  // reaches the end at 43, a size of 34.
  EXPECT_EQ(render(parser.sections(), true),
            "a:Testcase:passed@0+9 b:Testcase:errored(output ended inside the "
            "subtest)@9+" +
                std::to_string(stream.size() - 9) +
                "{i:TestSection:passed@9+26}");
}

TEST(TapParser, TimesRunFromThePreviousPointToTheOwnLine) {
  // One line per clock tick: line k arrives at time k; the script started
  // at -1, so silent work before the first point counts.
  TapParser parser(0, -1);
  std::size_t start = 0;
  double now = 0;
  for (std::size_t nl;
       (nl = kSliceStream.find('\n', start)) != std::string::npos;
       start = nl + 1, now += 1) {
    parser.feed(kSliceStream.substr(start, nl + 1 - start), start, now);
  }
  parser.finish(0, std::nullopt, now);
  const auto& s = parser.sections();
  // This and the next check are fatal because the table below binds references to these elements.
  ASSERT_EQ(s.size(), 4u);
  ASSERT_EQ(s[1].children.size(), 2u);
  struct Row {
    const char* id;
    const Section& section;
    // A section starts when the previous sibling's line arrived, or with its parent if it is the
    // first child: b1 starts at 2 like b. The end is the arrival of its own point line, not of its
    // diagnostics. The YAML block of c arrives at 15 and 16 and is in its slice, yet c ends at 14
    // and d starts there.
    double start, end;
  } rows[] = {
      {"a", s[0], -1, 2},
      {"b", s[1], 2, 13},
      {"b1", s[1].children[0], 2, 5},
      {"b2", s[1].children[1], 5, 7},
      {"c", s[2], 13, 14},
      {"d", s[3], 14, 17},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.section.id, row.id);
    EXPECT_EQ(row.section.start_time, row.start);
    EXPECT_EQ(row.section.end_time, row.end);
    // Exact comparison is fine here, as the times are small whole numbers, which a double
    // represents without rounding.
    EXPECT_EQ(row.section.runtime(), row.end - row.start);
  }
}

// Only the text kept from a line is limited. Its bytes still count towards offsets, and the line
// after it must be read as usual.
TEST(TapParser, LongLinesAreCappedButCounted) {
  const std::string description(3 * kMaxTapLine, 'x');
  const std::string stream = "1..2\nok 1 - " + description + "\nok 2 - b\n";
  TapParser parser;
  // Fed in pieces so the cap is crossed inside a chunk.
  for (std::size_t i = 0; i < stream.size(); i += 10000) {
    parser.feed(stream.substr(i, 10000), i, 0);
  }
  TapSummary summary = parser.finish(0, std::nullopt, 0);
  const auto& s = parser.sections();
  ASSERT_EQ(s.size(), 2u);
  // The first kMaxTapLine bytes of the line are kept. `ok 1 - ` takes 7 of them, which leaves
  // kMaxTapLine - 7 for the id.
  EXPECT_EQ(s[0].id, std::string(kMaxTapLine - 7, 'x'));
  // The slice reaches to the next line although the kept text is much shorter.
  EXPECT_EQ(s[0].begin + s[0].size, stream.find("ok 2"));
  EXPECT_EQ(s[1].id, "b");
  EXPECT_EQ(s[1].begin + s[1].size, stream.size());
  EXPECT_TRUE(summary.problems.empty());
}

TEST(TapParser, ProblemsAreCapped) {
  // Each subtest misses its plan: one problem per subtest.
  std::string stream;
  const std::size_t count = TapSummary::kMaxProblems + 5;
  for (std::size_t i = 1; i <= count; ++i) {
    stream += "    ok 1\nok " + std::to_string(i) + "\n";
  }
  // A matching plan at the end keeps the top level from adding a problem of its own to the count.
  stream += "1.." + std::to_string(count) + "\n";
  TapSummary summary = parse(stream, 7).summary;
  // Five problems more than the limit are found. The limit's worth is kept, one entry stands for
  // the other five, and the exit status is added after the cap, which makes kMaxProblems + 2.
  ASSERT_EQ(summary.problems.size(), TapSummary::kMaxProblems + 2);
  EXPECT_EQ(summary.problems[0], "line 2: subtests of 'test_1': no plan");
  EXPECT_EQ(summary.problems[TapSummary::kMaxProblems], "and 5 more problems");
  // Found in finish(), after the list is full, and still present: why the script ended badly is
  // not lost among earlier faults.
  EXPECT_EQ(summary.problems.back(),
            "exit status 7 though no test point failed");
}

TEST(TapParser, MisuseIsAValueError) {
  struct Row {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing; each gets a fresh parser
    // whose output starts at offset 10.
    void (*misuse)(TapParser&);
    std::string message;
  } rows[] = {
      {"offset before the previous chunk's end",
       [](TapParser& p) {
         // Leaving a gap is allowed, so 100 is accepted although the parser starts at 10. The 5
         // bytes end at 105, and the next offset, 104, is one too low.
         p.feed("ok 1\n", 100, 0);
         p.feed("ok 2\n", 104, 0);
       },
       "TapParser.feed: log offset 104 is before the end of the output "
       "already read (105)"},
      {"offset before the begin offset",
       [](TapParser& p) { p.feed("ok 1\n", 9, 0); },
       "TapParser.feed: log offset 9 is before the end of the output already "
       "read (10)"},
      {"feed after finish",
       [](TapParser& p) {
         p.finish(0, std::nullopt, 0);
         // Offset 20 would be valid on an open stream, so the error can only come from the earlier
         // finish().
         p.feed("ok 1\n", 20, 0);
       },
       "TapParser.feed: the stream is finished"},
      {"finish twice",
       [](TapParser& p) {
         p.finish(0, std::nullopt, 0);
         p.finish(0, std::nullopt, 0);
       },
       "TapParser.finish: already finished"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TapParser parser(10);
    try {
      row.misuse(parser);
      // Not fatal, so a row that fails to throw does not keep the rest from running.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// A script that is not read as TAP becomes a single section, with its verdict taken from the exit
// status or signal. Only the last extension is removed, so `run.tar.gz` becomes `run.tar`, and a
// path without a file name falls back to `test_1`. The type is Testcase even for a file called
// common_setup, unlike a TAP point of that name.
TEST(PlainScriptSection, OneTestcaseNamedAfterTheFile) {
  struct Row {
    const char* name;
    // After the path, exit code and signal come the begin and end offsets and then the two times:
    // 5 and 25 in the first row are rendered as @5+20.
    PlainScriptRun run;
    std::string tree;
  } rows[] = {
      {"exit 0",
       {"/x/y/check_ports.sh", 0, std::nullopt, 5, 25, 1, 3},
       "check_ports:Testcase:passed@5+20"},
      {"exit 2",
       {"check_ports.py", 2, std::nullopt, 0, 0, 0, 0},
       "check_ports:Testcase:failed(exit status 2)@0+0"},
      {"signal",
       {"run.tar.gz", std::nullopt, SIGSEGV, 0, 9, 0, 0},
       "run.tar:Testcase:errored(killed by signal 11 (SIGSEGV))@0+9"},
      {"no status",
       {"common_setup", std::nullopt, std::nullopt, 0, 0, 0, 0},
       "common_setup:Testcase:errored(no exit status)@0+0"},
      {"no file name",
       {"/x/", 0, std::nullopt, 0, 0, 0, 0},
       "test_1:Testcase:passed@0+0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Section section = plain_script_section(row.run);
    EXPECT_EQ(render({section}, true), row.tree);
    EXPECT_EQ(section.start_time, row.run.start_time);
    EXPECT_EQ(section.end_time, row.run.end_time);
  }
}

// Runs a script in a real shell, so that chunk borders, end of output and wait status are those of
// a process. The temporary directory of the base class holds the script.
class TapFromProcess : public test_support::TempDirTest {
 protected:

  // `log` is the script's stdout as read, and the sections' offsets are indexes into it.
  struct Outcome {
    std::string log;
    std::vector<Section> sections;
    TapSummary summary;
  };

  // Runs `script` with sh, reads its stdout through a pipe as the task
  // would, and feeds the parser what each read returns.
  Outcome run(const std::string& script) {
    std::filesystem::path path = at("script.sh");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(path) << script;
    int fds[2];
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they were added, so the write end has to be copied
    // to stdout before both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // argv needs pointers to writable characters, which literals do not give; the strings live
    // until run() returns.
    std::string sh = "/bin/sh", file = path.string();
    char* argv[] = {sh.data(), file.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the one good
    // result.
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Outcome out;
    TapParser parser;
    char buffer[7];  // small, so lines arrive split across reads
    // read() returns 0 only when no write end is open any more. That is why the parent closes its
    // own copy above; with it open, the loop would hang after the script had ended.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
      // A signal can interrupt the read before any data arrives. Nothing is lost, so the read is
      // simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // As in the other tests the chunk is fed before it is appended, so the size of the log is
      // the chunk's offset.
      parser.feed({buffer, static_cast<std::size_t>(n)}, out.log.size(), 0);
      out.log.append(buffer, n);
    }
    ::close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a script that had filled the pipe would block in
    // its write and not exit.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::optional<int> exit_code, signal;
    // WEXITSTATUS and WTERMSIG have a meaning only under their own test, so the value that does
    // not apply stays nullopt, the form finish() also gets in the tables.
    if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    out.summary = parser.finish(exit_code, signal, 0);
    out.sections = parser.sections();
    return out;
  }
};

TEST_F(TapFromProcess, ScriptThatPassesAndFails) {
  Outcome out = run(
      "echo 'TAP version 14'\necho 1..3\necho 'setting up'\n"
      "echo 'ok 1 - common_setup'\necho '# Subtest: ports'\n"
      "echo '    ok 1 - tcp'\necho '    not ok 2 - udp # TODO flaky'\n"
      "echo '    1..2'\necho 'ok 2 - ports'\necho 'not ok 3 - common_cleanup'\n"
      "exit 1\n");
  EXPECT_EQ(render(out.sections, false),
            "common_setup:CommonSetup:passed "
            "ports:Testcase:passed{tcp:TestSection:passed "
            "udp:TestSection:passx(flaky)} "
            "common_cleanup:CommonCleanup:failed");
  EXPECT_EQ(join(out.summary.problems), "");
  // The clock range is 0 to 0 because run() passes 0 for each time; the check is about offsets,
  // ids and types.
  EXPECT_EQ(testing::check_tree(out.sections, 0, out.log.size(), 0, 0), "");
}

// The shell kills itself with its own process id, so b is still open when the output ends.
TEST_F(TapFromProcess, ScriptKilledInsideASubtest) {
  Outcome out = run(
      "echo 1..2\necho 'ok 1 - a'\necho '# Subtest: b'\necho '    ok 1 - i'\n"
      "kill -KILL $$\n");
  // b names the signal as its reason, where a script that merely stopped would give `output ended
  // inside the subtest`.
  EXPECT_EQ(render(out.sections, false),
            "a:Testcase:passed b:Testcase:errored(killed by signal 9 "
            "(SIGKILL)){i:TestSection:passed}");
  // The outcome puts the kill first as the leading cause, whereas the problem list below keeps the
  // order of discovery and has it last.
  EXPECT_EQ(render_outcome(out.summary),
            "killed:CommonSetup:errored(killed by signal 9 (SIGKILL); output "
            "ended inside subtest 'b'; planned 2 test points, saw 1)");
  EXPECT_EQ(join(out.summary.problems),
            "output ended inside subtest 'b'|planned 2 test points, saw 1|"
            "killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace tolvar::harness
