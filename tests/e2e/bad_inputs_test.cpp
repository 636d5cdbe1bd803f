// Inputs of the tolvar program that are no regular files (a named pipe, a
// device) or are too large: each is refused, naming it, and nothing hangs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace fs = std::filesystem;

namespace {

using tolvar::test_support::kProgram;

class BadInputs : public tolvar::test_support::ProgramTest {};

TEST_F(BadInputs, EveryInputThatIsNoRegularFileOrTooLargeIsRefusedByName) {
  const fs::path& dir = this->dir();
  const std::string fifo = (dir / "pipe.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.yaml").string();
  {
    tolvar::os::Fd file(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(file.get(), off_t{107} << 20), 0);  // sparse
  }
  tolvar::os::fs::write_text(dir / "ok.sh", "#!/bin/sh\necho 1..1\necho 'ok 1 - fine'\n",
                             0755);
  tolvar::os::fs::write_text(dir / "job.py",
                             "from tolvar.runvex import run\n"
                             "def main(runtime):\n"
                             "    run('" + (dir / "ok.sh").string() + "', taskid='ok')\n");
  const std::string pipe_refused = "'" + fifo + "' is a named pipe, not a regular file";
  const std::string big_refused =
      "'" + big + "' is 107 MiB, larger than the 64 MiB an input may be";
  struct Row {
    const char* name;
    std::vector<std::string> words;  // after "tolvar"
    int status;
    std::string said;
  };
  const std::vector<std::string> job = {"run", "job", (dir / "job.py").string(),
                                        "--no-mail", "--no-archive"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = job;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  const Row rows[] = {
      {"configuration: a pipe", with({"--configuration", fifo}), 1, pipe_refused},
      {"configuration: a device", with({"--configuration", "/dev/zero"}), 1,
       "'/dev/zero' is a character device, not a regular file"},
      {"configuration: too large", with({"--configuration", big}), 1, big_refused},
      {"testbed: a pipe", with({"--testbed-file", fifo}), 1, pipe_refused},
      {"testbed: too large", with({"--testbed-file", big}), 1, big_refused},
      {"clean file: too large", with({"--clean-file", big}), 1, big_refused},
      {"rerun file: a pipe", with({"--rerun-file", fifo}), 0,
       "WARNING: Rerun file: " + fifo + " does not exist. Everything will run."},
      {"rerun file: a device", with({"--rerun-file", "/dev/zero"}), 0,
       "WARNING: Rerun file: /dev/zero does not exist. Everything will run."},
      {"rerun file: too large", with({"--rerun-file", big}), 0,
       "WARNING: Unable to read rerun file: " + big},
      {"manifest: a pipe", {"run", "manifest", fifo}, 1, pipe_refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = tolvar(row.words, {.merge_stderr = true});
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.status.code, row.status) << result.out;
    EXPECT_NE(result.out.find(row.said), std::string::npos) << result.out;
  }
}

// Root reads every file: as root (as CI is), the run is made by the user
// "nobody" through setpriv, on files of its own that it may not read.
TEST_F(BadInputs, AnInputTheUserMayNotReadIsRefusedAsNotReadable) {
  const fs::path& dir = this->dir();
  tolvar::os::fs::write_text(dir / "job.py", "def main(runtime):\n    pass\n");
  tolvar::os::fs::write_text(dir / "locked.yaml", "devices: {}\n", 0);
  std::vector<std::string> prefix = {kProgram.string()};
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
              kProgram.string()};
  }
  struct Row {
    const char* option;
    std::string said;
  };
  const Row rows[] = {
      {"--testbed-file", "PermissionError: the provided testbed file locked.yaml is not readable"},
      {"--clean-file", "PermissionError: the provided clean file locked.yaml is not readable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    std::vector<std::string> words(prefix.begin() + 1, prefix.end());
    for (const char* word : {"run", "job", "job.py", "--no-mail", "--no-archive"})
      words.emplace_back(word);
    words.insert(words.end(), {row.option, "locked.yaml"});
    auto result = tolvar(words, {.cwd = dir, .merge_stderr = true}, prefix.front());
    EXPECT_EQ(result.status.code, 1) << result.out;
    EXPECT_NE(result.out.find(row.said), std::string::npos) << result.out;
  }
}

}  // namespace
