// The report client against a real report server: its connection (and a
// forked process's own), streamed records and their answers at the sync,
// and a server that went away.

#include "tolvar/reporter/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/errors.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/report_fixture.hpp"
#include "tolvar/reporter/server.hpp"

namespace tolvar::reporter {
namespace {

using ReportRun = testing::ReportFixture;
using testing::ids;

TEST_F(ReportRun, ConnectingWhereNoServerListensNamesTheSocket) {
  const std::string path = (dir() / "no-server").string();
  ReportClient client(path);
  // It waits a while first: a server may still be starting.
  test_support::expect_error([&] { client.connect(); }, "ConnectionError",
                             "[Errno 2] No such file or directory: cannot connect to the "
                             "report server: '" + path + "'");
}

// A forked process never writes on the connection it inherited: in forked
// mode it opens its own, and otherwise its records are refused.
TEST_F(ReportRun, AForkedProcessReportsOnAConnectionOfItsOwn) {
  start_suite();
  client_->start_task({{"id", "Task-1"}});
  auto section_from_child = [&](const char* id) {
    os::Process child = os::fork_child([&]() -> int {
      try {
        client_->enter_task("Task-1");
        client_->start_section({{"id", id}});
        client_->stop_section({{"result", "passed"}});
        client_->close();
        return 0;
      } catch (const ConnectionError&) {
        return 3;
      }
    });
    auto status = child.wait(std::chrono::seconds(30));
    return status ? status->code : -1;
  };
  EXPECT_EQ(section_from_child("forked"), 0);
  client_->disable_forked();
  EXPECT_FALSE(client_->is_forked());
  EXPECT_EQ(section_from_child("refused"), 3);
  client_->enable_forked();
  const Value report = wait_for_report([](const Value& r) {
    return !ReportRun::member(r, "tasks", "Task-1").at("sections").as_list().empty();
  });
  EXPECT_EQ(ids(Value(ReportRun::member(report, "tasks", "Task-1")), "sections"),
            (List{"forked"}));
}

TEST_F(ReportRun, StreamedRecordsAreStoredInOrderAndARefusalComesAtTheSync) {
  client_->enable_streaming();
  client_->start_testsuite({{"name", "demo"}});
  client_->start_task({{"id", "Task-1"}});  // waits, streaming or not
  client_->enter_task("Task-1");
  for (const char* id : {"a", "b", "c"}) {
    client_->start_section({{"id", id}});
    client_->stop_section({{"result", "passed"}});
  }
  client_->stop_section();               // refused: no section is open
  client_->stop_section({{"id", "nope"}});  // refused too, told no more
  try {
    client_->sync();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "stop_section: no section is open on this connection");
  }
  client_->sync();  // nothing streamed since
  const Value report = client_->get_report();
  EXPECT_EQ(ids(Value(ReportRun::member(report, "tasks", "Task-1")), "sections"),
            (List{"a", "b", "c"}));
}

TEST_F(ReportRun, AStopRecordThatDoesNotWaitIsAnsweredForAtTheSync) {
  client_->start_testsuite({{"name", "demo"}});
  client_->stop_task({{"id", "Task-9"}}, false);  // refused, and not yet told
  try {
    client_->sync();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "stop_task: no task 'Task-9' was started");
  }
  client_->start_task({{"id", "Task-1"}});
  client_->stop_task({{"id", "Task-1"}, {"result", "passed"}}, false);
  client_->sync();
  EXPECT_EQ(ReportRun::member(client_->get_report(), "tasks", "Task-1").at("result"),
            Value("passed"));
}

TEST_F(ReportRun, AClientWhoseServerIsGoneDropsItsRecords) {
  EXPECT_TRUE(server_->running());
  const std::string path = server_->socketpath();
  server_->stop_server();
  EXPECT_FALSE(server_->running());
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(path).parent_path()));
  EXPECT_FALSE(client_->is_lost());
  start_suite();
  EXPECT_TRUE(client_->is_lost());
  client_->start_section(Dict{{"id", "s"}});
  EXPECT_EQ(Value(client_->get_section()), Value(Dict{{"result", Value()}}));
  EXPECT_EQ(client_->get_report(), Value());
  // What is the caller's fault still throws.
  client_->close();
  EXPECT_THROW(start_suite(), ConnectionError);
}

}  // namespace
}  // namespace tolvar::reporter
