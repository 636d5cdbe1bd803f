// Testbeds and devices as job files and plugins see them: attributes,
// text forms that never show credentials, and truth.

#include "tolvar/topology/testbed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/topology/lab.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::topology {
namespace {

using test_support::message_of;

TestbedPtr lab() { return loader::load_mapping(yaml::load(testing::kLab).as_dict()); }

TEST(TestbedObjects, JobFilesWalkTheTestbedByAttribute) {
  Value tb(lab());
  struct Row {
    const char* name;
    std::vector<const char*> steps;
    Value expected;
  };
  const Row rows[] = {
      {"name", {"name"}, "lab1"},
      {"device os", {"devices", "R2", "os"}, "iosxe"},
      {"device alias", {"devices", "R1", "alias"}, "R1"},
      {"device groups",
       {"devices", "R2", "groups"},
       Value::list({"core", "all"})},
      {"device logical", {"devices", "R1", "logical"}, true},
      {"device platform unset", {"devices", "R1", "platform"}, Value()},
      {"device own key", {"devices", "R2", "mgmt"}, "10.1.1.2"},
      {"device raw", {"devices", "R2", "raw", "custom", "role"}, "pe"},
      {"device name", {"devices", "R2", "name"}, "R2"},
      {"device connection",
       {"devices", "R2", "connections", "cli", "protocol"},
       "ssh"},
      {"device credentials",
       {"devices", "R2", "credentials", "default", "password"},
       "hunter2"},
      {"testbed credentials", {"credentials", "default", "username"}, "admin"},
      {"topology", {"topology", "R1", "interfaces", "Eth1/1", "link"}, "l1"},
      {"raw config", {"raw_config", "testbed", "name"}, "lab1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Value v = tb;
    for (const char* step : row.steps) v = v.getattr(step);
    EXPECT_EQ(v, row.expected);
  }
  EXPECT_EQ(message_of([&] { tb.getattr("nope"); }, "AttributeError"),
            "'Testbed' object has no attribute 'nope'");
  EXPECT_EQ(message_of(
                [&] { tb.getattr("devices").getattr("R1").getattr("nope"); }, "AttributeError"),
            "'Device' object has no attribute 'nope'");
}

TEST(TestbedObjects, TextFormsShowNamesAndNeverCredentials) {
  TestbedPtr tb = lab();
  EXPECT_EQ(Value(tb).str(), "lab1");
  EXPECT_EQ(Value(tb).repr(), "<Testbed 'lab1' with 2 devices>");
  EXPECT_EQ(Value(tb->device("R2")).str(), "R2");
  EXPECT_EQ(Value(tb->device("R2")).repr(), "<Device 'R2'>");
  EXPECT_TRUE(Value(tb).truthy());
  // A testbed without devices is still true: the drawing step tests it.
  EXPECT_TRUE(Value(loader::load_source("empty")).truthy());
  std::string json = to_json(Value::list({Value(tb), Value(tb->device("R2"))}));
  EXPECT_EQ(json, "[\"lab1\", \"R2\"]");
}

}  // namespace
}  // namespace tolvar::topology
