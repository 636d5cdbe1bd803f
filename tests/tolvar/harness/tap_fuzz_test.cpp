// Randomized streams, built from TAP fragments and then mutated: whatever
// arrives, the parser must not crash and its tree must stay sound and
// independent of how the bytes were chunked. The seed is fixed, so a
// failure repeats.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tolvar/harness/tap.hpp"
#include "tolvar/harness/tap_invariants.hpp"

namespace tolvar::harness {
namespace {

// One generator drives the text, the mutations, the exit codes and the chunk sizes. An extra draw
// anywhere therefore changes every stream after it, even with the same seed.
class StreamMaker {
 public:
  explicit StreamMaker(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be zero, as the remainder would be undefined.
  std::size_t below(std::size_t n) { return rng_() % n; }
  bool chance(int percent) {
    // chance(20) is true for the draws 0 to 19 out of 0 to 99, so 0 never hits and 100 always
    // does.
    return below(100) < static_cast<std::size_t>(percent);
  }

  std::string stream() {
    std::string out;
    // Can be zero, so empty streams are tested too.
    std::size_t lines = below(60);
    for (std::size_t i = 0; i < lines; ++i) out += line();
    if (chance(50)) mutate(out);
    // Cuts the stream anywhere, often in the middle of a line. The + 1 allows the full length and
    // keeps below() from getting zero when the text is empty.
    if (chance(10)) out.resize(below(out.size() + 1));
    return out;
  }

 private:
  std::string pick(const std::vector<std::string>& items) {
    return items[below(items.size())];
  }

  std::string indent() {
    // Widths that are not steps of four spaces come up rarely; the usual result is 0, 4, 8 or 12
    // spaces, to reach nested subtests.
    if (chance(5)) return pick({"  ", "\t", "   ", "      "});
    return std::string(4 * (chance(60) ? 0 : below(4)), ' ');
  }

  std::string number() {
    // Far too large for 64 bits, to test overflow. The ordinary range of 0 to 11 is small so that
    // repeated numbers and plans that don't match come up often.
    if (chance(3)) return "184467440737095516161844674407370955161";
    return std::to_string(below(12));
  }

  std::string text() {
    // Holds directives, escapes, bytes that are not valid UTF-8 and a NUL. The NUL needs its
    // explicit length, because a plain "\0" literal would convert to an empty string.
    static const std::vector<std::string> words = {"common_setup",
                                                   "common_cleanup",
                                                   "x",
                                                   "x_2",
                                                   "a b",
                                                   "\\#",
                                                   "\\\\",
                                                   "#",
                                                   " # SKIP",
                                                   " # skip: why",
                                                   " # TODO later",
                                                   " #todo",
                                                   "-",
                                                   "\xff\xfe",
                                                   std::string("\0", 1),
                                                   "\xc3\xa9",
                                                   "# Subtest",
                                                   "Bail out!"};
    std::string out;
    for (std::size_t n = below(4); n > 0; --n) out += " " + pick(words);
    return out;
  }

  std::string line() {
    std::string eol = chance(10) ? "\r\n" : "\n";
    // Draws 0 to 2 and the default's 9 to 11 both give test points, so about half the lines are
    // points and the parser gets past the noise often enough to build trees.
    switch (below(12)) {
      case 0:
      case 1:
      case 2:
        return indent() + (chance(70) ? "ok" : "not ok") +
               (chance(80) ? " " + number() : "") + (chance(60) ? " -" : "") +
               text() + eol;
      case 3:
        return indent() + "# Subtest:" + text() + eol;
      case 4:
        return indent() + "1.." + number() +
               (chance(20) ? " # SKIP none" : "") + eol;
      case 5:
        return indent() + pick({"  ---", "  ...", "  key: ok 1", "---"}) + eol;
      case 6:
        return chance(20) ? indent() + "Bail out!" + text() + eol
                          : "TAP version 14" + eol;
      case 7: {
        std::string garbage;
        for (std::size_t n = below(40); n > 0; --n) {
          garbage += static_cast<char>(below(256));
        }
        // Without the line end, the garbage runs into the next line and spoils it as well.
        return garbage + (chance(50) ? eol : "");
      }
      case 8:
        // The prefix alone makes the line longer than kMaxTapLine, even when below(100) gives 0.
        if (chance(4))
          return "ok 1 - " + std::string(kMaxTapLine + below(100), 'y') + eol;
        return "log output" + text() + eol;
      default:
        return indent() + "ok " + number() + " - t" + number() + eol;
    }
  }

  void mutate(std::string& s) {
    // The size is tested before each edit because an erase can empty the string, and below(0) is
    // not allowed.
    for (std::size_t n = below(8); n > 0 && !s.empty(); --n) {
      std::size_t at = below(s.size());
      switch (below(4)) {
        case 0:
          s[at] = static_cast<char>(below(256));
          break;
        case 1:
          s.erase(at, below(8));
          break;
        case 2:
          s.insert(at, pick({"\n", "    ", "#", "ok ", "\r", "  ---\n"}));
          break;
        default:
          // substr makes a copy first, so inserting a piece of the string into itself is well
          // defined. It repeats up to 39 bytes, which yields duplicate points and plans.
          s.insert(at, s.substr(below(s.size()), below(40)));
          break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// log_end and t_end are the upper bounds that check_tree holds the sections' offsets and times
// against.
struct Outcome {
  std::vector<Section> sections;
  TapSummary summary;
  std::uint64_t log_end = 0;
  double t_end = 0;
};

// The top-level sections and the outcome after them: one tree to check.
std::vector<Section> with_outcome(std::vector<Section> sections,
                                  const TapSummary& summary) {
  if (summary.outcome) sections.push_back(*summary.outcome);
  return sections;
}

// Feeds `stream` in random chunks; with `gaps`, other writers' bytes (and
// stderr lines, some of them comments) sit between chunks in the log, and
// the clock moves on.
Outcome feed_chunked(StreamMaker& maker, const std::string& stream, bool gaps,
                     std::optional<int> exit_code, std::optional<int> signal) {
  // Starting at 1000 exposes a parser that mixes up offsets in the stream with offsets in the log.
  const std::uint64_t begin = gaps ? 1000 : 0;
  TapParser parser(begin);
  std::uint64_t log_end = begin;
  double now = 0;
  for (std::size_t pos = 0; pos < stream.size();) {
    // From 1 to 64 bytes in most draws and up to 4096 otherwise. It is at least 1, so the loop
    // always moves on.
    std::size_t n = 1 + maker.below(maker.chance(90) ? 64 : 4096);
    n = std::min(n, stream.size() - pos);
    if (gaps) {
      log_end += maker.below(3) * 17;
      now += 0.25 * static_cast<double>(maker.below(3));
      if (maker.chance(20)) {
        std::string err = maker.chance(50) ? "# why\n" : "noise\n";
        // Leaves the stderr line unfinished, so the next stderr text continues it.
        if (maker.chance(20)) err.pop_back();
        // The offset is where these bytes begin in the log, so log_end grows only after the call;
        // the feed below follows the same rule.
        parser.feed_stderr(err, log_end);
        log_end += err.size();
      }
    }
    parser.feed(std::string_view(stream).substr(pos, n), log_end, now);
    log_end += n;
    pos += n;
  }
  Outcome out;
  out.summary = parser.finish(exit_code, signal, now + 1);
  // Read after finish, so that whatever the end of the stream closes or adds is included.
  out.sections = parser.sections();
  out.log_end = log_end;
  out.t_end = now + 1;
  return out;
}

TEST(TapParserFuzz, RandomStreamsKeepTheInvariants) {
  StreamMaker maker(0x7a9u);
  for (int i = 0; i < 3000; ++i) {
    std::string stream = maker.stream();
    // Exactly one of the two is set for each stream: signal 9, or an exit code from 0 to 2.
    std::optional<int> exit_code, signal;
    if (maker.chance(20)) {
      signal = 9;
    } else {
      exit_code = static_cast<int>(maker.below(3));
    }

    TapParser whole_parser;
    // The reference parse takes all bytes in one call at offset 0 and time 0, so its sections must
    // lie between 0 and the stream's size.
    whole_parser.feed(stream, 0, 0);
    TapSummary whole_summary = whole_parser.finish(exit_code, signal, 0);
    const std::string whole =
        testing::render_tree(whole_parser.sections(), true);

    Outcome chunked = feed_chunked(maker, stream, false, exit_code, signal);
    Outcome gapped = feed_chunked(maker, stream, true, exit_code, signal);

    SCOPED_TRACE("stream " + std::to_string(i));
    ASSERT_EQ(testing::check_tree(
                  with_outcome(whole_parser.sections(), whole_summary), 0,
                  stream.size(), 0, 0),
              "");
    // Without gaps each byte has the same log offset as in the reference, so the trees must agree
    // in full. Gaps move the offsets, so that tree is compared with the flag off and its bounds
    // are checked separately.
    ASSERT_EQ(testing::render_tree(chunked.sections, true), whole);
    ASSERT_EQ(chunked.summary.problems, whole_summary.problems);
    ASSERT_EQ(testing::render_tree(with_outcome({}, chunked.summary), true),
              testing::render_tree(with_outcome({}, whole_summary), true));
    ASSERT_EQ(testing::check_tree(with_outcome(gapped.sections, gapped.summary),
                                  1000, gapped.log_end, 0, gapped.t_end),
              "");
    ASSERT_EQ(testing::render_tree(gapped.sections, false),
              testing::render_tree(whole_parser.sections(), false));
    // The list may go past its cap by up to four entries, but it must not grow with the stream.
    ASSERT_LE(whole_summary.problems.size(), TapSummary::kMaxProblems + 4);
    // A TAP stream that ran to its end without a sound plan is errored.
    if (whole_summary.saw_tap && !whole_summary.bailed_out &&
        !whole_summary.plan_ok) {
      ASSERT_TRUE(whole_summary.is_errored());
    }
  }
}

}  // namespace
}  // namespace tolvar::harness
