/*
 * Serves settings by dotted key from YAML files merged in order, with values from set() on top.
 * Nothing is read until the first get() or a reload(); load_locked() then merges the files,
 * replays the overrides and keeps the result in merged_. The mutex guards both merged_ and
 * overrides_, and load_locked() relies on its caller to hold it. Keys inside files follow the same
 * dotted form, so "a.b: 1" and a nested mapping reach the same place.
 */
#include "tolvar/configuration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar {

namespace {

namespace fs = std::filesystem;

// An empty HOME counts as unset. An empty path is returned when the password database has no
// answer either, and default_files() then leaves the home file out.
fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // As Python's expanduser: the password database when HOME is unset.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() may return -1 for no fixed limit, hence the fallback size. The strings in entry
  // point into this buffer, so the directory must be copied into the returned path before the
  // function ends.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// Splits "a.b.c"; nullopt when a part is empty.
std::optional<std::vector<std::string>> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    // At the last part dot is npos, and the oversized count is cut to the end by substr(). For
    // "a." the last part starts at the end of the text, is empty, and makes the whole key invalid.
    std::string_view part = key.substr(start, dot - start);
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Declared ahead because put() and merge_into() call each other, one level of nesting per round.
void merge_into(Dict& target, const Dict& source, std::string_view origin);

// The place for `parts` below `target`, making mappings on the way; a
// value that is in the way gives up its place to them.
Value& slot(Dict& target, const std::vector<std::string>& parts) {
  // Needs at least one part, which split_key() ensures. With {a: 1} and the parts a, b, the 1 is
  // replaced by a mapping and the new, still empty place for b is returned.
  Dict* node = &target;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& child = (*node)[parts[i]];
    if (!child.is_dict()) child = Value::dict();
    node = &child.as_dict();
  }
  return (*node)[parts.back()];
}

// Mappings merge key by key; any other value replaces what was there.
void put(Dict& target, const std::vector<std::string>& parts,
         const Value& value, std::string_view origin) {
  Value& leaf = slot(target, parts);
  if (value.is_dict()) {
    // An empty mapping in a file thus removes a plain value but leaves an existing mapping as it
    // was.
    if (!leaf.is_dict()) leaf = Value::dict();
    merge_into(leaf.as_dict(), value.as_dict(), origin);
  } else {
    leaf = value;
  }
}

void merge_into(Dict& target, const Dict& source, std::string_view origin) {
  for (std::size_t i = 0; i < source.size(); ++i) {
    std::string key = source.key_at(i).str();
    // Split at each level, so {a: {"b.c": 1}} ends up as a, b, c nested.
    auto parts = split_key(key);
    if (!parts)
      throw ValueError(std::string(origin) + ": configuration key " +
                       pytext::str_repr(key) + " has an empty part");
    put(target, *parts, source.value_at(i), origin);
  }
}

void merge_file(Dict& target, const fs::path& file) {
  std::error_code ec;
  // Only an absent file is passed over. One that exists but cannot be examined goes on to
  // load_file() rather than being ignored silently.
  if (fs::status(file, ec).type() == fs::file_type::not_found) return;
  Value document = yaml::load_file(file);
  // An empty document sets nothing and is no error.
  if (document.is_null()) return;
  if (!document.is_dict())
    throw ValueError(file.string() +
                     ": the configuration must be a mapping, not " +
                     document.type_name());
  merge_into(target, document.as_dict(), file.string());
}

}  // namespace

Configuration::Configuration() = default;

Configuration::Configuration(std::vector<fs::path> files)
    : files_(std::move(files)) {}

// In order of rising priority, as later files are merged over earlier ones: the system, the home
// directory, then the file named in the environment. The environment is read on each call, so a
// reload() sees a changed variable.
std::vector<fs::path> Configuration::default_files() {
  std::vector<fs::path> files{"/etc/tolvar/tolvar.yaml"};
  if (fs::path home = home_directory(); !home.empty())
    files.push_back(home / ".tolvar" / "tolvar.yaml");
  if (const char* named = std::getenv("TOLVAR_CONFIGURATION"); named && *named)
    files.emplace_back(named);
  return files;
}

// Call with mutex_ held. merged_ is assigned last, so when a file fails to load it stays unset and
// the next get() tries again.
void Configuration::load_locked() const {
  Dict merged;
  // An explicit list, even an empty one, takes the place of the default files entirely.
  for (const auto& file : files_ ? *files_ : default_files())
    merge_file(merged, file);
  // Replayed in the order they were set, so the latest wins. The unchecked dereference rests on
  // set() having refused keys that do not split.
  for (const auto& [key, value] : overrides_)
    slot(merged, *split_key(key)) = value;
  merged_ = Value(std::move(merged));
}

Value Configuration::get(std::string_view key) const {
  return get(key, nullptr);
}

// The fallback covers a malformed key, a missing part and a path that runs through a plain value.
// A null stored in the configuration is found and returned as null, not replaced by the fallback.
Value Configuration::get(std::string_view key, Value fallback) const {
  std::lock_guard lock(mutex_);
  if (!merged_) load_locked();
  auto parts = split_key(key);
  if (!parts) return fallback;
  const Value* node = &*merged_;
  for (const auto& part : *parts) {
    if (!node->is_dict()) return fallback;
    node = node->as_dict().find(std::string_view(part));
    if (!node) return fallback;
  }
  return *node;
}

void Configuration::set(std::string_view key, Value value) {
  auto parts = split_key(key);
  if (!parts)
    throw ValueError("configuration key " + pytext::str_repr(key) +
                     (key.empty() ? " is empty" : " has an empty part"));
  // The key is checked before the lock is taken and before anything changes.
  std::lock_guard lock(mutex_);
  // Unlike a file, set() replaces: a mapping given here does not merge.
  if (merged_) slot(merged_->as_dict(), *parts) = value;
  // Kept even when already applied, since a value set before the first load has to be replayed by
  // load_locked().
  overrides_.emplace_back(std::string(key), std::move(value));
}

void Configuration::reload() {
  std::lock_guard lock(mutex_);
  // Reloading goes back to what the files say: earlier set() values are forgotten, even when the
  // load then fails.
  overrides_.clear();
  merged_.reset();
  load_locked();
}

Configuration& configuration() {
  // Built on first use, and the language guarantees that threads arriving together get the same
  // finished instance.
  static Configuration instance;
  return instance;
}

}  // namespace tolvar
