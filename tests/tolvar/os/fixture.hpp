#pragma once
// What the os tests share: a per-test temporary directory and the helper
// program they start.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tolvar/os/tempdir.hpp"

namespace tolvar::os::testing {

inline std::string child_program() {
  return TOLVAR_BUILD_DIR "/tests/os_test_child";
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir::create("os-test-"); }
  std::filesystem::path at(const std::string& name) const {
    return dir_.path() / name;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace tolvar::os::testing
