#include "tolvar/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar {

// ---- Object ---------------------------------------------------------------

Object::~Object() = default;

Value Object::getattr(std::string_view name) const {
  throw AttributeError("'" + type_name() + "' object has no attribute '" +
                       std::string(name) + "'");
}

void Object::setattr(std::string_view name, Value) {
  throw AttributeError("'" + type_name() + "' object attribute '" +
                       std::string(name) + "' is read-only");
}

Value Object::getitem(const Value&) const {
  throw TypeError("'" + type_name() + "' object is not subscriptable");
}

void Object::setitem(const Value&, Value) {
  throw TypeError("'" + type_name() + "' object does not support item assignment");
}

std::size_t Object::len() const {
  throw TypeError("object of type '" + type_name() + "' has no len()");
}

Value Object::call(const List&, const Dict&) {
  throw TypeError("'" + type_name() + "' object is not callable");
}

std::string Object::str() const { return repr(); }

std::string Object::repr() const { return "<" + type_name() + " object>"; }

std::vector<Value> bind_arguments(std::string_view function, const List& args,
                                  const Dict& kwargs, const std::vector<Parameter>& parameters,
                                  Dict* rest) {
  const std::string name = std::string(function) + "()";
  if (args.size() > parameters.size()) {
    std::size_t required = 0;
    for (const Parameter& p : parameters) required += p.default_value ? 0 : 1;
    std::string takes = required == parameters.size()
                            ? std::to_string(required)
                            : "from " + std::to_string(required) + " to " +
                                  std::to_string(parameters.size());
    const bool one = required == parameters.size() && required == 1;
    throw TypeError(name + " takes " + takes + " positional argument" + (one ? "" : "s") +
                    " but " + std::to_string(args.size()) +
                    (args.size() == 1 ? " was" : " were") + " given");
  }
  std::vector<std::optional<Value>> bound(parameters.size());
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (std::size_t k = 0; k < kwargs.size(); ++k) {
    const std::string word = kwargs.key_at(k).str();
    auto it = std::find_if(parameters.begin(), parameters.end(),
                           [&](const Parameter& p) { return p.name == word; });
    if (it == parameters.end()) {
      if (!rest) throw TypeError(name + " got an unexpected keyword argument '" + word + "'");
      rest->set(word, kwargs.value_at(k));
      continue;
    }
    std::optional<Value>& slot = bound[static_cast<std::size_t>(it - parameters.begin())];
    if (slot) throw TypeError(name + " got multiple values for argument '" + word + "'");
    slot = kwargs.value_at(k);
  }
  std::vector<Value> out;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!bound[i] && parameters[i].default_value) bound[i] = parameters[i].default_value;
    if (!bound[i]) missing.push_back("'" + std::string(parameters[i].name) + "'");
    out.push_back(bound[i].value_or(Value()));
  }
  if (!missing.empty()) {
    // Python's own listing: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::string names = missing.front();
    if (missing.size() == 2) names += " and " + missing.back();
    for (std::size_t i = 1; missing.size() > 2 && i < missing.size(); ++i)
      names += (i + 1 == missing.size() ? ", and " : ", ") + missing[i];
    throw TypeError(name + " missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return out;
}

// ---- Dict -----------------------------------------------------------------

Dict::Dict(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

struct Dict::Index : std::unordered_multimap<std::size_t, std::size_t> {};

Dict::Dict() = default;
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(Dict&&) noexcept = default;

Dict::Dict(const Dict& other) : keys_(other.keys_), values_(other.values_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    keys_ = other.keys_;
    values_ = other.values_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

Dict::~Dict() = default;

namespace {
constexpr std::size_t kIndexFrom = 16;
}

std::optional<std::size_t> Dict::index_of(const Value& key) const {
  if (index_) {
    auto [lo, hi] = index_->equal_range(key.hash());
    for (auto it = lo; it != hi; ++it)
      if (keys_[it->second] == key) return it->second;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return i;
  return std::nullopt;
}

std::optional<std::size_t> Dict::index_of(std::string_view key) const {
  if (index_) {
    auto [lo, hi] = index_->equal_range(std::hash<std::string_view>()(key));
    for (auto it = lo; it != hi; ++it) {
      const Value& k = keys_[it->second];
      if (k.is_text() && k.as_text() == key) return it->second;
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].is_text() && keys_[i].as_text() == key) return i;
  return std::nullopt;
}

void Dict::index_append(std::size_t position) {
  if (index_) {
    index_->emplace(keys_[position].hash(), position);
  } else if (keys_.size() >= kIndexFrom) {
    reindex();
  }
}

void Dict::reindex() {
  index_.reset();
  if (keys_.size() < kIndexFrom) return;
  index_ = std::make_unique<Index>();
  index_->reserve(keys_.size() * 2);
  for (std::size_t i = 0; i < keys_.size(); ++i) index_->emplace(keys_[i].hash(), i);
}

bool Dict::contains(const Value& key) const { return index_of(key).has_value(); }
bool Dict::contains(std::string_view key) const { return index_of(key).has_value(); }

const Value& Dict::at(const Value& key) const {
  if (auto i = index_of(key)) return values_[*i];
  throw KeyError(key);
}

const Value& Dict::at(std::string_view key) const {
  if (auto i = index_of(key)) return values_[*i];
  throw KeyError(std::string(key));
}

Value& Dict::at(std::string_view key) {
  if (auto i = index_of(key)) return values_[*i];
  throw KeyError(std::string(key));
}

const Value* Dict::find(const Value& key) const {
  auto i = index_of(key);
  return i ? &values_[*i] : nullptr;
}

const Value* Dict::find(std::string_view key) const {
  auto i = index_of(key);
  return i ? &values_[*i] : nullptr;
}

Value* Dict::find(std::string_view key) {
  auto i = index_of(key);
  return i ? &values_[*i] : nullptr;
}

Value Dict::get(std::string_view key, Value fallback) const {
  const Value* v = find(key);
  return v ? *v : std::move(fallback);
}

Value Dict::get(std::string_view key) const { return get(key, Value()); }

void Dict::set(Value key, Value value) {
  if (auto i = index_of(key)) {
    values_[*i] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  index_append(keys_.size() - 1);
}

void Dict::set(std::string key, Value value) {
  if (auto i = index_of(std::string_view(key))) {
    values_[*i] = std::move(value);
    return;
  }
  keys_.emplace_back(std::move(key));
  values_.push_back(std::move(value));
  index_append(keys_.size() - 1);
}

void Dict::set(const char* key, Value value) { set(std::string(key), std::move(value)); }

Value& Dict::operator[](std::string_view key) {
  if (auto i = index_of(key)) return values_[*i];
  keys_.emplace_back(key);
  values_.emplace_back();
  index_append(keys_.size() - 1);
  return values_.back();
}

bool Dict::erase(const Value& key) {
  auto i = index_of(key);
  if (!i) return false;
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*i));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*i));
  reindex();
  return true;
}

bool Dict::erase(std::string_view key) {
  auto i = index_of(key);
  if (!i) return false;
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*i));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*i));
  reindex();
  return true;
}

void Dict::clear() {
  keys_.clear();
  values_.clear();
  index_.reset();
}

// ---- Value ----------------------------------------------------------------

Value::Value(ObjectRef o) {
  if (o)
    v_ = std::move(o);
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "NoneType";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::floating: return "float";
    case Value::Kind::text: return "str";
    case Value::Kind::list: return "list";
    case Value::Kind::dict: return "dict";
    case Value::Kind::object: return "object";
  }
  return "object";
}

std::string Value::type_name() const {
  if (is_object()) return as_object()->type_name();
  return std::string(kind_name(kind()));
}

namespace {
[[noreturn]] void wrong_kind(const Value& v, std::string_view wanted) {
  throw TypeError("expected " + std::string(wanted) + ", got " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}

std::int64_t Value::as_int() const {
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(v_);
}

double Value::as_float() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (!is_float()) wrong_kind(*this, "float");
  return std::get<double>(v_);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind(*this, "str");
  return std::get<std::string>(v_);
}

const List& Value::as_list() const {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<detail::Boxed<List>>(v_).get();
}

List& Value::as_list() {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<detail::Boxed<List>>(v_).get();
}

const Dict& Value::as_dict() const {
  if (!is_dict()) wrong_kind(*this, "dict");
  return std::get<detail::Boxed<Dict>>(v_).get();
}

Dict& Value::as_dict() {
  if (!is_dict()) wrong_kind(*this, "dict");
  return std::get<detail::Boxed<Dict>>(v_).get();
}

const ObjectRef& Value::as_object() const {
  if (!is_object()) wrong_kind(*this, "object");
  return std::get<ObjectRef>(v_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::null: return false;
    case Kind::boolean: return std::get<bool>(v_);
    case Kind::integer: return std::get<std::int64_t>(v_) != 0;
    case Kind::floating: return std::get<double>(v_) != 0.0;
    case Kind::text: return !std::get<std::string>(v_).empty();
    case Kind::list: return !std::get<detail::Boxed<List>>(v_).get().empty();
    case Kind::dict: return !std::get<detail::Boxed<Dict>>(v_).get().empty();
    case Kind::object: return std::get<ObjectRef>(v_)->truthy();
  }
  return false;
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::null: return "None";
    case Kind::boolean: return std::get<bool>(v_) ? "True" : "False";
    case Kind::integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::floating: return pytext::float_repr(std::get<double>(v_));
    case Kind::text: return pytext::str_repr(std::get<std::string>(v_));
    case Kind::list: {
      std::string out = "[";
      const auto& l = std::get<detail::Boxed<List>>(v_).get();
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        out += l[i].repr();
      }
      return out + "]";
    }
    case Kind::dict: {
      std::string out = "{";
      const auto& d = std::get<detail::Boxed<Dict>>(v_).get();
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) out += ", ";
        out += d.key_at(i).repr() + ": " + d.value_at(i).repr();
      }
      return out + "}";
    }
    case Kind::object: return std::get<ObjectRef>(v_)->repr();
  }
  return {};
}

std::string Value::str() const {
  if (is_text()) return std::get<std::string>(v_);
  if (is_object()) return std::get<ObjectRef>(v_)->str();
  return repr();
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  auto numeric = [](const Value& v) {
    return v.is_bool() || v.is_int() || v.is_float();
  };
  if (numeric(a) && numeric(b)) {
    if (a.is_float() || b.is_float()) {
      double x = a.is_float() ? std::get<double>(a.v_) : static_cast<double>(a.as_int());
      double y = b.is_float() ? std::get<double>(b.v_) : static_cast<double>(b.as_int());
      return x == y;
    }
    return a.as_int() == b.as_int();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::null: return true;
    case K::text: return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case K::list: return std::get<detail::Boxed<List>>(a.v_).get() == std::get<detail::Boxed<List>>(b.v_).get();
    case K::dict: {
      const auto& x = std::get<detail::Boxed<Dict>>(a.v_).get();
      const auto& y = std::get<detail::Boxed<Dict>>(b.v_).get();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const Value* other = y.find(x.key_at(i));
        if (!other || !(*other == x.value_at(i))) return false;
      }
      return true;
    }
    case K::object: return std::get<ObjectRef>(a.v_) == std::get<ObjectRef>(b.v_);
    default: return false;
  }
}

Value Value::getattr(std::string_view name) const {
  if (is_object()) return as_object()->getattr(name);
  if (is_dict()) {
    if (const Value* v = as_dict().find(name)) return *v;
  }
  throw AttributeError("'" + type_name() + "' object has no attribute '" +
                       std::string(name) + "'");
}

Value Value::getitem(const Value& key) const {
  switch (kind()) {
    case Kind::dict: return as_dict().at(key);
    case Kind::list: {
      if (!key.is_int() && !key.is_bool())
        throw TypeError("list indices must be integers or slices, not " + key.type_name());
      const auto& l = as_list();
      auto i = key.as_int();
      if (i < 0) i += static_cast<std::int64_t>(l.size());
      if (i < 0 || i >= static_cast<std::int64_t>(l.size()))
        throw IndexError("list index out of range");
      return l[static_cast<std::size_t>(i)];
    }
    case Kind::text: {
      if (!key.is_int()) throw TypeError("string indices must be integers");
      const auto& s = as_text();
      auto i = key.as_int();
      if (i < 0) i += static_cast<std::int64_t>(s.size());
      if (i < 0 || i >= static_cast<std::int64_t>(s.size()))
        throw IndexError("string index out of range");
      return std::string(1, s[static_cast<std::size_t>(i)]);
    }
    case Kind::object: return as_object()->getitem(key);
    default:
      throw TypeError("'" + type_name() + "' object is not subscriptable");
  }
}

std::size_t Value::hash() const {
  switch (kind()) {
    case Kind::null: return 0x9e3779b9u;
    case Kind::boolean:
    case Kind::integer: return std::hash<std::int64_t>()(as_int());
    case Kind::floating: {
      double d = std::get<double>(v_);
      if (std::floor(d) == d && std::fabs(d) < 9.2e18)
        return std::hash<std::int64_t>()(static_cast<std::int64_t>(d));
      return std::hash<double>()(d);
    }
    case Kind::text: return std::hash<std::string>()(std::get<std::string>(v_));
    case Kind::object: return std::hash<const void*>()(std::get<ObjectRef>(v_).get());
    default: throw TypeError("unhashable type: '" + type_name() + "'");
  }
}

// ---- JSON -----------------------------------------------------------------

namespace {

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
    i += next.size - 1;
    char buf[16];
    if (cp >= 0x10000) {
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
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += indent_ >= 0 ? "," : compact_ ? "," : ", ";
  empty_.back() = false;
  if (indent_ >= 0) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * empty_.size(), ' ');
  }
}

void JsonWriter::open(char bracket) {
  element();
  out_ += bracket;
  empty_.push_back(true);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::begin_array() { open('['); }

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
  element();
  json_escape(out_, json_key(key));
  out_ += compact_ ? ":" : ": ";
  after_key_ = true;
}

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
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return put(std::move(done));
  }

  std::string_view source_;
  std::vector<Open> open_;
  Value result_;
};

}  // namespace

Value from_json(std::string_view text, std::string_view source) {
  ValueBuilder builder(source);
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result();
}

// ---- Namespace ------------------------------------------------------------

const Value& Namespace::get(std::string_view dest) const {
  if (const Value* v = values_.find(dest)) return *v;
  throw AttributeError("'Namespace' object has no attribute '" + std::string(dest) + "'");
}

Value Namespace::get(std::string_view dest, Value fallback) const {
  return values_.get(dest, std::move(fallback));
}

void Namespace::set(std::string_view dest, Value value) {
  values_.set(std::string(dest), std::move(value));
}

bool Namespace::has(std::string_view dest) const { return values_.contains(dest); }

bool Namespace::erase(std::string_view dest) { return values_.erase(dest); }

}  // namespace tolvar
