// The installed tree on its own: "cmake --install" into a temporary prefix,
// then the demo job and the bundled manifest run by that prefix's program,
// which is not on PATH.

#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace {

namespace fs = std::filesystem;

// The DT_RUNPATH (or DT_RPATH) of a 64-bit ELF file; none for a file that
// is not one or has no such entry.
std::optional<std::string> search_path_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  auto at = [&](std::uint64_t offset, auto& out) {
    if (offset + sizeof out > bytes.size()) throw std::runtime_error(file.string() + ": cut short");
    std::memcpy(&out, bytes.data() + offset, sizeof out);
  };
  Elf64_Ehdr header;
  at(0, header);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    at(header.e_shoff + std::uint64_t{i} * header.e_shentsize, section);
    if (section.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strings;
    at(header.e_shoff + std::uint64_t{section.sh_link} * header.e_shentsize, strings);
    for (std::uint64_t d = 0; d + sizeof(Elf64_Dyn) <= section.sh_size; d += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      at(section.sh_offset + d, entry);
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      const std::uint64_t start = strings.sh_offset + entry.d_un.d_val;
      if (start >= bytes.size()) throw std::runtime_error(file.string() + ": bad string offset");
      return std::string(bytes.c_str() + start);
    }
  }
  return std::nullopt;
}

// Every search-path entry of the ELF files under `top` that the loader
// would read against the current directory (empty or relative), as
// "file: path" lines; and how many files were looked at.
std::pair<std::string, int> relative_search_paths(const fs::path& top) {
  std::string found;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::optional<std::string> path = search_path_of(entry.path());
    if (!path) continue;
    ++files;
    std::stringstream entries(*path);
    for (std::string one; std::getline(entries, one, ':');)
      if (one.empty() || (one[0] != '/' && one.rfind("$ORIGIN", 0) != 0))
        found += entry.path().string() + ": '" + one + "' in " + *path + "\n";
    if (!path->empty() && path->back() == ':')
      found += entry.path().string() + ": '' in " + *path + "\n";
  }
  return {found, files};
}

using tolvar::test_support::kDemo;

class Installed : public tolvar::test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    tolvar::os::RunResult installed = tolvar::os::run(
        {TOLVAR_CMAKE_COMMAND, "--install", TOLVAR_BUILD_DIR, "--prefix",
         prefix().string()},
        {.timeout = std::chrono::minutes(2), .merge_stderr = true});
    ASSERT_EQ(installed.status.code, 0) << installed.out;
  }

  fs::path prefix() const { return dir() / "prefix"; }

  // The installed program, with a PATH that holds no tolvar; stderr joins
  // stdout.
  tolvar::os::RunResult tolvar(const std::vector<std::string>& words) const {
    return ProgramTest::tolvar(
        words,
        {.cwd = dir(),
         .env_update = {{"PATH", "/usr/bin:/bin"}, {"TOLVAR_PATH", std::nullopt}},
         .merge_stderr = true},
        prefix() / "bin/tolvar");
  }

  // The demo's results, from the libraries of the prefix (the report
  // mail, logged, names the installation).
  void expect_demo_ran_installed(const tolvar::os::RunResult& result) const {
    // One of the demo's three tasks fails on purpose.
    EXPECT_EQ(result.status, (tolvar::os::ExitStatus{1, 0})) << result.out;
    EXPECT_NE(result.out.find("Results: 2 passed, 1 failed\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find("Tolvar Instance  : " + prefix().string() + "\n"),
        std::string::npos)
        << result.out;
  }
};

TEST_F(Installed, RunsTheDemoJob) {
  tolvar::os::RunResult result =
      tolvar({"run", "job", (kDemo / "job.py").string(), "--configuration",
              (kDemo / "configuration.yaml").string(), "--testbed-file",
              (kDemo / "testbed.yaml").string(), "--keepsake-dir",
              run_dir().string(), "--no-archive", "--no-mail",
              "--ledgex", "--html-logs"});
  expect_demo_ran_installed(result);
  for (const char* trouble : {"ERROR", "Traceback"})
    EXPECT_EQ(result.out.find(trouble), std::string::npos) << result.out;
  for (const char* file : {"report.json", "rerun.results", "ledgex.xml",
                           "TaskLog.job.html", "TaskLog.routing"})
    EXPECT_TRUE(fs::exists(run_dir() / file)) << file << "\n" << result.out;
}

// An empty or relative entry in a search path makes the loader look in the
// current directory first, so a library planted where the program is run
// would be loaded in place of the system's.
TEST_F(Installed, LibrariesAreNeverLookedForInTheCurrentDirectory) {
  for (const fs::path& top : {fs::path(TOLVAR_BUILD_DIR) / "bin", fs::path(TOLVAR_BUILD_DIR) / "lib",
                              prefix() / "bin", prefix() / "lib"}) {
    SCOPED_TRACE(top.string());
    auto [found, files] = relative_search_paths(top);
    EXPECT_GT(files, 0);
    EXPECT_EQ(found, "");
  }
}

TEST_F(Installed, RunsTheBundledManifest) {
  tolvar::os::RunResult result =
      tolvar({"run", "manifest", (kDemo / "manifest.yaml").string()});
  expect_demo_ran_installed(result);
  EXPECT_TRUE(fs::is_directory(home() / ".tolvar/runinfo")) << result.out;
}

}  // namespace
