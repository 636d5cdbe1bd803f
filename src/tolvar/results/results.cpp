/*
 * Names result kinds, reads them back from text and merges results by severity. from_text searches
 * kResultKinds with to_text, so a new kind needs its name in the switch and its place in that
 * list.
 */
#include "tolvar/results/results.hpp"

#include <ostream>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::results {

std::string_view to_text(ResultKind kind) {
  switch (kind) {
    case ResultKind::passed:
      return "passed";
    case ResultKind::passx:
      return "passx";
    case ResultKind::failed:
      return "failed";
    case ResultKind::errored:
      return "errored";
    case ResultKind::aborted:
      return "aborted";
    case ResultKind::blocked:
      return "blocked";
    case ResultKind::skipped:
      return "skipped";
  }
  return "unknown";
}

std::string_view to_text(const Result& result) {
  return to_text(result.kind());
}

// Just the kind carries over; this result's reason and data are dropped, not merged.
Result Result::clone(std::optional<std::string> reason, Value data) const {
  Result copy(kind_);
  copy.reason_ = std::move(reason);
  copy.data_ = std::move(data);
  return copy;
}

// On equal severity the left side stays, so the first of several equally bad results keeps its
// reason and data.
Result& Result::operator+=(const Result& other) {
  if (severity(other.kind_) > severity(kind_)) *this = other;
  return *this;
}

Result from_text(std::string_view text) {
  // Accept one consistent case only: "Failed" is more likely a typo for a
  // different word than a result.
  const std::string lower = pytext::ascii_lower(std::string(text));
  // FAILED lowers to failed and raises back to itself, so it passes; Failed matches neither form.
  // Empty text meets no kind and throws.
  const bool is_upper = !text.empty() && pytext::ascii_upper(lower) == text;
  if (lower == text || is_upper) {
    for (ResultKind kind : kResultKinds)
      if (to_text(kind) == lower) return Result(kind);
  }
  throw ValueError(pytext::str_repr(text) +
                   " is not a result: expected one of passed, passx, failed, "
                   "errored, aborted, blocked, skipped");
}

Value to_value(const Result& result) { return Value(to_text(result)); }

std::ostream& operator<<(std::ostream& out, const Result& result) {
  return out << to_text(result);
}

std::ostream& operator<<(std::ostream& out, ResultKind kind) {
  return out << to_text(kind);
}

}  // namespace tolvar::results
