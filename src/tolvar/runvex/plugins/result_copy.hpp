#pragma once
// Copying a result file into the user's directory, shared by the result-file
// plugins (compiled into each module that includes it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::runvex::plugins::detail {

/// Whether the two paths name one existing directory (also through links
/// or different spellings). Never throws.
inline bool is_same_directory(const std::filesystem::path& a,
                              const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::is_directory(a, error) &&
         std::filesystem::equivalent(a, b, error);
}

/// Copies `src` to `dst` in chunks, so a big page is never held whole,
/// through a temporary beside `dst`: a reader never sees half a copy and an
/// existing `dst` is replaced only by a whole one. `mode` absent: 0644.
inline void copy_result_file(const std::filesystem::path& src,
                             const std::filesystem::path& dst,
                             std::optional<mode_t> mode = std::nullopt) {
  os::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.is_open()) throw_os_error(errno, "open", src.string());
  if (!mode) mode = 0644;
  os::fs::AtomicFile out(dst, *mode);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "read", src.string());
    }
    if (got == 0) break;
    out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  out.commit();
}

/// The permission bits of `path` (shutil.copy keeps them).
inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw_os_error(errno, "stat", path.string());
  return st.st_mode & 07777;
}

}  // namespace tolvar::runvex::plugins::detail
