/*
 * Drives the clean plugin inside the test process, one stage at a time. SetUp moves into the
 * test's directory and writes a clean file and a one-device testbed there, so tests can use
 * relative paths. A test sets its options, loads a testbed if it needs one, and then runs stages;
 * the plugin is built on first use and gets the job or the task, depending on the stage's name.
 * Options, job, task and plugin are members, so each stage sees what earlier ones left behind.
 */
#pragma once
// What the clean plugin's tests share: a hand-built run in a per-test
// directory, the options as the job command's parser leaves them, and a
// recording per-plugin reporter.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/runvex/plugins/scourby.hpp"
#include "tolvar/runvex/plugins/support.hpp"
#include "tolvar/scourby/recording_reporter.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"

namespace tolvar::runvex::plugins::scourby_testing {

namespace fs = std::filesystem;
using test_support::mode_of;
using Words = std::vector<std::string>;

constexpr std::string_view kModule = "tolvar.runvex.plugins.scourby";
constexpr std::string_view kLogger = "tolvar.runvex.plugins.scourby";
inline const std::string kTraceback = "Traceback (most recent call last):\n";

// Has to end in a newline, because tests append further top-level sections straight after it.
constexpr std::string_view kCleanFile =
    "# kept byte for byte in the run directory\n"
    "cleaners:\n"
    "  reset: {class: noop, devices: [R1]}\n"
    "devices:\n"
    "  R1: {images: [/r1.bin]}\n";

// Sorted, because directory iteration has no defined order.
inline Words files_in(const fs::path& directory) {
  Words names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ScourbyPluginTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    fs::create_directories(run_dir());
    runtime_.set_directory(run_dir().string());
    runtime_.set_job(&job_);
    // Saved before the move, so that TearDown can go back and the next test does not start in this
    // one's directory.
    cwd_ = fs::current_path();
    fs::current_path(dir());
    os::fs::write_text("clean.yaml", kCleanFile);
    os::fs::write_text("lab.yaml",
                       "testbed: {name: lab}\ndevices: {R1: {os: iosxe}}\n");
    set_options({});
  }
  void TearDown() override {
    fs::current_path(cwd_);
    log::managed_handlers::tasklog()->close();
  }

  /// runtime.args as the job command's parser leaves it for `words`.
  void set_options(const Words& words) {
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    ScourbyPlugin::configure_parser(parser, false);
    Namespace parsed = parser.parse_args(words);
    // Only keys the parse produced are written; other entries already in the arguments stay.
    for (std::size_t i = 0; i < parsed.items().size(); ++i) {
      runtime_.args().set(parsed.items().key_at(i).as_text(),
                          parsed.items().value_at(i));
    }
  }

  void load_testbed(const std::string& path) {
    job_.testbed = Value(topology::loader::load_file(path));
    job_.testbed_file = path;
  }

  // Keeps the instance between calls, so pre and post stages of one test share its state. Setting
  // plugin_ to null forces a new one.
  ScourbyPlugin& plugin() {
    if (!plugin_) {
      plugin_ = dynamic_cast<ScourbyPlugin*>(&build(kModule, "ScourbyPlugin"));
      EXPECT_NE(plugin_, nullptr);
    }
    return *plugin_;
  }

  /// Runs a stage and returns the error it stored, if any.
  std::optional<std::string> run_stage(std::string_view stage) {
    const bool is_task = stage.ends_with("_task");
    Object& obj = is_task ? static_cast<Object&>(task_) : job_;
    plugin().run(obj, stage, recorder_);
    // Task stages store their error under the process id and the stage: in process 4711, pre_task
    // is found under 4711-pre_task, while pre_job is found under its plain name.
    const std::string key =
        is_task ? std::to_string(::getpid()) + "-" + std::string(stage)
                : std::string(stage);
    Value error = plugin().errors().get(key, Value());
    if (error.is_null()) return std::nullopt;
    return error.str();
  }

  // Needs a topology testbed in the job, so load_testbed or a bring-up must come first. An unknown
  // device gives a null value.
  Value topology_device(const std::string& name) const {
    auto tb =
        std::dynamic_pointer_cast<topology::Testbed>(job_.testbed.as_object());
    topology::DevicePtr device = tb->device(name);
    return device ? Value(device) : Value();
  }

  fs::path cwd_;
  ScourbyPlugin* plugin_ = nullptr;
  scourby::testing::SectionRecorder recorder_{top_};
};

}  // namespace tolvar::runvex::plugins::scourby_testing
