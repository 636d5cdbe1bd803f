// The installed tree on its own: "cmake --install" into a temporary prefix,
// then the demo job and the bundled manifest run by that prefix's program,
// which is not on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace {

namespace fs = std::filesystem;

using tolvar::test_support::kDemo;

class Installed : public tolvar::test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    tolvar::os::RunResult installed = tolvar::os::run(
        {TOLVAR_CMAKE_COMMAND, "--install", TOLVAR_BUILD_DIR, "--prefix",
         prefix().string()},
        {.timeout = std::chrono::minutes(2), .merge_stderr = true});
    ASSERT_EQ(installed.status.code, 0) << installed.out;
  }

  fs::path prefix() const { return dir() / "prefix"; }

  // The installed program, with a PATH that holds no tolvar; stderr joins
  // stdout.
  tolvar::os::RunResult tolvar(const std::vector<std::string>& words) const {
    return ProgramTest::tolvar(
        words,
        {.cwd = dir(),
         .env_update = {{"PATH", "/usr/bin:/bin"}, {"TOLVAR_PATH", std::nullopt}},
         .merge_stderr = true},
        prefix() / "bin/tolvar");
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
};

TEST_F(Installed, RunsTheDemoJob) {
  tolvar::os::RunResult result =
      tolvar({"run", "job", (kDemo / "job.py").string(), "--configuration",
              (kDemo / "configuration.yaml").string(), "--testbed-file",
              (kDemo / "testbed.yaml").string(), "--keepsake-dir",
              run_dir().string(), "--no-archive", "--no-mail",
              "--ledgex", "--html-logs"});
  expect_demo_ran_installed(result);
  for (const char* trouble : {"ERROR", "Traceback"})
    EXPECT_EQ(result.out.find(trouble), std::string::npos) << result.out;
  for (const char* file : {"report.json", "rerun.results", "ledgex.xml",
                           "TaskLog.job.html", "TaskLog.routing"})
    EXPECT_TRUE(fs::exists(run_dir() / file)) << file << "\n" << result.out;
}

TEST_F(Installed, RunsTheBundledManifest) {
  tolvar::os::RunResult result =
      tolvar({"run", "manifest", (kDemo / "manifest.yaml").string()});
  expect_demo_ran_installed(result);
  EXPECT_TRUE(fs::is_directory(home() / ".tolvar/runinfo")) << result.out;
}

}  // namespace
