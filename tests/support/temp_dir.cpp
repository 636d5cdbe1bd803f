/*
 * Gives each test its own directory and helpers that read and write below it. SetUp() must have
 * run before the helpers are used, since they build their paths on the root it stores.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include "tolvar/os/fs.hpp"

namespace tolvar::test_support {

void TempDirTest::SetUp() {
  tmp_ = os::TempDir::create("tolvar-test-");
  root_ = std::filesystem::canonical(tmp_.path());
}

std::filesystem::path TempDirTest::write(const std::filesystem::path& name, std::string_view text,
                                         mode_t mode) const {
  std::filesystem::path path = at(name);
  std::filesystem::create_directories(path.parent_path());
  os::fs::write_text(path, text, mode);
  return path;
}

std::string TempDirTest::read(const std::filesystem::path& name) const {
  return os::fs::read_text(at(name));
}

std::string TempDirTest::script(const std::filesystem::path& name, std::string_view body) const {
  return write(name, "#!/bin/sh\n" + std::string(body), 0755).string();
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps setuid, setgid and sticky: 0100755 becomes 0755.
  return st.st_mode & 07777;
}

}  // namespace tolvar::test_support
