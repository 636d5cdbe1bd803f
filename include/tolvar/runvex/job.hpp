#pragma once
// The job (role `job`): what the run is about, the object job-stage hooks
// receive, and the finished job's result tree.

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/results/context.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {

/// Counts of task results by result kind, with total and success rate.
struct TOLVAR_API JobResults {
  std::map<results::ResultKind, std::int64_t> counts;
  void add(results::ResultKind kind) { ++counts[kind]; }
  /// 0 for a kind no task ended with.
  std::int64_t count(results::ResultKind kind) const;
  std::int64_t total() const;
  /// Passed and passx over the total, in percent (0 for no task).
  double success_rate() const;
  /// Every kind by its text ("passed": 2, ...), then "total" and
  /// "success_rate".
  Value to_value() const;
};

class TOLVAR_API Job : public Component, public StageObject {
 public:
  explicit Job(Runtime& runtime);
  std::string type_name() const override { return "Job"; }
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;

  std::string name;
  results::TestableId uid{"job"};
  std::string file;
  std::string job_type = "runvex";
  Value suite_name;
  /// The loaded testbed (an object handle) or null.
  Value testbed;
  Value testbed_file;
  Value image, release, branch, component, label, meta;
  Value file_hash;
  JobResults results;
  /// Read as attributes, each in Python's text form of a datetime or a
  /// timedelta ("2024-01-02 15:04:05.250000", "0:00:12.500000"); None
  /// until known.
  std::optional<std::chrono::system_clock::time_point> starttime, stoptime;
  std::optional<std::chrono::microseconds> elapsedtime;
  /// Set by the rerun plugin: task id -> {testscript, sections?}; null
  /// when every task runs.
  Value rerun_dict;
  Value rerun_condition;

  /// The finished job's result tree (built from the report server).
  Value details();
};

/// A field that describes what a run is about: its attribute name and
/// where `Owner` keeps it.
template <class Owner>
struct DescriptiveField {
  std::string_view name;
  Value Owner::*member;
};

/// The job's descriptive fields, in the order the reporter settles them:
/// image, release, branch, component, label, meta. Another record with
/// members of these names (the reporter's own settled values) is read
/// through the same table.
template <class Owner = Job>
constexpr std::array<DescriptiveField<Owner>, 6> descriptive_fields() {
  return {{{"image", &Owner::image},
           {"release", &Owner::release},
           {"branch", &Owner::branch},
           {"component", &Owner::component},
           {"label", &Owner::label},
           {"meta", &Owner::meta}}};
}

}  // namespace tolvar::runvex
