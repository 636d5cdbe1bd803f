#include "tolvar/info.hpp"

#include <dlfcn.h>

#include <system_error>

#include "tolvar/errors.hpp"

#ifndef TOLVAR_VERSION
#error "TOLVAR_VERSION must be defined by the build"
#endif

namespace tolvar::info {

namespace {
// Any object of this library will do for dladdr.
const char kAnchor = 0;
}  // namespace

const char* version() { return TOLVAR_VERSION; }

std::filesystem::path prefix() {
  // Ask the dynamic loader which file this library came from: the program
  // may be started through any path or symlink, or be a test binary.
  Dl_info where{};
  if (dladdr(&kAnchor, &where) == 0 || !where.dli_fname)
    throw RuntimeError(
        "cannot find the file of the tolvar libraries (dladdr failed)");
  std::error_code ec;
  auto library = std::filesystem::canonical(where.dli_fname, ec);
  if (ec) throw_os_error(ec.value(), "realpath", where.dli_fname);
  return library.parent_path().parent_path();
}

}  // namespace tolvar::info
