#pragma once
// The rerun plugin: after every job it writes "rerun.results" (each task's
// test script and the results of its common setup, common cleanup and
// testcases); at the start of a later run given that file (plain or inside
// the run's ZIP archive) or task specifications, it plans which tasks run
// again (job.rerun_dict, read by the task manager) and, in each task
// process, which of their sections (task.kwargs["uids"], a Matcher).

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
class ArgumentContainer;
}  // namespace tolvar::cli

namespace tolvar::runvex {
class Job;
class Task;
}  // namespace tolvar::runvex

namespace tolvar::runvex::plugins {

/// A predicate over section names: accepts exactly the names it was built
/// with. The task manager hands the names to the test script
/// (TOLVAR_UIDS) by reading its attribute "args".
class TOLVAR_API Matcher : public Object {
 public:
  /// Duplicates collapse (by Python equality); the first place is kept.
  explicit Matcher(std::span<const Value> values);
  Matcher(std::initializer_list<Value> values)
      : Matcher(std::span<const Value>(values.begin(), values.size())) {}

  /// Whether at least one of `values` is accepted; false for none.
  bool operator()(std::span<const Value> values) const;
  bool operator()(std::initializer_list<Value> values) const {
    return (*this)(std::span<const Value>(values.begin(), values.size()));
  }

  /// The accepted names, each once, in the order first given.
  const List& args() const { return args_; }

  std::string type_name() const override { return "Matcher"; }
  /// "args" (a list); anything else is an AttributeError.
  Value getattr(std::string_view name) const override;
  /// "Matcher({'t1', 'common_setup'})", "Matcher(set())" for no names.
  std::string repr() const override;
  std::string str() const override { return repr(); }

 private:
  List args_;
};

class TOLVAR_API RerunPlugin : public BasePlugin {
 public:
  static constexpr std::string_view kFileName = "rerun.results";
  /// Read from an archive at most this much of the member.
  static constexpr std::size_t kArchiveMemberLimit = 64u << 20;
  using BasePlugin::BasePlugin;

  /// Adds the group "Rerun" (file and task options exclusive, then the
  /// condition option) and returns it.
  static cli::ArgumentContainer& configure_parser(cli::ArgumentParser& parser,
                                                  bool legacy_cli);

  /// Builds the condition (job.rerun_condition) and the plan from the
  /// rerun file or the task specifications; a non-empty plan becomes
  /// runtime.job.rerun_dict. A rerun file that cannot be read is a
  /// WARNING and an empty plan. Throws ValueError for "PASSED" in the
  /// condition, KeyError for an entry without testscript, TypeError or
  /// AttributeError for content of the wrong shape (entries planned
  /// before stay in dict()).
  void pre_job(Job& job);
  /// Puts a Matcher over the planned sections into task.kwargs["uids"]
  /// (and null into "groups") when the plan has an entry for this task id
  /// and test script that names sections; otherwise (and when pre_job made
  /// no plan) leaves the task alone.
  void pre_task(Task& task);
  /// Writes "rerun.results" into the run-information directory. The file
  /// appears whole: the header and the body, or the header alone when
  /// reading the result tree fails (that error is then thrown).
  void post_job(Job& job);

  // The fields pre_job creates; nullopt before it ran (or where it
  // stopped first).
  /// The result names that select a testcase or a whole task.
  const std::optional<std::vector<std::string>>& condition() const {
    return condition_;
  }
  /// The rerun_file option's value.
  const std::optional<Value>& file() const { return file_; }
  /// The rerun_tasks option's value: a list of lists of words.
  const std::optional<Value>& arg_tasks() const { return arg_tasks_; }
  /// The plan: task id -> {testscript, sections?}, in plan order.
  const std::optional<Dict>& dict() const { return dict_; }

  /// condition, file, arg_tasks, dict (AttributeError until pre_job made
  /// them); the rest as BasePlugin.
  Value getattr(std::string_view name) const override;

 private:
  void plan_from_file(const std::string& path);
  void plan_from_tasks(const Value& specifications);
  bool in_condition(const Value& value) const;

  std::optional<std::vector<std::string>> condition_;
  std::optional<Value> file_;
  std::optional<Value> arg_tasks_;
  std::optional<Dict> dict_;
};

/// The four comment lines that open every rerun file.
TOLVAR_API std::string_view rerun_file_header();

/// The body of a rerun file for a finished job's result tree (as
/// job.details() gives it): one YAML document in the Python writer's
/// default form. Throws KeyError for a missing field the file needs
/// (tasks, a task's id or sections, a section's type, a counted section's
/// result, a testcase's id), TypeError for a field of the wrong kind.
TOLVAR_API std::string rerun_file_body(const Value& details);

/// The parsed content of a rerun file: a plain path, or, for a path that
/// ends in ".zip" in any case, the top-level member "rerun.results" of
/// that archive (at most RerunPlugin::kArchiveMemberLimit bytes, else
/// ValueError naming the archive and the member). Throws the OSError
/// kind that fits, ValueError for a bad archive, a missing member or bad
/// YAML.
TOLVAR_API Value read_rerun_file(const std::string& path);

}  // namespace tolvar::runvex::plugins
