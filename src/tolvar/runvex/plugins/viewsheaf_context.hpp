#pragma once
// What the HTML log page's template is handed: views that answer the
// template's look-ups one at a time, so neither the result tree nor the logs
// are ever copied whole into Python.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "tolvar/value.hpp"

namespace tolvar::runvex::plugins::detail {

/// A read-only view of one mapping of the result tree: attributes and
/// items are its keys; a mapping inside is another view, a list a list
/// whose mappings are views. The tree is shared by every view of it.
class TreeView final : public Object {
 public:
  TreeView(std::shared_ptr<const Value> root, const Dict* node)
      : root_(std::move(root)), node_(node) {}
  /// A view of `root` itself, which must be a mapping (TypeError).
  static std::shared_ptr<TreeView> of(std::shared_ptr<const Value> root);

  std::string type_name() const override { return "ResultDetails"; }
  Value getattr(std::string_view name) const override;
  Value getitem(const Value& key) const override;
  bool truthy() const override { return !node_->empty(); }
  std::string str() const override;

 private:
  Value view(const Value& child) const;

  std::shared_ptr<const Value> root_;
  const Dict* node_;
};

/// The `logs` mapping: section fullid -> {data, height}, where `data` is
/// the section's slice of its log file, read when the template asks for
/// it. A slice that cannot be read is a placeholder text and a WARNING.
class LogSlices final : public Object {
 public:
  /// Log file names are relative to `run_directory`; a path that leads out
  /// of it is refused.
  explicit LogSlices(std::string run_directory);

  /// Records the section's `logs` value ({file, begin, size}); a later
  /// entry for the same fullid replaces the earlier one.
  void add(const std::string& fullid, Value logs);
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& fullid) const {
    return entries_.count(fullid) != 0;
  }

  std::string type_name() const override { return "LogSlices"; }
  /// {data, height} for a recorded fullid; KeyError otherwise.
  Value getitem(const Value& key) const override;
  bool truthy() const override { return !entries_.empty(); }

  /// The slice's text: `size` bytes from byte `begin` of the file (fewer at
  /// its end), UTF-8, with "\r\n" and a lone "\r" read as "\n". Throws
  /// ValueError for a malformed entry, a path outside the run directory or
  /// text that is not UTF-8, and OSError when the file cannot be read.
  std::string read(const Value& logs) const;

 private:
  std::string run_directory_;
  mutable std::string real_run_directory_;  // resolved on the first read
  mutable std::unordered_map<std::string, std::string> resolved_;
  std::unordered_map<std::string, Value> entries_;
};

/// (number of "\n" in `data` + 2) * 14: the slice's height in pixels.
std::int64_t slice_height(std::string_view data);

}  // namespace tolvar::runvex::plugins::detail
