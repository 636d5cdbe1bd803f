/*
 * Holds the scopes and plugin stages as two constant tables and converts between them, their text
 * and the module system's stage values. The from() lookups return references into these tables, so
 * callers share the same few objects and never own one. A stage works out its scope and its
 * counterpart from its own text and then looks the result up through from(). The texts must
 * therefore keep the form "pre_" or "post_" followed by a scope's text.
 */
#include "tolvar/runvex/plugins/stages.hpp"

#include <ostream>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::runvex::plugins {

namespace {

// Python's wording, so a job file sees the error it would expect.
[[noreturn]] void not_a_member(std::string_view value, const char* enum_name) {
  throw ValueError(pytext::str_repr(value) + " is not a valid " + enum_name);
}

// The search resumes behind each match, so inserted text is not searched again. With "pre_job",
// "pre" and "post", the match at 0 appends "post", start becomes 3 and the tail "_job" completes
// "post_job". The searched text must not be empty, or start would never advance.
std::string replace_all(std::string_view text, std::string_view from,
                        std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;
       start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  return out.append(text.substr(start));
}

}  // namespace

// Constant initialization puts the table in place before any dynamic initializer runs. The
// references below pick members by index, so a change of order must be made in both.
constinit const std::array<Scope, 2> Scope::members_ = {Scope("job"),
                                                        Scope("task")};
const Scope& Scope::job = Scope::members_[0];
const Scope& Scope::task = Scope::members_[1];

std::span<const Scope> Scope::members() { return members_; }

// The match is exact and case-sensitive. No return is needed after the loop because not_a_member
// always throws.
const Scope& Scope::from(std::string_view value) {
  for (const Scope& member : members_) {
    if (member.value() == value) return member;
  }
  not_a_member(value, "Scope");
}

constinit const std::array<PluginStage, 4> PluginStage::members_ = {
    PluginStage("pre_job"), PluginStage("post_job"), PluginStage("pre_task"),
    PluginStage("post_task")};
const PluginStage& PluginStage::pre_job = PluginStage::members_[0];
const PluginStage& PluginStage::post_job = PluginStage::members_[1];
const PluginStage& PluginStage::pre_task = PluginStage::members_[2];
const PluginStage& PluginStage::post_task = PluginStage::members_[3];

std::span<const PluginStage> PluginStage::members() { return members_; }

const PluginStage& PluginStage::from(std::string_view value) {
  for (const PluginStage& member : members_) {
    if (member.value() == value) return member;
  }
  not_a_member(value, "PluginStage");
}

// The assertion compares only the number of stages. Reordering either list alone would still
// compile and return the wrong stage.
const PluginStage& PluginStage::from(module::Stage stage) {
  // Both list the stages in run order.
  static_assert(module::kStageCount == std::tuple_size_v<decltype(members_)>);
  return members_[static_cast<std::size_t>(stage)];
}

bool PluginStage::is_pre() const { return value_.starts_with("pre"); }

bool PluginStage::is_post() const { return value_.starts_with("post"); }

// For "pre_task" the last underscore is at 3, so "task" is looked up.
const Scope& PluginStage::scope() const {
  std::size_t last = value_.rfind('_');
  return Scope::from(last == std::string_view::npos ? value_
                                                    : value_.substr(last + 1));
}

// Anything that is not a "pre" stage is taken as a "post" stage, which holds for the four table
// entries. Each has its partner in the table, so the lookup succeeds.
const PluginStage& PluginStage::counterpart() const {
  std::string other = is_pre() ? replace_all(value_, "pre", "post")
                               : replace_all(value_, "post", "pre");
  return from(std::string_view(other));
}

std::ostream& operator<<(std::ostream& out, const Scope& scope) {
  return out << "Scope." << scope.name();
}

std::ostream& operator<<(std::ostream& out, const PluginStage& stage) {
  return out << "PluginStage." << stage.name();
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.stages") {
  m.attribute("__runvex_infra__", true);
}
