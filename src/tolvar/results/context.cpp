/*
 * Keeps testable ids as chains: an id has its own non-empty text and shares an immutable parent,
 * and str() and equality walk up that chain.
 */
#include "tolvar/results/context.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::results {

TestableId::TestableId(std::string text) : text_(std::move(text)) {
  if (text_.empty()) throw ValueError("a testable id must not be empty");
}

TestableId::TestableId(std::string text, TestableId parent)
    : text_(std::move(text)),
      parent_(std::make_shared<const TestableId>(std::move(parent))) {
  if (text_.empty())
    throw ValueError("a testable id under " + pytext::str_repr(parent_->str()) +
                     " must not be empty");
}

std::optional<TestableId> TestableId::parent() const {
  if (!parent_) return std::nullopt;
  return *parent_;
}

std::string TestableId::str() const {
  return parent_ ? parent_->str() + "." + text_ : text_;
}

// Compared part by part, not by str(): "b" under "a" and a parentless "a.b" both print as a.b, yet
// differ.
bool operator==(const TestableId& a, const TestableId& b) {
  if (a.text_ != b.text_) return false;
  if (!a.parent_ || !b.parent_) return a.parent_ == b.parent_;
  return *a.parent_ == *b.parent_;
}

}  // namespace tolvar::results
