#pragma once
// What the plugin tests share: a per-test directory, and a runtime with a
// started process-shared manager, a job, a task and the recording stand-ins
// of the reporter (the real reporter is tested on its own).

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
#include "tolvar/runvex/reporter/recording.hpp"
#include "tolvar/runvex/synchro.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex::testing {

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
