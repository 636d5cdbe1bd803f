/*
 * Holds small helpers for a run: exception text, directory creation, a suite id from the job
 * file's place in its repository, and a request id from the environment.
 */
#include "tolvar/runvex/utils.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tolvar/errors.hpp"
#include "tolvar/pytext/str.hpp"

extern char** environ;

namespace tolvar::runvex::utils {

std::string filter_exception(std::exception_ptr error) { return format_exception(error); }

std::string makedirs(const std::string& directory, const std::string& name) {
  std::filesystem::path p = std::filesystem::path(directory) / name;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) throw_os_error(ec.value(), "makedirs", p.string());
  // An existing directory is fine, so a repeated call succeeds; anything else at that path ends in
  // EEXIST.
  if (!std::filesystem::is_directory(p)) throw_os_error(EEXIST, "makedirs", p.string());
  return p.string();
}

// The nearest directory upwards that holds .git decides: "/w/repo/jobs/a.py" with "/w/repo/.git"
// gives "jobs/a.py". Without one the bare file name is returned.
Value get_suite_id(const std::string& jobfile, Runtime*) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file = fs::absolute(jobfile, ec);
  if (ec) return fs::path(jobfile).filename().string();
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return fs::relative(file, dir, ec).string();
    // The root is its own parent, so the loop would never end without this.
    if (dir == dir.root_path()) break;
  }
  return file.filename().string();
}

// The first match in the environment's order wins.
std::optional<EnvironmentVariable> find_request_variable() {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name.find(kRequestIdMark) == std::string_view::npos) continue;
    return EnvironmentVariable{std::string(name),
                               std::string(entry.substr(eq + 1))};
  }
  return std::nullopt;
}

std::pair<Value, Value> get_request_id() {
  std::optional<EnvironmentVariable> variable = find_request_variable();
  if (!variable) return {Value(), Value()};
  // The backend is the part of the name before the mark, in lower case; a name that starts with
  // the mark gives null.
  std::string backend = pytext::ascii_lower(
      variable->name.substr(0, variable->name.find(kRequestIdMark)));
  return {Value(std::move(variable->value)),
          backend.empty() ? Value() : Value(std::move(backend))};
}

}  // namespace tolvar::runvex::utils
