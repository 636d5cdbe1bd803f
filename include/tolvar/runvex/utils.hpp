#pragma once
// Runner utilities.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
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

/// What marks the name of a request variable.
inline constexpr std::string_view kRequestIdMark = "_REQUEST_ID";
struct EnvironmentVariable {
  std::string name;
  std::string value;
  bool operator==(const EnvironmentVariable&) const = default;
};
/// The request variable: the first variable of the process environment, in
/// its order, whose name contains kRequestIdMark (case-sensitive). An entry
/// without '=' is no variable, as in Python's os.environ.
TOLVAR_API std::optional<EnvironmentVariable> find_request_variable();
/// (request id, backend): the request variable's value and the part of its
/// name before the mark, lower-cased (null when empty); (null, null)
/// without a request variable.
TOLVAR_API std::pair<Value, Value> get_request_id();

}  // namespace tolvar::runvex::utils
