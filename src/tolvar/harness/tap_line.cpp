#include "tolvar/harness/tap_line.hpp"

#include <limits>

namespace tolvar::harness::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
  if (directive == Directive::none || (text.size() > 4 && is_alnum(text[4]))) {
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
  if (p < rest.size() && !is_blank(rest[p])) return false;
  while (p < rest.size() && is_blank(rest[p])) ++p;
  std::size_t q = p;
  while (q < rest.size() && is_digit(rest[q])) ++q;
  if (q > p && (q == rest.size() || is_blank(rest[q]) || rest[q] == '#')) {
    out.digits = rest.substr(p, q - p);
    p = q;
  }
  while (p < rest.size() && is_blank(rest[p])) ++p;
  if (p < rest.size() && rest[p] == '-' &&
      (p + 1 == rest.size() || is_blank(rest[p + 1]))) {
    ++p;
  }
  std::size_t start = p;
  for (; p < rest.size(); ++p) {
    char c = rest[p];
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
  while (p < rest.size() && is_digit(rest[p])) ++p;
  if (p == 3) return false;
  out.digits = rest.substr(3, p - 3);
  std::string_view tail = trim(rest.substr(p));
  if (!tail.empty()) {
    if (tail.front() != '#') return false;
    tail = trim(tail.substr(1));
    // "# SKIP reason", and the older "# Skipped: reason".
    if (starts_with_nocase(tail, "skip")) {
      std::size_t word = 4;
      while (word < tail.size() && is_alnum(tail[word])) ++word;
      tail = trim(tail.substr(word));
      if (!tail.empty() && tail.front() == ':') tail = trim(tail.substr(1));
    }
    out.reason = tail;
  }
  out.kind = LineKind::plan;
  return true;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Ids and reasons travel into JSON and XML, which take neither invalid
// UTF-8 nor control characters.
std::string clean_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        out += kReplacement;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(in[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok) {
      ok = !(len == 3 && cp < 0x800) && !(cp >= 0xD800 && cp <= 0xDFFF) &&
           !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    }
    if (ok) {
      // A C1 control is one character, so one replacement.
      if (cp <= 0x9F) {
        out += kReplacement;
      } else {
        out.append(in.substr(i, len));
      }
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

Number parse_digits(std::string_view digits) {
  Number n;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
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
      return out;
    }
    out.kind = LineKind::subtest;
    out.reason = trim(name);
  } else if (rest.substr(0, 12) == "TAP version ") {
    std::string_view v = trim(rest.substr(12));
    bool digits = !v.empty();
    for (char c : v) digits = digits && is_digit(c);
    if (digits) out.kind = LineKind::version;
  }
  return out;
}

}  // namespace tolvar::harness::detail
