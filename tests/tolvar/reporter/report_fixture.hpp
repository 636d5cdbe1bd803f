#pragma once
// A report server for one test, the test's directory being its run
// directory, with one connected client in forked mode, as the reporter
// component runs them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/server.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter::testing {

/// The ids of the members of `node`'s list `list`.
inline List ids(const Value& node, const char* list) {
  List out;
  for (const Value& item : node.as_dict().at(list).as_list())
    out.push_back(item.as_dict().at("id"));
  return out;
}

class ReportFixture : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    server_ = std::make_unique<ReportServer>(dir());
    server_->start_server();
    client_ = std::make_unique<ReportClient>(server_->socketpath());
    client_->connect();
    client_->enable_forked();
  }

  void TearDown() override {
    client_->close();
    server_->stop_server();
  }

  void start_suite(const std::string& name = "demo") {
    client_->start_testsuite(
        Dict{{"job_type", "jobfile"}, {"name", name}, {"id", "uid-1"}});
  }

  /// The member of `node`'s list `key` whose "id" is `id`.
  static Dict member(const Value& node, const char* key, const Value& id) {
    for (const Value& item : node.as_dict().at(key).as_list()) {
      if (item.as_dict().get("id") == id) return item.as_dict();
    }
    throw KeyError(id);
  }

  /// Polls the tree until `ready` holds: a connection's end reaches the
  /// server on its own time.
  Value wait_for_report(const std::function<bool(const Value&)>& ready) {
    Value report;
    if (!test_support::wait_until(
            [&] {
              report = client_->get_report();
              return ready(report);
            },
            std::chrono::seconds(5)))
      ADD_FAILURE() << "the report never got there: " << to_json(report, 2);
    return report;
  }

  std::unique_ptr<ReportServer> server_;
  std::unique_ptr<ReportClient> client_;
};

}  // namespace tolvar::reporter::testing
