#pragma once
// A private temporary directory with a move-only owner.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::os {

class TOLVAR_API TempDir {
 public:
  /// Creates a 0700 directory named `prefix` + six random characters in
  /// $TMPDIR (when set and not empty) or /tmp. Throws ValueError for a
  /// prefix with "/", OSError when the directory cannot be made.
  static TempDir create(std::string_view prefix = "tolvar-");

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Removes the tree, only in the process that created it (a forked copy
  /// leaves it alone). Never throws: a failure is reported on stderr.
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  bool owns() const noexcept { return !path_.empty(); }
  /// Stops owning the directory, which stays; returns its path.
  std::filesystem::path release() noexcept;
  /// Removes the tree now, in any process (an explicit call is
  /// deliberate). Throws OSError naming the failing path; the directory
  /// stays owned then.
  void remove();

 private:
  explicit TempDir(std::filesystem::path path);
  void drop() noexcept;
  std::filesystem::path path_;
  pid_t owner_ = -1;
};

}  // namespace tolvar::os
