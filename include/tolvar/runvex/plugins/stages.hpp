#pragma once
// The points of a run at which plugin hooks are called (PluginStage) and
// what each is about (Scope). Each member is one object: compare members
// with ==, which is identity, or compare their value() texts; a member
// never equals a text. Texts become members through from().

#include <array>
#include <iosfwd>
#include <span>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::module {
enum class Stage;
}

namespace tolvar::runvex::plugins {

class TOLVAR_API Scope {
 public:
  static const Scope& job;
  static const Scope& task;

  /// The members in declaration order: job, task.
  static std::span<const Scope> members();
  /// The member whose value is exactly `value`; ValueError otherwise.
  static const Scope& from(std::string_view value);
  static const Scope& from(const Scope& member) { return member; }

  std::string_view name() const { return value_; }
  std::string_view value() const { return value_; }

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  friend bool operator==(const Scope& a, const Scope& b) { return &a == &b; }

 private:
  constexpr explicit Scope(std::string_view value) : value_(value) {}
  static const std::array<Scope, 2> members_;
  std::string_view value_;
};

class TOLVAR_API PluginStage {
 public:
  static const PluginStage& pre_job;
  static const PluginStage& post_job;
  static const PluginStage& pre_task;
  static const PluginStage& post_task;

  /// The members in iteration order: pre_job, post_job, pre_task,
  /// post_task.
  static std::span<const PluginStage> members();
  /// The member whose value is exactly `value` (letter for letter, in
  /// case); ValueError otherwise.
  static const PluginStage& from(std::string_view value);
  static const PluginStage& from(const PluginStage& member) { return member; }
  /// The member of the core's stage of the same name.
  static const PluginStage& from(module::Stage stage);

  /// Also the name of the hook that serves the stage.
  std::string_view name() const { return value_; }
  std::string_view value() const { return value_; }

  // Computed from the value text on every read, so they cannot drift from
  // the members' names.
  bool is_pre() const;
  bool is_post() const;
  const Scope& scope() const;
  /// The stage of the same scope on the other side of the hook pair.
  const PluginStage& counterpart() const;

  PluginStage(const PluginStage&) = delete;
  PluginStage& operator=(const PluginStage&) = delete;
  friend bool operator==(const PluginStage& a, const PluginStage& b) {
    return &a == &b;
  }

 private:
  constexpr explicit PluginStage(std::string_view value) : value_(value) {}
  static const std::array<PluginStage, 4> members_;
  std::string_view value_;
};

/// "Scope.task", "PluginStage.pre_job", as Python prints enum members.
TOLVAR_API std::ostream& operator<<(std::ostream& out, const Scope& scope);
TOLVAR_API std::ostream& operator<<(std::ostream& out,
                                    const PluginStage& stage);

}  // namespace tolvar::runvex::plugins
