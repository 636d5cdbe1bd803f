/*
 * Checks how ScourbyFileLoader turns a list of clean files, local or fetched over HTTP, and the
 * image options of the command line into one configuration of cleaners and devices. Files merge in
 * the order given, and images from the command line take the place of those in the files, with the
 * testbed telling which devices an os, group, platform or alias stands for. The constructor's
 * second argument says whether a clean is asked for; only then must the cleaners be ones that can
 * be built. Many tests compare the exact error text, which begins with the file or the option at
 * fault.
 */
#include "tolvar/scourby/loader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::scourby {
namespace {

namespace fs = std::filesystem;

// The devices overlap on purpose: R1 and R2 share an os, R1 and R3 share a group, and R1 has an
// alias. One option can thus reach several devices, and one device can be reached in several ways.
const Value kTestbed(topology::loader::load_mapping(Dict{
    {"testbed", Dict{{"name", "lab"}}},
    {"devices",
     Dict{{"R1", Dict{{"os", "iosxe"},
                      {"platform", "csr"},
                      {"groups", Value::list({"core"})},
                      {"alias", "edge"}}},
          {"R2", Dict{{"os", "iosxe"}, {"platform", "xrv"}}},
          {"R3", Dict{{"os", "nxos"}, {"groups", Value::list({"core"})}}}}}}));

class CleanFileLoaderTest : public test_support::TempDirTest {
 protected:
  static Value images_of(const Dict& config, const std::string& device) {
    return config.at("devices")
        .as_dict()
        .at(std::string_view(device))
        .as_dict()
        .get("images");
  }
};

TEST_F(CleanFileLoaderTest, FilesMergeInOrderIntoOneCheckedConfiguration) {
  const std::string first =
      write("a.yaml",
            "cleaners:\n"
            "  reset: {class: command, devices: [R1], command: [x]}\n"
            "devices:\n"
            "  R1: {images: [/a.bin], keep: 1}\n");
  // This reset has no class of its own, which would be refused in a file standing alone. It is
  // accepted because the first file supplies the class, so the merged definition is what counts.
  const std::string second = write("b.yaml",
                                   "cleaners:\n"
                                   "  reset: {devices: [R1, R2]}\n"
                                   "devices:\n"
                                   "  R1: {images: [/b.bin]}\n"
                                   "  R2:\n"
                                   "clean_devices: R1 R2\n");
  // Loaded between the other two to show that an empty file adds nothing and does not discard what
  // was merged before it.
  const std::string empty = write("empty.yaml", "");
  Dict config = ScourbyFileLoader(kTestbed, true).load({first, empty, second});
  // Mappings merge key by key while lists are replaced whole: devices goes from [R1] to [R1, R2]
  // and images from /a.bin to /b.bin, but command and keep survive from the first file. R2 has no
  // value in the file and comes out as an empty mapping.
  EXPECT_EQ(
      Value(config),
      yaml::load("cleaners:\n"
                 "  reset: {class: command, devices: [R1, R2], command: [x]}\n"
                 "devices:\n"
                 "  R1: {images: [/b.bin], keep: 1}\n"
                 "  R2: {}\n"
                 "clean_devices: R1 R2\n"));
}

TEST_F(CleanFileLoaderTest, WithoutFilesThereAreNoCleanersAndNoDevices) {
  // load adds the cleaners and devices keys even when there is nothing to read, whereas read
  // returns a plain empty mapping.
  EXPECT_EQ(
      Value(ScourbyFileLoader(Value(), false).load(std::vector<std::string>{})),
      Value(Dict{{"cleaners", Dict()}, {"devices", Dict()}}));
  EXPECT_EQ(Value(ScourbyFileLoader::read({})), Value(Dict()));
}

TEST_F(CleanFileLoaderTest, ABadShapeIsRefusedNamingTheFile) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // after "<path>: "
  };
  // In the last row the complaint about {devce} is worded like the engine's own, but it names the
  // cleaner by its key in the file, 'reset', in place of a number and class.
  const Row rows[] = {
      {"not a mapping", "- a\n", "a clean file holds a mapping, not a list"},
      {"unknown key", "cleaner: {}\n",
       "unknown key 'cleaner' (known: bringup, clean_devices, cleaners, "
       "devices)"},
      {"cleaners not a mapping", "cleaners: [a]\n",
       "'cleaners' must map cleaner names to definitions"},
      {"definition not a mapping", "cleaners: {reset: command}\n",
       "cleaner 'reset' must be a mapping"},
      {"no class", "cleaners: {reset: {devices: [R1]}}\n",
       "cleaner 'reset' needs a 'class' naming a cleaner"},
      {"unknown class with the clean asked for",
       "cleaners: {reset: {class: reboot, devices: [R1]}}\n",
       "cleaner 'reset': unknown cleaner class 'reboot' (known: command, "
       "noop)"},
      {"no devices", "cleaners: {reset: {class: noop}}\n",
       "cleaner 'reset': 'devices' must be a non-empty list of device names"},
      {"devices a text", "cleaners: {reset: {class: noop, devices: R1}}\n",
       "cleaner 'reset': 'devices' must be a non-empty list of device names"},
      {"devices not a mapping", "devices: [R1]\n",
       "'devices' must map device names to clean data"},
      {"device data not a mapping", "devices: {R1: 3}\n",
       "device 'R1' must be a mapping"},
      {"images a text", "devices: {R1: {images: /a.bin}}\n",
       "device 'R1': 'images' must be a list of paths"},
      {"a definition its class cannot use",
       "cleaners: {reset: {class: command, devices: [R1], command: [reset, "
       "'{devce}']}}\n",
       "cleaner 'reset': 'command': unknown placeholder {devce} (known: "
       "{alias}, {device}, {images}, {os}, {platform}, {taskid})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same file name serves each row, so the path expected in the message changes with nothing
    // but the test's directory.
    const std::string path = write("clean.yaml", row.text);
    try {
      ScourbyFileLoader(kTestbed, true).load({path});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + row.error);
    }
  }
  // Only a clean that is asked for needs cleaners it can build.
  const std::string path = write(
      "clean.yaml", "cleaners: {reset: {class: reboot, devices: [R1]}}\n");
  // The definition is the one refused above as an unknown class; with the second argument false it
  // loads.
  EXPECT_NO_THROW(ScourbyFileLoader(kTestbed, false).load({path}));
}

TEST_F(CleanFileLoaderTest, FilesThatCannotBeReadNameThemselves) {
  // The list is never closed, so the text is not valid YAML.
  const std::string bad = write("bad.yaml", "cleaners: {reset: [\n");
  try {
    ScourbyFileLoader(Value(), false).load({bad});
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the message is left open because it depends on the parser.
    EXPECT_EQ(std::string(e.what()).rfind(bad + ":", 0), 0u) << e.what();
  }
  // A local name that merely starts with "http" is a file like any other.
  const std::string missing = (dir() / "http_clean.yaml").string();
  // A missing file has an error type of its own, unlike the ValueError for content that cannot be
  // used.
  EXPECT_THROW(ScourbyFileLoader(Value(), false).load({missing}),
               FileNotFoundError);
}

TEST_F(CleanFileLoaderTest, CommandLineImagesReplaceTheFilesImages) {
  const std::string path = write("clean.yaml",
                                 "devices:\n"
                                 "  R1: {images: [/file.bin], other: kept}\n");
  struct Row {
    const char* name;
    // A row names only the kinds of image option it uses; the others stay empty.
    utils::ImageSets sets;
    std::string separator;
    // A device not listed here is not compared.
    std::vector<std::pair<std::string, Value>> images;  // device -> images
  };
  // In the third row R1 is matched by device, group and os and takes /dev.bin; R2 is matched by
  // platform and os and takes /platform.bin; R3 is matched by group and os and takes /group.bin.
  // The winning kind replaces the others instead of adding to them, while two options of one kind
  // for the same device add up in order, as /a.bin and /c.bin do for R2 in the first row. With "="
  // as separator, R1 is not reached and keeps /file.bin.
  const Row rows[] = {
      {"by device, alias included, in order",
       {.by_device = {"R2:/a.bin", "edge:/b.bin", "R2:/c.bin"}},
       ":",
       {{"R1", Value::list({"/b.bin"})},
        {"R2", Value::list({"/a.bin", "/c.bin"})}}},
      {"by os",
       {.by_os = {"iosxe:/os.bin"}},
       ":",
       {{"R1", Value::list({"/os.bin"})}, {"R2", Value::list({"/os.bin"})}}},
      {"the device's own images win over group, platform and os",
       {.by_device = {"R1:/dev.bin"},
        .by_os = {"iosxe:/os.bin", "nxos:/nx.bin"},
        .by_group = {"core:/group.bin"},
        .by_platform = {"xrv:/platform.bin"}},
       ":",
       {{"R1", Value::list({"/dev.bin"})},
        {"R2", Value::list({"/platform.bin"})},
        {"R3", Value::list({"/group.bin"})}}},
      {"JSON, with a path or a list",
       {.json = {Dict{{"device", Dict{{"R2", "/j.bin"}}},
                      {"group", Dict{{"core", Value::list({"/g1", "/g2"})}}}}}},
       ":",
       {{"R1", Value::list({"/g1", "/g2"})},
        {"R2", Value::list({"/j.bin"})},
        {"R3", Value::list({"/g1", "/g2"})}}},
      {"another separator keeps colons in the path",
       {.by_device = {"R2=tftp://host:69/img.bin"}},
       "=",
       {{"R1", Value::list({"/file.bin"})},
        {"R2", Value::list({"tftp://host:69/img.bin"})}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dict config = ScourbyFileLoader(kTestbed, false)
                      .load({path}, row.sets, row.separator);
    for (const auto& [device, images] : row.images)
      EXPECT_EQ(images_of(config, device), images) << device;
    // Only the images are replaced; whatever else the file says about the device stays.
    EXPECT_EQ(config.at("devices").as_dict().at("R1").as_dict().get("other"),
              Value("kept"));
  }
}

TEST_F(CleanFileLoaderTest, ImagesThatFitNoDeviceAreRefused) {
  struct Row {
    const char* name;
    Value testbed;
    utils::ImageSets sets;
    std::string error;
  };
  // These errors start with the option's name, since no file is involved. "R1:" does contain the
  // separator, but its image part is empty, and it gets the same message as a text without a
  // separator. A group can be resolved only through a testbed, so without one it is refused.
  const Row rows[] = {
      {"a device the testbed lacks",
       kTestbed,
       {.by_device = {"R9:/a.bin"}},
       "--clean-device-image: device 'R9' is not in the testbed 'lab'"},
      {"an os no device has",
       kTestbed,
       {.by_os = {"junos:/a.bin"}},
       "--clean-os-image: no device of the testbed 'lab' has os 'junos'"},
      {"a group without a testbed",
       Value(),
       {.by_group = {"core:/a.bin"}},
       "--clean-group-image: images by group need a testbed, and none is "
       "loaded"},
      {"no separator",
       kTestbed,
       {.by_platform = {"csr/a.bin"}},
       "--clean-platform-image: 'csr/a.bin' is not name:image"},
      {"no image",
       kTestbed,
       {.by_device = {"R1:"}},
       "--clean-device-image: 'R1:' is not name:image"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      ScourbyFileLoader(row.testbed, false)
          .load(std::vector<std::string>{}, row.sets, ":");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
  // Without a testbed, images by device name are taken as given.
  Dict config =
      ScourbyFileLoader(Value(), false)
          .load(std::vector<std::string>{}, {.by_device = {"R9:/a.bin"}}, ":");
  // No file mentions R9, so its entry under devices was created by the option alone.
  EXPECT_EQ(images_of(config, "R9"), Value::list({"/a.bin"}));
}

using tolvar::test_support::HttpServer;

TEST_F(CleanFileLoaderTest, RemoteCleanFilesAreFetched) {
  // Only this directory is served; local.yaml is written beside it and is read from disk.
  fs::create_directories(dir() / "served");
  write("served/clean.yaml",
        "cleaners: {reset: {class: noop, devices: [R1]}}\n");
  const std::string local =
      write("local.yaml", "devices: {R1: {images: [/a]}}\n");
  HttpServer server(dir() / "served");
  // Without a listening server the loads below would fail for a reason that has nothing to do with
  // the loader.
  ASSERT_TRUE(server.listening());
  // Addresses and local paths may be mixed in one list and merge in the same way: the cleaners
  // come from the server and the devices from disk.
  Dict config =
      ScourbyFileLoader(kTestbed, true).load({server.url("clean.yaml"), local});
  EXPECT_EQ(Value(config),
            yaml::load("cleaners: {reset: {class: noop, devices: [R1]}}\n"
                       "devices: {R1: {images: [/a]}}\n"));
  try {
    ScourbyFileLoader(kTestbed, true).load({server.url("missing.yaml")});
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    // An HTTP failure arrives as a ValueError that carries both the address and the status, so the
    // user can tell which of several files was not found.
    EXPECT_NE(std::string(e.what()).find(server.url("missing.yaml")),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tolvar::scourby
