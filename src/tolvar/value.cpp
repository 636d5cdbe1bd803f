/*
 * Implements a dynamically typed value with Python's rules for truth, text, equality, lookup and
 * hashing, and errors worded the way Python words them. A Value holds one alternative of a
 * variant; its operations branch on the kind, and those on an object are passed on to the Object
 * it refers to, whose base versions throw or return a plain default. Equality treats bool, int and
 * float as one numeric family and hash is arranged to match, so a change to one calls for a look
 * at the other. Argument binding turns a call's positional and keyword values into one list in
 * parameter order, and Namespace offers named access on top of values_.
 */
#include "tolvar/value.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar {

Object::~Object() = default;

// Fallback for object types without attributes of their own. Value::getattr forwards here for
// objects, so the error names the object's type rather than a generic "object".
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

// With no text form of its own, an object prints the same through str() as through repr().
std::string Object::str() const { return repr(); }

std::string Object::repr() const { return "<" + type_name() + " object>"; }

// Returns exactly one value per parameter, in parameter order: with parameters a and b=2, a call
// passing just 1 yields [1, 2]. Unknown keywords go into rest when it is given and are an error
// when it is null. Surplus positional arguments are an error either way.
std::vector<Value> bind_arguments(std::string_view function, const List& args,
                                  const Dict& kwargs, const std::vector<Parameter>& parameters,
                                  Dict* rest) {
  const std::string name = std::string(function) + "()";
  if (args.size() > parameters.size()) {
    std::size_t required = 0;
    for (const Parameter& p : parameters) required += p.default_value ? 0 : 1;
    // Optional parameters turn the count into a range, as in "takes from 1 to 2 positional
    // arguments but 3 were given".
    std::string takes = required == parameters.size()
                            ? std::to_string(required)
                            : "from " + std::to_string(required) + " to " +
                                  std::to_string(parameters.size());
    // The singular fits just "takes 1 positional argument"; a range such as "from 0 to 1" keeps
    // the plural.
    const bool one = required == parameters.size() && required == 1;
    throw TypeError(name + " takes " + takes + " positional argument" + (one ? "" : "s") +
                    " but " + std::to_string(args.size()) +
                    (args.size() == 1 ? " was" : " were") + " given");
  }
  // The optional separates a parameter nobody filled from one explicitly passed None, so an
  // explicit None is not overwritten by the default.
  std::vector<std::optional<Value>> bound(parameters.size());
  // The size check above keeps i within bound.
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (std::size_t k = 0; k < kwargs.size(); ++k) {
    const std::string word = kwargs.key_at(k).str();
    auto it = std::find_if(parameters.begin(), parameters.end(),
                           [&](const Parameter& p) { return p.name == word; });
    if (it == parameters.end()) {
      if (!rest) throw TypeError(name + " got an unexpected keyword argument '" + word + "'");
      // Written during binding, so rest may already hold some keywords if a later check throws.
      rest->set(word, kwargs.value_at(k));
      continue;
    }
    std::optional<Value>& slot = bound[static_cast<std::size_t>(it - parameters.begin())];
    // Catches a keyword naming a parameter already filled by position, as in f(1, a=2) where a
    // comes first.
    if (slot) throw TypeError(name + " got multiple values for argument '" + word + "'");
    slot = kwargs.value_at(k);
  }
  std::vector<Value> out;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // Defaults come after both positional and keyword arguments, so they fill just the gaps.
    if (!bound[i] && parameters[i].default_value) bound[i] = parameters[i].default_value;
    if (!bound[i]) missing.push_back("'" + std::string(parameters[i].name) + "'");
    // A None placeholder stands in for a missing parameter while the names are gathered; the throw
    // below keeps such a list from being returned.
    out.push_back(bound[i].value_or(Value()));
  }
  if (!missing.empty()) {
    // Python's own listing: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::string names = missing.front();
    if (missing.size() == 2) names += " and " + missing.back();
    // Runs for three or more names: with a, b and c, i = 1 appends ", 'b'" and i = 2 appends ",
    // and 'c'".
    for (std::size_t i = 1; missing.size() > 2 && i < missing.size(); ++i)
      names += (i + 1 == missing.size() ? ", and " : ", ") + missing[i];
    throw TypeError(name + " missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return out;
}

// A null reference is not stored, and v_ keeps its default alternative. truthy(), repr() and str()
// dereference the stored reference without a null check and rely on this.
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

// A bool counts as 0 or 1, as in Python, where bool is a kind of int. A float is refused rather
// than truncated.
std::int64_t Value::as_int() const {
  if (is_bool()) return std::get<bool>(v_) ? 1 : 0;
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(v_);
}

// Integers widen to double, which can round beyond 2^53. Unlike as_int(), this does not accept a
// bool.
double Value::as_float() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (!is_float()) wrong_kind(*this, "float");
  return std::get<double>(v_);
}

// The reference points into this Value's own storage, so it must not be used after the Value is
// destroyed or assigned to.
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
    // NaN compares unequal to zero and is therefore true, while -0.0 is false.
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
        // Elements use repr() even when the list is printed through str(), so text inside a
        // container is quoted: ['a', 1].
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
    // One float is enough to compare both sides as doubles, so 1 == 1.0 and True == 1.0 hold.
    if (a.is_float() || b.is_float()) {
      double x = a.is_float() ? std::get<double>(a.v_) : static_cast<double>(a.as_int());
      double y = b.is_float() ? std::get<double>(b.v_) : static_cast<double>(b.as_int());
      // NaN is unequal even to itself, which is why the YAML reader tracks NaN keys by identity
      // instead of through this operator.
      return x == y;
    }
    return a.as_int() == b.as_int();
  }
  // Mixed numeric kinds have been settled above; from here on, different kinds are never equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::null: return true;
    case K::text: return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case K::list: return std::get<detail::Boxed<List>>(a.v_).get() == std::get<detail::Boxed<List>>(b.v_).get();
    case K::dict: {
      const auto& x = std::get<detail::Boxed<Dict>>(a.v_).get();
      const auto& y = std::get<detail::Boxed<Dict>>(b.v_).get();
      // The loop looks up just x's keys, so without this check {'a': 1} would equal {'a': 1, 'b':
      // 2}. Order plays no part, since y is searched by key.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const Value* other = y.find(x.key_at(i));
        if (!other || !(*other == x.value_at(i))) return false;
      }
      return true;
    }
    // Objects are equal when both refer to the same one, not when their contents match; hash()
    // uses the address accordingly.
    case K::object: return std::get<ObjectRef>(a.v_) == std::get<ObjectRef>(b.v_);
    default: return false;
  }
}

Value Value::getattr(std::string_view name) const {
  if (is_object()) return as_object()->getattr(name);
  if (is_dict()) {
    // A dict's entries can be read as attributes. An absent key falls through to the
    // AttributeError below, unlike getitem(), which leaves it to Dict::at().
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
      // Negative indices count from the end: with three items, -1 becomes 2, while -4 becomes -1
      // and fails the range check.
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
    // Going through as_int() gives True the hash of 1, as their equality requires.
    case Kind::integer: return std::hash<std::int64_t>()(as_int());
    case Kind::floating: {
      double d = std::get<double>(v_);
      // A whole float hashes as its integer, so 2.0 and 2 find the same entry. The bound keeps the
      // cast within int64 range and turns away infinity, which equals its own floor; NaN already
      // fails the first test.
      if (std::floor(d) == d && std::fabs(d) < 9.2e18)
        return std::hash<std::int64_t>()(static_cast<std::int64_t>(d));
      return std::hash<double>()(d);
    }
    case Kind::text: return std::hash<std::string>()(std::get<std::string>(v_));
    case Kind::object: return std::hash<const void*>()(std::get<ObjectRef>(v_).get());
    // Lists and dicts are refused, so a hash table keyed by Value cannot hold them; the YAML
    // reader rejects such keys before it gets here.
    default: throw TypeError("unhashable type: '" + type_name() + "'");
  }
}

// Hands out a reference to the stored value itself, so do not keep it across a set() or erase().
const Value& Namespace::get(std::string_view dest) const {
  if (const Value* v = values_.find(dest)) return *v;
  throw AttributeError("'Namespace' object has no attribute '" + std::string(dest) + "'");
}

// Unlike the overload above, a missing name yields the fallback instead of throwing.
Value Namespace::get(std::string_view dest, Value fallback) const {
  return values_.get(dest, std::move(fallback));
}

void Namespace::set(std::string_view dest, Value value) {
  // The name is copied into an owned string, so the caller's buffer need not outlive the call.
  values_.set(std::string(dest), std::move(value));
}

bool Namespace::has(std::string_view dest) const { return values_.contains(dest); }

bool Namespace::erase(std::string_view dest) { return values_.erase(dest); }

}  // namespace tolvar
