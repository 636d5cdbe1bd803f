#pragma once
// What the result-file plugin tests share: a hand-built run in a per-test
// directory (runtime, run-information component, job) whose reporter hands
// out a result tree the test writes, and builders for that tree in the
// shape job.details() gives it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/plugins/support.hpp"

namespace tolvar::runvex::testing {

/// A reporter whose details() is `tree` (counting the calls) and whose
/// client is whatever the test connects.
class TreeReporter : public StubReporter {
 public:
  using StubReporter::StubReporter;
  Value details() override {
    ++details_calls;
    return tree;
  }
  reporter::ReportClient* client() override { return client_; }

  Value tree;
  int details_calls = 0;
  reporter::ReportClient* client_ = nullptr;
};

/// A level-2 section; `logs` null leaves the attribute out.
inline Value step(std::string fullid, std::string result = "passed",
                  Value logs = {}) {
  Dict out{{"id", fullid.substr(fullid.rfind('.') + 1)},
           {"fullid", fullid},
           {"name", fullid.substr(fullid.rfind('.') + 1)},
           {"type", "Testcase"},
           {"result", result},
           {"runtime", 0.25},
           {"extra", Dict()},
           {"metadata", Dict()},
           {"sections", List()}};
  if (!logs.is_null()) out.set("logs", std::move(logs));
  return out;
}

inline Value slice(std::string file, std::int64_t begin, std::int64_t size) {
  return Dict{{"file", std::move(file)}, {"begin", begin}, {"size", size}};
}

/// A level-1 section.
inline Value section(std::string id, std::string result = "passed",
                     List steps = {}, Dict extra = {},
                     Value runtime = Value(1.5)) {
  return Dict{{"id", id},
              {"fullid", "task." + id},
              {"name", id},
              {"type", id == "common_setup"     ? "CommonSetup"
                       : id == "common_cleanup" ? "CommonCleanup"
                                                : "Testcase"},
              {"result", result},
              {"runtime", std::move(runtime)},
              {"extra", std::move(extra)},
              {"metadata", Dict()},
              {"sections", std::move(steps)}};
}

inline Value task(std::string id, List sections,
                  std::string result = "passed") {
  return Dict{{"id", id},
              {"fullid", id},
              {"name", id},
              {"testscript", "/suite/" + id + ".py"},
              {"result", result},
              {"runtime", 3.0},
              {"logfile", "TaskLog." + id},
              {"sections", std::move(sections)}};
}

inline Dict summary(std::int64_t passed = 0, std::int64_t failed = 0,
                    double success_rate = 0.0) {
  return Dict{{"passed", passed}, {"passx", 0},
              {"failed", failed}, {"errored", 0},
              {"aborted", 0},     {"blocked", 0},
              {"skipped", 0},     {"success_rate", success_rate}};
}

inline Value tree(List tasks, Dict counts = summary(),
                  Value stoptime = Value("2021-03-05T23:59:58.000001+01:00"),
                  std::string name = "nightly") {
  return Dict{{"name", std::move(name)},
              {"stoptime", std::move(stoptime)},
              {"summary", std::move(counts)},
              {"tasks", std::move(tasks)}};
}

/// A run as the run sequence has it when the post-job hooks run.
class ResultFilesTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    std::filesystem::create_directories(run_dir());
    runtime_.set_directory(run_dir().string());
    keepsake_.keepsake_dir = run_dir().string();
    runtime_.set_keepsake(&keepsake_);
    runtime_.set_job(&job_);
    runtime_.set_reporter(&tree_reporter_);
  }

  /// Builds the plugin, runs post_job; returns the error stored for it.
  std::optional<std::string> post_job(std::string_view module,
                                      std::string_view plugin_class) {
    plugins::BasePlugin& plugin = build(module, plugin_class);
    last_ = &plugin;
    plugin.run(job_, "post_job", stage_reporter_);
    Value error = plugin.errors().get("post_job", Value());
    if (error.is_null()) return std::nullopt;
    return error.str();
  }

  /// The names in `dir`, hidden ones (temporaries) included.
  static std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      out.insert(entry.path().filename().string());
    return out;
  }

  Keepsake keepsake_{runtime_};
  TreeReporter tree_reporter_{runtime_};
  RecordingReporter stage_reporter_{tree_reporter_};
  plugins::BasePlugin* last_ = nullptr;
};

}  // namespace tolvar::runvex::testing
