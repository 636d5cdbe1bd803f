// The installed tree on its own: "cmake --install" into a temporary prefix,
// then the demo job and the bundled manifest run by that prefix's program,
// which is not on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/os/tempdir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TOLVAR_SOURCE_DIR;
const fs::path kDemo = kSource / "examples/demo";

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = tolvar::os::TempDir::create("tolvar-install-");
    root_ = fs::canonical(tmp_.path());
    fs::create_directory(home());
    tolvar::os::RunResult installed = tolvar::os::run(
        {TOLVAR_CMAKE_COMMAND, "--install", TOLVAR_BUILD_DIR, "--prefix",
         prefix().string()},
        {.timeout = std::chrono::minutes(2), .merge_stderr = true});
    ASSERT_EQ(installed.status.code, 0) << installed.out;
  }

  fs::path prefix() const { return root_ / "prefix"; }
  fs::path home() const { return root_ / "home"; }

  // The installed program, with a PATH that holds no tolvar and HOME in
  // the test's directory; stderr joins stdout.
  tolvar::os::RunResult tolvar(std::vector<std::string> words) const {
    words.insert(words.begin(), (prefix() / "bin/tolvar").string());
    return tolvar::os::run(words, {.cwd = root_,
                                   .env_update = {{"HOME", home().string()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TOLVAR_PATH", std::nullopt}},
                                   .timeout = std::chrono::minutes(2),
                                   .merge_stderr = true});
  }

  // The demo's results, from the libraries of the prefix (the report
  // mail, logged, names the installation).
  void expect_demo_ran_installed(const tolvar::os::RunResult& result) const {
    // One of the demo's three tasks fails on purpose.
    EXPECT_EQ(result.status, (tolvar::os::ExitStatus{1, 0})) << result.out;
    EXPECT_NE(result.out.find("Results: 2 passed, 1 failed\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find("Tolvar Instance  : " + prefix().string() + "\n"),
        std::string::npos)
        << result.out;
  }

  tolvar::os::TempDir tmp_;
  fs::path root_;
};

TEST_F(Installed, RunsTheDemoJob) {
  tolvar::os::RunResult result =
      tolvar({"run", "job", (kDemo / "job.py").string(), "--configuration",
              (kDemo / "configuration.yaml").string(), "--testbed-file",
              (kDemo / "testbed.yaml").string(), "--keepsake-dir",
              (root_ / "run").string(), "--no-archive", "--no-mail",
              "--ledgex", "--html-logs"});
  expect_demo_ran_installed(result);
  for (const char* trouble : {"ERROR", "Traceback"})
    EXPECT_EQ(result.out.find(trouble), std::string::npos) << result.out;
  for (const char* file : {"report.json", "rerun.results", "ledgex.xml",
                           "TaskLog.job.html", "TaskLog.routing"})
    EXPECT_TRUE(fs::exists(root_ / "run" / file)) << file << "\n" << result.out;
}

TEST_F(Installed, RunsTheBundledManifest) {
  tolvar::os::RunResult result =
      tolvar({"run", "manifest", (kDemo / "manifest.yaml").string()});
  expect_demo_ran_installed(result);
  EXPECT_TRUE(fs::is_directory(home() / ".tolvar/runinfo")) << result.out;
}

}  // namespace
