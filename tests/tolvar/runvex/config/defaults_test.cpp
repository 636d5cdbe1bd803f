/*
 * Checks that the default configuration text and the two tables below say the same thing, in both
 * directions. One test builds the text from the tables and compares it byte for byte with the
 * constant and with the module attribute; the other parses the constant as YAML and walks the
 * result against the tables. Position matters throughout: row i of a table stands for entry i of
 * the parsed mapping. A change to the defaults therefore needs the same change, at the same place,
 * in a table here.
 */
#include "tolvar/runvex/config/defaults.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvar/module.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::config {
namespace {

struct PluginRow {
  const char* name;
  int order;
  const char* module;
};

// Rows stand in the order of the text, which is also rising "order" value. The numbers need not be
// evenly spaced: 30, 31 and 35 follow one another.
const PluginRow kPlugins[] = {
    {"LogWarnings", 10, "tolvar.runvex.plugins.logs"},
    {"KeepsakeSymlinkPlugin", 20, "tolvar.runvex.plugins.keepsake"},
    {"CopyJobfileToKeepsake", 30, "tolvar.runvex.plugins.debug"},
    {"CopyManifestFileToKeepsake", 31, "tolvar.runvex.plugins.debug"},
    {"LiveviewPlugin", 35, "tolvar.runvex.plugins.logs"},
    {"JobLogPlugin", 40, "tolvar.runvex.plugins.logs"},
    {"TaskLogPlugin", 50, "tolvar.runvex.plugins.logs"},
    {"ArchiveConfigPlugin", 55, "tolvar.runvex.plugins.debug"},
    {"TestbedPlugin", 60, "tolvar.runvex.plugins.testbed"},
    {"EnvironmentDebugPlugin", 70, "tolvar.runvex.plugins.debug"},
    {"ScourbyPlugin", 90, "tolvar.runvex.plugins.scourby"},
    {"TaskResultsPlugin", 100, "tolvar.runvex.plugins.keepsake"},
    {"RerunPlugin", 110, "tolvar.runvex.plugins.rerun"},
    {"LedgexPlugin", 120, "tolvar.runvex.plugins.ledgex"},
    {"ViewsheafPlugin", 130, "tolvar.runvex.plugins.viewsheaf"},
    {"ReplayPlugin", 140, "tolvar.runvex.plugins.replay"},
};

struct ComponentRow {
  const char* role;
  const char* class_path;
};

const ComponentRow kComponents[] = {
    {"keepsake", "tolvar.runvex.keepsake.Keepsake"},
    {"reporter", "tolvar.runvex.reporter.harn.HarnReporter"},
    {"mailbot", "tolvar.runvex.email.MailBot"},
    {"job", "tolvar.runvex.job.Job"},
};

// The layout rule: a leading empty line, four spaces a level, every line
// ended by a line feed.
std::string text_from_tables() {
  // The first plugin row gives "    LogWarnings:", then "        order: 10", "        enabled:
  // True" and the module line, each at its fixed indent. No empty line separates the entries or
  // the two groups.
  std::string text = "\nplugins:\n";
  for (const PluginRow& p : kPlugins) {
    text += std::string("    ") + p.name + ":\n";
    text += "        order: " + std::to_string(p.order) + "\n";
    text += "        enabled: True\n";
    text += std::string("        module: ") + p.module + "\n";
  }
  text += "components:\n";
  for (const ComponentRow& c : kComponents) {
    text += std::string("    ") + c.role + ":\n";
    text += std::string("        class: ") + c.class_path + "\n";
  }
  return text;
}

// Keeps the mapping's own order, so comparing the result with a list checks the order of the keys
// as well as their presence.
std::vector<std::string> keys_of(const Dict& dict) {
  std::vector<std::string> keys;
  for (const Value& key : dict.keys()) keys.push_back(key.as_text());
  return keys;
}

TEST(DefaultConfiguration, IsTheTextOfTheTablesByteForByte) {
  const module::Module& defaults =
      module::load("tolvar.runvex.config.defaults");
  // The module attribute and the C++ constant are compared separately, so neither can drift from
  // the tables while the other still matches.
  EXPECT_EQ(defaults.attribute("DEFAULT_CONFIGURATION"),
            Value(text_from_tables()));
  EXPECT_EQ(std::string(kDefaultConfiguration), text_from_tables());
  EXPECT_EQ(keys_of(defaults.attributes()),
            std::vector<std::string>{"DEFAULT_CONFIGURATION"});
}

TEST(DefaultConfiguration, ParsesIntoTheTables) {
  Value parsed = yaml::load(kDefaultConfiguration, "DEFAULT_CONFIGURATION");
  ASSERT_TRUE(parsed.is_dict());
  const Dict& top = parsed.as_dict();
  EXPECT_EQ(keys_of(top), (std::vector<std::string>{"plugins", "components"}));

  const Dict& plugins = top.at("plugins").as_dict();
  // Must stop the test on a mismatch, since the loop uses the mapping's size to index kPlugins and
  // a longer mapping would read past the table.
  ASSERT_EQ(plugins.size(), std::size(kPlugins));
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const PluginRow& row = kPlugins[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plugins.key_at(i), Value(row.name));
    const Dict& entry = plugins.value_at(i).as_dict();
    EXPECT_EQ(keys_of(entry),
              (std::vector<std::string>{"order", "enabled", "module"}));
    // The type is checked apart from the value, so the test does not lean on how Value compares
    // numbers, booleans and texts with one another.
    EXPECT_TRUE(entry.at("order").is_int());
    EXPECT_EQ(entry.at("order"), Value(row.order));
    // A boolean, not the text "True".
    EXPECT_TRUE(entry.at("enabled").is_bool());
    EXPECT_EQ(entry.at("enabled"), Value(true));
    EXPECT_EQ(entry.at("module"), Value(row.module));
  }

  const Dict& components = top.at("components").as_dict();
  ASSERT_EQ(components.size(), std::size(kComponents));
  for (std::size_t i = 0; i < components.size(); ++i) {
    const ComponentRow& row = kComponents[i];
    SCOPED_TRACE(row.role);
    EXPECT_EQ(components.key_at(i), Value(row.role));
    // Compares the whole mapping, so an extra key under a component fails just as a wrong class
    // path does.
    EXPECT_EQ(components.value_at(i), Value(Dict{{"class", row.class_path}}));
  }
}

}  // namespace
}  // namespace tolvar::runvex::config
