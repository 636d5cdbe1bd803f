#include "tolvar/pytext/number.hpp"

#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::pytext {
namespace {

int digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (is_ascii_alpha(c)) return (c | 0x20) - 'a' + 10;
  return 99;
}

// A sign in front, taken off; true for "-".
bool take_sign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

// Decimal digits with single "_" between them, from s[at] on, appended to
// `out` without the underscores; how many digits there were.
std::size_t take_digits(std::string_view s, std::size_t& at, std::string& out) {
  std::size_t count = 0;
  while (at < s.size()) {
    if (is_ascii_digit(s[at])) {
      out += s[at++];
      ++count;
    } else if (s[at] == '_' && count > 0 && at + 1 < s.size() &&
               is_ascii_digit(s[at + 1])) {
      ++at;
    } else {
      break;
    }
  }
  return count;
}

}  // namespace

std::int64_t parse_int(std::string_view text, int base) {
  if (base < 2 || base > 36)
    throw ValueError("int() base must be >= 2 and <= 36");
  auto invalid = [&] {
    return ValueError("invalid literal for int() with base " +
                      std::to_string(base) + ": " + str_repr(text));
  };
  std::string_view s = strip(text);
  const bool negative = take_sign(s);
  if (s.size() >= 2 && s[0] == '0') {
    const char prefix = static_cast<char>(s[1] | 0x20);
    if ((base == 2 && prefix == 'b') || (base == 8 && prefix == 'o') ||
        (base == 16 && prefix == 'x')) {
      s.remove_prefix(2);
      if (!s.empty() && s[0] == '_') s.remove_prefix(1);
    }
  }
  if (s.empty()) throw invalid();
  // The whole text is checked before its size: Python would read any
  // number of digits, so a bad one later on is the error to report.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  bool is_too_big = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') throw invalid();
      continue;
    }
    const int digit = digit_value(s[i]);
    if (digit >= base) throw invalid();
    is_too_big =
        is_too_big ||
        __builtin_mul_overflow(magnitude, static_cast<std::uint64_t>(base),
                               &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(digit),
                               &magnitude) ||
        magnitude > kLimit;
  }
  if (is_too_big || (magnitude == kLimit && !negative))
    throw IntegerOutOfRange("integer out of 64-bit range: " + str_repr(text));
  if (magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

double parse_float(std::string_view text) {
  auto invalid = [&] {
    return ValueError("could not convert string to float: " + str_repr(text));
  };
  std::string_view s = strip(text);
  const bool negative = take_sign(s);
  const double sign = negative ? -1.0 : 1.0;
  const std::string word = ascii_lower(std::string(s));
  if (word == "inf" || word == "infinity")
    return sign * std::numeric_limits<double>::infinity();
  if (word == "nan") return sign * std::numeric_limits<double>::quiet_NaN();

  // [digits] [. [digits]] [e [sign] digits], with a digit on either side
  // of the point.
  std::string number;
  std::size_t at = 0;
  std::size_t digits = take_digits(s, at, number);
  if (at < s.size() && s[at] == '.') {
    number += s[at++];
    digits += take_digits(s, at, number);
  }
  if (digits == 0) throw invalid();
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    number += 'e';
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) number += s[at++];
    if (take_digits(s, at, number) == 0) throw invalid();
  }
  if (at != s.size()) throw invalid();

  double value = 0;
  auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    // from_chars only says the value is past what a double holds; strtod
    // rounds it as Python does, to an infinity or to zero.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    value = ::strtod_l(number.c_str(), nullptr, c_locale);
  } else if (error != std::errc() || end != number.data() + number.size()) {
    throw invalid();
  }
  return sign * value;
}

}  // namespace tolvar::pytext
