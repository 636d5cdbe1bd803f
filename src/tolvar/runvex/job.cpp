/*
 * Answers attribute reads and writes on a job by name and keeps the tally of its test results.
 * Reads in getattr build their values on demand: the tally becomes a dictionary, times become
 * texts. Writes in setattr accept fewer names, and whatever neither method knows goes on to
 * Component. Both consult the descriptive_fields table, so a field added there becomes readable
 * and writable at once.
 */
#include "tolvar/runvex/job.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/runvex/reporter/base.hpp"

namespace tolvar::runvex {

std::int64_t JobResults::count(results::ResultKind kind) const {
  auto it = counts.find(kind);
  return it == counts.end() ? 0 : it->second;
}

std::int64_t JobResults::total() const {
  std::int64_t n = 0;
  for (const auto& [kind, count] : counts) n += count;
  return n;
}

double JobResults::success_rate() const {
  auto n = total();
  // A job without results rates 0.0 instead of dividing by zero.
  if (n == 0) return 0.0;
  using K = results::ResultKind;
  // Both passed and passx count as success: 3 passed, 1 passx and 4 of other kinds give 100.0 * 4
  // / 8 = 50.0.
  return 100.0 * static_cast<double>(count(K::passed) + count(K::passx)) /
         static_cast<double>(n);
}

Value JobResults::to_value() const {
  Dict d;
  // Kinds never tallied still get an entry, because count() answers 0 for them.
  for (results::ResultKind kind : results::kResultKinds)
    d.set(std::string(results::to_text(kind)), count(kind));
  d.set("total", total());
  d.set("success_rate", success_rate());
  return d;
}

namespace {
template <class Time, class Text>
Value text_of(const std::optional<Time>& time, Text text) {
  // An unset time becomes null, and the formatter is not called.
  return time ? Value(text(*time)) : Value();
}
}  // namespace

Job::Job(Runtime& runtime) : Component(runtime) {}

Value Job::getattr(std::string_view n) const {
  if (n == "name") return name;
  if (n == "uid") return uid.str();
  if (n == "file") return file;
  if (n == "job_type") return job_type;
  if (n == "suite_name") return suite_name;
  if (n == "testbed") return testbed;
  if (n == "testbed_file") return testbed_file;
  for (const auto& field : descriptive_fields())
    if (n == field.name) return this->*field.member;
  if (n == "file_hash") return file_hash;
  if (n == "results") return results.to_value();
  if (n == "starttime") return text_of(starttime, pytext::datetime_str);
  if (n == "stoptime") return text_of(stoptime, pytext::datetime_str);
  if (n == "elapsedtime") return text_of(elapsedtime, pytext::timedelta_str);
  if (n == "rerun_dict") return rerun_dict;
  if (n == "rerun_condition") return rerun_condition;
  return Component::getattr(n);
}

void Job::setattr(std::string_view n, Value v) {
  for (const auto& field : descriptive_fields()) {
    if (n == field.name) {
      this->*field.member = std::move(v);
      return;
    }
  }
  // The name is stored as text, the others as given. The uid, file, job_type, results and times
  // have no branch here, so writing them is left to Component.
  if (n == "name") name = v.str();
  else if (n == "suite_name") suite_name = std::move(v);
  else if (n == "testbed") testbed = std::move(v);
  else if (n == "testbed_file") testbed_file = std::move(v);
  else if (n == "file_hash") file_hash = std::move(v);
  else if (n == "rerun_dict") rerun_dict = std::move(v);
  else if (n == "rerun_condition") rerun_condition = std::move(v);
  else Component::setattr(n, std::move(v));
}

Value Job::details() {
  Reporter* reporter = Reporter::of(runtime());
  if (!reporter) return {};
  return reporter->details();
}

}  // namespace tolvar::runvex
