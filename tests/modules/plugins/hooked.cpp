// Plugins for the plugin base's tests. Their hooks take each form the
// registry knows, record what they were given, and then do what the test
// asked through the attribute "<stage>_action".

#include <memory>
#include <string>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar_test {

namespace {

using tolvar::List;
using tolvar::Value;
using tolvar::runvex::Job;
using tolvar::runvex::PluginReporter;
using tolvar::runvex::Runtime;
using tolvar::runvex::Task;
using tolvar::runvex::plugins::BasePlugin;
using tolvar::runvex::plugins::PluginStage;

class Recorder : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;

  void pre_job(Job& job, PluginReporter& reporter) {
    // Recorded before the action runs, so a hook that throws still shows up in "calls".
    record("pre_job(" + job.name + ", reporter)");
    act("pre_job", &reporter);
  }
  void post_job() {
    record("post_job()");
    act("post_job", nullptr);
  }
  void pre_task(Task& task) {
    record("pre_task(" + task.taskid + ")");
    act("pre_task", nullptr);
  }

  Value getattr(std::string_view name) const override {
    if (name == "calls") return calls_;
    return BasePlugin::getattr(name);
  }
  void setattr(std::string_view name, Value value) override {
    // Any name with this ending is taken, including "handler_action", which belongs to no stage.
    // The value is only stored here and takes effect when a hook or the error handler looks it up.
    if (name.ends_with("_action")) {
      actions_.set(std::string(name), std::move(value));
      return;
    }
    BasePlugin::setattr(name, std::move(value));
  }

 protected:
  void record(std::string call) { calls_.push_back(std::move(call)); }
  std::string action(const std::string& name) const {
    return actions_.get(name, "").str();
  }

 private:
  // The action is matched by its beginning and its end separately, so one value can ask for two
  // things: "start, then raise" starts the reporter and then throws. The reporter is null except
  // from pre_job, so actions beginning with "start" are for that stage only.
  void act(const std::string& stage, PluginReporter* reporter) {
    std::string what = action(stage + "_action");
    if (what.starts_with("start")) reporter->start();
    if (what.ends_with("raise")) {
      // The number runs on across all stages of one instance: a raise in pre_job followed by one
      // in post_job gives "boom in pre_job #1" and "boom in post_job #2".
      throw tolvar::ValueError("boom in " + stage + " #" +
                               std::to_string(++raised_));
    }
    if (what.ends_with("interrupt")) throw tolvar::KeyboardInterrupt();
    if (what.ends_with("exit")) throw tolvar::SystemExit(3);
  }

  List calls_;
  tolvar::Dict actions_;
  int raised_ = 0;
};

// Handles its errors itself: records them, or fails when told to.
class OwnErrors : public Recorder {
 public:
  using Recorder::Recorder;
  void error_handler(const PluginStage& stage,
                     std::exception_ptr error) override {
    // Goes into the same list as the hook calls, so a test can see that the handler ran after the
    // hook that failed. It is written before the possible throw below, so a handler that breaks is
    // on record too.
    record("error_handler(" + std::string(stage.value()) + ", " +
           tolvar::exception_line(error) + ")");
    if (action("handler_action") == "raise") {
      throw tolvar::RuntimeError("the error handler broke");
    }
  }
};

class Hookless : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
};

// A plugin with its own parser, which knows "--color VALUE".
class WithParser : public BasePlugin {
 public:
  explicit WithParser(Runtime& runtime) : BasePlugin(runtime) {
    auto parser = std::make_unique<tolvar::cli::ArgumentParser>(
        tolvar::cli::ParserOptions{.prog = "with-parser", .add_help = false});
    // The option has to be added before set_parser, because the move leaves the local pointer
    // null.
    parser->add_argument({"--color"});
    set_parser(std::move(parser));
  }
};

}  // namespace

}  // namespace tolvar_test

TOLVAR_MODULE("tolvar_test.plugins.hooked") {
  m.add_class<tolvar_test::Recorder>("Recorder");
  m.add_class<tolvar_test::OwnErrors>("OwnErrors");
  m.add_class<tolvar_test::Hookless>("Hookless");
  m.add_class<tolvar_test::WithParser>("WithParser");
}
