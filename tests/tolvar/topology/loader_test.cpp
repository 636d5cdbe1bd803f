#include "tolvar/topology/loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/topology/lab.hpp"
#include "tolvar/topology/testbed.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::topology {
namespace {

namespace fs = std::filesystem;
using testing::kLab;
using test_support::message_of;


class LoaderTest : public test_support::TempDirTest {};

TEST_F(LoaderTest, FileGivesNameDevicesInFileOrderAndRawConfig) {
  fs::path file = write("lab.yaml", kLab);
  TestbedPtr tb = loader::load(file.string());

  EXPECT_EQ(tb->name(), "lab1");
  EXPECT_EQ(tb->alias(), "lab1");
  ASSERT_EQ(tb->devices().size(), 2u);
  EXPECT_EQ(tb->devices()[0]->name(), "R2");
  EXPECT_EQ(tb->devices()[1]->name(), "R1");
  EXPECT_EQ(tb->raw_config(), yaml::load_file(file));
  EXPECT_EQ(tb->topology(), tb->raw_config().getitem("topology"));

  const Device& r2 = *tb->device("R2");
  EXPECT_EQ(r2.alias(), "edge");
  EXPECT_EQ(r2.os(), Value("iosxe"));
  EXPECT_EQ(r2.platform(), Value("cat9k"));
  EXPECT_EQ(r2.type(), Value("router"));
  EXPECT_EQ(r2.groups(), (std::vector<std::string>{"core", "all"}));
  EXPECT_FALSE(r2.is_logical());
  EXPECT_EQ(Value(r2.connections()).getattr("cli").getattr("ip"),
            Value("10.0.0.2"));
  EXPECT_EQ(Value(r2.custom()).getattr("role"), Value("pe"));
  EXPECT_EQ(r2.raw().at("mgmt"), Value("10.1.1.2"));

  // Scalars YAML types otherwise are text; a lone group is a list of one.
  const Device& r1 = *tb->device("R1");
  EXPECT_EQ(r1.alias(), "R1");
  EXPECT_EQ(r1.os(), Value("15"));
  EXPECT_TRUE(r1.is_logical());
  EXPECT_EQ(r1.groups(), std::vector<std::string>{"access"});
  EXPECT_TRUE(r1.platform().is_null());
  EXPECT_EQ(tb->device("R3"), nullptr);
}

TEST_F(LoaderTest, NameDefaultsToTheFileStem) {
  struct Row {
    const char* file;
    const char* text;
    const char* name;
  };
  const Row rows[] = {
      {"my-lab.yaml", "devices: {R1: {os: nxos}}\n", "my-lab"},
      {"lab.static.yaml", "testbed: {alias: a}\n", "lab.static"},
      {"noext", "testbed:\n  name:\n", "noext"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    TestbedPtr tb = loader::load(write(row.file, row.text).string());
    EXPECT_EQ(tb->name(), row.name);
  }
}

TEST_F(LoaderTest, MappingLoadsLikeAFile) {
  Value content = yaml::load(kLab);
  TestbedPtr tb = loader::load_mapping(content.as_dict());
  EXPECT_EQ(tb->name(), "lab1");
  EXPECT_EQ(tb->devices().size(), 2u);
  EXPECT_EQ(tb->raw_config(), content);

  Dict unnamed{{"devices", Dict{{"R9", Dict{{"os", "ios"}}}}}};
  EXPECT_EQ(loader::load_mapping(unnamed)->name(), "testbed");
  EXPECT_EQ(loader::load_mapping(unnamed, "given")->name(), "given");
  EXPECT_EQ(loader::load_value(Value(unnamed))->device("R9")->os(),
            Value("ios"));
}

TEST_F(LoaderTest, LoadValueTakesTextMappingOrTestbed) {
  fs::path file = write("v.yaml", "devices: {A: {}}\n");
  EXPECT_EQ(loader::load_value(Value(file.string()))->name(), "v");
  TestbedPtr tb = loader::load_source("empty");
  EXPECT_EQ(loader::load_value(Value(tb)), tb);
  EXPECT_EQ(message_of([] { loader::load_value(Value(3)); }, "TypeError"),
            "a testbed is loaded from a path, a URL or a mapping, not int");
}

TEST_F(LoaderTest, BadYamlNamesTheFileAndLine) {
  fs::path file = write("bad.yaml", "devices:\n  R1:\n    os: [iosxe\n");
  std::string message =
      message_of([&] { loader::load(file.string()); }, "ValueError");
  EXPECT_EQ(message, file.string() +
                         ":4:1: did not find expected ',' or ']' (while "
                         "parsing a flow sequence at line 3, column 9)");
}

TEST_F(LoaderTest, MissingFileIsFileNotFoundNamingIt) {
  fs::path file = dir() / "absent.yaml";
  EXPECT_EQ(message_of([&] { loader::load(file.string()); }, "FileNotFoundError"),
            "[Errno 2] open failed: No such file or directory: '" +
                file.string() + "'");
}

TEST_F(LoaderTest, BadShapesNameTheFileAndTheDevice) {
  struct Row {
    const char* name;
    const char* text;
    const char* message;  // after "<file>: "
  };
  const Row rows[] = {
      {"empty file", "", "the testbed is empty"},
      {"top level list", "- a\n", "a testbed is a mapping, not list"},
      {"testbed section text", "testbed: lab\n",
       "'testbed' must be a mapping, not str"},
      {"name a list", "testbed: {name: [a]}\n",
       "the testbed name must be text, not list"},
      {"devices a list", "devices: [R1, R2]\n",
       "'devices' must be a mapping of device names to mappings, not list"},
      {"device a text", "devices: {R1: {}, R2: router}\n",
       "device 'R2' must be a mapping, not str"},
      {"device empty", "devices:\n  R1:\n",
       "device 'R1' must be a mapping, not NoneType"},
      {"device twice", "devices: {1: {}, '1': {}}\n",
       "device '1' is given twice"},
      {"os a mapping", "devices: {R1: {os: {a: 1}}}\n",
       "device 'R1': 'os' must be text, not dict"},
      {"groups a mapping", "devices: {R1: {groups: {a: 1}}}\n",
       "device 'R1': 'groups' must be a list of names, not dict"},
      {"groups nested", "devices: {R1: {groups: [[a]]}}\n",
       "device 'R1': 'groups' must be a list of names, not a list holding "
       "list"},
      {"logical text", "devices: {R1: {logical: maybe}}\n",
       "device 'R1': 'logical' must be true or false, not str"},
      {"connections a list", "devices: {R1: {connections: [ssh]}}\n",
       "device 'R1': 'connections' must be a mapping, not list"},
      {"credentials text", "devices: {R1: {credentials: secret}}\n",
       "device 'R1': 'credentials' must be a mapping, not str"},
      {"custom a list", "devices: {R1: {custom: [1]}}\n",
       "device 'R1': 'custom' must be a mapping, not list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = write("shape.yaml", row.text);
    EXPECT_EQ(message_of([&] { loader::load(file.string()); }, "ValueError"),
              file.string() + ": " + row.message);
  }
  EXPECT_EQ(message_of([] {
              loader::load_mapping(Dict{{"devices", Value::list()}});
            }, "ValueError"),
            "<mapping>: 'devices' must be a mapping of device names to "
            "mappings, not list");
}

TEST(LoaderUrl, OnlyHttpAndHttpsSchemesAreUrls) {
  struct Row {
    const char* text;
    bool is_url;
  };
  const Row rows[] = {
      {"http://h/tb.yaml", true},
      {"https://h/tb.yaml", true},
      {"http_lab.yaml", false},
      {"https-lab.yaml", false},
      {"http:/h/tb.yaml", false},
      {"httpx://h/tb.yaml", false},
      {"ftp://h/tb.yaml", false},
      {"/srv/http://x", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(loader::is_url(row.text), row.is_url);
  }
}

TEST_F(LoaderTest, LocalFileWhoseNameBeginsWithHttpIsAFile) {
  write("http_lab.yaml", "devices: {H1: {os: linux}}\n");
  write("https-lab.yaml", "testbed: {name: tls}\n");
  // Relative names, as a user types them: run from the directory.
  fs::path before = fs::current_path();
  fs::current_path(dir());
  TestbedPtr plain, tls;
  EXPECT_NO_THROW(plain = loader::load("http_lab.yaml"));
  EXPECT_NO_THROW(tls = loader::load("https-lab.yaml"));
  fs::current_path(before);
  ASSERT_TRUE(plain && tls);
  EXPECT_EQ(plain->name(), "http_lab");
  EXPECT_EQ(plain->device("H1")->os(), Value("linux"));
  EXPECT_EQ(tls->name(), "tls");
}

// A real HTTP server on loopback, serving the test's directory.
class UrlTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write("www/lab.yaml", "devices: {R1: {os: iosxr}}\n");
    write("www/named", kLab);
    write("www/bad.yaml", "devices:\n  - [\n");
    write("www/huge.yaml", "# " + std::string(5u << 20, 'x') + "\n");
    write("www/list.yaml", "- R1\n");
    server_.emplace(at("www"));
    ASSERT_TRUE(server_->listening());
    port_ = server_->port();
  }
  std::string url(const std::string& path, const std::string& user = {}) const {
    return "http://" + user + "127.0.0.1:" + std::to_string(port_) + path;
  }

  std::optional<test_support::HttpServer> server_;
  int port_ = 0;
};

TEST_F(UrlTest, FetchesAndReadsTheTestbed) {
  TestbedPtr tb = loader::load(url("/lab.yaml"));
  EXPECT_EQ(tb->name(), "lab");
  EXPECT_EQ(tb->device("R1")->os(), Value("iosxr"));
  EXPECT_EQ(tb->raw_config(), yaml::load("devices: {R1: {os: iosxr}}\n"));

  TestbedPtr named = loader::load(url("/named?rev=3"));
  EXPECT_EQ(named->name(), "lab1");
  EXPECT_EQ(named->devices().size(), 2u);
}

TEST_F(UrlTest, FailuresNameTheUrlWithCredentialsMasked) {
  struct Row {
    const char* name;
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {"not found", "/missing",
       "fetching testbed " + url("/missing", "bob:********@") +
           ": HTTP status 404"},
      {"over the cap", "/huge.yaml",
       "fetching testbed " + url("/huge.yaml", "bob:********@") +
           ": the response is larger than 4 MiB"},
      {"not a mapping", "/list.yaml",
       url("/list.yaml", "bob:********@") +
           ": a testbed is a mapping, not list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        message_of([&] { loader::load(url(row.path, "bob:pw@")); }, "ValueError"),
        row.message);
  }
  std::string bad =
      message_of([&] { loader::load(url("/bad.yaml", "bob:pw@")); }, "ValueError");
  EXPECT_EQ(bad, url("/bad.yaml", "bob:********@") +
                     ":3:1: did not find expected node content (while parsing "
                     "a flow node at line 3, column 1)");
}

TEST_F(UrlTest, UnreachableServerIsConnectionErrorWithoutThePassword) {
  server_.reset();
  std::string message = message_of(
      [&] { loader::load(url("/lab.yaml", "bob:pw@")); }, "ConnectionError");
  const std::string prefix =
      "fetching testbed " + url("/lab.yaml", "bob:********@") + ": ";
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_EQ(message.find(":pw@"), std::string::npos) << message;
}

TEST(LoaderSource, RegistryHasEmptyAndTakesNewSources) {
  TestbedPtr empty = loader::load_source("empty");
  EXPECT_EQ(empty->name(), "empty");
  EXPECT_TRUE(empty->devices().empty());

  loader::register_source("lab-inventory", [] {
    return loader::load_mapping(Dict{{"devices", Dict{{"S1", Dict()}}}},
                                "inventory");
  });
  EXPECT_EQ(loader::load_source("lab-inventory")->device("S1")->name(), "S1");
  EXPECT_EQ(loader::source_names(),
            (std::vector<std::string>{"empty", "lab-inventory"}));

  struct Row {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Row rows[] = {
      {"unknown", [] { loader::load_source("nope"); },
       "unknown testbed loader source 'nope'; known sources: 'empty', "
       "'lab-inventory'"},
      {"twice",
       [] { loader::register_source("empty", [] { return nullptr; }); },
       "testbed loader source 'empty' is already registered"},
      {"no name", [] { loader::register_source("", [] { return nullptr; }); },
       "a testbed loader source needs a name"},
      {"no function", [] { loader::register_source("x", nullptr); },
       "testbed loader source 'x' has no function"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_of(row.call, "ValueError"), row.message);
  }
}

}  // namespace
}  // namespace tolvar::topology
