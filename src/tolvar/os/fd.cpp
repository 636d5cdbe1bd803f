#include "tolvar/os/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tolvar/errors.hpp"

namespace tolvar::os {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::close(std::string_view what) {
  int fd = std::exchange(fd_, -1);
  // EINTR from close(2) on Linux still closed the descriptor: no retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    throw_os_error(errno, "close", what);
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void write_all(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be retried for ever.
    if (n <= 0) throw_os_error(n < 0 ? errno : EPIPE, "write", what);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tolvar::os
