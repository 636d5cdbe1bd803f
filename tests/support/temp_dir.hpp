#pragma once
// The per-test temporary directory every test that touches files starts
// from.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvar/os/tempdir.hpp"

namespace tolvar::test_support {

/// A fresh private directory for each test, removed after it. Its path
/// has symbolic links resolved, so it compares equal to what a program
/// started in it reports as its working directory.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;

  const std::filesystem::path& dir() const { return root_; }
  std::filesystem::path at(const std::filesystem::path& name) const { return root_ / name; }
  /// Writes `text` to `name` (parents made as needed); returns its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view text,
                              mode_t mode = 0644) const;
  /// The whole file `name` as text.
  std::string read(const std::filesystem::path& name) const;
  /// An executable shell script `name`: "#!/bin/sh" and `body`. Returns
  /// its path.
  std::string script(const std::filesystem::path& name, std::string_view body) const;

 private:
  os::TempDir tmp_;
  std::filesystem::path root_;
};

/// The permission bits of `path` (of what a link points to); fails the
/// test when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace tolvar::test_support
