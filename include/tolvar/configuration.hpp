#pragma once
// Product configuration: settings read from YAML files and looked up by
// dotted keys ("report.xml", "email.smtp.host").

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar {

/// Settings merged from YAML files, later files winning. A key may be
/// written nested (`report: {xml: false}`) or flat (`report.xml: false`);
/// both mean the same key, and mappings from different files merge key by
/// key. The files are read on the first look-up. Safe to share between
/// threads.
class TOLVAR_API Configuration {
 public:
  /// Reads the default files (see default_files()), each time it loads.
  Configuration();
  /// Reads exactly `files`, in order.
  explicit Configuration(std::vector<std::filesystem::path> files);

  /// The system file /etc/tolvar/tolvar.yaml, the user file
  /// ~/.tolvar/tolvar.yaml, then the file named by TOLVAR_CONFIGURATION
  /// when set and not empty.
  static std::vector<std::filesystem::path> default_files();

  /// The value at the dotted key, a mapping for a key that holds nested
  /// keys; null (or `fallback`) when absent. A file that is missing is
  /// skipped; one that cannot be read or parsed throws (ValueError naming
  /// the file and line), and so does a document that is not a mapping.
  Value get(std::string_view key) const;
  Value get(std::string_view key, Value fallback) const;

  /// Overrides a key in memory, above every file, until reload(); a
  /// mapping replaces the key's value whole. Throws ValueError for an empty
  /// key or an empty part ("a..b").
  void set(std::string_view key, Value value);

  /// Forgets the overrides and reads the files again now.
  void reload();

 private:
  void load_locked() const;

  std::optional<std::vector<std::filesystem::path>> files_;
  mutable std::mutex mutex_;
  mutable std::optional<Value> merged_;
  // Kept apart so that set() before the first look-up need not read the
  // files; replayed, in order, over them when they are read.
  std::vector<std::pair<std::string, Value>> overrides_;
};

/// The process-wide configuration over the default files.
TOLVAR_API Configuration& configuration();

}  // namespace tolvar
