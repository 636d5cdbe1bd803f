// Whole runs through the tolvar program: the job-named link and the
// "taskresults" folder while the job runs, the testbed and its static
// copy, the topology drawing with and without the grapher package, and
// the CI-server run-information component with and without an archive.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using Words = std::vector<std::string>;

// Put on PYTHONPATH by the row that expects a topology drawing; the other row passes no value, so
// the package is not offered to it.
const std::string kGrapherPath = std::string(TOLVAR_SOURCE_DIR) +
                                 "/tests/tolvar/runvex/plugins/testbed_python";

// Only the plugins of this area, the reporter and the job: the run depends
// on nothing else being built.
constexpr std::string_view kPlugins =
    "plugins:\n"
    "  LogWarnings: null\n"
    "  CopyJobfileToKeepsake: null\n"
    "  CopyManifestFileToKeepsake: null\n"
    "  LiveviewPlugin: null\n"
    "  JobLogPlugin: null\n"
    "  TaskLogPlugin: null\n"
    "  ArchiveConfigPlugin: null\n"
    "  EnvironmentDebugPlugin: null\n"
    "  ScourbyPlugin: null\n"
    "  RerunPlugin: null\n"
    "  LedgexPlugin: null\n"
    "  ViewsheafPlugin: null\n"
    "  ReplayPlugin: null\n";
// The two component sets differ in the keepsake entry alone, which swaps in the CI-server class.
// Differences between the default and CI runs therefore come from that component.
constexpr std::string_view kComponents = "components:\n  mailbot: null\n";
constexpr std::string_view kCiComponents =
    "components:\n"
    "  mailbot: null\n"
    "  keepsake:\n"
    "    class: tolvar.runvex.keepsake.buildhall.BuildhallKeepsake\n";

// Records what the job saw of the testbed, then runs the probe task.
constexpr std::string_view kJobFile =
    "import os\n"
    "from tolvar.runvex import run\n"
    "\n"
    "HERE = os.path.dirname(os.path.abspath(__file__))\n"
    "\n"
    "def main(runtime):\n"
    "    with open(os.path.join(HERE, 'seen.txt'), 'w') as out:\n"
    "        out.write('%s %s\\n' % (runtime.testbed.name,\n"
    "                               runtime.job.testbed_file))\n"
    "    run(os.path.join(HERE, 'probe.sh'), taskid='probe')\n";

// What a task sees of the run directory while the job runs.
constexpr std::string_view kProbe =
    "#!/bin/sh\n"
    "d=\"$TOLVAR_RUNINFO_DIR\"\n"
    "link=\"$(dirname \"$d\")/job\"\n"
    "{\n"
    "  [ -L \"$link\" ] && echo \"link $(readlink \"$link\")\"\n"
    "  [ -d \"$d/taskresults\" ] && echo taskresults\n"
    "} > \"$(dirname \"$0\")/probe.txt\"\n"
    "echo 'ok 1 - probe'\n"
    "echo '1..1'\n";

// Compared byte for byte with the static copy, so the comment line and the flow-style mappings
// matter: a copy made by loading and dumping the YAML would not match. The password is also
// expected unmasked, which is why the copy's mode is checked.
constexpr std::string_view kTestbed =
    "# two routers\n"
    "testbed: {name: lab}\n"
    "devices:\n"
    "  R1: {os: iosxe, type: router, credentials: {default: {password: "
    "fake}}}\n"
    "  R2: {os: iosxr, type: router}\n";

// Paths are relative to the directory and sorted, because directory iteration has no guaranteed
// order. Directories themselves are left out, and a directory that does not exist gives an empty
// list.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (!entry.is_directory())
      out.push_back(fs::relative(entry.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the real program against files written afresh for each test. The job and its probe leave
// seen.txt and probe.txt beside themselves, outside the run directory, so what they saw can still
// be read after the run has tidied up.
class SetupRunTest : public test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // "tmp" has to exist before the program starts, since TMPDIR points at it and temp_dirs()
    // iterates it, which throws on a missing directory.
    for (const char* sub : {"tmp", "runs"})
      fs::create_directories(at(sub));
    write("default.yaml", std::string(kPlugins) + std::string(kComponents));
    write("ci.yaml", std::string(kPlugins) + std::string(kCiComponents));
    write("job.py", kJobFile);
    write("probe.sh", kProbe, 0700);
    write("lab.yaml", kTestbed);
  }

  // TMPDIR is redirected so that whatever a run leaves behind can be found and counted by
  // temp_dirs(). Both output streams are merged into result.out, so the tests need not know which
  // one carries a message. A failing run is recorded here but does not stop the test.
  os::RunResult run(const std::string& configuration, const Words& extra,
                    std::optional<std::string> python_path = std::nullopt) {
    Words words = {"run",
                   "job",
                   at("job.py").string(),
                   "--configuration",
                   at(configuration).string(),
                   "--testbed-file",
                   at("lab.yaml").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    os::RunResult result = tolvar(words, {.env_update = {{"TMPDIR", at("tmp").string()},
                                                         {"PYTHONPATH", python_path},
                                                         {"TOLVAR_PYTHONPATH", std::nullopt}},
                                          .merge_stderr = true});
    EXPECT_EQ(result.status, os::ExitStatus{}) << result.out;
    return result;
  }

  std::string probe() const { return os::fs::read_text(at("probe.txt")); }
  std::vector<std::string> temp_dirs() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(at("tmp")))
      out.push_back(entry.path().string());
    return out;
  }
};

TEST_F(SetupRunTest, TheRunDirectoryKeepsTheTestbedAndNoLinkOrFolder) {
  struct Row {
    const char* name;
    std::optional<std::string> python_path;
    bool drawn;
  };
  const Row rows[] = {{"without the grapher package", std::nullopt, false},
                      {"with the grapher package", kGrapherPath, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own run directory, job.1 or job.2, under the shared parent "runs". The
    // link named "job" is made in that parent, beside the run directory.
    const fs::path run_dir =
        at("runs") / (std::string("job.") + (row.drawn ? "2" : "1"));
    run("default.yaml", {"--keepsake-dir", run_dir.string(), "--no-archive"},
        row.python_path);

    // The probe echoes a line only if the link or the folder exists at that moment, so this
    // equality proves that both were there during the run. The checks below then show that both
    // are gone.
    EXPECT_EQ(probe(), "link " + run_dir.string() + "\ntaskresults\n");
    EXPECT_EQ(os::fs::read_text(at("seen.txt")),
              "lab " + at("lab.yaml").string() + "\n");
    // symlink_status does not follow the link, so a dangling "job" link would still be noticed; a
    // plain exists() would report it as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("runs") / "job")));
    EXPECT_FALSE(fs::exists(run_dir / "taskresults"));
    EXPECT_EQ(os::fs::read_text(run_dir / "testbed.static.yaml"), kTestbed);
    EXPECT_EQ(mode_of(run_dir / "testbed.static.yaml"), 0600u);
    EXPECT_EQ(fs::exists(run_dir / "topology.json"), row.drawn);
  }
}

TEST_F(SetupRunTest, OnACiServerTheArchiveIsStoredAsAskedAndTheRestGoes) {
  // Neither "ci" nor "builds" is created by the test, so the run has to make the parent
  // directories itself.
  const fs::path archive = at("ci") / "builds" / "run.zip";
  os::RunResult result = run("ci.yaml", {"--archive-file", archive.string()});
  EXPECT_NE(result.out.find("Archive: " + archive.string() + "\n"),
            std::string::npos)
      << result.out;
  // Searching backwards from position 0 is a starts-with test. Without --keepsake-dir the run
  // directory is made under TMPDIR, with a name that begins with "runvex_" and is not known
  // beforehand.
  EXPECT_EQ(probe().rfind("link " + at("tmp").string() + "/runvex_", 0), 0u)
      << probe();
  // Once the archive is stored at the requested path, the temporary run directory is a spare copy
  // and must be gone.
  EXPECT_EQ(temp_dirs(), std::vector<std::string>{});

  os::RunResult listing =
      os::run({"python3", "-m", "zipfile", "-l", archive.string()});
  EXPECT_EQ(listing.status, os::ExitStatus{}) << listing.err;
  EXPECT_NE(listing.out.find("testbed.static.yaml"), std::string::npos)
      << listing.out;
  EXPECT_EQ(listing.out.find("taskresults"), std::string::npos) << listing.out;
}

// The counterpart of the previous test: when no archive path is given, the results exist solely
// below the temporary directory, so deleting it would lose them. The output must then say where
// they are.
TEST_F(SetupRunTest, OnACiServerTheOnlyCopyOfARunOutlivesTheProcess) {
  struct Row {
    const char* name;
    Words extra;
    std::string kept_line;  // up to the path
    std::string kept;       // below the temporary directory
  };
  const Row rows[] = {
      {"default archive", {}, "The run's archive is kept at ", "archive/"},
      {"no archive",
       {"--no-archive"},
       "No archive is made: the run's results are kept in ",
       "keepsake"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    os::RunResult result = run("ci.yaml", row.extra);
    ASSERT_EQ(temp_dirs().size(), 1u);
    const fs::path temp = temp_dirs()[0];
    std::size_t at = result.out.find(row.kept_line);
    ASSERT_NE(at, std::string::npos) << result.out;
    // Cuts the path out of the message, from the end of the fixed wording to the end of the line,
    // so that the place the user is told about is the one examined.
    std::string kept = result.out.substr(at + row.kept_line.size());
    kept = kept.substr(0, kept.find('\n'));
    EXPECT_EQ(kept.rfind((temp / row.kept).string(), 0), 0u) << kept;
    if (row.extra.empty()) {
      // With an archive made, everything else in the temporary directory is removed, and the
      // archive is the single file left.
      EXPECT_EQ(files_under(temp),
                std::vector<std::string>{fs::relative(kept, temp).string()});
      EXPECT_NE(result.out.find("Archive: " + kept + "\n"), std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(os::fs::read_text(fs::path(kept) / "testbed.static.yaml"),
                kTestbed);
      EXPECT_NE(result.out.find("Run directory: " + kept + "\n"),
                std::string::npos)
          << result.out;
    }
    // Clears the kept results, since the next row expects exactly one entry in the temporary
    // directory.
    fs::remove_all(temp);
  }
}

}  // namespace
}  // namespace tolvar::runvex::plugins
