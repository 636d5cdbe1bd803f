/*
 * Creates a uniquely named directory and removes the whole tree when its owner goes away. The path
 * doubles as the ownership flag: empty means nothing is left to remove, which is how moving,
 * releasing and removing disarm the destructor. The creator's process id is kept beside it, so
 * that a forked child's copy leaves the directory alone.
 */
#include "tolvar/os/tempdir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::os {

TempDir TempDir::create(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos) {
    throw ValueError("temporary directory prefix " + pytext::str_repr(prefix) +
                     " must be a file name, without '/'");
  }
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  std::string pattern =
      (std::filesystem::path(base) / (std::string(prefix) + "XXXXXX")).string();
  std::string name = pattern;  // mkdtemp fills in the X's even when it fails
  if (!::mkdtemp(name.data())) throw_os_error(errno, "mkdtemp", pattern);
  return TempDir(name);
}

TempDir::TempDir(std::filesystem::path path)
    : path_(std::move(path)), owner_(::getpid()) {}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), owner_(other.owner_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far must go before its path is overwritten.
    drop();
    path_ = std::exchange(other.path_, {});
    owner_ = other.owner_;
  }
  return *this;
}

TempDir::~TempDir() { drop(); }

// Runs in the destructor and in noexcept assignment, so a failure is printed, not thrown.
void TempDir::drop() noexcept {
  if (path_.empty() || owner_ != ::getpid()) return;
  try {
    fs::rmtree(path_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvar: cannot remove temporary directory %s: %s\n",
                 path_.c_str(), e.what());
  } catch (...) {
  }
  path_.clear();
}

std::filesystem::path TempDir::release() noexcept {
  return std::exchange(path_, {});
}

void TempDir::remove() {
  if (path_.empty()) return;
  // If this throws, the path stays set and the destructor tries again.
  fs::rmtree(path_);
  path_.clear();
}

}  // namespace tolvar::os
