#pragma once

#include <string>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter::utils {

/// Hex SHA-256 of the file's content; OS errors name the path.
TOLVAR_API std::string source_hash(const std::string& path);
/// Version-control facts of the file (repository, commit, branch, whether
/// the file is modified), or an empty mapping when it is not tracked or git
/// is missing. Bounded in time.
TOLVAR_API Value get_git_info(const std::string& path, const std::string& file_hash);

}  // namespace tolvar::reporter::utils
