#pragma once
// What the plugin tests share: a per-test directory, a runtime with a
// started process-shared manager, a job and a task, and a reporter
// component and a per-plugin reporter that only record what is asked of
// them (the real reporter is tested on its own).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/synchro.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex::testing {

class StubReporter : public Reporter {
 public:
  using Reporter::Reporter;
  std::string type_name() const override { return "StubReporter"; }
  void start() override {}
  void stop() override {}
  std::unique_ptr<JobContext> child() override { return nullptr; }
  std::unique_ptr<PluginReporter> plugin(Plugin&, Object&) override {
    return nullptr;
  }
  Value details() override { return {}; }
  reporter::ReportClient* client() override { return nullptr; }
};

/// Records start and stop calls and how often `started` was read.
class RecordingReporter : public PluginReporter {
 public:
  explicit RecordingReporter(Reporter& top) : PluginReporter(top) {}
  void start() override {
    calls.push_back("start");
    started_ = true;
  }
  void stop() override {
    calls.push_back("stop");
    started_ = false;
    if (fail_stop) throw RuntimeError("the reporter's stop broke");
  }
  bool started() const override {
    ++started_reads;
    return started_;
  }
  std::unique_ptr<PluginContext> report(std::string, ReportOptions) override {
    throw NotImplementedError("not used by these tests");
  }
  std::unique_ptr<SectionReporter> child(ObjectRef) override {
    throw NotImplementedError("not used by these tests");
  }

  std::vector<std::string> calls;
  mutable int started_reads = 0;
  bool fail_stop = false;

 private:
  bool started_ = false;
};

using test_support::LogCapture;
using test_support::LogEntry;

/// A runtime as the run sequence sets it up before building plugins.
class PluginTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    synchro_ = std::make_shared<Synchro>();
    synchro_->start();
    runtime_.set_synchro(synchro_);
    job_.name = "demo";
  }

  /// Where a test has its run directory: "run" in the test's directory.
  std::filesystem::path run_dir() const { return dir() / "run"; }

  /// Builds the registered class as the plugin manager does and adds it to
  /// runtime.plugins.
  plugins::BasePlugin& build(std::string_view module_path,
                             std::string_view class_name) {
    const module::ClassSpec& spec = module::find_class(module_path, class_name);
    owned_.push_back(spec.construct(runtime_));
    auto* plugin = dynamic_cast<plugins::BasePlugin*>(owned_.back().get());
    EXPECT_NE(plugin, nullptr) << class_name << " is not a BasePlugin";
    runtime_.plugins().push_back(plugin);
    return *plugin;
  }

  // Keeps the plugin base's ERROR entries of tests that do not look at
  // them off the console.
  LogCapture quiet_{"tolvar.runvex.plugins.bases"};
  Runtime runtime_;
  std::shared_ptr<Synchro> synchro_;
  StubReporter top_{runtime_};
  RecordingReporter reporter_{top_};
  Job job_{runtime_};
  Task task_{"Task-1", "script.py", {}};
  std::vector<std::unique_ptr<Component>> owned_;
};

}  // namespace tolvar::runvex::testing
