/*
 * Checks the UTF-8 functions against Python's own codec, so the hardest expected answers come from
 * python3 and not from a table. Each sample goes to a python3 process and to the C++ functions;
 * both results are put into the same one-line text form and compared by index. The other tests
 * need no Python: they check round trips, single characters and character counts against fixed
 * values. In all of them a byte that is not part of valid UTF-8 counts as one character, U+DC00
 * plus the byte.
 */
#include "tolvar/pytext/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tolvar/os/process.hpp"

namespace tolvar::pytext {
namespace {

// Bytes that Python's codec reads, or fails to read, each a different way.
const std::vector<std::string> kSamples = {
    "",
    "plain ASCII",
    "caf\xc3\xa9",                           // 2 bytes
    "\xe2\x82\xac",                          // 3 bytes
    "\xf0\x9f\x98\x80!",                     // 4 bytes
    "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80",      // U+7F U+80 U+7FF U+800
    "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",  // U+D7FF U+E000 U+FFFF
    "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",      // U+10000 U+10FFFF
    "ab\x80",                                // lone continuation
    "\xc0\xaf",                              // overlong lead
    "\xc1\xbf",                              // overlong lead
    "\xe0\x80\x80",                          // overlong 3 bytes
    "\xf0\x80\x80\x80",                      // overlong 4 bytes
    "\xed\xa0\x80",                          // surrogate
    "\xf4\x90\x80\x80",                      // above U+10FFFF
    "\xf5\x80\x80\x80",                      // lead past U+10FFFF
    "x\xe2\x28\xa1",                         // bad continuation
    "\xe2\x82\xac\xe2\x82",                  // truncated at the end
    "\xf0\x90\x80",                          // truncated, 3 of 4
    "\xf0",                                  // one byte at the end
    "\xff\xfe",                              // never UTF-8
};

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast matters where char is signed: 0xC3 would otherwise be negative and index before the
    // start of kDigits.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// For each sample, a line as Python gives it: the code points that
// surrogateescape decodes, then "ok" or the error's start, end and text.
std::vector<std::string> python_answers() {
  std::string input;
  // Hex keeps invalid bytes and newlines out of the line protocol. The empty sample becomes a
  // blank line, which Python still answers, with "|ok".
  for (const std::string& sample : kSamples) input += hex(sample) + "\n";
  os::RunResult python =
      os::run({"/usr/bin/python3", "-c",
               "import sys\n"
               "for line in sys.stdin:\n"
               "  b = bytes.fromhex(line.strip())\n"
               "  points = ' '.join('%x' % ord(c) for c in "
               "b.decode('utf-8', 'surrogateescape'))\n"
               "  try:\n"
               "    b.decode('utf-8'); error = 'ok'\n"
               "  except UnicodeDecodeError as e:\n"
               "    error = '%d %d %s' % (e.start, e.end, e)\n"
               "  print(points + '|' + error)\n"},
              {.input = input});
  // An ASSERT cannot be used in a function that returns a value, so a failed run is only recorded
  // here; the size check in the test then stops it.
  EXPECT_EQ(python.status.code, 0) << python.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < python.out.size();) {
    std::size_t end = python.out.find('\n', start);
    lines.push_back(python.out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Builds the same line as the Python script, so the two compare as plain text. The truncated
// sample e2 82 ac e2 82 gives "20ac dce2 dc82|3 5 " and then the message: the first bad byte is at
// 3 and the end, 5, is exclusive.
std::string ours(std::string_view bytes) {
  std::string points;
  for (char32_t c : decode_utf8(bytes)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(c));
    points += (points.empty() ? "" : " ") + std::string(buf);
  }
  std::optional<InvalidUtf8> bad = find_invalid_utf8(bytes);
  std::string error = bad ? std::to_string(bad->start) + " " +
                                std::to_string(bad->end) + " " + bad->message()
                          : "ok";
  return points + "|" + error;
}

TEST(Utf8, DecodesAndRejectsAsPythonsCodec) {
  std::vector<std::string> python = python_answers();
  // Fatal, because the loop below indexes python by the sample's position.
  ASSERT_EQ(python.size(), kSamples.size());
  for (std::size_t i = 0; i < kSamples.size(); ++i) {
    SCOPED_TRACE("sample " + hex(kSamples[i]));
    EXPECT_EQ(ours(kSamples[i]), python[i]);
  }
}

TEST(Utf8, EncodingWhatWasDecodedGivesTheBytesBack) {
  for (const std::string& sample : kSamples) {
    SCOPED_TRACE("sample " + hex(sample));
    // Holds for the invalid samples too, since each escaped code point from U+DC80 to U+DCFF
    // encodes back to its single byte.
    EXPECT_EQ(encode_utf8(decode_utf8(sample)), sample);
  }
  EXPECT_EQ(encode_utf8(U"\u00e9\u20ac\U0001F600"),
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Utf8, CharAtTellsAnEscapedByteFromACharacter) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t pos;
    // For an escaped byte this is 0xDC00 plus the byte: 0xE2 gives 0xDCE2. The truncated pair e2
    // 82 is therefore two characters of size 1, not one of size 2.
    char32_t code_point;
    std::size_t size;
    bool is_escaped;
  } rows[] = {
      {"ASCII", "ab", 1, U'b', 1, false},
      {"two bytes", "a\xc3\xa9", 1, 0xE9, 2, false},
      {"four bytes", "\xf0\x9f\x98\x80", 0, 0x1F600, 4, false},
      {"truncated", "\xe2\x82", 0, 0xDCE2, 1, true},
      {"continuation", "\xe2\x82", 1, 0xDC82, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Utf8Char c = utf8_char_at(row.text, row.pos);
    EXPECT_EQ(c.code_point, row.code_point);
    EXPECT_EQ(c.size, row.size);
    EXPECT_EQ(c.is_escaped(), row.is_escaped);
  }
}

TEST(Utf8, LengthAndOffsetCountCharacters) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t length;
    std::size_t count;   // characters to skip
    // A byte offset. In the row of two-byte letters, skipping two characters passes 2 + 1 bytes
    // and lands at 3. A count beyond the text stops at its size, so 5 characters into a 2-byte
    // text gives 2.
    std::size_t offset;  // where that lands
  } rows[] = {
      {"empty", "", 0, 3, 0},
      {"ASCII", "abcdef", 6, 2, 2},
      {"two-byte letters", "\xc3\xa9t\xc3\xa9", 3, 2, 3},
      {"emoji", "\xf0\x9f\x98\x80x", 2, 1, 4},
      {"each bad byte is one", "a\xe2\x82z", 4, 3, 3},
      {"past the end", "\xc3\xa9", 1, 5, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf8_length(row.text), row.length);
    EXPECT_EQ(utf8_offset(row.text, row.count), row.offset);
  }
}

}  // namespace
}  // namespace tolvar::pytext
