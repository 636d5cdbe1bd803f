/*
 * Pins the byte-string helpers to expected results written out by hand, with no interpreter run.
 * Most tests loop over a local table and put the row's name or word in the trace, so a failure
 * tells which row broke. Bytes past ASCII appear in several tables to show that the helpers pass
 * them through or refuse them, without treating them as letters or blanks.
 */
#include "tolvar/pytext/str.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvar::pytext {
namespace {

using Lines = std::vector<std::string>;

TEST(Str, JoinPutsTheSeparatorBetweenItemsOnly) {
  struct Row {
    const char* name;
    Lines items;
    const char* sep;
    const char* joined;
  } rows[] = {
      {"none", {}, ", ", ""},
      {"one", {"a"}, ", ", "a"},
      {"several", {"a", "b", "c"}, ", ", "a, b, c"},
      {"empty items keep their place", {"", "b", ""}, "/", "/b/"},
      {"empty separator", {"ab", "cd"}, "", "abcd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(join(row.items, row.sep), row.joined);
    // Runs the same row through join with string_view items. The views borrow from row.items,
    // which outlives them.
    std::vector<std::string_view> views(row.items.begin(), row.items.end());
    EXPECT_EQ(join(views, row.sep), row.joined);
  }
}

TEST(Str, StripTakesTheGivenBytesFromBothEnds) {
  struct Row {
    const char* name;
    std::string text;
    std::string_view chars;
    const char* stripped;
  } rows[] = {
      {"every ASCII blank", " \t\n\r\v\f x y \f", kWhitespace, "x y"},
      {"nothing to strip", "x", kWhitespace, "x"},
      {"only blanks", " \t\n", kWhitespace, ""},
      {"empty", "", kWhitespace, ""},
      {"given bytes only", " \tx\n", " \t", "x\n"},
      {"inner blanks stay", "a  b", kWhitespace, "a  b"},
      {"non-ASCII stays",
       "\xc2\xa0"
       "x",
       kWhitespace,
       "\xc2\xa0"
       "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strip(row.text, row.chars), row.stripped);
  }
}

// The last row is the UTF-8 form of an accented letter. Python's isidentifier would accept it, but
// here a byte past ASCII makes the word no identifier.
TEST(Str, IsIdentifierAsPythonForAsciiWords) {
  struct Row {
    const char* word;
    bool is;
  } rows[] = {
      {"a", true},    {"_", true},         {"_1", true},   {"A9_z", true},
      {"", false},    {"1a", false},       {"a-b", false}, {"a b", false},
      {"a.b", false}, {"\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(is_identifier(row.word), row.is);
  }
}

// The accented letters differ between cases in their last byte, a9 against 89, and that byte must
// come back unchanged.
TEST(Str, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_upper("passed, Errored 1_x"), "PASSED, ERRORED 1_X");
  EXPECT_EQ(ascii_lower("PASSED, Errored 1_X"), "passed, errored 1_x");
  EXPECT_EQ(ascii_upper("caf\xc3\xa9"), "CAF\xc3\xa9");
  EXPECT_EQ(ascii_lower("CAF\xc3\x89"), "caf\xc3\x89");
}

// CR LF counts as one boundary, while LF followed by VT counts as two, which gives the empty item
// after "c". A boundary at the very end opens no further line: "x\n\n" gives two items, not three.
// The literals are split after \x1c because the f that follows would be read as another hex digit.
TEST(Str, SplitLinesAsStrSplitlines) {
  struct Row {
    const char* name;
    std::string text;
    bool keep_ends;
    Lines lines;
  } rows[] = {
      {"every ASCII boundary",
       "a\r\nb\rc\n\vd\fe\x1c"
       "f\x1dg\x1eh",
       false,
       {"a", "b", "c", "", "d", "e", "f", "g", "h"}},
      {"kept ends",
       "a\r\nb\rc\n\vd\fe\x1c"
       "f\x1dg\x1eh",
       true,
       {"a\r\n", "b\r", "c\n", "\v", "d\f", "e\x1c", "f\x1d", "g\x1e", "h"}},
      {"empty", "", false, {}},
      {"one line end", "\n", false, {""}},
      {"no final empty line", "x\n\n", true, {"x\n", "\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(split_lines(row.text, row.keep_ends), row.lines);
  }
}

// In CR CR LF the first CR stands alone and the second pairs with the LF, so the result has two
// line feeds, not three or one.
TEST(Str, UniversalNewlinesReadEveryLineEndAsLineFeed) {
  struct Row {
    const char* name;
    const char* text;
    const char* read;
  } rows[] = {
      {"CRLF", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb\r", "a\nb\n"},
      {"CR CR LF", "a\r\r\nb", "a\n\nb"},
      {"LF stays", "a\nb", "a\nb"},
      {"none", "ab", "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(universal_newlines(row.text), row.read);
  }
}

}  // namespace
}  // namespace tolvar::pytext
