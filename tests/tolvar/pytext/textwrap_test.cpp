/*
 * Compares wrap line by line with Python's own textwrap, run once in a child process over the
 * whole table, so the rows carry inputs and no expected lines. The table goes out as JSON and the
 * answers return in the same order, matched by index. Two further tests use fixed expectations for
 * fill and for the refusal of widths below one.
 */
#include "tolvar/pytext/textwrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::pytext {
namespace {

struct Row {
  const char* name;
  const char* text;
  long width;
  const char* initial = "";
  const char* subsequent = "";
};

// Widths count characters, not bytes: the first two accented words take 10 columns but 12 bytes,
// so at width 11 they share a line only if letters are counted. That literal is split before its
// final e, which would otherwise extend the hex escape.
const Row kRows[] = {
    {"short", "one two three", 80},
    {"filled", "the quick brown fox jumps over the lazy dog again", 12},
    {"exact fit", "abcd efgh", 4},
    {"long word broken", "a supercalifragilistic word", 8},
    {"long word broken at its hyphen", "x well-known-long-hyphenated", 10},
    {"hyphenated words break after hyphens", "a co-operative self-made man", 9},
    {"digits do not break at a hyphen", "call 555-1234-5678 now", 9},
    {"em-dash between words", "this--that and those--these", 8},
    {"leading dashes stay", "--option-name and more", 7},
    {"tabs expand to 8 columns", "a\tb\tlonger\tword", 10},
    {"every blank a space", "line one\nline two\r\nthree\fpage\vv", 9},
    {"blanks at line ends dropped", "  lead   and   trail  ", 6},
    {"only blanks", "     ", 3},
    {"empty", "", 10},
    {"indents", "alpha beta gamma delta epsilon", 14, "* ", "  "},
    {"indent wider than the width", "abc def", 3, "    ", "    "},
    {"width one", "ab c", 1},
    {"letters past ASCII count once",
     "caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
     "e",
     11},
    {"long word past ASCII", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
     4},
    {"hyphen after a letter past ASCII", "\xc3\xa9-x ab-cd-ef", 4},
};

// Python's textwrap.wrap for each row.
List python_lines() {
  List request;
  for (const Row& row : kRows) {
    request.emplace_back(Dict{{"text", row.text},
                              {"width", row.width},
                              {"initial", row.initial},
                              {"subsequent", row.subsequent}});
  }
  os::RunResult python = os::run(
      {"/usr/bin/python3", "-c",
       "import json, sys, textwrap\n"
       "rows = json.load(sys.stdin)\n"
       "print(json.dumps([textwrap.wrap(r['text'], r['width'],\n"
       "    initial_indent=r['initial'], subsequent_indent=r['subsequent'])\n"
       "    for r in rows]))\n"},
      {.input = to_json(Value(std::move(request)))});
  EXPECT_EQ(python.status.code, 0) << python.err;
  return from_json(python.out, "python").as_list();
}

TEST(Textwrap, WrapsAsPythonsTextwrap) {
  List python = python_lines();
  // Has to stop the test on a mismatch, since the loop runs to python.size() and indexes kRows
  // with it.
  ASSERT_EQ(python.size(), std::size(kRows));
  for (std::size_t i = 0; i < python.size(); ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(row.name);
    List ours;
    for (const std::string& line :
         wrap(row.text, row.width, row.initial, row.subsequent))
      ours.emplace_back(line);
    // Whole lists are compared, so the number of lines counts too: for empty text Python gives an
    // empty list, not one empty line.
    EXPECT_EQ(Value(ours), python[i]);
  }
}

// The indent counts towards the width: "> one two" fills exactly 9 columns, while ". three four"
// would need 12, so "four" moves to its own line. No line feed follows the last line.
TEST(Textwrap, FillJoinsTheLines) {
  EXPECT_EQ(fill("one two three four", 9, "> ", ". "),
            "> one two\n. three\n. four");
}

TEST(Textwrap, AWidthBelowOneIsRefused) {
  for (long width : {0L, -3L}) {
    SCOPED_TRACE(width);
    try {
      wrap("text", width);
      // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
      FAIL() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "invalid width " + std::to_string(width) + " (must be > 0)");
    }
  }
}

}  // namespace
}  // namespace tolvar::pytext
