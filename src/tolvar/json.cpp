// JSON to and from Value, in the forms of Python's json module (declared
// in value.hpp).
#include "tolvar/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar {

namespace {

// The result is ASCII only. Each byte below 0x80 is dealt with and left by continue, so the
// decoding further down sees only bytes from 0x80 up.
void json_escape(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A byte that is not UTF-8 is written as U+FFFD: the text could not be
    // JSON otherwise, and an overlong form must not turn into the character
    // it hides.
    pytext::Utf8Char next = pytext::utf8_char_at(s, i);
    std::uint32_t cp = next.is_escaped() ? 0xFFFD : next.code_point;
    // The loop's own ++i accounts for one byte, so only the rest of the character is skipped here.
    i += next.size - 1;
    char buf[16];
    if (cp >= 0x10000) {
      // JSON writes characters above U+FFFF as a UTF-16 surrogate pair. For U+1F600 the rest is
      // 0xF600: its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10),
                    0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    }
    out += buf;
  }
  out += '"';
}

// JSON has text keys only; Python's json writes the others so.
std::string json_key(const Value& k) {
  if (k.is_text()) return k.as_text();
  if (k.is_null()) return "null";
  if (k.is_bool()) return k.as_bool() ? "true" : "false";
  return k.str();
}

// Writes v as nested at the given depth; the caller has already indented its first line. A
// negative indent keeps all on one line with item_sep between items. From 0 up, each item gets its
// own line after a bare comma, so no space trails. With indent 2, the items of a list at depth 1
// get 4 spaces and its closing bracket 2.
void json_write(std::string& out, const Value& v, int indent, int depth, bool sort,
                const char* item_sep, const char* key_sep) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::integer: out += std::to_string(v.as_int()); return;
    case Value::Kind::floating: {
      double d = v.as_float();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += pytext::float_repr(d);
      return;
    }
    case Value::Kind::text: json_escape(out, v.as_text()); return;
    case Value::Kind::object: json_escape(out, v.str()); return;
    case Value::Kind::list: {
      const auto& l = v.as_list();
      if (l.empty()) { out += "[]"; return; }
      out += '[';
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += indent >= 0 ? "," : item_sep;
        if (indent >= 0) newline(depth + 1);
        json_write(out, l[i], indent, depth + 1, sort, item_sep, key_sep);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case Value::Kind::dict: {
      const auto& d = v.as_dict();
      if (d.empty()) { out += "{}"; return; }
      // Sorts positions, not the dict, which is const here: for the keys "b", "a", "c" order
      // becomes 1, 0, 2. Keys compare by the bytes of their text, and members whose keys give the
      // same text stay in dict order.
      std::vector<std::size_t> order(d.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      auto key_text = [&](std::size_t i) { return json_key(d.key_at(i)); };
      if (sort)
        std::stable_sort(order.begin(), order.end(),
                         [&](auto a, auto b) { return key_text(a) < key_text(b); });
      out += '{';
      bool first = true;
      for (auto i : order) {
        if (!first) out += indent >= 0 ? "," : item_sep;
        first = false;
        if (indent >= 0) newline(depth + 1);
        json_escape(out, key_text(i));
        out += key_sep;
        json_write(out, d.value_at(i), indent, depth + 1, sort, item_sep, key_sep);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_json(const Value& value, int indent, bool sort_keys) {
  std::string out;
  json_write(out, value, indent, 0, sort_keys, ", ", ": ");
  return out;
}

std::string to_json_compact(const Value& value) {
  std::string out;
  json_write(out, value, -1, 0, false, ",", ":");
  return out;
}

JsonWriter::JsonWriter(std::string& out, int indent, bool compact)
    : out_(out), indent_(compact ? -1 : indent), compact_(compact) {}

// The separator and line break before a member or an element, as
// json_write puts them.
void JsonWriter::element() {
  // key() has already placed the separator for this member, so its value goes straight after the
  // colon. The flag holds for one value only.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is nothing to separate. Otherwise empty_ holds one flag for each open
  // container, innermost last, true until its first item; its size is therefore also the depth for
  // indenting.
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += indent_ >= 0 ? "," : compact_ ? "," : ", ";
  empty_.back() = false;
  if (indent_ >= 0) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * empty_.size(), ' ');
  }
}

void JsonWriter::open(char bracket) {
  // This must come before the push: the bracket is an item of the enclosing container, and
  // element() looks at the last flag.
  element();
  out_ += bracket;
  empty_.push_back(true);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::begin_array() { open('['); }

// A container must be open, and the caller picks the matching end call. The flag is popped before
// the indent is worked out, so the bracket lines up with the line that opened it; an empty
// container stays as {} or [].
void JsonWriter::close(char bracket) {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty && indent_ >= 0) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * empty_.size(), ' ');
  }
  out_ += bracket;
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(const Value& key) {
  // The order matters: element() would use up after_key_ if it were set first, and the comma would
  // be lost.
  element();
  json_escape(out_, json_key(key));
  out_ += compact_ ? ":" : ": ";
  after_key_ = true;
}

// json_write starts at the current nesting depth, so a whole Value is indented as if it had been
// written piece by piece. Dict members keep their order.
void JsonWriter::value(const Value& value) {
  element();
  json_write(out_, value, indent_, static_cast<int>(empty_.size()), false,
             compact_ ? "," : ", ", compact_ ? ":" : ": ");
}

namespace {

// Builds the Value straight from the parser's events: no document of the
// JSON library's own is made first, which for a large reply (a whole
// result tree) was a second copy of it.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(std::string_view source) : source_(source) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override {
    return put(Value(static_cast<std::int64_t>(n)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    return put(Value(d));
  }
  bool string(string_t& text) override { return put(Value(std::move(text))); }
  bool binary(binary_t&) override { return put(Value()); }
  bool start_object(std::size_t) override {
    open_.push_back({Value(Dict()), {}});
    return true;
  }
  bool key(string_t& key) override {
    // The key waits in the object's own entry, so it is still there after a nested container has
    // opened and closed above it.
    open_.back().key = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back({Value(List()), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // Throwing ends the parse at once, so from_json has no return value to check.
    throw ValueError(std::string(source_) + ": invalid JSON at byte " +
                     std::to_string(position) + ": " + error.what());
  }

  Value result() { return std::move(result_); }

 private:
  struct Open {
    Value container;
    std::string key;  // of the member that comes next, in an object
  };

  bool put(Value value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (Value& into = open_.back().container; into.is_dict()) {
      into.as_dict().set(std::move(open_.back().key), std::move(value));
    } else {
      into.as_list().push_back(std::move(value));
    }
    return true;
  }

  bool close() {
    // The finished container must leave the stack before put(), which stores into the last open
    // one. For [{"a":1}], the 1 goes into the dict, the dict into the list, and the list, with
    // nothing left open, into result_.
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return put(std::move(done));
  }

  std::string_view source_;
  std::vector<Open> open_;
  Value result_;
};

}  // namespace

// Text left over after the first value is an error too, as sax_parse is strict by default.
Value from_json(std::string_view text, std::string_view source) {
  ValueBuilder builder(source);
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result();
}

}  // namespace tolvar
