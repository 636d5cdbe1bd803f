#pragma once
// Reads the TAP 14 stream a test script writes on standard output and turns
// it into the script's sections, each with its result and its slice of the
// task log.
//
// Mapping:
//  - A top-level test point is a level-1 section: id "common_setup" is a
//    CommonSetup, "common_cleanup" a CommonCleanup, any other a Testcase.
//    Subtests (TAP 14: a stream indented by 4 spaces, optionally announced
//    by "# Subtest: <name>", closed by the parent's test point) are its
//    children, of type TestSection, nested to any depth.
//  - Id: the description with a leading "- " dropped, "\#" and "\\"
//    unescaped, trimmed; without a description "test_<number>" (the
//    reported number, else the point's position). A repeated id among
//    siblings gets "_2", "_3", ...: the first one keeps the plain id.
//    Invalid UTF-8 and control characters in texts become U+FFFD.
//  - Verdict: "ok" passed, "not ok" failed; "# SKIP" (either) skipped;
//    "# TODO" on "not ok" passx, on "ok" passed (a TODO that now works).
//    Directives are case-insensitive words, after the first unescaped '#'.
//    A parent keeps the verdict of its own line, whatever its subtests say.
//  - "Bail out!" (at any depth) ends the stream: a subtest in progress
//    becomes an aborted section; later output is only log.
//  - A subtest left open (the stream ended, or an outer line came first)
//    becomes an errored section named after its "# Subtest:" comment.
//  - Whatever ends the script badly beyond its test points (a signal, a
//    bail-out, no plan or a plan that does not match, a test point after
//    the trailing plan, numbers out of sequence, an unclosed subtest, a
//    non-zero exit status though nothing failed) is listed in
//    TapSummary::problems and gives TapSummary::outcome, one more
//    top-level section named after the first cause ("killed",
//    "bail_out", "no_plan", "plan_mismatch", "exit_status", "tap_error"),
//    errored (aborted for a bail-out alone), with every cause as its
//    reason. Its type is CommonSetup: a rerun then runs the whole task,
//    since no test point tells what was left to run. A subtest open when
//    the script was killed is errored with the signal as its reason.
//  - Log slice: a section begins where its previous sibling ended (the
//    first child where its parent began, the first top-level section at
//    the parser's begin offset), so output before "ok 1 - x" belongs to x;
//    it ends after its own test point line and the diagnostics that follow
//    it: a YAML block ("  ---" ... "  ...") directly after the line, and
//    comment lines ("# got: 1") at its indentation or deeper, on stdout or
//    (fed with feed_stderr) on stderr, up to the next other stdout line.
//    A "# Subtest:" line is no diagnostic: it announces what comes next.
//  - Time: a section runs from the end of its previous sibling's test
//    point line (the first child from its parent's start, the first
//    top-level section from the script's start) to its own line.
//  - Other lines are log only. Lines indented other than by multiples of 4
//    spaces, or deeper than kMaxTapDepth levels, are not TAP.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/results/results.hpp"

namespace tolvar::harness {

enum class SectionType { common_setup, common_cleanup, testcase, test_section };

/// "CommonSetup", "CommonCleanup", "Testcase", "TestSection".
TOLVAR_API std::string_view to_text(SectionType type);

/// Subtest levels below the top that are still read as TAP.
inline constexpr int kMaxTapDepth = 32;
/// Bytes of a line kept for parsing; the rest still counts for offsets.
inline constexpr std::size_t kMaxTapLine = 64 * 1024;

struct TOLVAR_API Section {
  std::string id;
  SectionType type = SectionType::testcase;
  /// Never blocked: TAP has no form for it.
  results::ResultKind verdict = results::ResultKind::passed;
  /// The SKIP/TODO reason, the bail-out reason, or why it was errored.
  std::string reason;
  /// The test point's number as written, if any.
  std::optional<std::uint64_t> number;
  /// Log slice: task-log offset of its first byte, and its length.
  std::uint64_t begin = 0;
  std::uint64_t size = 0;
  /// The caller's clock where the section starts and where its test point
  /// line arrived.
  double start_time = 0;
  double end_time = 0;
  std::vector<Section> children;

  double runtime() const { return end_time - start_time; }
};

struct TOLVAR_API TapSummary {
  bool saw_tap = false;
  /// The top-level plan's count, if a plan was seen.
  std::optional<std::uint64_t> plan;
  /// The reason of a "1..0 # SKIP reason" plan.
  std::string plan_skip_reason;
  /// Top-level test points seen (synthetic sections not counted).
  std::uint64_t points = 0;
  bool bailed_out = false;
  std::string bail_reason;
  /// A plan at the start or the end that matches the points seen.
  bool plan_ok = false;
  /// Protocol and exit faults, in order, e.g. "line 4: test point 3 out
  /// of sequence, expected 2" (lines of the script's output, from 1).
  /// Faults found while reading are capped at kMaxProblems, then counted.
  std::vector<std::string> problems;

  /// The section that says what ended the script badly, after the last
  /// top-level section: set when there are problems or a bail-out.
  std::optional<Section> outcome;

  static constexpr std::size_t kMaxProblems = 100;
  /// The script as a whole is errored (the sections still stand).
  bool is_errored() const { return !problems.empty(); }
};

/// Incremental parser. Feed it the script's stdout chunks as they arrive;
/// it never blocks, reads no clock and keeps only the sections and one
/// line (capped at kMaxTapLine). Not thread-safe.
class TOLVAR_API TapParser {
 public:
  /// `begin_offset`: the task-log offset where the script's output starts;
  /// `start_time`: the caller's clock when the script started.
  explicit TapParser(std::uint64_t begin_offset = 0, double start_time = 0);
  ~TapParser();
  TapParser(TapParser&&) noexcept;
  TapParser& operator=(TapParser&&) noexcept;

  /// `bytes` were written at `log_offset` of the task log (other writers
  /// share the log, so offsets may jump forward); `now` is the caller's
  /// monotonic clock in seconds. An empty chunk is ignored. Throws
  /// ValueError for an offset before the end of the previous chunk, or
  /// after finish().
  void feed(std::string_view bytes, std::uint64_t log_offset, double now);

  /// The script's stderr, as feed() takes its stdout: never TAP, but its
  /// comment lines can be the diagnostics of the test point before them.
  /// The two streams share one order of offsets.
  void feed_stderr(std::string_view bytes, std::uint64_t log_offset);

  /// Ends the stream (an unterminated last line still counts) and checks
  /// the plan and the exit: `signal` set means the script was killed.
  /// Call once.
  TapSummary finish(std::optional<int> exit_code, std::optional<int> signal,
                    double now);

  /// Completed top-level sections so far, in order.
  const std::vector<Section>& sections() const;
  /// How many of sections(), from the first, have their final slice: the
  /// last one may still take diagnostics until the next stdout line.
  std::size_t final_count() const;
  bool saw_tap() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A task-level outcome as a section: `id` names what happened, `reason`
/// says why. Type CommonSetup, for the rerun (see the mapping above).
TOLVAR_API Section outcome_section(std::string id, results::ResultKind verdict,
                                   std::string reason);

/// A script that printed no TAP, as its one section.
struct TOLVAR_API PlainScriptRun {
  std::filesystem::path script;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::uint64_t log_begin = 0;
  std::uint64_t log_end = 0;
  double start_time = 0;
  double end_time = 0;
};

/// One Testcase whose id is the script's file name without directory and
/// extension ("test_1" if that is empty): passed on exit status 0, failed
/// on another status, errored on a signal or when no status is known.
TOLVAR_API Section plain_script_section(const PlainScriptRun& run);

}  // namespace tolvar::harness
