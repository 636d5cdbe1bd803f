// Matcher: the predicate over section names that a rerun hands a task.

#include <algorithm>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/runvex/plugins/rerun.hpp"

namespace tolvar::runvex::plugins {

Matcher::Matcher(std::span<const Value> values) {
  for (const Value& value : values)
    if (std::find(args_.begin(), args_.end(), value) == args_.end())
      args_.push_back(value);
}

bool Matcher::operator()(std::span<const Value> values) const {
  return std::any_of(values.begin(), values.end(), [this](const Value& v) {
    return std::find(args_.begin(), args_.end(), v) != args_.end();
  });
}

Value Matcher::getattr(std::string_view name) const {
  if (name == "args") return args_;
  return Object::getattr(name);
}

// The text form of a Python set.
std::string Matcher::repr() const {
  if (args_.empty()) return "Matcher(set())";
  std::string text = "Matcher({";
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (i) text += ", ";
    text += args_[i].repr();
  }
  return text + "})";
}

}  // namespace tolvar::runvex::plugins
