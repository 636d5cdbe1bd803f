#include "tolvar/yaml/resolver.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/number.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::yaml::detail {
namespace {

// The resolver's regular expressions, matched by hand: each pattern is
// deterministic enough that a greedy scan accepts exactly its language, and
// the writer calls this for every text it writes.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  template <class Pred>
  bool take_if(Pred pred) {
    if (done() || !pred(text_[pos_])) return false;
    ++pos_;
    return true;
  }
  template <class Pred>
  std::size_t take_all(Pred pred) {
    std::size_t n = 0;
    while (take_if(pred)) ++n;
    return n;
  }
  bool take_sign() { return take('-') || take('+'); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

using pytext::is_ascii_digit;
bool is_digit_(char c) { return is_ascii_digit(c) || c == '_'; }

// One ":[0-5]?[0-9]" group; the caller knows the next character is not a
// digit, so the digit count decides.
bool take_sexagesimal_group(Cursor& c) {
  if (!c.take(':')) return false;
  char first = c.peek();
  std::size_t n = c.take_all(is_ascii_digit);
  return n == 1 || (n == 2 && first <= '5');
}

bool take_sexagesimal_groups(Cursor& c) {
  if (!take_sexagesimal_group(c)) return false;
  while (c.peek() == ':')
    if (!take_sexagesimal_group(c)) return false;
  return true;
}

// [eE][-+][0-9]+, optional
bool take_exponent_then_end(Cursor& c) {
  if (c.take('e') || c.take('E')) {
    if (!c.take_sign()) return false;
    if (c.take_all(is_ascii_digit) == 0) return false;
  }
  return c.done();
}

bool is_float(std::string_view text) {
  {  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    Cursor c(text);
    c.take_sign();
    if (c.take_if(is_ascii_digit)) {
      c.take_all(is_digit_);
      if (c.take('.')) {
        c.take_all(is_digit_);
        if (take_exponent_then_end(c)) return true;
      }
    }
  }
  {  // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    Cursor c(text);
    if (c.take('.') && c.take_if(is_ascii_digit)) {
      c.take_all(is_digit_);
      if (take_exponent_then_end(c)) return true;
    }
  }
  {  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
    Cursor c(text);
    c.take_sign();
    if (c.take_if(is_ascii_digit)) {
      c.take_all(is_digit_);
      if (take_sexagesimal_groups(c) && c.take('.')) {
        c.take_all(is_digit_);
        if (c.done()) return true;
      }
    }
  }
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

bool is_int(std::string_view text) {
  auto body = [&](auto&& parse) {
    Cursor c(text);
    c.take_sign();
    return parse(c) && c.done();
  };
  auto is_bin = [](char ch) { return ch == '0' || ch == '1' || ch == '_'; };
  auto is_oct = [](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; };
  auto is_hex = [](char ch) {
    return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '_';
  };
  auto is_nonzero = [](char ch) { return ch >= '1' && ch <= '9'; };
  return body([&](Cursor& c) { return c.take('0') && c.take('b') && c.take_all(is_bin) > 0; }) ||
         body([&](Cursor& c) { return c.take('0') && c.take_all(is_oct) > 0; }) ||
         body([&](Cursor& c) {
           if (c.take('0')) return true;
           if (!c.take_if(is_nonzero)) return false;
           c.take_all(is_digit_);
           return true;
         }) ||
         body([&](Cursor& c) { return c.take('0') && c.take('x') && c.take_all(is_hex) > 0; }) ||
         body([&](Cursor& c) {
           if (!c.take_if(is_nonzero)) return false;
           c.take_all(is_digit_);
           return take_sexagesimal_groups(c);
         });
}

bool is_timestamp(std::string_view text) {
  auto digits = [](Cursor& c, std::size_t lo, std::size_t hi) {
    std::size_t n = c.take_all(is_ascii_digit);
    return n >= lo && n <= hi;
  };
  {  // yyyy-mm-dd
    Cursor c(text);
    if (digits(c, 4, 4) && c.take('-') && digits(c, 2, 2) && c.take('-') && digits(c, 2, 2) &&
        c.done())
      return true;
  }
  Cursor c(text);
  if (!(digits(c, 4, 4) && c.take('-') && digits(c, 1, 2) && c.take('-') && digits(c, 1, 2)))
    return false;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  if (!(c.take('T') || c.take('t') || c.take_all(blank) > 0)) return false;
  if (!(digits(c, 1, 2) && c.take(':') && digits(c, 2, 2) && c.take(':') && digits(c, 2, 2)))
    return false;
  if (c.take('.')) c.take_all(is_ascii_digit);
  if (c.done()) return true;
  c.take_all(blank);
  if (c.take('Z')) return c.done();
  if (!c.take_sign() || !digits(c, 1, 2)) return false;
  if (c.take(':') && !digits(c, 2, 2)) return false;
  return c.done();
}

[[noreturn]] void out_of_range(std::string_view text) {
  throw pytext::IntegerOutOfRange("integer out of 64-bit range: " +
                                  pytext::str_repr(text));
}

// sign * int(text, base), as the constructor computes it: -2**63 is the
// one value whose magnitude int64 cannot hold.
std::int64_t signed_int(std::string_view text, int base, bool negative) {
  if (!negative) return pytext::parse_int(text, base);
  std::int64_t value = 0;
  try {
    value = pytext::parse_int(text, base);
  } catch (const pytext::IntegerOutOfRange&) {
    // The text reads, so its sign can go in front of it: int() then
    // reads the negative value itself.
    std::string_view bare = pytext::strip(text);
    if (bare.starts_with('-')) throw;
    if (bare.starts_with('+')) bare.remove_prefix(1);
    return pytext::parse_int("-" + std::string(bare), base);
  }
  if (value == std::numeric_limits<std::int64_t>::min()) out_of_range(text);
  return -value;
}

std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

}  // namespace

ImplicitTag resolve_plain(std::string_view text) {
  // Python's resolver consults only the patterns registered for the first
  // character; every pattern's texts start with one of its characters, so
  // trying them in registration order gives the same answer.
  static constexpr std::string_view kBools[] = {"yes", "Yes", "YES", "no",    "No",    "NO",
                                                "true", "True", "TRUE", "false", "False", "FALSE",
                                                "on",  "On",  "ON",  "off",   "Off",   "OFF"};
  for (auto b : kBools)
    if (text == b) return ImplicitTag::boolean;
  if (is_float(text)) return ImplicitTag::floating;
  if (is_int(text)) return ImplicitTag::integer;
  if (text == "<<") return ImplicitTag::merge;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return ImplicitTag::null;
  if (is_timestamp(text)) return ImplicitTag::timestamp;
  if (text == "=") return ImplicitTag::value;
  if (text == "!" || text == "&" || text == "*") return ImplicitTag::yaml;
  return ImplicitTag::str;
}

bool construct_bool(std::string_view text) {
  const std::string lower = pytext::ascii_lower(std::string(text));
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  throw ValueError("invalid boolean: " + pytext::str_repr(text));
}

std::int64_t construct_int(std::string_view text) {
  std::string value = without_underscores(text);
  if (value.empty()) return pytext::parse_int(text);  // underscores only: refused
  bool negative = value[0] == '-';
  std::string_view v = value;
  if (v[0] == '-' || v[0] == '+') v.remove_prefix(1);
  if (v == "0") return 0;
  if (v.starts_with("0b")) return signed_int(v.substr(2), 2, negative);
  if (v.starts_with("0x")) return signed_int(v.substr(2), 16, negative);
  if (!v.empty() && v[0] == '0') return signed_int(v, 8, negative);
  if (v.find(':') != std::string_view::npos) {
    auto parts = split_colons(v);
    std::int64_t total = 0;
    std::int64_t base = 1;
    bool base_overflowed = false;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      std::int64_t digit = signed_int(*it, 10, negative);
      std::int64_t term = 0;
      if (digit != 0 && (base_overflowed || __builtin_mul_overflow(digit, base, &term)))
        out_of_range(text);
      if (__builtin_add_overflow(total, term, &total)) out_of_range(text);
      if (!base_overflowed) base_overflowed = __builtin_mul_overflow(base, 60, &base);
    }
    return total;
  }
  // int(v) here also takes a second sign, as Python's does.
  return signed_int(v, 10, negative);
}

double construct_float(std::string_view text) {
  const std::string value = pytext::ascii_lower(without_underscores(text));
  if (value.empty()) return pytext::parse_float(value);  // refused, as Python does
  double sign = value[0] == '-' ? -1.0 : 1.0;
  std::string_view v = value;
  if (v[0] == '-' || v[0] == '+') v.remove_prefix(1);
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') != std::string_view::npos) {
    auto parts = split_colons(v);
    double total = 0.0;
    double base = 1;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      total += pytext::parse_float(*it) * base;
      base *= 60;
    }
    return sign * total;
  }
  return sign * pytext::parse_float(v);
}

}  // namespace tolvar::yaml::detail
