#pragma once
// ZIP archives: reading members of one a run was handed (a rerun file, the
// log viewer), writing the run archive. libzip does the work, loaded on
// first use, so a process that touches no archive never maps it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/errors.hpp"

struct zip;  // libzip's archive handle (zip_t)

namespace tolvar::utils {

/// What libzip says went wrong, in its words only: the caller names the
/// archive and the member. A ValueError by kind.
class TOLVAR_API ZipError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// An archive open for reading. Move-only. Not safe to use from two
/// threads at once.
class TOLVAR_API ZipReader {
 public:
  /// Opens the archive at `path`, which must be a regular file (anything
  /// else is refused as os::fs::open_input refuses it). Throws ZipError
  /// when libzip cannot read it as an archive.
  explicit ZipReader(const std::filesystem::path& path);
  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  /// Every entry's name, in the archive's order (entry i at position i);
  /// a folder's ends in "/", one libzip cannot name is empty.
  std::vector<std::string> names() const;
  /// The entry named exactly `name`: case matters, and a member in a
  /// folder has the folder in its name.
  std::optional<std::uint64_t> find(std::string_view name) const;
  /// Entry `index` whole, or nothing when it holds more than `limit`
  /// bytes. The size the archive states is checked first, and the bytes
  /// read count in the end, so no archive makes this read past `limit`.
  /// Throws ZipError.
  std::optional<std::string> read(std::uint64_t index, std::size_t limit) const;

 private:
  ::zip* archive_ = nullptr;
};

/// A new archive, written into a descriptor its caller owns and keeps
/// open (a temporary file, renamed into place after commit()). Move-only;
/// dropping one before commit() leaves what was written incomplete.
class TOLVAR_API ZipWriter {
 public:
  /// `name` is the archive as messages call it. Throws OSError.
  ZipWriter(int fd, std::string name);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&& other) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  /// Entry names are UTF-8, "/"-separated. Both throw OSError.
  void add_directory(const std::string& entry);
  /// The file's bytes are read when commit() writes the archive.
  void add_file(const std::string& entry, const std::filesystem::path& source);
  /// Writes the whole archive into the descriptor. Throws OSError.
  void commit();

 private:
  ::zip* archive_ = nullptr;
  std::string name_;
};

}  // namespace tolvar::utils
