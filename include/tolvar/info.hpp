#pragma once
// What the running installation is: its version and where it lives.

#include <filesystem>

#include "tolvar/api.hpp"

namespace tolvar::info {

/// The product version ("__version__"), e.g. "0.1.0".
TOLVAR_API const char* version();

/// The installation prefix: the parent of the lib/ directory that holds
/// our libraries, symlinks resolved. Works the same in the build tree,
/// which has the installed layout.
TOLVAR_API std::filesystem::path prefix();

}  // namespace tolvar::info
