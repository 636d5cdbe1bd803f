/*
 * Writes floats, strings, local times and durations as the text Python's repr or str gives for
 * them. The functions share no state and do not call each other; each builds its result from its
 * argument, and the time function also from the process's local time zone.
 */
#include "tolvar/pytext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tolvar::pytext {

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then laid out as
  // Python's repr does: fixed notation for exponents in [-4, 16).
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value: 1500.0
  // becomes "1.5e+03", split below into digits "15" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // For 0.00015 the exponent is -4, so three zeros go between "0." and "15".
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      // Digits before the decimal point: 1500.0 has "15" and point 4, so two zeros and ".0" are
      // added.
      auto point = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= point) {
        out += digits + std::string(point - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp;
}

std::string str_repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping; a text with both kinds gets single quotes
  // and escaped inner ones.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; UTF-8 sequences pass
  // through unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string datetime_str(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the fraction is never negative: 0.25 s before the epoch is
  // second -1 plus 750000 microseconds.
  auto seconds = floor<std::chrono::seconds>(when);
  auto fraction = duration_cast<microseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  if (fraction != 0)
    std::snprintf(buf + n, sizeof buf - n, ".%06lld",
                  static_cast<long long>(fraction));
  return buf;
}

std::string timedelta_str(std::chrono::microseconds span) {
  constexpr long long kDay = 86'400'000'000;
  long long us = span.count();
  // Python keeps the sign in the days alone: -1 s is "-1 day, 23:59:59".
  long long days = us / kDay - (us % kDay < 0 ? 1 : 0);
  // Lies from 0 up to one microsecond short of a day, so the clock part needs no sign: -1 s leaves
  // 86,399,000,000.
  long long rest = us - days * kDay;
  char buf[80];
  int n = 0;
  if (days != 0) {
    n = std::snprintf(buf, sizeof buf, "%lld day%s, ", days,
                      days == 1 || days == -1 ? "" : "s");
  }
  long long secs = rest / 1'000'000;
  n += std::snprintf(buf + n, sizeof buf - n, "%lld:%02lld:%02lld", secs / 3600,
                     secs / 60 % 60, secs % 60);
  if (rest % 1'000'000 != 0)
    std::snprintf(buf + n, sizeof buf - n, ".%06lld", rest % 1'000'000);
  return buf;
}

}  // namespace tolvar::pytext
