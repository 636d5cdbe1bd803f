#pragma once
// Runner utilities.

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {
class Runtime;
}

namespace tolvar::runvex::utils {

/// The traceback text stored and logged for an error; never throws.
TOLVAR_API std::string filter_exception(std::exception_ptr error);
/// Makes `directory`/`name` (and missing parents); an existing folder is
/// fine. Returns its path; OS errors name it.
TOLVAR_API std::string makedirs(const std::string& directory, const std::string& name);
/// The suite identifier: the job file's path relative to its repository
/// root when it is in one, else its base name.
TOLVAR_API Value get_suite_id(const std::string& jobfile, Runtime* runtime = nullptr);
/// (request id, backend): the first environment variable whose name
/// contains "_REQUEST_ID" and the backend named by the rest of its name
/// (lower-cased), or (null, null).
TOLVAR_API std::pair<Value, Value> get_request_id();

}  // namespace tolvar::runvex::utils
