/*
 * Swaps the descriptor itself, so writes that bypass stdio are captured too.
 */
#include "support/fd_capture.hpp"

#include <unistd.h>

#include <cstdio>

#include "tolvar/os/fs.hpp"

namespace tolvar::test_support {

FdCapture::FdCapture(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
  // Text buffered earlier would otherwise end up in the file.
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  std::FILE* f = std::fopen(file_.c_str(), "w");
  ::dup2(::fileno(f), fd_);
  std::fclose(f);
}

std::string FdCapture::finish() {
  restore();
  return os::fs::read_bytes(file_);
}

void FdCapture::restore() noexcept {
  // The destructor comes here again after finish(); the second call does nothing.
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace tolvar::test_support
