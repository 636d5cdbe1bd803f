// Format specifications, as Python's format(value, spec) reads and applies
// them to texts, integers and floats.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/format.hpp"
#include "tolvar/pytext/shown_char.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar::pytext {
namespace {

// Being noreturn lets the default branches that call this end without a return value.
[[noreturn]] void unknown_code(char32_t type, std::string_view type_name) {
  throw ValueError("Unknown format code '" + detail::shown_char(type) +
                   "' for object of type '" + std::string(type_name) + "'");
}

// A parsed specification, shared by the text, integer and float paths. A width or precision of -1
// and a zero align, sign or thousands mean "not given"; a width of -1 needs no special case,
// because it is never greater than a length and so adds no padding.
struct Spec {
  char32_t fill = U' ';
  char32_t align = 0;
  char32_t sign = 0;
  bool no_neg_0 = false;
  bool alternate = false;
  std::int64_t width = -1;
  char32_t thousands = 0;  // ',' or '_'
  int group = 3;           // digits between separators
  std::int64_t precision = -1;
  char32_t type = 0;
};

bool is_align(char32_t c) {
  return c == '<' || c == '>' || c == '=' || c == '^';
}

// Reads digits at `pos`; returns how many. Python refuses what does not fit
// a Py_ssize_t.
std::size_t read_integer(const std::u32string& s, std::size_t& pos,
                         std::int64_t& out) {
  std::size_t start = pos;
  std::int64_t value = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    int digit = static_cast<int>(s[pos] - '0');
    // Tested before multiplying, so the next line cannot overflow.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      throw ValueError("Too many decimal digits in format string");
    value = value * 10 + digit;
  }
  // Without digits the caller's value is left alone, which keeps -1 as the mark for a missing
  // width or precision.
  if (pos > start) out = value;
  return pos - start;
}

// Reads the optional parts in their fixed order: fill and alignment, sign, "z", "#", "0", width,
// separator, precision, type. A part out of order is not recognised and stays behind for the
// checks at the end. Working on code points lets the fill be a non-ASCII character.
Spec parse_spec(std::string_view text, char32_t default_type,
                char32_t default_align, std::string_view type_name) {
  std::u32string s = decode_utf8(text);
  Spec spec;
  spec.type = default_type;
  std::size_t pos = 0;
  std::size_t n = s.size();
  bool fill_given = false;
  bool align_given = false;
  // The second character is tested first because an alignment sign can itself be the fill: "=^9"
  // centres with "=" as padding.
  if (n >= 2 && is_align(s[1])) {
    spec.fill = s[0];
    spec.align = s[1];
    fill_given = align_given = true;
    pos = 2;
  } else if (n >= 1 && is_align(s[0])) {
    spec.align = s[0];
    align_given = true;
    pos = 1;
  }
  if (pos < n && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' '))
    spec.sign = s[pos++];
  if (pos < n && s[pos] == 'z') {
    spec.no_neg_0 = true;
    ++pos;
  }
  if (pos < n && s[pos] == '#') {
    spec.alternate = true;
    ++pos;
  }
  // A zero before the width sets the fill, and for numbers also puts the padding after the sign:
  // -42 with "06" gives "-00042". Texts keep their left alignment, so "ab" with "05" gives
  // "ab000". After an explicit fill the zero is just read as part of the width.
  if (!fill_given && pos < n && s[pos] == '0') {
    spec.fill = '0';
    if (!align_given && default_align == '>') spec.align = '=';
    ++pos;
  }
  read_integer(s, pos, spec.width);
  if (pos < n && s[pos] == ',') {
    spec.thousands = ',';
    ++pos;
  }
  if (pos < n && s[pos] == '_') {
    if (spec.thousands) throw ValueError("Cannot specify both ',' and '_'.");
    spec.thousands = '_';
    ++pos;
  }
  // Catches "_,"; the reverse order was caught above. A doubled comma passes both tests, is taken
  // as the type code, and is then refused by the switch below.
  if (pos < n && s[pos] == ',' && spec.thousands == '_')
    throw ValueError("Cannot specify both ',' and '_'.");
  if (pos < n && s[pos] == '.') {
    ++pos;
    // Tests the number of digits read, not the value, so ".0" is accepted and a bare "." is not.
    if (read_integer(s, pos, spec.precision) == 0)
      throw ValueError("Format specifier missing precision");
  }
  if (n - pos > 1) {
    throw ValueError("Invalid format specifier '" + std::string(text) +
                     "' for object of type '" + std::string(type_name) + "'");
  }
  if (n - pos == 1) spec.type = s[pos];
  // Separators go with decimal output only, except that "_" also works with the binary, octal and
  // hexadecimal codes, in groups of four: 255 with "_b" gives "1111_1111". Zero is the float
  // path's mark for "no type".
  if (spec.thousands) {
    switch (spec.type) {
      case 'd':
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
      case '%':
      case 'F':
      case 0:
        break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        if (spec.thousands == '_') {
          spec.group = 4;
          break;
        }
        [[fallthrough]];
      default:
        throw ValueError("Cannot specify '" +
                         detail::shown_char(spec.thousands) + "' with '" +
                         detail::shown_char(spec.type) + "'.");
    }
  }
  return spec;
}

void append_fill(std::string& out, char32_t fill, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) append_utf8(out, fill);
}

// Refuses the options that make sense only for numbers, then cuts to the precision before padding
// to the width: "abcdef" with "5.3" gives "abc" and two spaces.
std::string format_text(std::string_view text, std::string_view spec_text) {
  Spec spec = parse_spec(spec_text, 's', '<', "str");
  if (spec.type != 's') unknown_code(spec.type, "str");
  if (spec.sign == ' ')
    throw ValueError("Space not allowed in string format specifier");
  if (spec.sign)
    throw ValueError("Sign not allowed in string format specifier");
  if (spec.no_neg_0) {
    throw ValueError(
        "Negative zero coercion (z) not allowed in string format specifier");
  }
  if (spec.alternate)
    throw ValueError(
        "Alternate form (#) not allowed in string format specifier");
  if (spec.align == '=')
    throw ValueError("'=' alignment not allowed in string format specifier");
  // Decoded so that precision and width count code points and a cut cannot split a UTF-8 sequence.
  std::u32string chars = decode_utf8(text);
  if (spec.precision >= 0 &&
      static_cast<std::int64_t>(chars.size()) > spec.precision)
    chars.resize(static_cast<std::size_t>(spec.precision));
  auto length = static_cast<std::int64_t>(chars.size());
  std::int64_t pad = spec.width > length ? spec.width - length : 0;
  std::int64_t left = 0;
  char32_t align = spec.align ? spec.align : U'<';
  if (align == '>') left = pad;
  // An odd column goes to the right: "abc" with "*^6" has a pad of 3 and becomes "*abc**".
  if (align == '^') left = pad / 2;
  std::string out;
  append_fill(out, spec.fill, left);
  out += encode_utf8(chars);
  append_fill(out, spec.fill, pad - left);
  return out;
}

// The digits with separators every `group` digits, and, when `min_width`
// asks for it, leading zeros that are grouped too ("0,001,234").
std::string group_digits(std::string_view digits, std::int64_t min_width,
                         char32_t separator, int group) {
  auto remaining = static_cast<std::int64_t>(digits.size());
  if (!separator) {
    std::string out(static_cast<std::size_t>(
                        std::max<std::int64_t>(0, min_width - remaining)),
                    '0');
    return out + std::string(digits);
  }
  // Built from the last digit backwards and turned round at the end. "1234" with a minimum of 9
  // and groups of 3 adds "432", then "1" with two zeros, then a single zero, giving "0,001,234".
  std::string reversed;
  std::size_t end = digits.size();
  bool use_separator = false;
  while (true) {
    // The 1 keeps a group from being empty, so the text does not start with a separator. This can
    // exceed the minimum by one: "1" with a minimum of 4 gives "0,001".
    std::int64_t l = std::min<std::int64_t>(
        group, std::max({remaining, min_width, std::int64_t{1}}));
    std::int64_t zeros = std::max<std::int64_t>(0, l - remaining);
    std::int64_t chars = std::max<std::int64_t>(0, std::min(remaining, l));
    if (use_separator) reversed += static_cast<char>(separator);
    for (std::int64_t i = 0; i < chars; ++i) reversed += digits[--end];
    reversed.append(static_cast<std::size_t>(zeros), '0');
    use_separator = true;
    remaining -= chars;
    min_width -= l;
    if (remaining <= 0 && min_width <= 0) break;
    // The separator before the next group uses up one column.
    min_width -= 1;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// A number laid out as Python does: padding, sign, prefix, padding for '=',
// grouped digits, decimal point, the rest (fraction, exponent, '%').
struct Number {
  bool negative = false;
  std::string prefix;
  // Empty for nan, inf and the "c" code, whose text goes into remainder. These are not grouped,
  // and their zero padding comes from the ordinary fill: nan with "06" gives "000nan".
  std::string digits;
  bool has_decimal = false;
  std::string remainder;
};

std::string layout(const Number& number, const Spec& spec) {
  std::string sign;
  if (number.negative) {
    sign = "-";
  } else if (spec.sign == '+' || spec.sign == ' ') {
    append_utf8(sign, spec.sign);
  }
  char32_t align = spec.align ? spec.align : U'>';
  // Counted in characters, since the "c" code can put a multi-byte character here.
  auto remainder_length =
      static_cast<std::int64_t>(utf8_length(number.remainder));
  std::int64_t non_digits =
      static_cast<std::int64_t>(sign.size() + number.prefix.size()) +
      (number.has_decimal ? 1 : 0) + remainder_length;
  // Zero padding after the sign is left to group_digits so that the added zeros are grouped as
  // well: -1234 with "010," reserves one column for the sign, asks for 9, and gives "-0,001,234".
  // With any other fill the padding is added below, without separators.
  std::int64_t min_width =
      spec.fill == '0' && align == '=' ? spec.width - non_digits : 0;
  std::string grouped =
      number.digits.empty()
          ? std::string()
          : group_digits(number.digits, min_width, spec.thousands, spec.group);
  std::int64_t total = non_digits + static_cast<std::int64_t>(grouped.size());
  std::int64_t pad = spec.width > total ? spec.width - total : 0;
  std::int64_t left = 0;
  std::int64_t middle = 0;
  // At most one of left and middle is set; what remains goes to the right, which for "<" is all of
  // it.
  if (align == '>') left = pad;
  if (align == '^') left = pad / 2;
  if (align == '=') middle = pad;
  std::string out;
  append_fill(out, spec.fill, left);
  out += sign;
  out += number.prefix;
  append_fill(out, spec.fill, middle);
  out += grouped;
  if (number.has_decimal) out += '.';
  out += number.remainder;
  append_fill(out, spec.fill, pad - left - middle);
  return out;
}

// Python's PyOS_double_to_string for the codes e, f, g and r (repr), on
// correctly rounded digits: add_dot_0 keeps one digit after the point
// (format without a type), alt is the '#' form.
std::string double_text(double x, char code, int precision, bool alt,
                        bool add_dot_0, bool no_neg_0) {
  if (std::isnan(x)) return "nan";
  // signbit also sees the sign of -0.0, which a comparison with zero would miss. The digits are
  // made from the magnitude and the sign is put back at the end.
  bool negative = std::signbit(x);
  if (std::isinf(x)) return negative ? "-inf" : "inf";
  double a = std::fabs(x);
  std::string body;
  if (code == 'f') {
    // The first call only measures and the second writes. The extra character makes room for
    // snprintf's terminating null and is dropped afterwards.
    int size = std::snprintf(nullptr, 0, alt ? "%#.*f" : "%.*f", precision, a);
    body.resize(static_cast<std::size_t>(size) + 1);
    std::snprintf(body.data(), body.size(), alt ? "%#.*f" : "%.*f", precision,
                  a);
    body.pop_back();
  } else {
    // Significant digits and the position of the decimal point.
    int significant = code == 'e' ? precision + 1 : std::max(precision, 1);
    char buf[64];
    std::string sci;
    if (code == 'r') {
      auto res = std::to_chars(buf, buf + sizeof buf, a,
                               std::chars_format::scientific);
      sci.assign(buf, res.ptr);
    } else {
      int size = std::snprintf(nullptr, 0, "%.*e", significant - 1, a);
      sci.resize(static_cast<std::size_t>(size) + 1);
      std::snprintf(sci.data(), sci.size(), "%.*e", significant - 1, a);
      sci.pop_back();
    }
    auto e = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
      if (sci[i] != '.') digits += sci[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The number of digits before the point, zero or negative for small values: 1234.5 has digits
    // "12345" and decpt 4, 0.00123 has "123" and decpt -2.
    int decpt = std::atoi(sci.c_str() + e + 1) + 1;
    auto digits_len = static_cast<int>(digits.size());
    int vdigits_end = digits_len;
    bool use_exp = false;
    if (code == 'e') {
      use_exp = true;
      // Brings back the trailing zeros stripped above: 1.5 with ".3e" has digits "15" but an end
      // of 4, so it becomes "1.500e+00".
      vdigits_end = significant;
    } else if (code == 'g') {
      // Without a type code the exponent form starts one digit earlier, to leave room for a digit
      // after the point: 123.0 gives "1.23e+02" with ".3" but "123" with ".3g".
      use_exp =
          decpt <= -4 || decpt > (add_dot_0 ? significant - 1 : significant);
      if (alt) vdigits_end = significant;
    } else {
      // 1e15 has decpt 16 and is written out in full; 1e16 has 17 and gets an exponent.
      use_exp = decpt <= -4 || decpt > 16;
    }
    int exponent = 0;
    if (use_exp) {
      exponent = decpt - 1;
      decpt = 1;
    }
    // Starts one place before the point for values below 1, which yields the leading zero: 0.00123
    // is put together from "0", ".", "00" and "123".
    int vdigits_start = decpt <= 0 ? decpt - 1 : 0;
    // The end reaches at least to the point, and one place past it when add_dot_0 applies: 1500.0
    // has digits "15" and decpt 4, so the end is 5 and the text "1500.0".
    vdigits_end =
        std::max(vdigits_end, !use_exp && add_dot_0 ? decpt + 1 : decpt);
    // A negative count adds nothing, so callers need not compare lengths first.
    auto zeros = [&](int count) {
      body.append(static_cast<std::size_t>(std::max(count, 0)), '0');
    };
    if (decpt <= 0) {
      zeros(decpt - vdigits_start);
      body += '.';
      zeros(-decpt);
    }
    if (0 < decpt && decpt <= digits_len) {
      body += digits.substr(0, static_cast<std::size_t>(decpt));
      body += '.';
      body += digits.substr(static_cast<std::size_t>(decpt));
    } else {
      body += digits;
    }
    if (digits_len < decpt) {
      zeros(decpt - digits_len);
      body += '.';
      zeros(vdigits_end - decpt);
    } else {
      zeros(vdigits_end - digits_len);
    }
    if (body.back() == '.' && !alt) body.pop_back();
    if (use_exp) {
      char exp[16];
      std::snprintf(exp, sizeof exp, "e%+.02d", exponent);
      body += exp;
    }
  }
  // The "z" option drops the sign when the digits shown are all zero after rounding: -0.001 with
  // "z.2f" gives "0.00". Only the part before "e" is searched, so digits of the exponent do not
  // count.
  if (negative && no_neg_0 &&
      body.substr(0, body.find('e')).find_first_of("123456789") ==
          std::string::npos) {
    negative = false;
  }
  return negative ? "-" + body : body;
}

std::string format_float(double value, const Spec& spec) {
  // Must come before the cast to int below.
  if (spec.precision > INT_MAX) throw ValueError("precision too big");
  char32_t type = spec.type;
  bool add_dot_0 = false;
  int default_precision = 6;
  // No type means shortest round-trip digits with at least one after the point. If a precision is
  // given as well, the code changes to "g" further down while add_dot_0 stays set.
  if (type == 0) {
    add_dot_0 = true;
    type = 'r';
    default_precision = 0;
  }
  if (type == 'n') type = 'g';
  bool percent = type == '%';
  if (percent) {
    type = 'f';
    value *= 100;
  }
  int precision =
      spec.precision < 0 ? default_precision : static_cast<int>(spec.precision);
  if (spec.precision >= 0 && type == 'r') type = 'g';
  bool is_upper = type == 'E' || type == 'F' || type == 'G';
  // double_text knows only lower-case codes; the finished text is raised afterwards, which also
  // turns "inf" into "INF".
  char code = static_cast<char>(is_upper ? type - 'A' + 'a' : type);
  std::string text = double_text(value, code, precision, spec.alternate,
                                 add_dot_0, spec.no_neg_0);
  if (is_upper) text = ascii_upper(text);
  if (percent) text += '%';
  Number number;
  // Splits the text again for layout: "-1.5e+20" becomes a sign, the digits "1", a point and the
  // remainder "5e+20". Only the digits before the point are grouped or zero-filled.
  std::size_t pos = 0;
  if (text[0] == '-') {
    number.negative = true;
    pos = 1;
  }
  std::size_t digits_end = pos;
  while (digits_end < text.size() && text[digits_end] >= '0' &&
         text[digits_end] <= '9')
    ++digits_end;
  number.digits = text.substr(pos, digits_end - pos);
  number.has_decimal = digits_end < text.size() && text[digits_end] == '.';
  number.remainder = text.substr(digits_end + (number.has_decimal ? 1 : 0));
  return layout(number, spec);
}

// Also formats booleans, passed in as 0 or 1; type_name only serves the error messages.
std::string format_int(std::int64_t value, std::string_view spec_text,
                       std::string_view type_name) {
  Spec spec = parse_spec(spec_text, 'd', '>', type_name);
  switch (spec.type) {
    case 'b':
    case 'c':
    case 'd':
    case 'o':
    case 'x':
    case 'X':
    case 'n':
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%':
      // The conversion to double can round integers beyond 2 to the power of 53.
      return format_float(static_cast<double>(value), spec);
    default:
      unknown_code(spec.type, type_name);
  }
  if (spec.precision != -1)
    throw ValueError("Precision not allowed in integer format specifier");
  if (spec.no_neg_0) {
    throw ValueError(
        "Negative zero coercion (z) not allowed in integer format specifier");
  }
  Number number;
  if (spec.type == 'c') {
    if (spec.sign)
      throw ValueError("Sign not allowed with integer format specifier 'c'");
    if (spec.alternate) {
      throw ValueError(
          "Alternate form (#) not allowed with integer format specifier 'c'");
    }
    // Python raises OverflowError here, a kind we do not have; ValueError
    // is its nearest ordinary kind.
    if (value < 0 || value > 0x10FFFF)
      throw ValueError("%c arg not in range(0x110000)");
    // Stored as remainder, not digits, so that the character is neither grouped nor taken for a
    // number.
    append_utf8(number.remainder, static_cast<char32_t>(value));
    return layout(number, spec);
  }
  int base = 10;
  const char* prefix = "";
  switch (spec.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      break;
  }
  if (spec.alternate) number.prefix = prefix;
  number.negative = value < 0;
  // The magnitude of INT64_MIN does not fit an int64_t.
  std::uint64_t magnitude = number.negative
                                ? 0 - static_cast<std::uint64_t>(value)
                                : static_cast<std::uint64_t>(value);
  const char* digit_chars =
      spec.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Runs at least once, so that zero gives "0". The lowest digit comes out first, hence the
  // insertion at the front.
  do {
    number.digits.insert(number.digits.begin(), digit_chars[magnitude % base]);
    magnitude /= base;
  } while (magnitude);
  return layout(number, spec);
}

}  // namespace

// An empty specification gives plain str(), so true is shown as a boolean without one but as "1"
// with "d". Kinds other than text, integer, boolean and float accept only the empty form.
std::string format_value(const Value& value, std::string_view spec) {
  if (spec.empty()) return value.str();
  switch (value.kind()) {
    case Value::Kind::text:
      return format_text(value.as_text(), spec);
    case Value::Kind::integer:
      return format_int(value.as_int(), spec, "int");
    case Value::Kind::boolean:
      return format_int(value.as_bool() ? 1 : 0, spec, "bool");
    case Value::Kind::floating: {
      // The default type 0 keeps "no type given" distinct from "g", which format_float lays out
      // differently.
      Spec parsed = parse_spec(spec, 0, '>', "float");
      switch (parsed.type) {
        case 0:
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'n':
        case '%':
          return format_float(value.as_float(), parsed);
        default:
          unknown_code(parsed.type, "float");
      }
    }
    default:
      throw TypeError("unsupported format string passed to " +
                      value.type_name() + ".__format__");
  }
}

std::string ascii(const Value& value) {
  std::string out;
  for (char32_t c : decode_utf8(value.repr())) {
    char buf[16];
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
  }
  return out;
}

}  // namespace tolvar::pytext
