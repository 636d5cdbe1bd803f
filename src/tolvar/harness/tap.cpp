/*
 * Turns a test script's output, fed in chunks of stdout and stderr, into a tree of sections that
 * each carry a slice of the log. Stdout bytes are gathered into lines, classified, and applied to
 * a stack of open streams, one per indentation depth; a test point takes the stream just below its
 * own as its children. Both feeds share one log offset that must not go back. finish() may be
 * called once, after the last feed: it closes what is still open, weighs plan, signal and exit
 * status, and builds an optional outcome section.
 */
#include "tolvar/harness/tap.hpp"

#include <array>
#include <cstring>  // memchr, sigabbrev_np
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/harness/tap_line.hpp"

namespace tolvar::harness {

using detail::classify;
using detail::clean_text;
using detail::Directive;
using detail::LineKind;
using detail::Number;
using detail::parse_digits;
using detail::TapLine;
using detail::trim;
using results::ResultKind;

std::string_view to_text(SectionType type) {
  switch (type) {
    case SectionType::common_setup:
      return "CommonSetup";
    case SectionType::common_cleanup:
      return "CommonCleanup";
    case SectionType::testcase:
      return "Testcase";
    case SectionType::test_section:
      return "TestSection";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "Testcase";
}

namespace {

std::string signal_text(int signal) {
  std::string text = "killed by signal " + std::to_string(signal);
  // sigabbrev_np gives null for a number it does not know, and the text then stops at the number.
  // Signal 9 gives "killed by signal 9 (SIGKILL)".
  if (const char* abbrev = sigabbrev_np(signal)) {
    text += std::string(" (SIG") + abbrev + ")";
  }
  return text;
}

// One TAP stream: the top level, or the subtests of a pending test point.
struct Stream {
  std::vector<Section> sections;
  // Fixed when the stream opens, unlike region_begin, which moves past each finished section.
  // close_deeper_than needs the fixed value to make one slice of the whole subtest.
  std::uint64_t begin = 0;
  double start_time = 0;
  // Where the next section's slice begins, and where its time starts.
  std::uint64_t region_begin = 0;
  double region_start = 0;
  std::string name;  // from "# Subtest:"
  std::uint64_t points = 0;
  std::optional<std::uint64_t> plan;
  std::string plan_comment;
  std::uint64_t plan_line = 0;
  // Set when the plan came after at least one point, as in "ok 1" and then "1..1". Only then is a
  // later point reported as coming after the plan.
  bool is_plan_trailing = false;
  bool has_point_after_plan = false;
  bool reported_sequence = false;
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::uint64_t> next_suffix;
};

// Compares the plan with test points seen, not with sections, so a subtest that was cut off adds a
// section without helping to meet the plan.
std::optional<std::string> plan_problem(const Stream& stream) {
  if (!stream.plan) return "no plan";
  if (*stream.plan == stream.points) return std::nullopt;
  return "planned " + std::to_string(*stream.plan) +
         (*stream.plan == 1 ? " test point" : " test points") + ", saw " +
         std::to_string(stream.points);
}

// The outcome's reason: its first cause, then a few of the others.
std::string causes(const std::string& first,
                   const std::vector<std::string>& problems) {
  // The count includes `first`. With five problems, one of them `first`, the reason reads "first;
  // b; c; and 2 more". Only one copy of `first` is skipped, so a repeated problem still counts,
  // and a `first` that is not in the list (a bail-out) skips nothing.
  constexpr std::size_t kShown = 3;
  std::string reason = first;
  std::size_t shown = 1, left = 0;
  bool skipped_first = false;
  for (const std::string& p : problems) {
    if (!skipped_first && p == first) {
      skipped_first = true;
    } else if (shown < kShown) {
      reason += "; " + p;
      ++shown;
    } else {
      ++left;
    }
  }
  if (left > 0) reason += "; and " + std::to_string(left) + " more";
  return reason;
}

}  // namespace

// The parser's whole state. `streams` is a stack indexed by depth, so streams[2] holds the
// subtests of a point that streams[1] has yet to see. `diag`, when set, must name an open stream
// with at least one section, because extend_diag uses both unchecked.
struct TapParser::Impl {
  Impl(std::uint64_t begin_offset, double start_time) : end(begin_offset) {
    streams.emplace_back();
    streams[0].begin = streams[0].region_begin = begin_offset;
    streams[0].start_time = streams[0].region_start = start_time;
  }

  // Output state.
  std::vector<Stream> streams;  // [0] is the top level; never empty
  std::vector<std::string> problems;
  std::uint64_t dropped_problems = 0;
  std::uint64_t failed = 0;  // sections failed, at any depth
  bool saw_tap = false;
  bool bailed_out = false;
  std::string bail_reason;
  bool finished = false;

  // Input state.
  std::uint64_t end;  // log offset after the last byte read, either stream
  std::string line;   // the current stdout line, capped at kMaxTapLine
  bool in_line = false;
  std::uint64_t line_begin = 0;
  double line_start = 0;
  std::uint64_t line_no = 0;
  // The current stderr line: only its first non-blank character matters.
  bool in_stderr_line = false;
  char stderr_head = 0;

  // The stream whose last test point takes the diagnostics that follow it:
  // a YAML block right after its line, and comment lines.
  std::optional<std::size_t> diag;
  enum class Yaml { none, expected, inside } yaml = Yaml::none;
  std::size_t yaml_indent = 0;
  // Why the script stopped, for the subtests it left open.
  std::string killed_by;

  // "# Subtest: name" seen at each depth, not yet given to a stream.
  std::array<std::optional<std::string>, kMaxTapDepth + 2> announced;

  void check_offset(std::uint64_t offset) const;
  void feed(std::string_view bytes, std::uint64_t offset, double now);
  void feed_stderr(std::string_view bytes, std::uint64_t offset);
  void end_line(std::uint64_t line_end, double now);
  bool yaml_line(std::string_view text, std::size_t indent,
                 std::uint64_t line_end);
  bool is_diagnostic(std::string_view text, std::size_t indent) const;
  void extend_diag(std::uint64_t line_end);
  void point(std::size_t depth, const TapLine& parsed, std::uint64_t line_end,
             double now);
  void plan(std::size_t depth, const TapLine& parsed);
  void bail(std::string_view reason, std::uint64_t line_end, double now);
  void open_to(std::size_t depth);
  // Why a subtest ends without its parent's test point.
  enum class Cut { outer_line, end_of_output, killed, bail_out };
  void close_deeper_than(std::size_t depth, Cut cut, std::uint64_t end_offset,
                         double now);
  void add_pending_announced(Cut cut, std::uint64_t end_offset, double now);
  Section cut_section(Cut cut, std::uint64_t begin, std::uint64_t end_offset,
                      double start, double now);
  void cut_problem(Cut cut, const std::string& id);
  void check_plan(const Stream& stream, const std::string& label);
  std::string unique_id(Stream& stream, std::string id);
  Section& add_section(std::size_t depth, Section section, std::string id);
  std::optional<Section> outcome(std::optional<int> exit_code,
                                 std::optional<int> signal, double now);
  void problem(std::string text);
  std::string at_line() const {
    return "line " + std::to_string(line_no) + ": ";
  }
};

void TapParser::Impl::problem(std::string text) {
  // Keeps the earliest problems and merely counts the rest, so a badly broken stream cannot grow
  // the list without bound.
  if (problems.size() < TapSummary::kMaxProblems) {
    problems.push_back(std::move(text));
  } else {
    ++dropped_problems;
  }
}

void TapParser::Impl::check_offset(std::uint64_t offset) const {
  if (finished) throw ValueError("TapParser.feed: the stream is finished");
  // Slices are computed by subtracting offsets, so going back would make sizes wrap around. Gaps
  // are accepted: an offset beyond `end` is fine.
  if (offset < end) {
    throw ValueError("TapParser.feed: log offset " + std::to_string(offset) +
                     " is before the end of the output already read (" +
                     std::to_string(end) + ")");
  }
}

void TapParser::Impl::feed(std::string_view bytes, std::uint64_t offset,
                           double now) {
  check_offset(offset);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A line may span several calls. Its offset and time are those of its first byte, and both
    // survive until the newline arrives.
    if (!in_line) {
      in_line = true;
      line.clear();
      line_begin = offset + pos;
      line_start = now;
    }
    const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    std::size_t stop =
        nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
    // Text beyond the cap is dropped, but the offsets still count it, so the slices stay exact.
    if (line.size() < kMaxTapLine) {
      line.append(
          bytes.substr(pos, std::min(stop - pos, kMaxTapLine - line.size())));
    }
    if (!nl) break;
    in_line = false;
    // The line end includes the newline. Fed "ok 1\nok" at offset 100, the first line ends at 105,
    // the second begins there and stays open, and `end` becomes 107.
    end_line(offset + stop + 1, now);
    pos = stop + 1;
  }
  if (!bytes.empty()) end = offset + bytes.size();
}

// A comment line on stderr joins the slice of the test point whose
// diagnostics are still open, unless a stdout line is half read: that
// line's start lies before it.
void TapParser::Impl::feed_stderr(std::string_view bytes,
                                  std::uint64_t offset) {
  check_offset(offset);
  for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
    char c = bytes[pos];
    if (!in_stderr_line) {
      in_stderr_line = true;
      stderr_head = 0;
    }
    if (c == '\n') {
      in_stderr_line = false;
      // `diag` outlives the call that set it, so a comment in a later stderr chunk can still
      // extend the slice. Lines on stderr are not classified and do not advance line_no.
      if (stderr_head == '#' && diag && !in_line && !bailed_out)
        extend_diag(offset + pos + 1);
    } else if (stderr_head == 0 && c != ' ' && c != '\t') {
      stderr_head = c;
    }
  }
  if (!bytes.empty()) end = offset + bytes.size();
}

void TapParser::Impl::end_line(std::uint64_t line_end, double now) {
  ++line_no;
  // Lines after a bail-out are counted but otherwise ignored, so their text stays out of the
  // sections already closed.
  if (bailed_out) return;
  std::string_view text = line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::size_t indent = 0;
  while (indent < text.size() && text[indent] == ' ') ++indent;
  // Diagnostics are tried before TAP, and YAML before comments, because a line inside a YAML block
  // may look like a test point, as an expected output of "ok 1" would.
  if (diag) {
    if (yaml != Yaml::none && yaml_line(text, indent, line_end)) return;
    if (is_diagnostic(text, indent)) {
      extend_diag(line_end);
      return;
    }
    // The first line that is neither YAML nor a comment ends the diagnostics for good, and a blank
    // line outside a YAML block does so too. From here on the last section's slice is final.
    diag.reset();
    yaml = Yaml::none;
  }

  // Each level is four spaces, so 8 spaces mean depth 2, while 3 or 6 mean no TAP at all. Tabs are
  // not counted as indentation. Ignored lines still lie in the slice of the next section, since
  // region_begin does not move.
  if (indent == text.size() || indent % 4 != 0) return;
  std::size_t depth = indent / 4;
  if (depth > static_cast<std::size_t>(kMaxTapDepth)) return;

  TapLine parsed = classify(text.substr(indent));
  switch (parsed.kind) {
    case LineKind::none:
      return;
    case LineKind::version:
      if (depth == 0) saw_tap = true;
      return;
    case LineKind::subtest:
      // Only remembered here: no stream is opened until a point or a plan arrives at the deeper
      // level.
      announced[depth] = clean_text(parsed.reason);
      return;
    case LineKind::bail:
      bail(parsed.reason, line_end, now);
      return;
    case LineKind::point:
      point(depth, parsed, line_end, now);
      return;
    case LineKind::plan:
      plan(depth, parsed);
      return;
  }
}

// True when the line belongs to the YAML block (and is not TAP).
bool TapParser::Impl::yaml_line(std::string_view text, std::size_t indent,
                                std::uint64_t line_end) {
  bool is_blank_line = trim(text).empty();
  std::string_view body = indent >= yaml_indent ? trim(text.substr(yaml_indent))
                                                : std::string_view{};
  // Only the line right after the test point can open a block. Any other line drops back to `none`
  // and goes on to the comment check.
  if (yaml == Yaml::expected) {
    yaml = (indent == yaml_indent && body == "---") ? Yaml::inside : Yaml::none;
    return yaml == Yaml::inside;
  }
  if (indent == yaml_indent && body == "...") {
    // The slice grows once, at the terminator, and then covers the block from its "---" line on.
    extend_diag(line_end);
    yaml = Yaml::none;
    return true;
  }
  if (indent >= yaml_indent || is_blank_line) return true;
  // An unterminated block: its lines stay with the next section.
  yaml = Yaml::none;
  return false;
}

// "# got: 1" at the test point's indentation or deeper; "# Subtest:"
// belongs to what follows.
bool TapParser::Impl::is_diagnostic(std::string_view text,
                                    std::size_t indent) const {
  // A point at depth 1 accepts comments from 4 spaces on; one with less indentation belongs to an
  // outer stream.
  if (indent < *diag * 4 || indent == text.size() || text[indent] != '#')
    return false;
  return classify(text.substr(indent)).kind != LineKind::subtest;
}

void TapParser::Impl::extend_diag(std::uint64_t line_end) {
  Stream& stream = streams[*diag];
  Section& last = stream.sections.back();
  // The size is recomputed from the section's beginning, so lines skipped in between are covered
  // as well. Moving region_begin along keeps the next slice from overlapping this one.
  last.size = line_end - last.begin;
  stream.region_begin = line_end;
}

void TapParser::Impl::open_to(std::size_t depth) {
  // Opens each missing level in turn: a point at depth 2 with only the top level open creates
  // streams 1 and 2. Both begin where the parent's next slice begins, so text before the first
  // inner line, such as the announcement, belongs to the subtest.
  while (streams.size() <= depth) {
    std::size_t d = streams.size();
    Stream child;
    child.begin = child.region_begin = streams.back().region_begin;
    child.start_time = child.region_start = streams.back().region_start;
    // Announced at the parent's indentation (TAP 14) or at the child's
    // (older producers).
    for (std::size_t at : {d - 1, d}) {
      // The name is used up by the first stream that takes it. For a stream at depth 1, slot 0 is
      // tried before slot 1.
      if (announced[at]) {
        child.name = std::move(*announced[at]);
        announced[at].reset();
        break;
      }
    }
    streams.push_back(std::move(child));
  }
}

std::string TapParser::Impl::unique_id(Stream& stream, std::string id) {
  // Ids are unique within one stream only. A repeated "a" becomes "a_2" and then "a_3"; if the
  // script itself already used "a_2", the loop passes over it. The stored counter saves trying the
  // low suffixes again for each repeat.
  if (stream.ids.insert(id).second) return id;
  std::uint64_t& n = stream.next_suffix.try_emplace(id, 2).first->second;
  std::string unique;
  do {
    unique = id + "_" + std::to_string(n++);
  } while (!stream.ids.insert(unique).second);
  return unique;
}

Section& TapParser::Impl::add_section(std::size_t depth, Section section,
                                      std::string id) {
  Stream& stream = streams[depth];
  // Must run before the push below, so that the number is this section's own position.
  if (id.empty()) id = "test_" + std::to_string(stream.sections.size() + 1);
  section.id = unique_id(stream, std::move(id));
  if (depth > 0) {
    section.type = SectionType::test_section;
  } else if (section.id == "common_setup") {
    section.type = SectionType::common_setup;
  } else if (section.id == "common_cleanup") {
    section.type = SectionType::common_cleanup;
  } else {
    section.type = SectionType::testcase;
  }
  // Only `failed` counts. Errored or aborted sections and expected failures do not, so they cannot
  // account for a nonzero exit status in finish().
  if (section.verdict == ResultKind::failed) ++failed;
  stream.sections.push_back(std::move(section));
  return stream.sections.back();
}

void TapParser::Impl::check_plan(const Stream& stream,
                                 const std::string& label) {
  if (std::optional<std::string> text = plan_problem(stream))
    problem(label + *text);
}

Section TapParser::Impl::cut_section(Cut cut, std::uint64_t begin,
                                     std::uint64_t end_offset, double start,
                                     double now) {
  // Builds the section without id or children, which the callers add. For the `killed` cut,
  // killed_by must already be set.
  Section section;
  if (cut == Cut::bail_out) {
    section.verdict = ResultKind::aborted;
    section.reason = bail_reason;
  } else {
    section.verdict = ResultKind::errored;
    section.reason = cut == Cut::outer_line
                         ? "subtest not closed by a test point"
                     : cut == Cut::killed ? killed_by
                                          : "output ended inside the subtest";
  }
  section.begin = begin;
  section.size = end_offset - begin;
  section.start_time = start;
  section.end_time = now;
  return section;
}

// A bail-out adds no problem, because it explains the open subtests by itself. That lets outcome()
// tell a clean bail-out, with an empty problem list, from a broken stream.
void TapParser::Impl::cut_problem(Cut cut, const std::string& id) {
  if (cut == Cut::outer_line) {
    problem(at_line() + "subtest '" + id + "' not closed by a test point");
  } else if (cut == Cut::end_of_output || cut == Cut::killed) {
    problem("output ended inside subtest '" + id + "'");
  }
}

// Streams deeper than `depth` that no test point closed become sections of
// their own, ending at `end_offset`.
void TapParser::Impl::close_deeper_than(std::size_t depth, Cut cut,
                                        std::uint64_t end_offset, double now) {
  // Works from the deepest stream outward, so each closed subtest lands as a section in its parent
  // before that parent is closed in turn.
  while (streams.size() > depth + 1) {
    Stream child = std::move(streams.back());
    streams.pop_back();
    Section section =
        cut_section(cut, child.begin, end_offset, child.start_time, now);
    section.children = std::move(child.sections);
    // An unannounced subtest has an empty name here, and add_section then numbers it.
    Section& added = add_section(streams.size() - 1, std::move(section),
                                 std::move(child.name));
    cut_problem(cut, added.id);
    // The parent's next slice starts after the closed subtest instead of covering it again.
    streams.back().region_begin = end_offset;
    streams.back().region_start = now;
  }
}

// A "# Subtest:" announced where the stream stopped, with no line yet.
void TapParser::Impl::add_pending_announced(Cut cut, std::uint64_t end_offset,
                                            double now) {
  // The innermost stream decides where the section goes. Its announcement may sit at its own depth
  // or one deeper, which is why `announced` has a slot beyond the deepest permitted level.
  std::size_t depth = streams.size() - 1;
  for (std::size_t at : {depth, depth + 1}) {
    if (!announced[at]) continue;
    Stream& stream = streams[depth];
    Section section = cut_section(cut, stream.region_begin, end_offset,
                                  stream.region_start, now);
    Section& added =
        add_section(depth, std::move(section), std::move(*announced[at]));
    announced[at].reset();
    cut_problem(cut, added.id);
    stream.region_begin = end_offset;
    stream.region_start = now;
    return;
  }
}

void TapParser::Impl::point(std::size_t depth, const TapLine& parsed,
                            std::uint64_t line_end, double now) {
  saw_tap = true;
  // Leaves the stream directly below this point open, since the point is about to adopt it. With
  // streams 0, 1 and 2 open, a point at depth 0 first folds stream 2 into stream 1 and then takes
  // stream 1 as its children. The cut ends at this line's start, not its end.
  close_deeper_than(depth + 1, Cut::outer_line, line_begin, line_start);
  open_to(depth);
  Stream& stream = streams[depth];

  Section section;
  if (parsed.directive == Directive::skip) {
    section.verdict = ResultKind::skipped;
  } else if (parsed.directive == Directive::todo) {
    section.verdict = parsed.ok ? ResultKind::passed : ResultKind::passx;
  } else {
    section.verdict = parsed.ok ? ResultKind::passed : ResultKind::failed;
  }
  section.reason = clean_text(parsed.reason);
  section.begin = stream.region_begin;
  section.size = line_end - stream.region_begin;
  section.start_time = stream.region_start;
  section.end_time = now;

  // Counted before the checks below, so `points` is the number this point should carry.
  ++stream.points;
  std::string id = clean_text(trim(parsed.description));
  if (!parsed.digits.empty()) {
    Number n = parse_digits(parsed.digits);
    // A number too large to hold leaves section.number unset, while a generated id keeps the
    // digits as written.
    if (!n.overflow) section.number = n.value;
    if (id.empty()) {
      id = "test_" +
           (n.overflow ? std::string(parsed.digits) : std::to_string(n.value));
    }
    // Reported once per stream, because a single gap shifts all later numbers: after "ok 1", a
    // point numbered 3 is reported as expected 2, and a following 4 is not reported.
    if ((n.overflow || n.value != stream.points) && !stream.reported_sequence) {
      stream.reported_sequence = true;
      problem(at_line() + "test point " + std::string(parsed.digits) +
              " out of sequence, expected " + std::to_string(stream.points));
    }
  } else if (id.empty()) {
    id = "test_" + std::to_string(stream.points);
  }
  if (stream.plan && stream.is_plan_trailing && !stream.has_point_after_plan) {
    stream.has_point_after_plan = true;
    problem(at_line() + "test point after the plan at line " +
            std::to_string(stream.plan_line));
  }

  std::optional<Stream> child;
  // At most one deeper stream can be left after the close above. It is moved out before the pop,
  // which would destroy its sections.
  if (streams.size() > depth + 1) {
    child = std::move(streams.back());
    streams.pop_back();
    section.children = std::move(child->sections);
  }
  Section& added = add_section(depth, std::move(section), std::move(id));
  // Checked after the section was added, because only then is the unique id for the message known.
  if (child) check_plan(*child, at_line() + "subtests of '" + added.id + "': ");

  Stream& same = streams[depth];
  same.region_begin = line_end;
  same.region_start = now;
  // An announcement at this depth or deeper that no stream has taken would otherwise give its name
  // to an unrelated later subtest.
  for (std::size_t d = depth; d < announced.size(); ++d) announced[d].reset();
  diag = depth;
  yaml = Yaml::expected;
  // A YAML block sits two spaces deeper than its point: at 2 for depth 0, at 6 for depth 1.
  yaml_indent = depth * 4 + 2;
}

void TapParser::Impl::plan(std::size_t depth, const TapLine& parsed) {
  saw_tap = true;
  // Unlike a point, a plan cannot adopt a subtest, so the stream directly below is cut off too.
  close_deeper_than(depth, Cut::outer_line, line_begin, line_start);
  open_to(depth);
  Stream& stream = streams[depth];
  // The first plan stays in force; a second one is only reported.
  if (stream.plan) {
    problem(at_line() + "a second plan (the first at line " +
            std::to_string(stream.plan_line) + ")");
    return;
  }
  // A plan too large to hold saturates at the largest value, which then shows up as a mismatch.
  stream.plan = parse_digits(parsed.digits).value;
  stream.plan_line = line_no;
  stream.is_plan_trailing = stream.points > 0;
  stream.plan_comment = clean_text(parsed.reason);
}

void TapParser::Impl::bail(std::string_view reason, std::uint64_t line_end,
                           double now) {
  saw_tap = true;
  bailed_out = true;
  bail_reason = clean_text(reason);
  // The pending announcement goes first, while its innermost stream is still open; the close below
  // folds that stream into its parent.
  add_pending_announced(Cut::bail_out, line_end, now);
  close_deeper_than(0, Cut::bail_out, line_end, now);
}

TapParser::TapParser(std::uint64_t begin_offset, double start_time)
    : impl_(std::make_unique<Impl>(begin_offset, start_time)) {}
TapParser::~TapParser() = default;
TapParser::TapParser(TapParser&&) noexcept = default;
TapParser& TapParser::operator=(TapParser&&) noexcept = default;

void TapParser::feed(std::string_view bytes, std::uint64_t log_offset,
                     double now) {
  impl_->feed(bytes, log_offset, now);
}

void TapParser::feed_stderr(std::string_view bytes, std::uint64_t log_offset) {
  impl_->feed_stderr(bytes, log_offset);
}

TapSummary TapParser::finish(std::optional<int> exit_code,
                             std::optional<int> signal, double now) {
  Impl& p = *impl_;
  if (p.finished) throw ValueError("TapParser.finish: already finished");
  p.finished = true;
  // A last line without a newline is still parsed. This has to come before the check of saw_tap,
  // as it may be the only TAP line.
  if (p.in_line) {
    p.in_line = false;
    p.end_line(p.end, now);
  }
  // No more diagnostics can follow, so final_count() now includes the last section.
  p.diag.reset();
  p.yaml = Impl::Yaml::none;
  if (p.saw_tap && !p.bailed_out) {
    Impl::Cut cut = Impl::Cut::end_of_output;
    if (signal) {
      cut = Impl::Cut::killed;
      // Set before the two calls below, which copy it into the sections they cut.
      p.killed_by = signal_text(*signal);
    }
    p.add_pending_announced(cut, p.end, now);
    p.close_deeper_than(0, cut, p.end, now);
  }

  TapSummary summary;
  const Stream& top = p.streams[0];
  summary.saw_tap = p.saw_tap;
  summary.plan = top.plan;
  // The plan's comment is a skip reason only for "1..0"; for other plans it is not passed on. An
  // absent plan does not compare equal to 0.
  if (top.plan == std::uint64_t{0}) summary.plan_skip_reason = top.plan_comment;
  summary.points = top.points;
  summary.bailed_out = p.bailed_out;
  summary.bail_reason = p.bail_reason;
  summary.plan_ok =
      top.plan && *top.plan == top.points && !top.has_point_after_plan;
  if (p.dropped_problems > 0) {
    p.problems.push_back("and " + std::to_string(p.dropped_problems) +
                         " more problems");
  }
  if (p.saw_tap) {
    if (!p.bailed_out) p.check_plan(top, "");
    if (signal) {
      // Pushed directly, past the cap in problem(), so the cause of death is listed however many
      // problems came before.
      p.problems.push_back(signal_text(*signal));
    } else if (exit_code && *exit_code != 0 && !p.bailed_out && p.failed == 0) {
      p.problems.push_back("exit status " + std::to_string(*exit_code) +
                           " though no test point failed");
    }
  }
  summary.outcome = p.outcome(exit_code, signal, now);
  summary.problems = std::move(p.problems);
  return summary;
}

// Named after the cause that explains the most: a signal explains a short
// plan, a bail-out an exit status.
std::optional<Section> TapParser::Impl::outcome(std::optional<int> exit_code,
                                                std::optional<int> signal,
                                                double now) {
  // No outcome section is needed when the stream held together, even if some of its test points
  // failed.
  if (problems.empty() && !bailed_out) return std::nullopt;
  Stream& top = streams[0];
  std::string id, first;
  // The order of the branches is the ranking. A script that printed "1..3" and "ok 1" before
  // signal 9 gets the id "killed" and the reason "killed by signal 9 (SIGKILL); planned 3 test
  // points, saw 1".
  if (signal) {
    id = "killed", first = signal_text(*signal);
  } else if (bailed_out) {
    id = "bail_out";
    first = bail_reason.empty() ? "bail out" : "bail out: " + bail_reason;
  } else if (std::optional<std::string> plan = plan_problem(top)) {
    id = top.plan ? "plan_mismatch" : "no_plan", first = *plan;
  } else if (exit_code && *exit_code != 0 && failed == 0) {
    // Relies on finish() having pushed the exit status last, under the same conditions.
    id = "exit_status", first = problems.back();
  } else {
    id = "tap_error", first = problems.front();
  }
  Section section = outcome_section(
      unique_id(top, std::move(id)),
      problems.empty() ? ResultKind::aborted : ResultKind::errored,
      causes(first, problems));
  // Covers what no top-level section has claimed, up to the last byte read from either stream.
  section.begin = top.region_begin;
  section.size = end - top.region_begin;
  section.start_time = top.region_start;
  section.end_time = now;
  return section;
}

const std::vector<Section>& TapParser::sections() const {
  return impl_->streams[0].sections;
}

std::size_t TapParser::final_count() const {
  const Impl& p = *impl_;
  std::size_t count = p.streams[0].sections.size();
  // The last top-level section may still grow while its diagnostics are open, so it is left out:
  // with 3 sections and `diag` at 0 the result is 2. An unset `diag` does not compare equal to 0.
  return p.diag == std::size_t{0} && count > 0 ? count - 1 : count;
}

bool TapParser::saw_tap() const { return impl_->saw_tap; }

Section outcome_section(std::string id, ResultKind verdict,
                        std::string reason) {
  Section section;
  section.id = std::move(id);
  // The type is fixed whatever the id, so the section counts as setup and not as one of the
  // script's testcases.
  section.type = SectionType::common_setup;
  section.verdict = verdict;
  section.reason = std::move(reason);
  return section;
}

Section plain_script_section(const PlainScriptRun& run) {
  Section section;
  section.id = clean_text(run.script.stem().string());
  if (section.id.empty()) section.id = "test_1";
  section.type = SectionType::testcase;
  // The signal is looked at first, so an exit code given along with it has no effect.
  if (run.signal) {
    section.verdict = ResultKind::errored;
    section.reason = signal_text(*run.signal);
  } else if (!run.exit_code) {
    section.verdict = ResultKind::errored;
    section.reason = "no exit status";
  } else if (*run.exit_code == 0) {
    section.verdict = ResultKind::passed;
  } else {
    section.verdict = ResultKind::failed;
    section.reason = "exit status " + std::to_string(*run.exit_code);
  }
  section.begin = run.log_begin;
  // The sizes are unsigned; without the comparison an end before the beginning would wrap to a
  // huge slice.
  section.size = run.log_end > run.log_begin ? run.log_end - run.log_begin : 0;
  section.start_time = run.start_time;
  section.end_time = run.end_time;
  return section;
}

}  // namespace tolvar::harness
