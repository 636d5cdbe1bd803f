// The brace template: literal text, fields and their steps, read left to
// right and failing at the first fault in that order, as Python's
// str.format does (a field is looked up before the text after it is
// checked).

#include "tolvar/pytext/format.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "tolvar/errors.hpp"
#include "tolvar/pytext/shown_char.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar::pytext {
namespace {

// How deep format specifications may nest fields: "{x:{width}}" is one
// level, a field inside that is refused.
constexpr int kMaxDepth = 2;

// Digits as a non-negative integer; nullopt for an empty text or one with
// any other character.
std::optional<std::int64_t> as_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, so value * 10 + digit cannot overflow. Too long a run of digits
    // throws even when a letter follows it.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      throw ValueError("Too many decimal digits in format string");
    value = value * 10 + digit;
  }
  return value;
}

// A text indexed by characters, not bytes.
Value text_item(const std::string& text, const Value& key) {
  // A template's "[-1]" ends here too: as_index refuses the minus sign, so the key is not an
  // integer.
  if (!key.is_int()) {
    throw TypeError("string indices must be integers, not '" + key.type_name() +
                    "'");
  }
  std::int64_t wanted = key.as_int();
  if (wanted >= 0) {
    std::size_t start = utf8_offset(text, static_cast<std::size_t>(wanted));
    if (start < text.size())
      return text.substr(start, utf8_char_at(text, start).size);
  }
  throw IndexError("string index out of range");
}

// The views point into the template being parsed, which must outlive the Field.
struct Field {
  std::string_view name;  // the reference: name and steps
  std::optional<char32_t> conversion;
  std::string_view spec;
  bool spec_has_fields = false;
};

// Keeps references to the arguments, so they must outlive it. One object serves the template and
// its nested specifications, which therefore share the automatic numbering: "{:{}}" takes argument
// 0 as the value and argument 1 as the specification.
class Formatter {
 public:
  Formatter(const Dict& named, const List& positional)
      : named_(named), positional_(positional) {}

  std::string render(std::string_view templ, int depth) {
    // The template is rendered at depth 2 and a specification inside it at depth 1; a
    // specification with fields inside that one would reach 0 and is refused.
    if (depth <= 0) throw ValueError("Max string recursion exceeded");
    std::string out;
    std::size_t pos = 0;
    const std::size_t n = templ.size();
    while (pos < n) {
      std::size_t start = pos;
      char c = 0;
      bool markup = false;
      while (pos < n) {
        c = templ[pos++];
        if (c == '{' || c == '}') {
          markup = true;
          break;
        }
      }
      // Counts the brace just read. For "a{{b" that is 2, so "a{" is copied and the second brace
      // skipped; for a single brace the count is reduced below.
      std::size_t length = pos - start;
      if (markup) {
        bool at_end = pos >= n;
        if (c == '}' && (at_end || templ[pos] != '}'))
          throw ValueError("Single '}' encountered in format string");
        if (c == '{' && at_end)
          throw ValueError("Single '{' encountered in format string");
        // A single "}" has already thrown, so a mismatch here means that "{" opens a field.
        if (templ[pos] == c) {
          ++pos;  // a doubled brace is literal: keep one
          markup = false;
        } else {
          --length;
        }
      }
      out.append(templ.substr(start, length));
      if (markup) out += render_field(parse_field(templ, pos), depth);
    }
    return out;
  }

 private:
  // Reads one field after its "{", leaving `pos` after its "}".
  static Field parse_field(std::string_view t, std::size_t& pos) {
    const std::size_t n = t.size();
    std::size_t start = pos;
    char c = 0;
    while (pos < n) {
      c = t[pos++];
      if (c == '{') throw ValueError("unexpected '{' in field name");
      // Everything up to "]" belongs to the key, so "{a[x:y]}" is not cut at the colon. If "]" is
      // missing, c stays "[" and the check after the loop throws.
      if (c == '[') {
        while (pos < n && t[pos] != ']') ++pos;
        continue;
      }
      if (c == '}' || c == ':' || c == '!') break;
    }
    Field field;
    if (c != '}' && c != ':' && c != '!')
      throw ValueError("expected '}' before end of string");
    field.name = t.substr(start, pos - 1 - start);
    if (c == '}') return field;
    if (c == '!') {
      if (pos >= n)
        throw ValueError(
            "end of string while looking for conversion specifier");
      // Reads a whole character, not a byte, so the error for an unknown conversion can show it.
      // If the template ends right after it, the specification loop below does not run and the
      // "unmatched" error is thrown.
      Utf8Char conversion = utf8_char_at(t, pos);
      field.conversion = conversion.code_point;
      pos += conversion.size;
      if (pos < n) {
        char next = t[pos++];
        if (next == '}') return field;
        if (next != ':')
          throw ValueError("expected ':' after conversion specifier");
      }
    }
    std::size_t spec_start = pos;
    // The field's own brace counts as open. In "{x:{w}}" the inner brace raises the count to 2,
    // the first "}" lowers it to 1, and the last ends the field with "{w}" as its specification.
    int count = 1;
    while (pos < n) {
      c = t[pos++];
      if (c == '{') {
        field.spec_has_fields = true;
        ++count;
      } else if (c == '}' && --count == 0) {
        field.spec = t.substr(spec_start, pos - 1 - spec_start);
        return field;
      }
    }
    throw ValueError("unmatched '{' in format spec");
  }

  // Looks the value up first, then converts it, then renders the specification, so faults appear
  // in that order. After a conversion the value is text, and a specification such as ".2f" is
  // refused even if the argument was a number.
  std::string render_field(const Field& field, int depth) {
    Value value = resolve(field.name);
    if (field.conversion) {
      switch (*field.conversion) {
        case 's':
          value = value.str();
          break;
        case 'r':
          value = value.repr();
          break;
        case 'a':
          value = ascii(value);
          break;
        default:
          throw ValueError("Unknown conversion specifier " +
                           detail::shown_char(*field.conversion));
      }
    }
    if (field.spec_has_fields)
      return format_value(value, render(field.spec, depth - 1));
    return format_value(value, field.spec);
  }

  // The first name, then each step in turn; a step is read only after the
  // one before it was applied, so its faults come in Python's order.
  Value resolve(std::string_view reference) {
    std::size_t first_end = reference.find_first_of(".[");
    if (first_end == std::string_view::npos) first_end = reference.size();
    std::string_view first = reference.substr(0, first_end);
    std::optional<std::int64_t> index = as_index(first);
    // An empty name takes the next automatic index, an all-digit name is a position, and any other
    // name is looked up among the named arguments. The first field without a named argument fixes
    // the numbering mode for this object; named fields leave it alone.
    if (first.empty() || index) {
      bool automatic = first.empty();
      if (numbering_ == Numbering::none)
        numbering_ = automatic ? Numbering::automatic : Numbering::manual;
      if (automatic && numbering_ == Numbering::manual) {
        throw ValueError(
            "cannot switch from manual field specification to automatic field "
            "numbering");
      }
      if (!automatic && numbering_ == Numbering::automatic) {
        throw ValueError(
            "cannot switch from automatic field numbering to manual field "
            "specification");
      }
      if (automatic) index = next_index_++;
    }
    Value value;
    if (index) {
      // An index has no sign by now, since as_index accepts only digits and the counter starts at
      // 0, so the upper bound is the only one to check.
      if (*index >= static_cast<std::int64_t>(positional_.size())) {
        throw IndexError("Replacement index " + std::to_string(*index) +
                         " out of range for positional args tuple");
      }
      value = positional_[static_cast<std::size_t>(*index)];
    } else {
      const Value* found = named_.find(first);
      if (!found) throw KeyError(std::string(first));
      value = *found;
    }
    std::size_t pos = first_end;
    const std::size_t n = reference.size();
    while (pos < n) {
      char kind = reference[pos++];
      std::string_view step;
      if (kind == '.') {
        std::size_t end = reference.find_first_of(".[", pos);
        if (end == std::string_view::npos) end = n;
        step = reference.substr(pos, end - pos);
        pos = end;
      } else if (kind == '[') {
        std::size_t end = reference.find(']', pos);
        if (end == std::string_view::npos)
          throw ValueError("Missing ']' in format string");
        step = reference.substr(pos, end - pos);
        pos = end + 1;
      } else {
        // The first step begins with "." or "[" by construction, so this is reached only after a
        // "]", as in "a[0]b".
        throw ValueError(
            "Only '.' or '[' may follow ']' in format field specifier");
      }
      if (step.empty()) throw ValueError("Empty attribute in format string");
      if (kind == '.') {
        value = value.getattr(step);
        continue;
      }
      // "[0]" gives the integer key 0 and "[k]" the text key "k". Quotes are not removed, so they
      // would become part of the key.
      std::optional<std::int64_t> item_index = as_index(step);
      Value key = item_index ? Value(*item_index) : Value(step);
      // Texts are indexed here so that the position counts characters rather than bytes.
      value = value.is_text() ? text_item(value.as_text(), key)
                              : value.getitem(key);
    }
    return value;
  }

  enum class Numbering { none, automatic, manual };

  const Dict& named_;
  const List& positional_;
  Numbering numbering_ = Numbering::none;
  std::int64_t next_index_ = 0;
};

}  // namespace

std::string format(std::string_view templ, const Dict& named,
                   const List& positional) {
  // A new Formatter for each call, so automatic numbering starts again at 0.
  return Formatter(named, positional).render(templ, kMaxDepth);
}

}  // namespace tolvar::pytext
