#include "tolvar/utils/dicts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::utils::dicts {
namespace {

Dict yaml_dict(const char* text) { return yaml::load(text).as_dict(); }

TEST(RecursiveUpdate, MappingsMergeKeyByKeyAndEverythingElseReplaces) {
  struct Row {
    const char* name;
    const char* base;
    const char* update;
    const char* expected;
  } rows[] = {
      {"new keys go last", "{a: 1}", "{b: 2}", R"({"a": 1, "b": 2})"},
      {"a value replaces", "{a: 1, b: 2}", "{a: 3}", R"({"a": 3, "b": 2})"},
      {"nested mappings merge", "{m: {x: 1, y: 2}}", "{m: {y: 3, z: 4}}",
       R"({"m": {"x": 1, "y": 3, "z": 4}})"},
      {"lists replace", "{l: [1, 2]}", "{l: [3]}", R"({"l": [3]})"},
      {"a mapping replaces a value", "{m: 1}", "{m: {x: 1}}", R"({"m": {"x": 1}})"},
      {"a value replaces a mapping", "{m: {x: 1}}", "{m: ~}", R"({"m": null})"},
      {"nothing to add", "{a: 1}", "{}", R"({"a": 1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dict base = yaml_dict(row.base);
    Dict& result = recursive_update(base, yaml_dict(row.update));
    EXPECT_EQ(&result, &base);
    EXPECT_EQ(to_json(Value(base)), row.expected);
  }
}

TEST(KeyValueText, PairsSplitOnCommasAndDottedKeysNest) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      {"a=1,b.c=x", R"({"a": "1", "b": {"c": "x"}})"},
      {"", "{}"},
      {"a=1,,b=2,", R"({"a": "1", "b": "2"})"},
      {"url=http://h/?q=1", R"({"url": "http://h/?q=1"})"},
      {"empty=", R"({"empty": ""})"},
      {"a.b=1,a.c=2,a.b=3", R"({"a": {"b": "3", "c": "2"}})"},
      {"a=1,a.b=2", R"({"a": {"b": "2"}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_json(Value(load_dict_from_kv_string(row.text))), row.expected);
  }
  for (const char* bad : {"novalue", "a=1,=2"}) {
    SCOPED_TRACE(bad);
    const std::string pair = std::string(bad).substr(std::string(bad).rfind(',') + 1);
    test_support::expect_error([&] { load_dict_from_kv_string(bad); }, "ValueError",
                               "'" + pair + "' is not a key=value pair");
  }
}

}  // namespace
}  // namespace tolvar::utils::dicts
