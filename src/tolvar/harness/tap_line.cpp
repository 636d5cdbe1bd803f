/*
 * Recognizes a single TAP line by its text alone and splits it into its parts. classify() tries
 * the test point, then the plan, then the fixed prefixes, and leaves the kind at `none` when
 * nothing fits. The digits and the reason it returns are views into the caller's line, so they
 * must be used or copied before that buffer changes. clean_text() makes such copies fit for
 * output, and parse_digits() reads the numbers.
 */
#include "tolvar/harness/tap_line.hpp"

#include <limits>

#include "tolvar/pytext/str.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar::harness::detail {

using pytext::is_ascii_alnum;
using pytext::is_ascii_digit;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kBlanks = " \t";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only `s` is folded to lower case, so `prefix` must already be lower case. Folding covers ASCII
// letters alone and does not depend on the locale.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The directive word, if `text` (after '#') starts with one; the reason
// follows, without a leading ':'.
Directive parse_directive(std::string_view text, std::string_view* reason) {
  text = trim(text);
  Directive directive = Directive::none;
  if (starts_with_nocase(text, "skip")) directive = Directive::skip;
  if (starts_with_nocase(text, "todo")) directive = Directive::todo;
  // The word must end after four characters: "skip: x" and "SKIP x" are directives, "skipped" is
  // not. `reason` is written only on success.
  if (directive == Directive::none ||
      (text.size() > 4 && is_ascii_alnum(text[4]))) {
    return Directive::none;
  }
  text.remove_prefix(4);
  text = trim(text);
  if (!text.empty() && text.front() == ':') text.remove_prefix(1);
  *reason = trim(text);
  return directive;
}

// "ok" / "not ok", then an optional number, "- ", the description up to
// the first unescaped '#' at a word start, and a directive or a comment.
bool parse_point(std::string_view rest, TapLine& out) {
  std::size_t p;
  if (rest.substr(0, 2) == "ok") {
    out.ok = true, p = 2;
  } else if (rest.substr(0, 6) == "not ok") {
    out.ok = false, p = 6;
  } else {
    return false;
  }
  // Keeps words such as "okay" from passing as a result.
  if (p < rest.size() && !is_blank(rest[p])) return false;
  while (p < rest.size() && is_blank(rest[p])) ++p;
  std::size_t q = p;
  while (q < rest.size() && is_ascii_digit(rest[q])) ++q;
  // Digits count as the number only when they stand alone. In "ok 2fast" they stay part of the
  // description and `digits` is left empty.
  if (q > p && (q == rest.size() || is_blank(rest[q]) || rest[q] == '#')) {
    out.digits = rest.substr(p, q - p);
    p = q;
  }
  while (p < rest.size() && is_blank(rest[p])) ++p;
  // Only a lone dash is a separator; the one in "-x" belongs to the description.
  if (p < rest.size() && rest[p] == '-' &&
      (p + 1 == rest.size() || is_blank(rest[p + 1]))) {
    ++p;
  }
  std::size_t start = p;
  for (; p < rest.size(); ++p) {
    char c = rest[p];
    // A backslash escapes only '#' and another backslash, so "a\#b" yields "a#b"; before other
    // characters it is kept as text.
    if (c == '\\' && p + 1 < rest.size() &&
        (rest[p + 1] == '#' || rest[p + 1] == '\\')) {
      out.description += rest[++p];
    } else if (c == '#' && (p == start || is_blank(rest[p - 1]))) {
      out.directive = parse_directive(rest.substr(p + 1), &out.reason);
      break;
    } else {
      out.description += c;
    }
  }
  out.kind = LineKind::point;
  return true;
}

// "1..N", optionally followed by "# comment" (the reason of a skip-all).
bool parse_plan(std::string_view rest, TapLine& out) {
  if (rest.substr(0, 3) != "1..") return false;
  std::size_t p = 3;
  while (p < rest.size() && is_ascii_digit(rest[p])) ++p;
  if (p == 3) return false;
  out.digits = rest.substr(3, p - 3);
  std::string_view tail = trim(rest.substr(p));
  if (!tail.empty()) {
    // Other text after the number, as in "1..3 tests", means the line is no plan.
    if (tail.front() != '#') return false;
    tail = trim(tail.substr(1));
    // "# SKIP reason", and the older "# Skipped: reason".
    if (starts_with_nocase(tail, "skip")) {
      // Skips the rest of the word, so "Skipped: no db" gives "no db". This is looser than
      // parse_directive, which rejects that spelling.
      std::size_t word = 4;
      while (word < tail.size() && is_ascii_alnum(tail[word])) ++word;
      tail = trim(tail.substr(word));
      if (!tail.empty() && tail.front() == ':') tail = trim(tail.substr(1));
    }
    out.reason = tail;
  }
  out.kind = LineKind::plan;
  return true;
}

}  // namespace

std::string_view trim(std::string_view s) { return pytext::strip(s, kBlanks); }

// Ids and reasons travel into JSON and XML, which take neither invalid
// UTF-8 nor control characters.
std::string clean_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      // Tabs and line breaks are control characters too and are replaced like the others.
      if (c < 0x20 || c == 0x7f) {
        out += kReplacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    pytext::Utf8Char next = pytext::utf8_char_at(in, i);
    // A C1 control is one character, so one replacement.
    if (next.is_escaped() || next.code_point <= 0x9F) {
      out += kReplacement;
    } else {
      out.append(in.substr(i, next.size));
    }
    i += next.size;
  }
  return out;
}

Number parse_digits(std::string_view digits) {
  Number n;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a further 5 still fits and a 6 does not. Once saturated, the value
    // exceeds each later limit and stays put. The input must be digits only; an empty one gives 0.
    if (n.value > (kMax - d) / 10) {
      n.value = kMax;
      n.overflow = true;
    } else if (!n.overflow) {
      n.value = n.value * 10 + d;
    }
  }
  return n;
}

TapLine classify(std::string_view rest) {
  TapLine out;
  if (parse_point(rest, out) || parse_plan(rest, out)) return out;
  if (starts_with_nocase(rest, "bail out!")) {
    out.kind = LineKind::bail;
    out.reason = trim(rest.substr(9));
  } else if (rest.substr(0, 9) == "# Subtest") {
    std::string_view name = rest.substr(9);
    if (!name.empty() && name.front() == ':') {
      name.remove_prefix(1);
    } else if (!name.empty() && !is_blank(name.front())) {
      // "# Subtests" is thus an ordinary comment, while "# Subtest" alone announces a subtest
      // without a name.
      return out;
    }
    out.kind = LineKind::subtest;
    out.reason = trim(name);
  } else if (rest.substr(0, 12) == "TAP version ") {
    std::string_view v = trim(rest.substr(12));
    // A version that is empty or holds a non-digit, such as "1.3", leaves the line unrecognized.
    bool digits = !v.empty();
    for (char c : v) digits = digits && is_ascii_digit(c);
    if (digits) out.kind = LineKind::version;
  }
  return out;
}

}  // namespace tolvar::harness::detail
