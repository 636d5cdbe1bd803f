#pragma once
// The result of a testable (section, task, job) and how results of parts
// roll up into the result of the whole.

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::results {

enum class ResultKind {
  passed,
  passx,
  failed,
  errored,
  aborted,
  blocked,
  skipped
};

/// Severity, from least to most severe:
///
///   skipped < passed < passx < failed < blocked < aborted < errored
///
/// Combining two results gives the more severe one. Skipped is the least
/// severe, so a skipped part never spoils a passing whole (skipped + passed
/// is passed) while a whole made only of skipped parts stays skipped.
/// An expected failure (passx) is better than a failure but still worth
/// seeing over a plain pass.
constexpr int severity(ResultKind kind) {
  switch (kind) {
    case ResultKind::skipped:
      return 0;
    case ResultKind::passed:
      return 1;
    case ResultKind::passx:
      return 2;
    case ResultKind::failed:
      return 3;
    case ResultKind::blocked:
      return 4;
    case ResultKind::aborted:
      return 5;
    case ResultKind::errored:
      return 6;
  }
  return 6;
}

/// Failed, errored, aborted or blocked: a result that makes a run fail and
/// that the end of a run lists.
constexpr bool did_not_pass(ResultKind kind) {
  return kind == ResultKind::failed || kind == ResultKind::errored ||
         kind == ResultKind::aborted || kind == ResultKind::blocked;
}

/// Every kind, in the enum's order.
inline constexpr std::array<ResultKind, 7> kResultKinds = {
    ResultKind::passed,  ResultKind::passx,   ResultKind::failed,
    ResultKind::errored, ResultKind::aborted, ResultKind::blocked,
    ResultKind::skipped};

/// "passed", "passx", "failed", "errored", "aborted", "blocked", "skipped".
TOLVAR_API std::string_view to_text(ResultKind kind);

/// A result kind with an optional reason and optional data. Two results are
/// equal when their kinds are: a Failed with a reason equals plain Failed.
class TOLVAR_API Result {
 public:
  // Implicit: a kind is a result without reason or data.
  Result(ResultKind kind) : kind_(kind) {}

  ResultKind kind() const { return kind_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const Value& data() const { return data_; }

  /// A new result of the same kind carrying `reason` and `data`.
  Result clone(std::optional<std::string> reason = std::nullopt,
               Value data = nullptr) const;

  /// The more severe of the two wins, with its reason and data; on equal
  /// kinds the left one is kept.
  Result& operator+=(const Result& other);
  friend Result operator+(Result a, const Result& b) { return a += b; }

  friend bool operator==(const Result& a, const Result& b) {
    return a.kind_ == b.kind_;
  }

 private:
  ResultKind kind_;
  std::optional<std::string> reason_;
  Value data_;
};

inline const Result Passed{ResultKind::passed};
inline const Result Passx{ResultKind::passx};
inline const Result Failed{ResultKind::failed};
inline const Result Errored{ResultKind::errored};
inline const Result Aborted{ResultKind::aborted};
inline const Result Blocked{ResultKind::blocked};
inline const Result Skipped{ResultKind::skipped};

TOLVAR_API std::string_view to_text(const Result& result);

/// Reads a result's text, all lower-case ("failed") or all upper-case
/// ("FAILED"). Anything else throws ValueError naming the text.
TOLVAR_API Result from_text(std::string_view text);

/// The result's text as a Value, so results travel in JSON.
TOLVAR_API Value to_value(const Result& result);

TOLVAR_API std::ostream& operator<<(std::ostream& out, const Result& result);
TOLVAR_API std::ostream& operator<<(std::ostream& out, ResultKind kind);

}  // namespace tolvar::results
