#pragma once
// Stand-ins for the reporter where a test needs one but not what it
// reports: a reporter component that hands out per-plugin reporters only
// recording what is asked of them (the real reporter is tested on its own).

#include <memory>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/reporter/context.hpp"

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

}  // namespace tolvar::runvex::testing
