#pragma once
// Descriptor calls the file handlers share. Private to the log library.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "tolvar/errors.hpp"

namespace tolvar::log::detail {

/// Opens for appending, close-on-exec, so an exec'd test script never
/// inherits a log descriptor. Throws the OSError kind that fits.
inline int open_append(const std::filesystem::path& path,
                       bool truncate = false, mode_t mode = 0644) {
  int flags =
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, "open", path.native());
  return fd;
}

/// One write(2) for the whole text; only a partial write or EINTR makes
/// a second call, for the rest. Throws OSError (call "write", `what`).
inline void write_all(int fd, std::string_view text, std::string_view what) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "write", what);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

inline void close_fd(int fd) noexcept {
  // Linux frees the descriptor even when close reports EINTR; retrying
  // could close one another open() just got.
  if (fd >= 0) ::close(fd);
}

}  // namespace tolvar::log::detail
