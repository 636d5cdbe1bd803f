#pragma once
// tolvar::Value: the one dynamic value, used only at the dynamic edges (job
// files, configuration, runtime.args, JSON and YAML). Python's rules for
// truth, text form and equality live here, once.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolvar/api.hpp"

namespace tolvar {

class Value;
class Dict;
using List = std::vector<Value>;

/// A live object reachable from a Value (a job, a testbed, a report).
/// Attribute and item access follow Python: a missing attribute throws
/// AttributeError, a missing item KeyError or IndexError.
class TOLVAR_API Object {
 public:
  virtual ~Object();
  /// Class name, as Python's type(x).__name__ would show it.
  virtual std::string type_name() const = 0;
  virtual Value getattr(std::string_view name) const;
  virtual void setattr(std::string_view name, Value value);
  virtual Value getitem(const Value& key) const;
  /// obj[key] = value; TypeError unless the object supports it.
  virtual void setitem(const Value& key, Value value);
  /// len(obj); TypeError unless the object has a length.
  virtual std::size_t len() const;
  /// obj(*args, **kwargs); TypeError unless the object is callable.
  virtual Value call(const List& args, const Dict& kwargs);
  virtual bool truthy() const { return true; }
  /// Python's str(); defaults to repr().
  virtual std::string str() const;
  virtual std::string repr() const;
};

/// Insertion-ordered mapping with Value keys (text as a rule; YAML may give
/// integers, booleans or null). Re-assigning a key keeps its place.
class TOLVAR_API Dict {
 public:
  Dict();
  Dict(std::initializer_list<std::pair<std::string, Value>> items);
  Dict(const Dict& other);
  Dict& operator=(const Dict& other);
  Dict(Dict&&) noexcept;
  Dict& operator=(Dict&&) noexcept;
  ~Dict();

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(const Value& key) const;
  bool contains(std::string_view key) const;
  /// Throws KeyError when absent.
  const Value& at(const Value& key) const;
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  /// nullptr when absent.
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// Python's dict.get(key, default).
  Value get(std::string_view key, Value fallback) const;
  Value get(std::string_view key) const;
  /// Inserts at the end or replaces in place.
  void set(Value key, Value value);
  void set(std::string key, Value value);
  /// Python's d[key]: inserts null when absent.
  Value& operator[](std::string_view key);
  /// Returns whether the key was there.
  bool erase(const Value& key);
  bool erase(std::string_view key);
  void clear();
  // Text literals and std::strings pick the text overloads.
  bool contains(const std::string& key) const { return contains(std::string_view(key)); }
  const Value& at(const std::string& key) const { return at(std::string_view(key)); }
  Value& at(const std::string& key) { return at(std::string_view(key)); }
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  Value* find(const std::string& key) { return find(std::string_view(key)); }
  bool erase(const std::string& key) { return erase(std::string_view(key)); }
  bool contains(const char* key) const { return contains(std::string_view(key)); }
  const Value& at(const char* key) const { return at(std::string_view(key)); }
  Value& at(const char* key) { return at(std::string_view(key)); }
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  Value* find(const char* key) { return find(std::string_view(key)); }
  void set(const char* key, Value value);
  bool erase(const char* key) { return erase(std::string_view(key)); }

  const std::vector<Value>& keys() const { return keys_; }
  const std::vector<Value>& values() const { return values_; }
  std::vector<Value>& values() { return values_; }
  const Value& key_at(std::size_t i) const { return keys_[i]; }
  const Value& value_at(std::size_t i) const { return values_[i]; }
  Value& value_at(std::size_t i) { return values_[i]; }

 private:
  std::optional<std::size_t> index_of(const Value& key) const;
  std::optional<std::size_t> index_of(std::string_view key) const;
  void index_append(std::size_t position);
  void reindex();
  /// Removes the entry at `position`, if any; whether there was one.
  bool erase_at(std::optional<std::size_t> position);
  std::vector<Value> keys_;
  std::vector<Value> values_;
  // Key hash -> position, kept once a mapping is big enough that a scan
  // costs more than the index (large YAML and report mappings).
  struct Index;
  std::unique_ptr<Index> index_;
};

using ObjectRef = std::shared_ptr<Object>;

namespace detail {

/// A list or mapping held by pointer, so that a Value is no larger than a
/// text: a result tree is mostly scalars. Copies are deep; a moved-from
/// one reads as empty.
template <class T>
class Boxed {
 public:
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;
  const T& get() const {
    static const T empty;
    return p_ ? *p_ : empty;
  }
  T& get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace detail

/// Value semantics: copying a Value copies its list or mapping; an Object
/// is shared.
class TOLVAR_API Value {
 public:
  enum class Kind { null, boolean, integer, floating, text, list, dict, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(detail::Boxed<List>(std::move(l))) {}
  Value(Dict d) : v_(detail::Boxed<Dict>(std::move(d))) {}
  Value(ObjectRef o);
  template <class T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> o) : Value(ObjectRef(std::move(o))) {}

  /// A handle to `object` that does not own it, for an object that
  /// outlives every use of the value (the runtime, its job); null for
  /// nullptr.
  static Value borrow(Object* object) {
    return object ? Value(ObjectRef(ObjectRef(), object)) : Value();
  }
  static Value borrow(Object& object) { return borrow(&object); }

  static Value list(std::initializer_list<Value> items = {}) { return Value(List(items)); }
  static Value dict() { return Value(Dict()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_float() const { return kind() == Kind::floating; }
  /// Integer or float (a bool is not counted as a number here).
  bool is_number() const { return is_int() || is_float(); }
  bool is_text() const { return kind() == Kind::text; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_dict() const { return kind() == Kind::dict; }
  bool is_object() const { return kind() == Kind::object; }

  /// Typed access; a wrong kind throws TypeError naming both kinds.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;  // integers convert
  const std::string& as_text() const;
  const List& as_list() const;
  List& as_list();
  const Dict& as_dict() const;
  Dict& as_dict();
  const ObjectRef& as_object() const;

  /// Python's truth: None, False, 0, 0.0, "", [] and {} are false.
  bool truthy() const;
  explicit operator bool() const = delete;  // say truthy() or is_null()

  /// Python's str() and repr().
  std::string str() const;
  std::string repr() const;
  /// Python's type(x).__name__: NoneType, bool, int, float, str, list, dict.
  std::string type_name() const;

  /// Python's ==: 1 == 1.0 == True; mappings compare without order.
  friend TOLVAR_API bool operator==(const Value& a, const Value& b);

  /// Attribute and item steps, Python style. Mappings answer getattr with
  /// their keys (attribute records); objects answer from their class.
  Value getattr(std::string_view name) const;
  Value getitem(const Value& key) const;

  /// Python-like hash for scalar keys (equal values hash alike).
  std::size_t hash() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string,
               detail::Boxed<List>, detail::Boxed<Dict>, ObjectRef>
      v_;
};

/// The text name of a kind, as Python names its type.
TOLVAR_API std::string_view kind_name(Value::Kind kind);

/// A C++ function as an Object: methods and functions that job files call.
class TOLVAR_API Function : public Object {
 public:
  using Body = std::function<Value(const List& args, const Dict& kwargs)>;
  Function(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string type_name() const override { return "builtin_function_or_method"; }
  std::string repr() const override { return "<built-in function " + name_ + ">"; }
  Value call(const List& args, const Dict& kwargs) override { return body_(args, kwargs); }

 private:
  std::string name_;
  Body body_;
};

/// A parameter of a function that job files call: its name, and its
/// default when it has one.
struct TOLVAR_API Parameter {
  std::string_view name;
  std::optional<Value> default_value = std::nullopt;
};

/// Binds a call's arguments to `parameters` as Python binds them, with
/// Python's TypeError texts for what is missing, doubled or too many. Named
/// arguments that name no parameter go to `rest` (a **kwargs), or are a
/// TypeError when `rest` is null.
TOLVAR_API std::vector<Value> bind_arguments(std::string_view function, const List& args,
                                             const Dict& kwargs,
                                             const std::vector<Parameter>& parameters,
                                             Dict* rest = nullptr);

/// JSON in Python's json.dumps form: ", " and ": " separators, non-ASCII
/// escaped as \uXXXX, floats in repr form; objects are written by str().
/// indent < 0 writes one line.
TOLVAR_API std::string to_json(const Value& value, int indent = -1,
                               bool sort_keys = false);
/// Compact JSON (no spaces), for wire formats.
TOLVAR_API std::string to_json_compact(const Value& value);
/// JSON in to_json's form (or to_json_compact's), written piece by piece
/// into `out`: for a document too large to build as one Value first.
/// Containers are opened and closed by hand, an object's members each
/// after their key(); what value() writes is written as to_json would.
class TOLVAR_API JsonWriter {
 public:
  JsonWriter(std::string& out, int indent = -1, bool compact = false);
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(const Value& key);
  void value(const Value& value);

 private:
  void element();
  void open(char bracket);
  void close(char bracket);
  std::string& out_;
  int indent_;
  bool compact_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool after_key_ = false;
};

/// Parses JSON; a bad text throws ValueError naming `source` and the offset.
TOLVAR_API Value from_json(std::string_view text, std::string_view source = "<json>");

/// The options namespace (runtime.args): any destination can be written;
/// reading one that was never written throws AttributeError.
class TOLVAR_API Namespace {
 public:
  const Value& get(std::string_view dest) const;
  /// The value, or `fallback` when the destination is absent.
  Value get(std::string_view dest, Value fallback) const;
  void set(std::string_view dest, Value value);
  bool has(std::string_view dest) const;
  bool erase(std::string_view dest);
  const Dict& items() const { return values_; }

 private:
  Dict values_;
};

}  // namespace tolvar
