/*
 * Checks that plugin stages and scopes behave as fixed, shared objects whose conversions and links
 * lead back to the same few members. Where identity matters the tests compare addresses, so a
 * conversion that handed out a copy would fail even if its text were right. Valid members and
 * refused texts are driven by tables, with the row's text or name in the failure trace. The last
 * tests tie the stages to the core module's stage list and to the registered module's marker.
 */
#include "tolvar/runvex/plugins/stages.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"

namespace tolvar::runvex::plugins {
namespace {

std::vector<std::string> values_of(std::span<const PluginStage> members) {
  std::vector<std::string> out;
  for (const PluginStage& member : members) out.emplace_back(member.value());
  return out;
}

TEST(PluginStage, IteratesInRunOrder) {
  EXPECT_EQ(values_of(PluginStage::members()),
            (std::vector<std::string>{"pre_job", "post_job", "pre_task",
                                      "post_task"}));
  // The size is asserted because the next two lines index the span, which does no bounds check of
  // its own.
  ASSERT_EQ(Scope::members().size(), 2u);
  EXPECT_EQ(&Scope::members()[0], &Scope::job);
  EXPECT_EQ(&Scope::members()[1], &Scope::task);
}

TEST(PluginStage, DerivedPropertiesFollowTheValue) {
  struct Row {
    // References keep the address of the real member, which the identity check in the loop depends
    // on.
    const PluginStage& stage;
    const char* value;
    bool is_pre;
    const Scope& scope;
    const PluginStage& counterpart;
  };
  const Row rows[] = {
      {PluginStage::pre_job, "pre_job", true, Scope::job,
       PluginStage::post_job},
      {PluginStage::post_job, "post_job", false, Scope::job,
       PluginStage::pre_job},
      {PluginStage::pre_task, "pre_task", true, Scope::task,
       PluginStage::post_task},
      {PluginStage::post_task, "post_task", false, Scope::task,
       PluginStage::pre_task},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(row.stage.value(), row.value);
    EXPECT_EQ(row.stage.name(), row.value);
    EXPECT_EQ(row.stage.is_pre(), row.is_pre);
    // Two bools that differ mean exactly one of them is true, so no stage can be both or neither.
    EXPECT_NE(row.stage.is_post(), row.stage.is_pre());
    EXPECT_EQ(row.stage.scope(), row.scope);
    // Identity and value text agree.
    EXPECT_EQ(&row.stage.scope(), &row.scope);
    EXPECT_EQ(row.stage.scope().value(), row.scope.value());
    EXPECT_EQ(row.stage.counterpart(), row.counterpart);
    // Going across twice must end at the start: pre_job leads to post_job and back to pre_job.
    EXPECT_EQ(row.stage.counterpart().counterpart(), row.stage);
  }
}

TEST(PluginStage, ConvertsExactTextsAndMembers) {
  EXPECT_EQ(&PluginStage::from("pre_job"), &PluginStage::pre_job);
  EXPECT_EQ(&PluginStage::from(std::string("post_task")),
            &PluginStage::post_task);
  EXPECT_EQ(&PluginStage::from(PluginStage::post_task),
            &PluginStage::post_task);
  EXPECT_EQ(&Scope::from("task"), &Scope::task);
  EXPECT_EQ(&Scope::from(Scope::job), &Scope::job);
  EXPECT_EQ(&Scope::from(PluginStage::pre_task.scope().value()), &Scope::task);
}

TEST(PluginStage, IsTheMemberOfTheCoresStageOfTheSameName) {
  // The loop runs over the core's own list, so a stage added there without a plugin member of the
  // same text fails here.
  for (module::Stage stage : module::kStages) {
    SCOPED_TRACE(std::string(module::stage_name(stage)));
    EXPECT_EQ(PluginStage::from(stage).value(), module::stage_name(stage));
  }
}

TEST(PluginStage, RefusesTextsThatAreNoValue) {
  struct Row {
    const char* name;
    std::string text;
    bool as_scope;
    std::string message;
  };
  // Near misses show that matching is exact: case is not folded, blanks are not trimmed, and a
  // scope's text is no stage or the reverse.
  const Row rows[] = {
      {"capital initial", "Pre_job", false,
       "'Pre_job' is not a valid PluginStage"},
      {"hyphen", "pre-job", false, "'pre-job' is not a valid PluginStage"},
      {"bare scope", "job", false, "'job' is not a valid PluginStage"},
      {"empty", "", false, "'' is not a valid PluginStage"},
      {"trailing blank", "pre_job ", false,
       "'pre_job ' is not a valid PluginStage"},
      {"scope in capitals", "TASK", true, "'TASK' is not a valid Scope"},
      {"stage as scope", "pre_task", true, "'pre_task' is not a valid Scope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      if (row.as_scope) {
        Scope::from(row.text);
      } else {
        PluginStage::from(row.text);
      }
      // Reached only when the conversion returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message.c_str());
    }
  }
}

TEST(PluginStage, PrintsAsEnumMembers) {
  std::ostringstream out;
  out << PluginStage::pre_task << " " << Scope::job;
  EXPECT_EQ(out.str(), "PluginStage.pre_task Scope.job");
}

TEST(PluginStage, ModuleCarriesTheInfrastructureMarker) {
  const module::Module& stages = module::load("tolvar.runvex.plugins.stages");
  EXPECT_EQ(stages.attribute("__runvex_infra__"), Value(true));
}

}  // namespace
}  // namespace tolvar::runvex::plugins
