#pragma once
// What this process and its children write to a standard descriptor,
// captured into a real file for a while.

#include <filesystem>
#include <string>

namespace tolvar::test_support {

/// Sends descriptor `fd` into `file` until finish(), which returns what
/// was written there; forked children write there too while it lasts.
class FdCapture {
 public:
  FdCapture(int fd, std::filesystem::path file);
  ~FdCapture() { restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  std::string finish();

 private:
  void restore() noexcept;
  int fd_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace tolvar::test_support
