#include "tolvar/log/warnings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tolvar/log/logging.hpp"
#include "tolvar/log/support.hpp"

namespace tolvar::log::warnings {
namespace {

class WarningsTest : public log::testing::TempDirTest {};

TEST_F(WarningsTest, ShownOnStderrOrLoggedAsSet) {
  struct Row {
    const char* name;
    bool deprecations;
    bool to_log;
    const char* category;
    const char* on_stderr;
    const char* in_log;
  } rows[] = {
      {"user warning on stderr", false, false, "UserWarning",
       "UserWarning: careful\n", ""},
      {"deprecation ignored", false, false, "DeprecationWarning", "", ""},
      {"pending deprecation ignored", false, false, "PendingDeprecationWarning",
       "", ""},
      {"deprecation shown", true, false, "DeprecationWarning",
       "DeprecationWarning: careful\n", ""},
      {"to the log", false, true, "RuntimeWarning", "",
       "WARNING:py.warnings:RuntimeWarning: careful\n"},
      {"deprecation ignored, not logged", false, true, "DeprecationWarning", "",
       ""},
      {"deprecation logged", true, true, "DeprecationWarning", "",
       "WARNING:py.warnings:DeprecationWarning: careful\n"},
  };
  log::Logger& logger = log::getLogger("py.warnings");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto log_path = dir_ / (std::string(row.name) + ".log");
    auto h = std::make_shared<log::FileHandler>(log_path);
    h->setFormatter(
        std::make_shared<log::Formatter>("%(levelname)s:%(name)s:%(message)s"));
    log::testing::Attached attached(logger, h);
    enable_deprecation_warnings(row.deprecations);
    enable_warnings_to_log(row.to_log);
    std::string err;
    {
      log::testing::Capture capture(STDERR_FILENO, dir_ / "stderr");
      warn("careful", row.category);
      err = capture.finish();
    }
    enable_deprecation_warnings(false);
    enable_warnings_to_log(false);
    EXPECT_EQ(err, row.on_stderr);
    EXPECT_EQ(log::testing::read_file(log_path), row.in_log);
  }
}

TEST_F(WarningsTest, DefaultCategoryIsUserWarning) {
  log::testing::Capture capture(STDERR_FILENO, dir_ / "stderr");
  warn("plain");
  EXPECT_EQ(capture.finish(), "UserWarning: plain\n");
}

}  // namespace
}  // namespace tolvar::log::warnings
