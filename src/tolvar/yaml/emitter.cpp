// Writing: a port of the parts of Python's YAML emitter that plain data
// reaches with yaml.dump's defaults (block style, indent 2, width 80, no
// unicode, sorted keys). The output must match it byte for byte, so the
// state it tracks (column, whitespace, indention, open_ended) and the order
// of its checks are kept as they are there, on code points, not bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/utf8.hpp"
#include "tolvar/yaml.hpp"
#include "tolvar/yaml/resolver.hpp"

namespace tolvar::yaml {
namespace {

constexpr int kBestIndent = 2;
constexpr long kBestWidth = 80;

bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_space_or_break_or_nul(char32_t c) {
  return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}

// Python's writer is handed str, which is always text; ours may be handed
// bytes, which it refuses, naming them by what precedes them.
std::u32string decoded_text(std::string_view text) {
  std::optional<pytext::InvalidUtf8> bad = pytext::find_invalid_utf8(text);
  if (!bad) return pytext::decode_utf8(text);
  const std::size_t at = bad->start;
  std::size_t from = 0;  // the character that starts the last 40 bytes
  while (from + 40 < at) from += pytext::utf8_char_at(text, from).size;
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", bad->byte);
  throw UnicodeDecodeError("cannot write text that is not valid UTF-8: byte " +
                           std::string(byte) + " at offset " +
                           std::to_string(at) + " after " +
                           pytext::str_repr(text.substr(from, at - from)));
}

// The representer's text for a scalar, and whether it may be written
// plain (it reads back as what it is: the serializer's implicit[0]).
struct Scalar {
  std::u32string text;
  std::size_t tag_length = 0;  // of "!!str", "!!int", ...: it counts for simple keys
  bool plain_implicit = true;
};

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string text = pytext::float_repr(d);
  // repr(1e16) is "1e+16", which the 1.1 float pattern would not read back.
  if (text.find('.') == std::string::npos) {
    auto e = text.find('e');
    if (e != std::string::npos) text.insert(e, ".0");
  }
  return text;
}

Scalar represent_scalar(const Value& value) {
  auto ascii = [](std::string_view s) { return std::u32string(s.begin(), s.end()); };
  switch (value.kind()) {
    case Value::Kind::null: return {U"null", 6};
    case Value::Kind::boolean: return {value.as_bool() ? U"true" : U"false", 6};
    case Value::Kind::integer: return {ascii(std::to_string(value.as_int())), 5};
    case Value::Kind::floating: return {ascii(float_text(value.as_float())), 7};
    case Value::Kind::text:
      return {decoded_text(value.as_text()), 5,
              detail::resolve_plain(value.as_text()) == detail::ImplicitTag::str};
    default: throw TypeError("cannot represent an object: " + value.type_name());
  }
}

struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// Emitter.analyze_scalar, reduced to the answers block context asks for.
Analysis analyze(const std::u32string& s) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special_characters = false;
  bool leading_space = false, leading_break = false, trailing_space = false,
       trailing_break = false, break_space = false, space_break = false;
  std::u32string_view v(s);
  if (v.starts_with(U"---") || v.starts_with(U"...")) block_indicators = true;
  bool preceded_by_whitespace = true;
  bool followed_by_whitespace = s.size() == 1 || is_space_or_break_or_nul(s[1]);
  bool previous_space = false, previous_break = false;
  for (std::size_t index = 0; index < s.size();) {
    char32_t ch = s[index];
    if (index == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(ch) != std::u32string_view::npos)
        block_indicators = true;
      if ((ch == U'?' || ch == U':') && followed_by_whitespace) block_indicators = true;
      if (ch == U'-' && followed_by_whitespace) block_indicators = true;
    } else {
      if (ch == U':' && followed_by_whitespace) block_indicators = true;
      if (ch == U'#' && preceded_by_whitespace) block_indicators = true;
    }
    if (is_break(ch)) line_breaks = true;
    // With allow_unicode off, everything but printable ASCII and "\n" is
    // special, whether or not YAML calls it printable.
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) special_characters = true;
    if (ch == U' ') {
      if (index == 0) leading_space = true;
      if (index == s.size() - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (index == 0) leading_break = true;
      if (index == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    ++index;
    preceded_by_whitespace = is_space_or_break_or_nul(ch);
    followed_by_whitespace = index + 1 >= s.size() || is_space_or_break_or_nul(s[index + 1]);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.allow_block_plain = false;
  if (break_space) a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special_characters) a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks) a.allow_block_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  return a;
}

// Python's ordering of the keys: sorted() when they compare (all texts, or
// all numbers and booleans); when they do not, sorted() raises TypeError
// and the representer keeps the mapping's own order.
enum class KeyClass { text, number, other };

KeyClass key_class(const Value& key) {
  if (key.is_text()) return KeyClass::text;
  if (key.is_bool() || key.is_int() || key.is_float()) return KeyClass::number;
  return KeyClass::other;
}

bool number_less(const Value& a, const Value& b) {
  // long double holds every int64 exactly, so mixed comparisons are exact;
  // NaN sorts last, where Python's order would depend on its sort.
  auto as_ld = [](const Value& v) {
    return v.is_float() ? static_cast<long double>(v.as_float())
                        : static_cast<long double>(v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int());
  };
  long double x = as_ld(a), y = as_ld(b);
  if (std::isnan(y)) return !std::isnan(x);
  return x < y;
}

std::vector<std::size_t> key_order(const Dict& dict) {
  std::vector<std::size_t> order(dict.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (order.size() < 2) return order;
  KeyClass first = key_class(dict.key_at(0));
  for (const Value& key : dict.keys())
    if (key_class(key) != first || first == KeyClass::other) return order;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const Value& a = dict.key_at(i);
    const Value& b = dict.key_at(j);
    return first == KeyClass::text ? a.as_text() < b.as_text() : number_less(a, b);
  });
  return order;
}

class Emitter {
 public:
  std::string run(const Value& value) {
    expect_node(value, Context{.root = true});
    write_indent();  // document end
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
    return std::move(out_);
  }

 private:
  struct Context {
    bool root = false;
    bool mapping = false;
    bool simple_key = false;
  };

  void expect_node(const Value& value, Context context) {
    if (value.is_list()) {
      if (value.as_list().empty()) return write_empty(U"[", U"]");
      return expect_block_sequence(value.as_list(), context);
    }
    if (value.is_dict()) {
      if (value.as_dict().empty()) return write_empty(U"{", U"}");
      return expect_block_mapping(value.as_dict());
    }
    Scalar scalar = represent_scalar(value);
    expect_scalar(scalar, analyze(scalar.text), context);
  }

  // An empty collection is the only flow node yaml.dump writes by default.
  void write_empty(std::u32string_view open, std::u32string_view close) {
    write_indicator(open, true, true);
    increase_indent(true);
    indent_ = pop_indent();
    write_indicator(close, false);
  }

  void expect_scalar(const Scalar& scalar, const Analysis& analysis, Context context) {
    increase_indent(true);
    char style = choose_style(scalar, analysis, context);
    bool split = !context.simple_key;
    if (style == '"') write_double_quoted(scalar.text, split);
    else if (style == '\'') write_single_quoted(scalar.text, split);
    else write_plain(scalar.text, split, context.root);
    indent_ = pop_indent();
  }

  static char choose_style(const Scalar& scalar, const Analysis& a, Context context) {
    if (scalar.plain_implicit && !(context.simple_key && (a.empty || a.multiline)) &&
        a.allow_block_plain)
      return '\0';
    if (a.allow_single_quoted && !(context.simple_key && a.multiline)) return '\'';
    return '"';
  }

  void expect_block_sequence(const List& items, Context context) {
    bool indentless = context.mapping && !indention_;
    increase_indent(false, indentless);
    for (const Value& item : items) {
      write_indent();
      write_indicator(U"-", true, false, true);
      expect_node(item, Context{});
    }
    indent_ = pop_indent();
  }

  void expect_block_mapping(const Dict& dict) {
    increase_indent(false);
    for (std::size_t i : key_order(dict)) {
      const Value& key = dict.key_at(i);
      if (key.is_list() || key.is_dict())
        throw TypeError("unhashable type: '" + key.type_name() + "'");
      write_indent();
      Scalar scalar = represent_scalar(key);
      Analysis analysis = analyze(scalar.text);
      // Emitter.check_simple_key: the tag counts though it is never written.
      if (scalar.tag_length + scalar.text.size() < 128 && !analysis.empty &&
          !analysis.multiline) {
        expect_scalar(scalar, analysis, Context{.mapping = true, .simple_key = true});
        write_indicator(U":", false);
      } else {
        write_indicator(U"?", true, false, true);
        expect_scalar(scalar, analysis, Context{.mapping = true});
        write_indent();
        write_indicator(U":", true, false, true);
      }
      expect_node(dict.value_at(i), Context{.mapping = true});
    }
    indent_ = pop_indent();
  }

  void increase_indent(bool flow, bool indentless = false) {
    indents_.push_back(indent_);
    if (indent_ < 0) indent_ = flow ? kBestIndent : 0;
    else if (!indentless) indent_ += kBestIndent;
  }

  int pop_indent() {
    int top = indents_.back();
    indents_.pop_back();
    return top;
  }

  void write(std::u32string_view data) {
    for (char32_t c : data) pytext::append_utf8(out_, c);
    column_ += static_cast<long>(data.size());
  }

  void write_indicator(std::u32string_view indicator, bool need_whitespace,
                       bool whitespace = false, bool indention = false) {
    if (!whitespace_ && need_whitespace) write(U" ");
    write(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  void write_indent() {
    long indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
      write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void write_line_break(char32_t data = U'\n') {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    pytext::append_utf8(out_, data);
  }

  void write_breaks(std::u32string_view text) {
    for (char32_t br : text) write_line_break(br);
  }

  void write_plain(const std::u32string& text, bool split, bool root) {
    if (root) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) write(U" ");
    whitespace_ = false;
    indention_ = false;
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    std::u32string_view t(text);
    for (std::size_t end = 0; end <= text.size(); ++end) {
      char32_t ch = end < text.size() ? text[end] : 0;
      bool at_end = end == text.size();
      if (spaces) {
        if (at_end || ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split) {
            write_indent();
            whitespace_ = false;
            indention_ = false;
          } else {
            write(t.substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          if (text[start] == U'\n') write_line_break();
          write_breaks(t.substr(start, end - start));
          write_indent();
          whitespace_ = false;
          indention_ = false;
          start = end;
        }
      } else if (at_end || ch == U' ' || is_break(ch)) {
        write(t.substr(start, end - start));
        start = end;
      }
      if (!at_end) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
    }
  }

  void write_single_quoted(const std::u32string& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0;
    std::u32string_view t(text);
    for (std::size_t end = 0; end <= text.size(); ++end) {
      bool at_end = end == text.size();
      char32_t ch = at_end ? 0 : text[end];
      if (spaces) {
        if (at_end || ch != U' ') {
          if (start + 1 == end && column_ > kBestWidth && split && start != 0 &&
              end != text.size()) {
            write_indent();
          } else {
            write(t.substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          if (text[start] == U'\n') write_line_break();
          write_breaks(t.substr(start, end - start));
          write_indent();
          start = end;
        }
      } else if (at_end || ch == U' ' || is_break(ch) || ch == U'\'') {
        if (start < end) {
          write(t.substr(start, end - start));
          start = end;
        }
      }
      if (ch == U'\'' && !at_end) {
        write(U"''");
        start = end + 1;
      }
      if (!at_end) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
    }
    write_indicator(U"'", false);
  }

  static std::u32string escape(char32_t ch) {
    char buf[16];
    switch (ch) {
      case 0: return U"\\0";
      case 0x07: return U"\\a";
      case 0x08: return U"\\b";
      case 0x09: return U"\\t";
      case 0x0A: return U"\\n";
      case 0x0B: return U"\\v";
      case 0x0C: return U"\\f";
      case 0x0D: return U"\\r";
      case 0x1B: return U"\\e";
      case U'"': return U"\\\"";
      case U'\\': return U"\\\\";
      case 0x85: return U"\\N";
      case 0xA0: return U"\\_";
      case 0x2028: return U"\\L";
      case 0x2029: return U"\\P";
      default: break;
    }
    auto code = static_cast<unsigned>(ch);
    if (ch <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", code);
    else if (ch <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", code);
    else std::snprintf(buf, sizeof buf, "\\U%08X", code);
    std::string_view s(buf);
    return std::u32string(s.begin(), s.end());
  }

  void write_double_quoted(const std::u32string& text, bool split) {
    write_indicator(U"\"", true);
    std::size_t start = 0;
    std::u32string_view t(text);
    for (std::size_t end = 0; end <= text.size(); ++end) {
      bool at_end = end == text.size();
      char32_t ch = at_end ? 0 : text[end];
      if (at_end || ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 ||
          ch == 0xFEFF || !(ch >= 0x20 && ch <= 0x7E)) {
        if (start < end) {
          write(t.substr(start, end - start));
          start = end;
        }
        if (!at_end) {
          write(escape(ch));
          start = end + 1;
        }
      }
      if (0 < end && end + 1 < text.size() && (ch == U' ' || start >= end) &&
          column_ + static_cast<long>(end) - static_cast<long>(start) > kBestWidth && split) {
        if (start < end) {
          write(t.substr(start, end - start));
          start = end;
        }
        write(U"\\");
        write_indent();
        whitespace_ = false;
        indention_ = false;
        if (text[start] == U' ') write(U"\\");
      }
    }
    write_indicator(U"\"", false);
  }

  std::string out_;
  long column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
  int indent_ = -1;  // Python's None: no node opened yet
  std::vector<int> indents_;
};

}  // namespace

std::string dump(const Value& value) { return Emitter().run(value); }

}  // namespace tolvar::yaml
