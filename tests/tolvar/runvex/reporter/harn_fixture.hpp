#pragma once
// What the reporter tests share: a hand-built run (runtime, options parsed
// by the real parser, a job file in a per-test directory), the caller-owned
// objects the contexts read (plugins, sections, stage objects), and a real
// report server and client.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/reporter/harn.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex::testing {

/// An object with exactly the attributes it was given; any other name is
/// an AttributeError, as for an object that lacks it.
class Thing : public Object {
 public:
  Thing(std::string type, Dict attributes)
      : type_(std::move(type)), attributes_(std::move(attributes)) {}
  std::string type_name() const override { return type_; }
  Value getattr(std::string_view name) const override {
    if (const Value* value = attributes_.find(name)) return *value;
    return Object::getattr(name);
  }
  void setattr(std::string_view name, Value value) override {
    attributes_.set(std::string(name), std::move(value));
  }
  void erase(std::string_view name) { attributes_.erase(name); }

 private:
  std::string type_;
  Dict attributes_;
};

/// A section object as a plugin would hand it to child(): `uid` and a
/// `source` with `name` and `location`, plus whatever `extra` adds.
inline std::shared_ptr<Thing> make_section(std::string type, std::string uid,
                                           Dict extra = {}) {
  Dict attributes{
      {"uid", uid},
      {"source", Dict{{"name", "/suite/checks.py"}, {"location", 42}}}};
  for (std::size_t i = 0; i < extra.size(); ++i) {
    attributes.set(extra.key_at(i), extra.value_at(i));
  }
  return std::make_shared<Thing>(std::move(type), std::move(attributes));
}

/// A plugin as the plugin base sets it up (uid, name, context_type), with
/// the attributes it sets itself (logfile) given as `extra`. A uid or
/// context_type in `extra` replaces the identity's; a null uid leaves the
/// plugin without one, as before its first run.
class TestPlugin : public Component, public Plugin {
 public:
  TestPlugin(Runtime& runtime, Dict extra = {}) : Component(runtime) {
    attributes_ = Dict{{"uid", "LogPlugin"},
                       {"name", "LogPlugin"},
                       {"context_type", "plugin"}};
    for (std::size_t i = 0; i < extra.size(); ++i) {
      attributes_.set(extra.key_at(i), extra.value_at(i));
    }
    if (const Value& uid = attributes_.at("uid"); !uid.is_null()) {
      set_identity(attributes_.at("context_type").str(),
                   results::TestableId(uid.str()));
    }
  }
  std::string type_name() const override { return "TestPlugin"; }
  std::string name() const override { return attributes_.at("name").str(); }
  Value getattr(std::string_view name) const override {
    if (const Value* value = attributes_.find(name)) return *value;
    return Component::getattr(name);
  }
  void setattr(std::string_view name, Value value) override {
    attributes_.set(std::string(name), std::move(value));
  }
  void run(Object&, module::Stage, PluginReporter&) override {}
  bool enabled() const override { return true; }
  bool has_errors() const override { return false; }
  void set_enabled(bool) override {}
  Component& component() override { return *this; }

 private:
  Dict attributes_;
};

/// An object whose text form throws `E`: a value the client cannot send.
template <class E>
class Unsendable : public Object {
 public:
  std::string type_name() const override { return "Unsendable"; }
  std::string str() const override { throw E("cannot write this value"); }
  std::string repr() const override { throw E("cannot write this value"); }
};

/// The keys of `node` that are among `known`, in the node's order: what a
/// record contributed to a node that also holds the server's own fields.
inline std::vector<std::string> keys_among(
    const Dict& node, const std::vector<std::string>& known) {
  std::vector<std::string> found;
  for (const Value& key : node.keys()) {
    for (const std::string& k : known) {
      if (key.is_text() && key.as_text() == k) found.push_back(k);
    }
  }
  return found;
}

/// A run built by hand: a runtime whose run directory and job file live in
/// a per-test directory, with runtime.args filled by the real parser.
class HarnTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Overrides set by an earlier test must not leak into this one.
    configuration().reload();
    rundir_ = dir() / "runinfo";
    std::filesystem::create_directory(rundir_);
    runtime_.set_directory(rundir_.string());
    jobfile_ = dir() / "nightly_job.py";
    std::ofstream(jobfile_) << "def main(runtime):\n    pass\n";
    job_.name = "nightly_job";
    job_.file = jobfile_.string();
    runtime_.set_job(&job_);
    parse({});
  }

  void TearDown() override { configuration().reload(); }

  /// runtime.args as "tolvar run job" would leave it for these words.
  void parse(const std::vector<std::string>& words, bool legacy_cli = true) {
    cli::ArgumentParser parser(cli::ParserOptions{.prog = "tolvar run job"});
    HarnReporter::configure_parser(parser, legacy_cli);
    runtime_.args() = parser.parse_args(words);
  }

  /// A reporter over the current options, started and wired into the
  /// runtime.
  HarnReporter& start_reporter(RunDescription given = {}) {
    reporter_ = std::make_unique<HarnReporter>(runtime_, std::move(given));
    runtime_.set_reporter(reporter_.get());
    reporter_->start();
    return *reporter_;
  }

  tolvar::reporter::ReportClient& client() { return *reporter_->client(); }
  /// The result tree as the server holds it now.
  Value tree() { return client().get_report(); }

  /// A test suite for plugin and section records to go into, as the job
  /// context would open it.
  void open_suite() { client().start_testsuite(Dict{{"name", job_.name}}); }

  // Reading the tree: the test suite's node, each node holding its records'
  // fields merged, its extras, and its plugins and sections.
  bool suite_started() { return !tree().as_dict().empty(); }
  Dict suite_node() { return tree().as_dict(); }
  static std::vector<Dict> children(const Dict& node, const char* kind) {
    std::vector<Dict> found;
    if (const Value* list = node.find(kind)) {
      for (const Value& child : list->as_list())
        found.push_back(child.as_dict());
    }
    return found;
  }
  std::vector<Dict> plugin_nodes() { return children(suite_node(), "plugins"); }
  static std::vector<Dict> section_nodes(const Dict& parent) {
    return children(parent, "sections");
  }
  static bool is_closed(const Dict& node) {
    return node.get("stoptime").truthy();
  }

  std::filesystem::path rundir_;
  std::filesystem::path jobfile_;
  Runtime runtime_;
  Job job_{runtime_};
  std::unique_ptr<HarnReporter> reporter_;
};

}  // namespace tolvar::runvex::testing
