#pragma once
// A per-plugin reporter that records the ad-hoc sections opened through it
// and how each ended, for tests of what reports its work section by
// section. Its top is the recording stand-in of the reporter component,
// which has no client.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/reporter/recording.hpp"

namespace tolvar::scourby::testing {

/// One section: "R1 passed", "R2 failed: reason", "R3 errored: ...".
using Sections = std::vector<std::string>;

class RecordingContext : public runvex::PluginContext {
 public:
  RecordingContext(std::string name, Sections& sections)
      : name_(std::move(name)), sections_(&sections) {}
  RecordingContext& enter() override { return *this; }
  bool exit(std::exception_ptr error) override {
    if (error) mark("errored", Value(exception_line(error)));
    std::string line = name_ + " " + (kind_.empty() ? "passed" : kind_);
    if (!reason_.empty()) line += ": " + reason_;
    sections_->push_back(line);
    return false;
  }
  void errored(Value reason, Value) override { mark("errored", reason); }
  void failed(Value reason, Value) override { mark("failed", reason); }
  void skipped(Value reason, Value) override { mark("skipped", reason); }
  const std::optional<results::Result>& result() const override {
    return result_;
  }

 private:
  void mark(std::string kind, const Value& reason) {
    kind_ = std::move(kind);
    reason_ = reason.is_null() ? "" : reason.str();
  }
  std::string name_;
  Sections* sections_;
  std::string kind_;
  std::string reason_;
  std::optional<results::Result> result_;
};

class SectionRecorder : public runvex::testing::RecordingReporter {
 public:
  using RecordingReporter::RecordingReporter;
  std::unique_ptr<runvex::PluginContext> report(
      std::string name, runvex::ReportOptions) override {
    return std::make_unique<RecordingContext>(std::move(name), sections);
  }

  Sections sections;
};

}  // namespace tolvar::scourby::testing
