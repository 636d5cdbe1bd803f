#include "tolvar/runvex/plugins/testbed.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/plugins/support.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using testing::LogCapture;
using testing::LogEntry;

constexpr std::string_view kModule = "tolvar.runvex.plugins.testbed";
constexpr std::string_view kLogger = "tolvar.runvex.plugins.testbed";
// This debug entry is expected wherever a usable option value is processed, and must be absent
// when the option is not given.
const std::string kVerifying = "Verifying testbed file...";

// Comments and key order show whether the static file is a byte copy.
constexpr std::string_view kLab =
    "# the lab's two routers\n"
    "testbed:\n"
    "  name: lab\n"
    "devices:\n"
    "  R1:\n"
    "    os: iosxe\n"
    "    type: router\n"
    "    credentials: {default: {username: admin, password: not-a-secret}}\n"
    "  R2:\n"
    "    type: router\n"
    "    os: iosxr\n";

// A null testbed gets a printable name, so a comparison fails with a readable text instead of an
// attribute lookup on null.
std::string name_of(const Value& testbed) {
  return testbed.is_null() ? "None" : testbed.getattr("name").str();
}

class TestbedPluginTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The stand-in grapher; read when the interpreter starts, which is
    // never before the first post_job of this process.
    ::setenv("PYTHONPATH",
             TOLVAR_SOURCE_DIR "/tests/tolvar/runvex/plugins/testbed_python",
             1);
    fs::create_directories(run_dir());
    runtime_.set_directory(run_dir().string());
    runtime_.set_job(&job_);
    // The old working directory has to be saved before the switch, since TearDown returns to it.
    // The switch lets rows use plain names such as lab.yaml.
    cwd_ = fs::current_path();
    fs::current_path(dir());
    os::fs::write_text(dir() / "lab.yaml", kLab);
  }
  // The working directory belongs to the whole process, so it must not stay inside this test's
  // directory when the next test starts.
  void TearDown() override { fs::current_path(cwd_); }

  fs::path static_file() const { return run_dir() / "testbed.static.yaml"; }

  /// Runs a stage with the option set to `value`; returns the stored error.
  std::optional<std::string> run_stage(std::string_view stage, Value value) {
    // The option is set before the plugin is built, so it is in place whether it is read at
    // construction or during the stage. Each call builds a new plugin, so no plugin state carries
    // over between stages.
    runtime_.args().set("testbed_file", std::move(value));
    BasePlugin& plugin = build(kModule, "TestbedPlugin");
    plugin.run(job_, stage, reporter_);
    Value error = plugin.errors().get(std::string(stage), Value());
    // No stored entry for the stage means that it succeeded, which callers compare with nullopt.
    if (error.is_null()) return std::nullopt;
    return error.str();
  }

  fs::path cwd_;
};

TEST_F(TestbedPluginTest, TheOptionGroup) {
  struct Row {
    const char* name;
    bool legacy;
    std::vector<std::string> accepted;
    std::string refused;
  };
  // Each row's refused spelling is one that the other row accepts, so the two forms cannot be
  // mixed.
  const Row rows[] = {
      {"current", false, {"-t", "--testbed-file"}, "-testbed_file"},
      {"legacy", true, {"-testbed_file"}, "--testbed-file"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    cli::ArgumentContainer& group =
        TestbedPlugin::configure_parser(parser, row.legacy);
    // Adding an option through the returned container shows that the caller can extend the group;
    // its place in the help is checked below.
    group.add_argument({"--after"}, {.help = "in the returned group"});
    // An absent option is null, which pre_job takes as having no testbed.
    EXPECT_EQ(parser.parse_args({}).get("testbed_file"), Value());
    for (const std::string& option : row.accepted) {
      EXPECT_EQ(parser.parse_args({option, "lab.yaml"}).get("testbed_file"),
                Value("lab.yaml"));
    }
    EXPECT_THROW(parser.parse_args({row.refused, "lab.yaml"}), cli::UsageError);
    std::string help = parser.format_help();
    // The heading is matched together with its line feeds, and the later searches start from it,
    // so a mention of the option earlier in the help cannot satisfy them.
    std::size_t group_at = help.find("\nTestbed:\n");
    ASSERT_NE(group_at, std::string::npos) << help;
    std::string shown =
        row.legacy ? "\n  -testbed_file  " : "\n  -t , --testbed-file  ";
    EXPECT_NE(help.find(shown, group_at), std::string::npos) << help;
    EXPECT_NE(help.find("Specify testbed file location", group_at),
              std::string::npos);
    EXPECT_LT(help.find("Specify testbed file location", group_at),
              help.find("\n  --after", group_at))
        << help;
  }
}

// Null and the empty text mean the same: the job's testbed is cleared, while its file name, the
// run directory and the log stay untouched.
TEST_F(TestbedPluginTest, WithoutTheOptionThereIsNoTestbed) {
  const Value rows[] = {Value(), Value("")};
  for (const Value& row : rows) {
    SCOPED_TRACE(row.repr());
    // A real testbed is put in place first; otherwise the null check below would pass even if the
    // stage did nothing.
    job_.testbed = Value(topology::loader::load_source("empty"));
    job_.testbed_file = "kept.yaml";
    LogCapture log(kLogger);
    EXPECT_EQ(run_stage("pre_job", row), std::nullopt);
    EXPECT_TRUE(job_.testbed.is_null());
    EXPECT_EQ(job_.testbed_file, Value("kept.yaml"));
    EXPECT_TRUE(fs::is_empty(run_dir()));
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});
  }
}

TEST_F(TestbedPluginTest, ALocalFileIsCopiedPrivatelyThenLoaded) {
  struct Row {
    const char* name;
    std::string value;
    std::string file;  // written with kLab first, relative to dir()
  };
  const Row rows[] = {
      {"relative path stays relative", "lab.yaml", "lab.yaml"},
      {"absolute path", (dir() / "lab.yaml").string(), "lab.yaml"},
      // Only an http:// or https:// scheme makes a URL.
      {"a file named like http", "http-lab.yaml", "http-lab.yaml"},
      {"a file named like HTTP", "HTTPlab.yaml", "HTTPlab.yaml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    os::fs::write_text(dir() / row.file, kLab);
    // An earlier copy is replaced, and made private.
    os::fs::write_text(static_file(), "old", 0644);
    // Capturing starts after the files are prepared and ends with the row, so the expected list
    // covers this one run.
    LogCapture log(kLogger);

    EXPECT_EQ(run_stage("pre_job", row.value), std::nullopt);
    EXPECT_EQ(os::fs::read_bytes(static_file()), kLab);
    EXPECT_EQ(mode_of(static_file()), 0600u);
    EXPECT_EQ(name_of(job_.testbed), "lab");
    // The job keeps the option text as it was given: lab.yaml is not turned into an absolute path,
    // although the file is found through the working directory.
    EXPECT_EQ(job_.testbed_file, Value(row.value));
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{{log::kDebug, kVerifying}}));
  }
}

// These failures come before any change: the job keeps its earlier testbed and file name, and no
// static file appears.
TEST_F(TestbedPluginTest, AFileThatCannotBeUsedIsRefusedBeforeAnyCopy) {
  struct Row {
    const char* name;
    std::string value;
    std::string error;  // the stored traceback's last line
  };
  // The directory locked and the file locked.yaml are separate rows. A directory exists and can be
  // opened for reading, so its failure comes from the read itself, with errno 21.
  fs::create_directories(dir() / "locked");
  os::fs::write_text(dir() / "locked.yaml", kLab);
  fs::permissions(dir() / "locked.yaml", fs::perms::none);
  const bool is_root = ::geteuid() == 0;  // root reads every file
  const Row rows[] = {
      {"missing", "missing.yaml",
       "FileNotFoundError: the provided testbed file missing.yaml does not "
       "exist"},
      {"upper-case scheme is no URL", "HTTP://example.invalid/lab.yaml",
       "FileNotFoundError: the provided testbed file "
       "HTTP://example.invalid/lab.yaml "
       "does not exist"},
      {"unreadable", "locked.yaml",
       "PermissionError: the provided testbed file locked.yaml is not "
       "readable"},
      {"a directory", "locked",
       "IsADirectoryError: [Errno 21] read failed: Is a directory: 'locked'"},
  };
  // This testbed is named empty, which tells an untouched job apart from one that was cleared or
  // loaded anew.
  const Value before = Value(topology::loader::load_source("empty"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (is_root && row.value == "locked.yaml") continue;
    job_.testbed = before;
    job_.testbed_file = "kept.yaml";
    // The complete text is compared, so the traceback has its heading and a single error line. A
    // stage that stored no error gives an empty optional and fails as well.
    EXPECT_EQ(run_stage("pre_job", row.value),
              "Traceback (most recent call last):\n" + row.error + "\n");
    EXPECT_EQ(name_of(job_.testbed), "empty");
    EXPECT_EQ(job_.testbed_file, Value("kept.yaml"));
    EXPECT_TRUE(fs::is_empty(run_dir()));
  }
}

// The order shows here: the copy is made before the loader parses, so the run directory holds the
// rejected file for inspection. The job is updated only after a successful load and therefore
// keeps its old values.
TEST_F(TestbedPluginTest, AFileTheLoaderRejectsIsStillCopied) {
  const std::string bad = "devices:\n  R1: [unclosed\n";
  os::fs::write_text(dir() / "bad.yaml", bad);
  job_.testbed = Value();
  job_.testbed_file = "kept.yaml";
  std::optional<std::string> error = run_stage("pre_job", "bad.yaml");
  ASSERT_TRUE(error.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // parser's own wording after the file name is left open.
  EXPECT_EQ(error->rfind(
                "Traceback (most recent call last):\nValueError: bad.yaml:", 0),
            0u)
      << *error;
  EXPECT_EQ(os::fs::read_text(static_file()), bad);
  EXPECT_EQ(mode_of(static_file()), 0600u);
  EXPECT_TRUE(job_.testbed.is_null());
  EXPECT_EQ(job_.testbed_file, Value("kept.yaml"));
}

TEST_F(TestbedPluginTest, ANamedLoaderSourceLoadsWithoutFiles) {
  // Sources live in a registry that outlasts the test, so the flag keeps a repeated run in the
  // same process from registering the name twice.
  static bool registered = false;
  if (!registered) {
    topology::loader::register_source("lab", [] {
      return topology::loader::load_mapping(Dict{{"devices", Dict{}}},
                                            "lab-from-source");
    });
    registered = true;
  }
  struct Row {
    const char* name;
    std::string value;
    std::string loader;  // the name the loader gets
    std::optional<std::string> error;
  };
  // Removing each "source:" from "source:lasource:b" leaves "la" and "b", which join to lab. The
  // last row leaves an empty name, and its message lists the registered sources, so registering
  // another one in this process would change that text.
  const Row rows[] = {
      {"a name", "source:lab", "lab", std::nullopt},
      {"every occurrence is removed", "source:lasource:b", "lab", std::nullopt},
      {"no name", "source:", "",
       "ValueError: unknown testbed loader source ''; known sources: 'empty', "
       "'lab'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    job_.testbed = Value();
    job_.testbed_file = "kept.yaml";
    LogCapture log(kLogger);
    std::optional<std::string> error = run_stage("pre_job", row.value);
    // Both entries are expected for the failing row too, because the loader's name is logged
    // before the lookup fails.
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{{log::kDebug, kVerifying},
                                     {log::kDebug, "Using testbed loader '" +
                                                       row.loader + "'."}}));
    if (row.error) {
      EXPECT_EQ(error,
                "Traceback (most recent call last):\n" + *row.error + "\n");
      EXPECT_TRUE(job_.testbed.is_null());
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(name_of(job_.testbed), "lab-from-source");
    }
    // A named source is not a file, so the job's file name stays as it was even when the load
    // succeeds.
    EXPECT_EQ(job_.testbed_file, Value("kept.yaml"));
    EXPECT_TRUE(fs::is_empty(run_dir()));
  }
}

using tolvar::test_support::HttpServer;

TEST_F(TestbedPluginTest, AURLIsLoadedAndItsContentWrittenOnce) {
  fs::create_directories(dir() / "served");
  os::fs::write_text(dir() / "served" / "lab.yaml", kLab);
  HttpServer server(dir() / "served");
  // Without a listening server the checks below would report misleading load errors, so the test
  // stops here.
  ASSERT_TRUE(server.listening());
  const std::string url = server.url("lab.yaml");
  {
    SCOPED_TRACE("fresh run directory");
    LogCapture log(kLogger);
    EXPECT_EQ(run_stage("pre_job", url), std::nullopt);
    EXPECT_EQ(name_of(job_.testbed), "lab");
    EXPECT_EQ(job_.testbed_file, Value(url));
    EXPECT_EQ(mode_of(static_file()), 0600u);
    EXPECT_EQ(yaml::load_file(static_file()), yaml::load(kLab));
    // The static file is a dump of the parsed content, so the comment line in kLab is lost. This
    // differs from a local file, which is copied byte for byte.
    EXPECT_EQ(os::fs::read_text(static_file()), yaml::dump(yaml::load(kLab)));
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{{log::kDebug, kVerifying}}));
  }
  {
    SCOPED_TRACE("a static file is there already");
    // For a URL an existing static file is kept, whereas a local testbed file replaces it. The
    // job's testbed is reset as well, so the name check proves that the URL was loaded again.
    os::fs::write_text(static_file(), "mine\n", 0644);
    job_.testbed = Value();
    EXPECT_EQ(run_stage("pre_job", url), std::nullopt);
    EXPECT_EQ(name_of(job_.testbed), "lab");
    EXPECT_EQ(os::fs::read_text(static_file()), "mine\n");
  }
}

TEST_F(TestbedPluginTest, PostJobDrawsTheJobsCurrentTestbed) {
  struct Row {
    const char* name;
    std::optional<std::string> testbed_file;  // nullopt: no testbed
    std::vector<std::string> files;           // in the run directory after
    std::vector<LogEntry> log;
  };
  // This file has to load without error, as pre_job is asserted below; the failure belongs to the
  // grapher alone.
  os::fs::write_text(dir() / "broken.yaml",
                     "testbed: {name: broken}\ndevices: {R1: {os: iosxe}}\n");
  const Row rows[] = {
      {"a testbed", "lab.yaml", {"testbed.static.yaml", "topology.json"}, {}},
      {"no testbed", std::nullopt, {}, {}},
      {"the grapher fails",
       "broken.yaml",
       {"broken.pdf", "testbed.static.yaml"},
       {{log::kWarning,
         "The grapher has failed, if any files are created, they are "
         "corrupted"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The directory is emptied for each row, so the listing below shows this row's files and no
    // leftovers.
    fs::remove_all(run_dir());
    fs::create_directories(run_dir());
    // pre_job sets the job's testbed for the row. With no file it passes null, which also clears
    // the testbed that the previous row left on the job.
    ASSERT_EQ(run_stage("pre_job",
                        row.testbed_file ? Value(*row.testbed_file) : Value()),
              std::nullopt);
    LogCapture log(kLogger);
    // A new plugin with a null option runs this stage, so the testbed it draws can come only from
    // the job. A failing grapher gives a warning and no stage error.
    EXPECT_EQ(run_stage("post_job", Value()), std::nullopt);
    EXPECT_EQ(log.entries(), row.log);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(run_dir()))
      files.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, row.files);
    // Whether the file must exist is already settled by the listing; this condition only keeps the
    // other rows from reading it.
    if (fs::exists(run_dir() / "topology.json")) {
      // Given the testbed object itself, walked by attribute in Python.
      EXPECT_EQ(from_json(os::fs::read_text(run_dir() / "topology.json")),
                Value(Dict{{"clean_dot", true},
                           {"devices", Value::list({"R1", "R2"})},
                           {"file_format", "pdf"},
                           {"os", "iosxe"},
                           {"testbed", "lab"}}));
    }
  }
}

}  // namespace
}  // namespace tolvar::runvex::plugins
