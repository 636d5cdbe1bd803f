#pragma once
// Mappings for the dynamic edges: one whose order a job file rearranges
// (the mail report's sections), and one read by attribute ({runtime.x.y}).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::datastructures {

/// An insertion-ordered mapping of text keys whose order can be changed.
/// Re-assigning a key keeps its place. A missing key throws KeyError naming
/// it; in the two-key calls the moved key is checked first, and nothing
/// changes when either is missing. Look-ups are linear: these mappings hold
/// a handful of entries.
class TOLVAR_API OrderableDict : public Object {
 public:
  using Item = std::pair<std::string, Value>;

  OrderableDict() = default;
  OrderableDict(std::initializer_list<Item> items);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(std::string_view key) const;
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  Value get(std::string_view key, Value fallback = nullptr) const;
  std::vector<std::string> keys() const;

  /// Appends a new key; an existing key keeps its place.
  void set(std::string key, Value value);
  void erase(std::string_view key);
  /// Removes the key and returns its value.
  Value pop(std::string_view key);
  void clear() { items_.clear(); }

  void move_to_end(std::string_view key);
  void move_to_front(std::string_view key);
  /// Moving a key relative to itself changes nothing.
  void move_before(std::string_view key, std::string_view other);
  void move_after(std::string_view key, std::string_view other);
  /// Places `key` next to `other` with `value`; a key already present is
  /// moved there and takes the new value.
  void insert_before(std::string_view other, std::string key, Value value);
  void insert_after(std::string_view other, std::string key, Value value);

  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

  /// A copy as a plain mapping, in order.
  Value to_value() const;

  std::string type_name() const override { return "OrderableDict"; }
  /// d[key]; a key that is not text is missing.
  Value getitem(const Value& key) const override;
  bool truthy() const override { return !empty(); }
  /// OrderableDict({'a': 1, 'b': 2})
  std::string repr() const override;

 private:
  std::size_t index_of(std::string_view key) const;  // throws KeyError
  void place(std::size_t from, std::size_t to);
  std::vector<Item> items_;
};

/// A mapping whose keys are also attributes: d.getattr("a") is
/// d.getitem("a"). Mappings stored in it, at any depth, become
/// NestedAttrDicts too (mappings inside lists stay plain), so attribute
/// steps walk the whole tree. Nested ones are shared with whoever reads
/// them, as in Python; copying a NestedAttrDict copies the whole tree.
class TOLVAR_API NestedAttrDict : public Object {
 public:
  NestedAttrDict() = default;
  /// Throws TypeError when `mapping` is not a mapping.
  explicit NestedAttrDict(const Value& mapping);
  NestedAttrDict(const NestedAttrDict& other);
  NestedAttrDict& operator=(const NestedAttrDict& other);
  NestedAttrDict(NestedAttrDict&&) = default;
  NestedAttrDict& operator=(NestedAttrDict&&) = default;

  std::size_t size() const { return values_.size(); }
  bool contains(std::string_view key) const { return values_.contains(key); }
  std::vector<std::string> keys() const;

  /// Stores the value; a mapping becomes a NestedAttrDict.
  void set(std::string key, Value value);
  /// Merges `mapping` in: where both sides hold a mapping the two merge,
  /// key by key, at any depth; any other value replaces. Throws TypeError
  /// when `mapping` is not a mapping.
  void update(const Value& mapping);

  /// A copy as plain nested mappings.
  Value to_value() const;

  std::string type_name() const override { return "NestedAttrDict"; }
  /// Missing: AttributeError "'NestedAttrDict' object has no attribute 'k'".
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;
  /// Missing: KeyError naming the key.
  Value getitem(const Value& key) const override;
  bool truthy() const override { return !values_.empty(); }
  /// NestedAttrDict({'a': {'b': 1}})
  std::string repr() const override;

 private:
  Dict values_;
};

}  // namespace tolvar::datastructures
