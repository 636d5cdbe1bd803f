/*
 * Checks how plugin configuration becomes plugins that run. plugin_entries turns a YAML mapping
 * into entries, load sorts them and finds their classes, build constructs them into the runtime,
 * and run_stage calls them for one stage. The order is fixed, since build needs the loaded classes
 * and run_stage the built plugins. Small classes registered as a built-in module serve as the
 * plugins and note their calls in the shared vector ran, which the fixture empties before a test.
 */
#include "tolvar/runvex/plugin_manager.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/reporter/recording.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex {
namespace {

using test_support::expect_error;

// What the probes did, in order: "<class>:<stage>".
std::vector<std::string> ran;

// A plugin that only notes each stage it is run for.
class Probe : public Component, public Plugin {
 public:
  using Component::Component;
  void run(Object&, module::Stage stage, PluginReporter&) override {
    ran.push_back(class_name() + ":" + std::string(module::stage_name(stage)));
  }
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  bool has_errors() const override { return false; }
  Component& component() override { return *this; }
  std::string name() const override { return class_name(); }

 private:
  bool enabled_ = true;
};

// A configured class that is no plugin.
class Stranger : public Component {
 public:
  using Component::Component;
};

constexpr const char* kModule = "tolvar_test.plugin_manager";

// The initialiser of a function-local static runs once per process, so SetUp can call this for
// every test while the module is registered a single time.
void register_probes() {
  static bool done = [] {
    module::register_builtin(kModule, [](module::ModuleBuilder& m) {
      for (const char* name : {"First", "Second", "Third"}) m.add_class<Probe>(name);
      m.add_class<Stranger>("Stranger");
    });
    return true;
  }();
  (void)done;
}

// The reporter a stage's plugins report through, handing out a recording
// per-plugin reporter.
class HandingReporter : public testing::StubReporter {
 public:
  using StubReporter::StubReporter;
  std::unique_ptr<PluginReporter> plugin(Plugin&, Object&) override {
    return std::make_unique<testing::RecordingReporter>(*this);
  }
};

PluginEntry entry(const char* name, std::int64_t order = 0, bool enabled = true) {
  return PluginEntry{name, kModule, order, enabled, nullptr};
}

std::vector<std::string> names_of(const std::vector<PluginEntry>& entries) {
  std::vector<std::string> out;
  for (const PluginEntry& e : entries) out.push_back(e.name);
  return out;
}

class PluginManagerTest : public ::testing::Test {
 protected:
  // The module must be registered before a test loads from it. ran and the interrupt flag outlive
  // a test, so both are reset here; a flag left raised would end the next test's stage at its
  // first checkpoint.
  void SetUp() override {
    register_probes();
    ran.clear();
    interrupt::clear();
    runtime_.set_reporter(&reporter_);
  }
  void TearDown() override { interrupt::clear(); }

  // Stays first: members are constructed in this order, and the three below take the runtime in
  // their constructors. It is also destroyed after them.
  Runtime runtime_;
  HandingReporter reporter_{runtime_};
  Job job_{runtime_};
  PluginManager manager_{runtime_};
};

TEST(PluginEntries, ReadsEachEntryInFileOrderAndLeavesOutTheRemovedOnes) {
  // A null value, as in 'Gone: ~', removes the entry. Late keeps its place in front despite order
  // 20, because sorting is left to load.
  std::vector<PluginEntry> entries = plugin_entries(yaml::load(
      "{Late: {module: a.b, order: 20}, Gone: ~, Idle: {module: c, enabled: false},"
      " Plain: {module: d}}"));
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"Late", "Idle", "Plain"}));
  EXPECT_EQ(entries[0].module, "a.b");
  EXPECT_EQ(entries[0].order, 20);
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_FALSE(entries[1].enabled);
  EXPECT_EQ(entries[2].order, 0);
  EXPECT_EQ(entries[2].spec, nullptr);
  // A default-constructed Value gives no entries, not the 'must be a mapping' error that a list
  // gets.
  EXPECT_TRUE(plugin_entries(Value()).empty());
}

TEST(PluginEntries, AnEntryThatCannotBeReadIsNamed) {
  // A module that is absent, empty or not text gives one and the same message. An order of 1.5 is
  // refused, not rounded.
  const std::pair<const char*, std::string> rows[] = {
      {"[a, b]", "configuration: 'plugins' must be a mapping"},
      {"{P: 3}", "configuration: plugin 'P' must be a mapping"},
      {"{P: {order: 1}}", "configuration: plugin 'P' has no 'module'"},
      {"{P: {module: ''}}", "configuration: plugin 'P' has no 'module'"},
      {"{P: {module: [x]}}", "configuration: plugin 'P' has no 'module'"},
      {"{P: {module: m, order: first}}", "configuration: plugin 'P': 'order' must be an integer"},
      {"{P: {module: m, order: 1.5}}", "configuration: plugin 'P': 'order' must be an integer"},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text);
    expect_error([&] { plugin_entries(yaml::load(text)); }, "ValueError", message);
  }
}

TEST_F(PluginManagerTest, LoadSortsByOrderKeepingTheFileOrderOfEquals) {
  // Orders 5, 1, 5: Second moves to the front, and First stays ahead of Third because equal orders
  // keep their given sequence, which calls for a stable sort.
  manager_.load({entry("First", 5), entry("Second", 1), entry("Third", 5)});
  EXPECT_EQ(names_of(manager_.entries()),
            (std::vector<std::string>{"Second", "First", "Third"}));
  for (const PluginEntry& e : manager_.entries()) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.spec, nullptr);
    EXPECT_EQ(e.spec->path(), std::string(kModule) + "." + e.name);
  }
}

TEST_F(PluginManagerTest, AClassThatCannotBeLoadedIsNamedWithItsModule) {
  // The lookup's own error is taken first and its text appended to the expected message, so the
  // test fixes what load adds and not the wording of find_class.
  const std::exception_ptr missing =
      test_support::error_of([] { module::find_class(kModule, "Nope"); });
  ASSERT_TRUE(missing);
  expect_error([&] { manager_.load({entry("First"), entry("Nope")}); }, "ImportError",
               "cannot load plugin class 'Nope' from module 'tolvar_test.plugin_manager': " +
                   text_of(missing));
  // First could be loaded, yet it is not kept: one failing entry leaves the manager empty.
  EXPECT_TRUE(manager_.entries().empty());
}

TEST_F(PluginManagerTest, BuildAddsEveryPluginToTheRuntimeWithItsEnabledFlag) {
  // A disabled plugin is constructed like the others and carries the flag; build does not leave it
  // out.
  manager_.load({entry("First"), entry("Second", 0, false)});
  manager_.build();
  ASSERT_EQ(runtime_.plugins().size(), 2u);
  EXPECT_EQ(runtime_.plugins()[0]->name(), "First");
  EXPECT_TRUE(runtime_.plugins()[0]->enabled());
  EXPECT_EQ(runtime_.plugins()[1]->name(), "Second");
  EXPECT_FALSE(runtime_.plugins()[1]->enabled());
}

TEST_F(PluginManagerTest, AClassThatIsNoPluginIsRefusedAtBuild) {
  manager_.load({entry("Stranger")});
  expect_error([&] { manager_.build(); }, "TypeError",
               "plugin class 'tolvar_test.plugin_manager.Stranger' does not derive from the "
               "plugin base");
  EXPECT_TRUE(runtime_.plugins().empty());
}

// Each plugin tears down after the plugins that came later have.
TEST_F(PluginManagerTest, PreStagesRunInOrderAndPostStagesInReverse) {
  manager_.load({entry("Third", 3), entry("First", 1), entry("Second", 2)});
  manager_.build();
  int checkpoints = 0;
  auto count = [&] { ++checkpoints; };
  using module::Stage;
  for (Stage stage : {Stage::pre_job, Stage::pre_task, Stage::post_task, Stage::post_job})
    manager_.run_stage(job_, stage, count);
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "First:pre_job", "Second:pre_job", "Third:pre_job",      //
                     "First:pre_task", "Second:pre_task", "Third:pre_task",   //
                     "Third:post_task", "Second:post_task", "First:post_task",  //
                     "Third:post_job", "Second:post_job", "First:post_job"}));
  // Before each plugin and after the last.
  EXPECT_EQ(checkpoints, 4 * 4);
}

TEST_F(PluginManagerTest, AnInterruptEndsTheStageAtTheNextPlugin) {
  manager_.load({entry("First"), entry("Second")});
  manager_.build();
  int checkpoints = 0;
  // Call 1 comes before First and call 2 before Second, so throwing on the second call lets
  // exactly one plugin run.
  auto interrupt_after_first = [&] {
    if (++checkpoints == 2) throw KeyboardInterrupt();
  };
  EXPECT_THROW(manager_.run_stage(job_, module::Stage::pre_job, interrupt_after_first), KeyboardInterrupt);
  EXPECT_EQ(ran, std::vector<std::string>{"First:pre_job"});

  // By default the checkpoint is the interrupt flag's.
  ran.clear();
  // With the flag up before the stage starts, the checkpoint ahead of the first plugin already
  // throws, so ran stays empty.
  interrupt::raise_flag(SIGINT);
  EXPECT_THROW(manager_.run_stage(job_, module::Stage::post_job), KeyboardInterrupt);
  EXPECT_TRUE(ran.empty());
}

TEST_F(PluginManagerTest, PluginsCannotRunWithoutAReporter) {
  manager_.load({entry("First")});
  manager_.build();
  // Taken away after build, so the error has to come from run_stage.
  runtime_.set_reporter(nullptr);
  expect_error([&] { manager_.run_stage(job_, module::Stage::pre_job, [] {}); }, "RuntimeError",
               "no reporter component: plugins cannot run");
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace tolvar::runvex
