#pragma once
// Move-only owner of a file descriptor.

#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::os {

class TOLVAR_API Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  /// Closes, ignoring errors.
  ~Fd();

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  /// Stops owning the descriptor and returns it.
  int release() noexcept;
  /// Closes now; throws OSError naming `what` when close(2) reports an
  /// error, which for a written file can mean lost data.
  void close(std::string_view what = {});
  /// Closes now, ignoring errors.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

/// Writes all of `data`, in one write(2) unless the kernel takes less or a
/// signal interrupts it. Throws OSError (call "write", `what` as the file).
TOLVAR_API void write_all(int fd, std::string_view data,
                          std::string_view what = {});

}  // namespace tolvar::os
