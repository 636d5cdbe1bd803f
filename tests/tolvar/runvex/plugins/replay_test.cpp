/*
 * Runs the replay plugin's post-job hook under chosen environment variables and compares what
 * reaches a report server with what is expected. The fixture sets aside the variables that could
 * influence the hook, each case puts its own in place, and run_hook then starts a new server and
 * client, runs the hook and reads the suite's extras back from the report. Environment changes
 * apply to the whole process, so a case must make them before it calls run_hook, and the fixture
 * restores the saved ones at the end.
 */
#include "tolvar/runvex/plugins/replay.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/server.hpp"
#include "tolvar/runvex/plugins/result_files_support.hpp"

extern char** environ;

namespace tolvar::runvex::plugins {
namespace {

using testing::LogCapture;
using testing::LogEntry;

constexpr std::string_view kModule = "tolvar.runvex.plugins.replay";

// "meta" has to be the whole name, while the request marker may stand anywhere in it, so
// ALPHA_REQUEST_ID_EU matches too. Both comparisons are case-sensitive.
bool is_read_by_the_plugin(std::string_view name) {
  return name == "meta" || name.find("_REQUEST_ID") != std::string_view::npos;
}

// The environment variables the plugin reads are the test's own while it
// runs, and come back afterwards.
class ReplayTest : public testing::ResultFilesTest {
 protected:
  void SetUp() override {
    ResultFilesTest::SetUp();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string pair(*entry);
      // The name ends at the first '=', so a value that contains '=' itself, as meta values do, is
      // saved whole.
      std::string name = pair.substr(0, pair.find('='));
      if (is_read_by_the_plugin(name))
        saved_[name] = pair.substr(name.size() + 1);
    }
    clear();
  }
  void TearDown() override {
    // Clearing first removes variables that the test added; restoring alone would overwrite only
    // those that existed before.
    clear();
    for (const auto& [name, value] : saved_)
      ::setenv(name.c_str(), value.c_str(), 1);
    ResultFilesTest::TearDown();
  }
  static void clear() {
    // Names are collected before any is unset, because unsetenv may shift the entries of environ
    // while the loop is still walking it.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string pair(*entry);
      std::string name = pair.substr(0, pair.find('='));
      if (is_read_by_the_plugin(name)) names.push_back(name);
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
  }

  /// Runs the hook against a new report server; returns the test-suite
  /// extras it holds afterwards (nullopt: no suite started) and the error
  /// stored for the stage.
  std::pair<Dict, std::optional<std::string>> run_hook(
      bool start_suite = true) {
    reporter::ReportServer server(run_dir());
    server.start_server();
    reporter::ReportClient client(server.socketpath());
    client.connect();
    if (start_suite) client.start_testsuite({{"name", "demo"}});
    tree_reporter_.client_ = &client;
    std::optional<std::string> error = post_job(kModule, "ReplayPlugin");
    // The reporter holds a plain pointer to a local client, so it is reset before that client goes
    // away. The report is read after this but before the connection and server are shut down.
    tree_reporter_.client_ = nullptr;
    Dict extras;
    if (start_suite)
      extras = client.get_report().as_dict().at("extra").as_dict();
    client.close();
    server.stop_server();
    return {extras, error};
  }

  std::map<std::string, std::string> saved_;
};

TEST_F(ReplayTest, SendsWhatItFindsInTheEnvironment) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // in this order
    Dict extras;
  };
  // The expected backend is the name with each marker cut out, in lower case: ALPHA_REQUEST_ID_EU
  // leaves ALPHA_EU, hence alpha_eu. A name that is only the marker leaves nothing, so no backend
  // key is expected.
  const Row rows[] = {
      {"nothing", {}, Dict{}},
      {"the first request variable wins",
       {{"ALPHA_REQUEST_ID", "a-1"}, {"BETA_REQUEST_ID", "b-1"}},
       Dict{{"request_id", "a-1"}, {"backend", "alpha"}}},
      {"an empty first one ends the search",
       {{"ALPHA_REQUEST_ID", ""}, {"BETA_REQUEST_ID", "b-1"}},
       Dict{}},
      {"a name that is only the marker",
       {{"_REQUEST_ID", "r-1"}},
       Dict{{"request_id", "r-1"}}},
      {"every occurrence is removed",
       {{"ALPHA_REQUEST_ID_REQUEST_ID", "x"}},
       Dict{{"request_id", "x"}, {"backend", "alpha"}}},
      {"the rest of the name, lower-cased",
       {{"ALPHA_REQUEST_ID_EU", "x"}},
       Dict{{"request_id", "x"}, {"backend", "alpha_eu"}}},
      {"the match is case-sensitive", {{"alpha_request_id", "x"}}, Dict{}},
      {"meta",
       {{"meta",
         "ssr_sanity=S-1,other=z,ssr_source_id=SRC,instance_url=http://i/1"}},
       Dict{{"suite_id", "S-1"},
            {"source_id", "SRC"},
            {"instance_url", "http://i/1"}}},
      {"empty meta values are left out",
       {{"GAMMA_REQUEST_ID", "g"},
        {"meta", "ssr_sanity=,instance_url=http://i/2"}},
       Dict{{"request_id", "g"},
            {"backend", "gamma"},
            {"instance_url", "http://i/2"}}},
      {"an empty meta is no meta",
       {{"meta", ""}, {"GAMMA_REQUEST_ID", "g"}},
       Dict{{"request_id", "g"}, {"backend", "gamma"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once for the whole table, so each row has to drop the variables of the row before
    // it.
    clear();
    for (const auto& [name, value] : row.env) ::setenv(name, value, 1);
    LogCapture log("tolvar.runvex.plugins.replay");
    auto [extras, error] = run_hook();
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(Value(extras), Value(row.extras));
    EXPECT_EQ(extras.keys(), row.extras.keys());
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
    EXPECT_EQ(stage_reporter_.calls, std::vector<std::string>{});
  }
}

// The value "ssr_sanity" has no '=' to split at. The valid request id is withheld as well: no
// stored error means that the client was not called.
TEST_F(ReplayTest, AMetaThatCannotBeParsedSendsNothing) {
  ::setenv("ALPHA_REQUEST_ID", "a-1", 1);
  ::setenv("meta", "ssr_sanity", 1);
  LogCapture log("tolvar.runvex.plugins.replay");
  // Without a test suite any call of the client would fail and be stored.
  auto [extras, error] = run_hook(false);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(log.entries(),
            (std::vector<LogEntry>{
                {log::kError, "Could not load meta from ssr_sanity"}}));
}

// SetUp has emptied the environment, so there is nothing to send, yet the stored error shows that
// the call was made.
TEST_F(ReplayTest, CallsTheClientEvenWithNothingToSend) {
  auto [extras, error] = run_hook(false);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(
      error->find("ValueError: add_testsuite_extra: no test suite is started"),
      std::string::npos)
      << *error;
}

}  // namespace
}  // namespace tolvar::runvex::plugins
