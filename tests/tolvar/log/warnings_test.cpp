/*
 * Checks where a warning ends up under two switches, one for deprecations and one for logging: on
 * stderr, in the "py.warnings" logger, or nowhere. The switches are state that outlives a call, so
 * a table row sets both for its own lifetime and gives the logger a handler on a fresh file. The
 * row then issues one warning with stderr captured, and compares the captured text and the file
 * with what it expects. One table covers warnings issued here with `warn`, the other covers
 * finished warning text offered to `take`, whose result tells the caller whether it still has to
 * show the text.
 */
#include "tolvar/log/warnings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fd_capture.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/support.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::log::warnings {
namespace {

class WarningsTest : public test_support::TempDirTest {};

std::shared_ptr<log::Handler> file_handler(const std::filesystem::path& path) {
  auto handler = std::make_shared<log::FileHandler>(path);
  // The format puts level and logger name in front, so a row can tell a real "py.warnings" record
  // from bare warning text.
  handler->set_formatter(
      std::make_shared<log::Formatter>("%(levelname)s:%(name)s:%(message)s"));
  return handler;
}

// One row's switches, its "py.warnings" records in a file of their own;
// both switches are off again after it.
class RowSetting {
 public:
  RowSetting(const std::filesystem::path& log_path, bool deprecations,
             bool to_log)
      : path_(log_path),
        attached_(log::get_logger("py.warnings"), file_handler(log_path)) {
    // The handler is already attached here, since members are built before the constructor body
    // runs. The destructor mirrors this: its body turns the switches off before `attached_` is
    // destroyed.
    enable_deprecation_warnings(deprecations);
    enable_warnings_to_log(to_log);
  }
  ~RowSetting() {
    enable_deprecation_warnings(false);
    enable_warnings_to_log(false);
  }
  std::string logged() const { return os::fs::read_bytes(path_); }

 private:
  std::filesystem::path path_;
  log::testing::Attached attached_;
};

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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is named after the row, so row names must stay unique or one row would read
    // another's records.
    RowSetting setting(dir() / (std::string(row.name) + ".log"),
                       row.deprecations, row.to_log);
    std::string err;
    {
      test_support::FdCapture capture(STDERR_FILENO, dir() / "stderr");
      warn("careful", row.category);
      err = capture.finish();
    }
    EXPECT_EQ(err, row.on_stderr);
    EXPECT_EQ(setting.logged(), row.in_log);
  }
}

TEST_F(WarningsTest, AWarningShownElsewhereIsTakenAsSet) {
  struct Row {
    const char* name;
    bool deprecations;
    bool to_log;
    bool is_deprecation;
    bool taken;
    const char* in_log;
  } rows[] = {
      {"shown by the caller", false, false, false, false, ""},
      {"a deprecation dropped", false, false, true, true, ""},
      {"a deprecation shown by the caller", true, false, true, false, ""},
      {"logged", false, true, false, true,
       "WARNING:py.warnings:job.py:4: UserWarning: careful\n"},
      {"a deprecation dropped, not logged", false, true, true, true, ""},
      {"a deprecation logged", true, true, true, true,
       "WARNING:py.warnings:job.py:4: UserWarning: careful\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RowSetting setting(dir() / (std::string(row.name) + ".log"),
                       row.deprecations, row.to_log);
    std::string err;
    bool taken = false;
    {
      test_support::FdCapture capture(STDERR_FILENO, dir() / "stderr");
      // The text says UserWarning in each row, even where `is_deprecation` is true: the flag
      // decides, not the category in the text.
      taken = take("job.py:4: UserWarning: careful", row.is_deprecation);
      err = capture.finish();
    }
    EXPECT_EQ(taken, row.taken);
    // Nothing may reach stderr even when `taken` is false, because showing the warning is then
    // left to the caller.
    EXPECT_EQ(err, "");
    EXPECT_EQ(setting.logged(), row.in_log);
  }
}

TEST_F(WarningsTest, DefaultCategoryIsUserWarning) {
  test_support::FdCapture capture(STDERR_FILENO, dir() / "stderr");
  // No RowSetting here: the expected line needs logging to be off, which is how each row of the
  // other tests leaves it.
  warn("plain");
  EXPECT_EQ(capture.finish(), "UserWarning: plain\n");
}

}  // namespace
}  // namespace tolvar::log::warnings
