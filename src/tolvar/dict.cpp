// Dict, declared in value.hpp beside the Value that holds it.
#include "tolvar/value.hpp"

#include <functional>
#include <unordered_map>

#include "tolvar/errors.hpp"

namespace tolvar {

// Goes through set(), so a repeated key keeps its first place and takes the last value: {a:1, b:2,
// a:3} ends as a=3, b=2.
Dict::Dict(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// Maps a key's hash to its position in keys_. Unequal keys can share a hash, hence a multimap and
// a comparison of the real key on each candidate.
struct Dict::Index : std::unordered_multimap<std::size_t, std::size_t> {};

Dict::Dict() = default;
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(Dict&&) noexcept = default;

// The copied index stays right because it stores positions, not pointers, and the copied keys keep
// their order.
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

// Defined below Index because destroying index_ needs the complete type.
Dict::~Dict() = default;

namespace {
constexpr std::size_t kIndexFrom = 16;
}

std::optional<std::size_t> Dict::index_of(const Value& key) const {
  // An existing index covers every key, so a miss in it is final. This relies on equal Values
  // having equal hashes.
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
    // Must give the same hash as Value::hash() does for text; otherwise text keys would stop being
    // found once the index exists.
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

// Call after the key is in keys_. The 16th key triggers reindex(), which already covers
// `position`, so it must not be added again.
void Dict::index_append(std::size_t position) {
  if (index_) {
    index_->emplace(keys_[position].hash(), position);
  } else if (keys_.size() >= kIndexFrom) {
    reindex();
  }
}

void Dict::reindex() {
  index_.reset();
  // Small dicts are scanned instead: erasing one of 16 keys leaves 15 and no index.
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

// Null means the key is absent. The pointer leads into values_, so adding or erasing entries can
// invalidate it.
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
    // The stored key and its place in the order stay; only the value changes.
    values_[*i] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  index_append(keys_.size() - 1);
}

void Dict::set(std::string key, Value value) {
  // Looks up through a view, leaving `key` intact for the move below when it is new.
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
  // A missing key is inserted with a default Value, so even reading through [] can grow the dict.
  keys_.emplace_back(key);
  values_.emplace_back();
  index_append(keys_.size() - 1);
  return values_.back();
}

bool Dict::erase_at(std::optional<std::size_t> position) {
  if (!position) return false;
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*position));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*position));
  // Erasing position 3 moves the key at 4 down to 3, and so on, so the old index no longer fits
  // and is rebuilt whole.
  reindex();
  return true;
}

bool Dict::erase(const Value& key) { return erase_at(index_of(key)); }
bool Dict::erase(std::string_view key) { return erase_at(index_of(key)); }

void Dict::clear() {
  keys_.clear();
  values_.clear();
  // A leftover index would send lookups to positions that keys_ no longer has.
  index_.reset();
}

}  // namespace tolvar
