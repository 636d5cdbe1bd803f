#pragma once
// Identity of a testable in the result tree: a section's id is scoped by
// the id of the task that ran it.

#include <memory>
#include <optional>
#include <string>

#include "tolvar/api.hpp"

namespace tolvar::results {

class TOLVAR_API TestableId {
 public:
  /// Throws ValueError when `text` is empty.
  explicit TestableId(std::string text);
  TestableId(std::string text, TestableId parent);

  const std::string& text() const { return text_; }
  bool has_parent() const { return parent_ != nullptr; }
  std::optional<TestableId> parent() const;
  /// "<parent's str()>.<text>", or the text alone without a parent.
  std::string str() const;

  /// Equal when the texts and the parent chains are equal, so "a.b" as one
  /// text is not the id "b" under "a".
  friend TOLVAR_API bool operator==(const TestableId& a, const TestableId& b);

 private:
  std::string text_;
  // Shared and immutable: ids are copied freely and chains are short.
  std::shared_ptr<const TestableId> parent_;
};

}  // namespace tolvar::results
