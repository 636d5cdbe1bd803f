/*
 * Exercises the runvex helpers against real files and the real process environment, and compares
 * complete results, error text included. The path tests build their trees beneath the fixture's
 * temporary directory. The request-id tests share the process-wide environment, so their fixture
 * removes matching names before each test and restores them afterwards. The table-driven test goes
 * further and swaps the whole environ pointer around its two calls.
 */
#include "tolvar/runvex/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"

extern char** environ;

namespace tolvar::runvex::utils {
namespace {

namespace fs = std::filesystem;
using test_support::TempDirTest;

class RunnerUtils : public TempDirTest {};

TEST_F(RunnerUtils, MakedirsMakesTheWholePathOnceAndNamesWhatIsInTheWay) {
  const std::string made = makedirs(dir().string(), "a/b/c");
  EXPECT_EQ(made, (dir() / "a/b/c").string());
  EXPECT_TRUE(fs::is_directory(made));
  // A second call on the existing tree returns the same path instead of failing.
  EXPECT_EQ(makedirs(dir().string(), "a/b/c"), made);
  write("file", "");
  // A regular file blocks both as the target and as a parent. The message ends with the full path
  // asked for, so "file/below" is reported whole although the obstacle is "file".
  for (const char* blocked : {"file", "file/below"}) {
    SCOPED_TRACE(blocked);
    test_support::expect_error([&] { makedirs(dir().string(), blocked); }, "NotADirectoryError",
                               "[Errno 20] makedirs failed: Not a directory: '" +
                                   at(blocked).string() + "'");
  }
}

TEST_F(RunnerUtils, TheSuiteIdIsTheJobFilesPathInItsRepository) {
  // An empty .git directory is enough to mark the repository root, which turns
  // repo/jobs/nightly.py into jobs/nightly.py. The loose file has none beside it and is known by
  // its bare name.
  fs::create_directories(at("repo/.git"));
  write("repo/jobs/nightly.py", "");
  write("loose/nightly.py", "");
  EXPECT_EQ(get_suite_id(at("repo/jobs/nightly.py").string()), Value("jobs/nightly.py"));
  EXPECT_EQ(get_suite_id(at("loose/nightly.py").string()), Value("nightly.py"));
}

TEST(RunnerUtilsText, TheStoredTracebackIsTheErrorsTraceback) {
  ValueError error("bad input");
  // make_exception_ptr copies the error, so the frame must be added before that call to appear in
  // the text.
  error.add_frame({"job.py", 3, "main", "raise ValueError('bad input')"});
  EXPECT_EQ(filter_exception(std::make_exception_ptr(error)),
            "Traceback (most recent call last):\n"
            "  File \"job.py\", line 3, in main\n"
            "    raise ValueError('bad input')\n"
            "ValueError: bad input\n");
}

// The request variables of the environment, taken away for the test and
// put back after it.
class RequestId : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.find("_REQUEST_ID") != std::string::npos)
        saved_[name] = entry.substr(entry.find('=') + 1);
    }
    // Unsetting waits until the walk is over, because unsetenv may shift the entries of the array
    // being read.
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  void TearDown() override {
    // Names set by the tests go first and the saved ones return second; the other way round would
    // delete a JENKINS_REQUEST_ID that existed beforehand.
    for (const char* name : {"JENKINS_REQUEST_ID", "_REQUEST_ID"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(RequestId, TheVariableGivesTheIdAndItsNameTheBackend) {
  EXPECT_EQ(get_request_id(), (std::pair<Value, Value>{Value(), Value()}));
  ::setenv("JENKINS_REQUEST_ID", "42", 1);
  EXPECT_EQ(get_request_id(), (std::pair<Value, Value>{Value("42"), Value("jenkins")}));
  ::unsetenv("JENKINS_REQUEST_ID");
  ::setenv("_REQUEST_ID", "7", 1);
  // Nothing precedes the mark in this name, so the backend is null, not an empty text.
  EXPECT_EQ(get_request_id(), (std::pair<Value, Value>{Value("7"), Value()}));
}

TEST_F(RequestId, TheRequestVariableIsTheFirstNamedOneInTheEnvironment) {
  using Variable = std::optional<EnvironmentVariable>;
  struct Row {
    const char* name;
    std::vector<std::string> environment;  // as the process has it
    Variable variable;
    // The id comes first, then the backend: the part of the name before the mark, in lower case,
    // so B_REQUEST_ID=2 gives "2" and "b".
    std::pair<Value, Value> request_id;
  } rows[] = {
      {"none", {"PATH=/bin", "request_id=1"}, std::nullopt, {Value(), Value()}},
      {"the environment's order, not the names'",
       {"B_REQUEST_ID=2", "A_REQUEST_ID=1"},
       EnvironmentVariable{"B_REQUEST_ID", "2"},
       {Value("2"), Value("b")}},
      {"the mark anywhere in the name",
       {"X_REQUEST_ID_EU=3"},
       EnvironmentVariable{"X_REQUEST_ID_EU", "3"},
       {Value("3"), Value("x")}},
      {"an empty value is still the first",
       {"A_REQUEST_ID=", "B_REQUEST_ID=2"},
       EnvironmentVariable{"A_REQUEST_ID", ""},
       {Value(""), Value("a")}},
      {"the value runs past a second '='",
       {"A_REQUEST_ID=k=v"},
       EnvironmentVariable{"A_REQUEST_ID", "k=v"},
       {Value("k=v"), Value("a")}},
      {"an entry without '=' is no variable",
       {"A_REQUEST_ID", "B_REQUEST_ID=2"},
       EnvironmentVariable{"B_REQUEST_ID", "2"},
       {Value("2"), Value("b")}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char*> entries;
    for (std::string& entry : row.environment) entries.push_back(entry.data());
    // Readers of environ stop at a null pointer, so the array needs one at its end.
    entries.push_back(nullptr);
    char** const real = environ;
    environ = entries.data();
    Variable variable = find_request_variable();
    std::pair<Value, Value> request_id = get_request_id();
    // The real environment is back before any expectation runs, and before entries, which environ
    // points into, is destroyed.
    environ = real;
    EXPECT_EQ(variable, row.variable);
    EXPECT_EQ(request_id, row.request_id);
  }
}

}  // namespace
}  // namespace tolvar::runvex::utils
