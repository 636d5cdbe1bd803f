#pragma once
// Opening a log file, as the file handlers share it. Private to the log
// library.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::log::detail {

/// Opens for appending, close-on-exec, so an exec'd test script never
/// inherits a log descriptor. Throws the OSError kind that fits.
inline os::Fd open_append(const std::filesystem::path& path,
                          bool truncate = false, mode_t mode = 0644) {
  int flags =
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, "open", path.native());
  return os::Fd(fd);
}

}  // namespace tolvar::log::detail
