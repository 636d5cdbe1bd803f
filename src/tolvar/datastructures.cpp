/*
 * Provides two mappings for Value data. OrderableDict keeps its items in a vector, so that their
 * order can be changed; lookups scan it, and all moves go through place(). NestedAttrDict turns
 * each mapping stored as a value into another NestedAttrDict, so entries can be reached as
 * attributes at every level, and to_value() turns the tree back into plain mappings. Its set()
 * replaces an entry while update() merges into nested ones in place, which holders of a nested
 * object can see.
 */
#include "tolvar/datastructures.hpp"

#include <algorithm>
#include <memory>

#include "tolvar/errors.hpp"

namespace tolvar::datastructures {

// ---- OrderableDict --------------------------------------------------------

OrderableDict::OrderableDict(std::initializer_list<Item> items) {
  // Through set(), so a repeated key keeps its first position and takes the last value.
  for (const auto& [key, value] : items) set(key, value);
}

// The one place that reports a missing key: at(), erase(), pop() and the moves all get their
// KeyError from here.
std::size_t OrderableDict::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].first == key) return i;
  throw KeyError(std::string(key));
}

bool OrderableDict::contains(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const Item& item) { return item.first == key; });
}

const Value& OrderableDict::at(std::string_view key) const {
  return items_[index_of(key)].second;
}

Value& OrderableDict::at(std::string_view key) {
  return items_[index_of(key)].second;
}

Value OrderableDict::get(std::string_view key, Value fallback) const {
  for (const auto& item : items_)
    if (item.first == key) return item.second;
  return fallback;
}

std::vector<std::string> OrderableDict::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.first);
  return out;
}

// An existing key keeps its position; a new one goes to the end.
void OrderableDict::set(std::string key, Value value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

void OrderableDict::erase(std::string_view key) {
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index_of(key)));
}

Value OrderableDict::pop(std::string_view key) {
  auto i = index_of(key);
  // Moved out before the erase, which would destroy it.
  Value value = std::move(items_[i].second);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  return value;
}

// Moves the item at `from` so that it ends up at index `to` of the result.
void OrderableDict::place(std::size_t from, std::size_t to) {
  // Rotating just the range between the two positions keeps the order of the others. In a b c d,
  // moving 1 to 3 gives a c d b, and moving 3 to 1 gives a d b c. Equal positions change nothing.
  auto first = items_.begin();
  auto f = static_cast<std::ptrdiff_t>(from);
  auto t = static_cast<std::ptrdiff_t>(to);
  if (from < to)
    std::rotate(first + f, first + f + 1, first + t + 1);
  else if (to < from)
    std::rotate(first + t, first + f, first + f + 1);
}

void OrderableDict::move_to_end(std::string_view key) {
  // For a missing key, and so for an empty dict, index_of() throws before place() can run.
  place(index_of(key), items_.size() - 1);
}

void OrderableDict::move_to_front(std::string_view key) {
  place(index_of(key), 0);
}

// In a b c, moving a before c goes from 0 to 2 - 1 = 1 and gives b a c. Moving c before a goes to
// 0 and gives c a b. A key placed relative to itself stays put.
void OrderableDict::move_before(std::string_view key, std::string_view other) {
  auto from = index_of(key);
  auto anchor = index_of(other);
  if (from == anchor) return;
  // Taking the key out shifts everything behind it one place forward.
  place(from, from < anchor ? anchor - 1 : anchor);
}

void OrderableDict::move_after(std::string_view key, std::string_view other) {
  auto from = index_of(key);
  auto anchor = index_of(other);
  if (from == anchor) return;
  // In a b c, moving a after c goes to 2 and gives b c a, because c slides forward; moving c after
  // a goes to 0 + 1 and gives a c b.
  place(from, from < anchor ? anchor : anchor + 1);
}

void OrderableDict::insert_before(std::string_view other, std::string key,
                                  Value value) {
  index_of(other);  // fail before changing anything
  // Copied because set() takes the key away. A key that already exists gets the new value and is
  // moved; when it equals other, only its value changes.
  std::string name = key;
  set(std::move(key), std::move(value));
  move_before(name, other);
}

void OrderableDict::insert_after(std::string_view other, std::string key,
                                 Value value) {
  // Checked first, as set() would otherwise have added the key before a missing other is noticed.
  index_of(other);
  std::string name = key;
  set(std::move(key), std::move(value));
  move_after(name, other);
}

Value OrderableDict::to_value() const {
  Dict out;
  for (const auto& [key, value] : items_) out.set(key, value);
  return Value(std::move(out));
}

Value OrderableDict::getitem(const Value& key) const {
  // Keys here are always strings, so a key of another type cannot be present and is reported as
  // missing.
  if (!key.is_text()) throw KeyError(key);
  return at(key.as_text());
}

std::string OrderableDict::repr() const {
  return type_name() + "(" + to_value().repr() + ")";
}

// ---- NestedAttrDict -------------------------------------------------------

namespace {

// Stored objects are shared, never const: a reader may change them.
NestedAttrDict* as_nested(const Value& value) {
  // Null for plain values and for objects of other classes. The pointer does not own anything and
  // lasts only while something still holds the object.
  if (!value.is_object()) return nullptr;
  return dynamic_cast<NestedAttrDict*>(value.as_object().get());
}

// Lets update() take a NestedAttrDict wherever it takes a plain mapping.
Value plain_mapping(const Value& value) {
  if (const auto* nested = as_nested(value)) return nested->to_value();
  return value;
}

// The constructor runs update(), which wraps in turn, so mappings nested at any depth are
// converted. Mappings inside a list are left as they are.
Value wrap(Value value) {
  if (value.is_dict()) return Value(std::make_shared<NestedAttrDict>(value));
  return value;
}

}  // namespace

NestedAttrDict::NestedAttrDict(const Value& mapping) { update(mapping); }

NestedAttrDict::NestedAttrDict(const NestedAttrDict& other)
    : Object(other), values_() {
  // Goes through plain mappings so that the nested objects are made anew; copying values_ directly
  // would leave both trees sharing them.
  update(other.to_value());
}

NestedAttrDict& NestedAttrDict::operator=(const NestedAttrDict& other) {
  if (this != &other) {
    // The copy is complete before values_ is replaced, so an exception on the way leaves this
    // object unchanged.
    NestedAttrDict copy(other);
    values_ = std::move(copy.values_);
  }
  return *this;
}

std::vector<std::string> NestedAttrDict::keys() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  // update() may store keys that are not text; they appear here in their string form.
  for (const auto& key : values_.keys()) out.push_back(key.str());
  return out;
}

void NestedAttrDict::set(std::string key, Value value) {
  // Replaces the entry without merging. A NestedAttrDict passed in is flattened and wrapped again,
  // so the stored one is a separate object.
  values_.set(std::move(key), wrap(plain_mapping(value)));
}

void NestedAttrDict::update(const Value& mapping) {
  // Flattened up front, so an object can be updated from itself without reading what it is
  // changing.
  Value source = plain_mapping(mapping);
  if (!source.is_dict())
    throw TypeError("NestedAttrDict.update() needs a mapping, not " +
                    source.type_name());
  const Dict& items = source.as_dict();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& key = items.key_at(i);
    Value value = plain_mapping(items.value_at(i));
    const Value* current = values_.find(key);
    // Merging needs a mapping on both sides. {a: {x: 1}} updated with {a: {y: 2}} gives {a: {x: 1,
    // y: 2}}, while an update with {a: 3} replaces the nested mapping by 3.
    if (current && value.is_dict()) {
      if (auto* nested = as_nested(*current)) {
        // Shared with readers, so merge in place rather than replace.
        nested->update(value);
        continue;
      }
    }
    values_.set(key, wrap(std::move(value)));
  }
}

// Undoes the wrapping level by level; other objects are passed on as they are.
Value NestedAttrDict::to_value() const {
  Dict out;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const Value& value = values_.value_at(i);
    const auto* nested = as_nested(value);
    out.set(values_.key_at(i), nested ? nested->to_value() : value);
  }
  return Value(std::move(out));
}

Value NestedAttrDict::getattr(std::string_view name) const {
  // Stored entries come first, so a key hides an attribute of the same name in Object.
  if (const Value* value = values_.find(name)) return *value;
  return Object::getattr(name);
}

void NestedAttrDict::setattr(std::string_view name, Value value) {
  set(std::string(name), std::move(value));
}

Value NestedAttrDict::getitem(const Value& key) const {
  // Unlike getattr(), looks at the stored entries alone and accepts keys that are not text.
  return values_.at(key);
}

std::string NestedAttrDict::repr() const {
  return type_name() + "(" + to_value().repr() + ")";
}

}  // namespace tolvar::datastructures
