#pragma once
// Where the served files come from: a run directory, read at each request
// so growing logs show what they hold now, or a run's ZIP archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"

namespace tolvar::logview {

/// A file opened for one response: its size when opened and a reader.
struct Content {
  std::uint64_t size = 0;
  /// Copies up to `n` bytes from `offset` into `buf`; returns the count
  /// (0 at the end). Throws OSError.
  std::function<std::size_t(std::uint64_t offset, char* buf, std::size_t n)>
      read{};
};

/// What looking a name up gave.
struct Lookup {
  enum class Status { found, not_found, forbidden };
  Status status = Status::not_found;
  Content content{};
};

/// The files of one run, by plain file name (see is_plain_name). Safe to
/// use from several threads at once.
class TOLVAR_API Source {
 public:
  virtual ~Source();
  /// The title of the run ("JobName-20250101T...", "run.zip").
  virtual std::string title() const = 0;
  /// The names of the regular files at the top of the run.
  virtual std::vector<std::string> names() const = 0;
  /// A name that is absent, not a regular file or leaves the run (a link
  /// pointing outside it) is not found or forbidden. Throws for a file
  /// that cannot be read.
  virtual Lookup open(std::string_view name) const = 0;
};

/// Serves `dir` as it is at each request. Throws FileNotFoundError or
/// NotADirectoryError naming it.
TOLVAR_API std::unique_ptr<Source> open_directory(
    const std::filesystem::path& dir);

/// The largest archive member served; a larger one is an error.
inline constexpr std::uint64_t kMaxMemberBytes = 256ull << 20;

/// Serves the members of a ZIP archive at its top level, or under its one
/// top-level folder when every member is in the same one. Throws
/// FileNotFoundError naming a missing archive, ValueError naming one
/// libzip cannot read.
TOLVAR_API std::unique_ptr<Source> open_archive(
    const std::filesystem::path& archive);

}  // namespace tolvar::logview
