#pragma once
// The grammar of one TAP line, apart from where the line sits in a stream.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::harness::detail {

// Saturates instead of overflowing: a huge number is still "not the one
// expected", which is all that matters.
struct Number {
  std::uint64_t value = 0;
  bool overflow = false;
};

Number parse_digits(std::string_view digits);

enum class Directive { none, skip, todo };

enum class LineKind { none, point, plan, version, bail, subtest };

struct TapLine {
  LineKind kind = LineKind::none;
  bool ok = false;
  std::string_view digits;  // the point's or the plan's number
  std::string description;  // unescaped, untrimmed
  Directive directive = Directive::none;
  std::string_view reason;  // directive, plan comment, bail or subtest name
};

/// Classifies a line with its indentation removed (and its line end).
TapLine classify(std::string_view rest);

/// Without leading and trailing blanks (spaces, tabs).
std::string_view trim(std::string_view s);

/// Valid UTF-8 without control characters: what is not becomes U+FFFD.
std::string clean_text(std::string_view in);

}  // namespace tolvar::harness::detail
