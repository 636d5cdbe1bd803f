#include "tolvar/scourby/utils.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/runvex/plugins/support.hpp"
#include "tolvar/topology/loader.hpp"

namespace tolvar::scourby::utils {
namespace {

using runvex::testing::LogCapture;
using runvex::testing::LogEntry;
using Groups = std::vector<std::vector<std::string>>;

constexpr std::string_view kLogger = "tolvar.scourby.utils";

TEST(ValidateCleanDevices, SelectionsBecomeGroupsInOrder) {
  struct Row {
    const char* name;
    std::string selection;
    Groups groups;
  };
  const Row rows[] = {
      {"words are one group", "R1 R2", {{"R1", "R2"}}},
      {"commas separate too", "R1, R2,R3", {{"R1", "R2", "R3"}}},
      // The option's words "[[dev1," "dev2]," "dev3]" joined by blanks.
      {"bracketed groups",
       "[[dev1, dev2], dev3]",
       {{"dev1", "dev2"}, {"dev3"}}},
      {"Python's text of a nested list",
       "[['R1', 'R2'], 'R3']",
       {{"R1", "R2"}, {"R3"}}},
      {"double quotes", "[[\"R1\"], \"R2\"]", {{"R1"}, {"R2"}}},
      {"a flat list is one device per group", "[R1, R2]", {{"R1"}, {"R2"}}},
      {"blanks around brackets",
       "  [ [R1 ,R2 ] ,R3 ]  ",
       {{"R1", "R2"}, {"R3"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log(kLogger);
    EXPECT_EQ(validate_clean_devices(row.selection), row.groups);
    EXPECT_TRUE(log.entries().empty());
  }
}

TEST(ValidateCleanDevices, AnEmptySelectionIsNothingToCleanAndSaysSo) {
  for (std::string selection : {"", "   ", "[]", " , "}) {
    SCOPED_TRACE(selection);
    LogCapture log(kLogger);
    EXPECT_EQ(validate_clean_devices(selection), std::nullopt);
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{
                  {log::kWarning,
                   "No devices were selected for clean: the selection '" +
                       selection + "' is empty."}}));
  }
}

TEST(ValidateCleanDevices, AMalformedSelectionIsRefused) {
  struct Row {
    std::string selection;
    std::string problem;
  };
  const Row rows[] = {
      {"[[R1, R2]", "unclosed '['"},
      {"[[], R1]", "a group is empty"},
      {"[[[R1]]]", "groups are nested one level deep at most"},
      {"[R1] R2", "text after the closing ']'"},
      {"R1 [R2]", "brackets must enclose the whole selection"},
      {"R1 ]", "brackets must enclose the whole selection"},
      {"['R1]", "unclosed quote '"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selection);
    try {
      validate_clean_devices(row.selection);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid device selection " +
                                           Value(row.selection).repr() + ": " +
                                           row.problem);
    }
  }
}

TEST(SafeFilePart, NoPathSeparatorAndNoParentStepRemain) {
  struct Row {
    std::string text;
    std::string safe;
  };
  const Row rows[] = {
      {"Task-1", "Task-1"},
      {"a/b", "a_b"},
      {"../../etc", "______etc"},
      {"..", "__"},
      {"a..b", "a__b"},
      {"", "_"},
      {std::string("x\0y", 3), "x_y"},
      {"v1.2", "v1.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(safe_file_part(row.text), row.safe);
  }
}

TEST(GetImageSets, CollectsEachOptionInOrder) {
  Namespace args;
  args.set("device_image_deprecated",
           Value::list({Value::list({"R9:/old.bin"})}));
  args.set("device_image", Value::list({Value::list({"R1:/a.bin", "R2:/b.bin"}),
                                        Value::list({"R1:/c.bin"})}));
  args.set("os_image", Value());
  args.set("os_image_deprecated", Value::list({Value::list({"iosxe:/x.bin"})}));
  args.set("group_image", Value::list({Value::list({"core:/g.bin"})}));
  args.set("image_set",
           Value::list({Value::list({R"({"platform": {"csr": "/p.bin"}})"})}));
  ImageSets sets = get_image_sets(args);
  EXPECT_EQ(sets.by_device,
            (std::vector<std::string>{"R9:/old.bin", "R1:/a.bin", "R2:/b.bin",
                                      "R1:/c.bin"}));
  EXPECT_EQ(sets.by_os, (std::vector<std::string>{"iosxe:/x.bin"}));
  EXPECT_EQ(sets.by_group, (std::vector<std::string>{"core:/g.bin"}));
  EXPECT_TRUE(sets.by_platform.empty());
  ASSERT_EQ(sets.json.size(), 1u);
  EXPECT_EQ(Value(sets.json[0]),
            Value(Dict{{"platform", Dict{{"csr", "/p.bin"}}}}));

  // Runs without a command line have none of these destinations.
  EXPECT_TRUE(get_image_sets(Namespace()).empty());
}

TEST(GetImageSets, ABadJsonImageSetIsRefused) {
  struct Row {
    std::string json;
    std::string error;
  };
  const Row rows[] = {
      {"[1]", "--clean-image-json: '[1]' is not a JSON object"},
      {R"({"cluster": {}})",
       "--clean-image-json: unknown key 'cluster' (known: device, os, group, "
       "platform)"},
      {R"({"os": ["/x.bin"]})",
       "--clean-image-json: 'os' must map names to images"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Namespace args;
    args.set("image_set", Value::list({Value::list({row.json})}));
    try {
      get_image_sets(args);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
  Namespace args;
  args.set("image_set", Value::list({Value::list({"{not json"})}));
  EXPECT_THROW(get_image_sets(args), ValueError);
}

TEST(UpdateCleandefs, AliasesBecomeDeviceNamesInPlace) {
  const Value testbed(topology::loader::load_mapping(Dict{
      {"testbed", Dict{{"name", "lab"}}},
      {"devices", Dict{{"R1", Dict{{"alias", "edge"}}}, {"R2", Dict{}}}}}));
  List definitions = {
      Value(
          Dict{{"class", "command"}, {"devices", Value::list({"edge", "R2"})}}),
      Value(Dict{{"class", "noop"}, {"devices", Value::list({"R9"})}}),
      Value("not a mapping"),
  };
  LogCapture log(kLogger);
  update_cleandefs_with_actual_device_names(testbed, definitions);
  EXPECT_EQ(definitions[0].as_dict().at("devices"), Value::list({"R1", "R2"}));
  EXPECT_EQ(definitions[1].as_dict().at("devices"), Value::list({"R9"}));
  EXPECT_EQ(definitions[2], Value("not a mapping"));
  EXPECT_EQ(log.entries(),
            (std::vector<LogEntry>{
                {log::kDebug, "Cleaner device 'edge' is the alias of 'R1'."},
                {log::kWarning,
                 "A cleaner of class 'noop' names device 'R9', which the "
                 "testbed 'lab' does not have."}}));

  List unchanged = definitions;
  update_cleandefs_with_actual_device_names(Value(), definitions);
  EXPECT_EQ(definitions, unchanged);
  EXPECT_THROW(
      update_cleandefs_with_actual_device_names(Value("lab"), definitions),
      TypeError);
}

}  // namespace
}  // namespace tolvar::scourby::utils
