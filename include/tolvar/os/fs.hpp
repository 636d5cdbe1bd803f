#pragma once
// File-system operations with Python's os/shutil behaviour. Every failure
// is the OSError kind that fits errno (FileNotFoundError,
// PermissionError, ...) and names the call and the path.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::os::fs {

using Path = std::filesystem::path;

// Questions: never throw; an unreadable answer is false.
/// Follows symbolic links: a dangling link does not exist.
TOLVAR_API bool exists(const Path& path) noexcept;
/// Does not follow: a dangling link exists.
TOLVAR_API bool lexists(const Path& path) noexcept;
TOLVAR_API bool isdir(const Path& path) noexcept;
TOLVAR_API bool isfile(const Path& path) noexcept;
TOLVAR_API bool islink(const Path& path) noexcept;
/// access(R_OK) / access(W_OK): the real uid's permission.
TOLVAR_API bool readable(const Path& path) noexcept;
TOLVAR_API bool writable(const Path& path) noexcept;

/// shutil.copyfile: content only; `dst` is created (0666 less umask) or
/// truncated. Throws OSError "... are the same file" when both name one
/// file, and for a named pipe or socket as `src`. Returns `dst`.
TOLVAR_API Path copyfile(const Path& src, const Path& dst);
/// shutil.copy2: content, mode, access and modification times and
/// extended attributes (where the file systems allow). A directory `dst`
/// receives the file under its own name. Returns the file written.
TOLVAR_API Path copy2(const Path& src, const Path& dst);
/// Copies the permission bits of `src` to `dst`.
TOLVAR_API void copymode(const Path& src, const Path& dst);

struct CopyTreeOptions {
  /// Recreate symbolic links as links instead of copying what they name.
  bool symlinks = false;
  /// Merge into an existing `dst` (otherwise FileExistsError).
  bool dirs_exist_ok = true;
  /// Called with each entry's source path; true leaves the entry out.
  std::function<bool(const Path&)> ignore{};
};

/// Copies the tree at `src` into `dst` (files with copy2). Links to
/// directories are followed unless `symlinks`; a link back to a directory
/// that is being copied (a loop) throws OSError (ELOOP) naming the link
/// instead of recursing forever. The first failure stops the copy and is
/// thrown. Returns `dst`.
TOLVAR_API Path copytree(const Path& src, const Path& dst,
                         const CopyTreeOptions& options = {});

/// The directories a tree copy is inside, by device and inode: a link
/// leading back to one of them would repeat the copy level by level until
/// the path grew too long.
class TOLVAR_API CopyLoopGuard {
 public:
  /// Enters the directory at `path` (links followed); returns its stat.
  /// Throws the stat's OSError, or OSError (ELOOP) naming `path` when that
  /// directory is entered already. A throw ends the copy, so nothing is left
  /// to leave.
  struct stat enter(const Path& path);
  void leave() noexcept { entered_.pop_back(); }

 private:
  std::vector<std::pair<dev_t, ino_t>> entered_;
};

/// os.listdir, sorted: the names in the directory `path`, without "." and
/// "..". Throws OSError ("scandir") naming it.
TOLVAR_API std::vector<std::string> listdir(const Path& path);

/// Removes the tree at `path`, never following links inside it (they are
/// removed as links). Refuses a `path` that is itself a symbolic link
/// with OSError "Cannot call rmtree on a symbolic link", as Python does.
TOLVAR_API void rmtree(const Path& path);

/// os.makedirs: creates missing parents; an existing directory is an
/// error (FileExistsError) unless `exist_ok`; an existing non-directory
/// always is.
TOLVAR_API void makedirs(const Path& path, bool exist_ok = false,
                         mode_t mode = 0777);
/// Creates the one directory `path` with exactly `mode`, whatever the
/// umask. Returns false, changing nothing, when an entry of that name
/// exists: of several processes claiming one name, exactly one gets true.
/// Other failures throw OSError.
TOLVAR_API bool try_mkdir(const Path& path, mode_t mode);
/// Renames `from` to `to` unless `to` exists; returns false then, leaving
/// both as they were. Throws OSError for other failures.
TOLVAR_API bool rename_new(const Path& from, const Path& to);
/// Removes a file or link (IsADirectoryError for a directory).
TOLVAR_API void remove(const Path& path);
TOLVAR_API void symlink(const Path& target, const Path& linkpath);
TOLVAR_API std::string readlink(const Path& path);

/// The whole file as text; bytes that are not UTF-8 throw
/// UnicodeDecodeError naming the file and the position.
TOLVAR_API std::string read_text(const Path& path);
/// The whole file, bytes as they are.
TOLVAR_API std::string read_bytes(const Path& path);
/// Inputs a user names (configurations, testbeds, clean files, rerun
/// files, manifests) are read whole, and at most this much of them.
inline constexpr std::size_t kInputLimit = std::size_t{64} << 20;
/// The whole regular file at `path` (a link to one counts), bytes as they
/// are. Anything else is refused before a byte is read, so a device such
/// as /dev/zero or a named pipe neither hangs nor fills the memory: a
/// directory with IsADirectoryError, the rest with ValueError naming the
/// path and what it is; a file larger than `limit` with ValueError naming
/// both sizes.
TOLVAR_API std::string read_input(const Path& path, std::size_t limit = kInputLimit);
/// Opens the regular file at `path` for reading, refusing anything else as
/// read_input does; `size`, when given, receives its size.
TOLVAR_API Fd open_input(const Path& path, std::uintmax_t* size = nullptr);
/// Creates (with `mode`, less umask) or truncates `path` and writes `text`.
/// Not atomic: result files use AtomicFile.
TOLVAR_API void write_text(const Path& path, std::string_view text,
                           mode_t mode = 0644);

/// Writes `text` to `path` as an AtomicFile of exactly `mode` (umask not
/// applied): the file appears whole or not at all, replacing one of that
/// name. Throws OSError.
TOLVAR_API void write_atomic(const Path& path, std::string_view text,
                             mode_t mode = 0644);

/// A file that appears whole or not at all: data goes to a temporary file
/// beside `path` (same directory, so the rename is atomic), commit()
/// renames it into place. Dropping an uncommitted one removes the
/// temporary. Move-only; acts only in the process that created it.
class TOLVAR_API AtomicFile {
 public:
  /// Creates the temporary with exactly `mode` (umask not applied, so 0600
  /// keeps credentials private from the first byte). Throws OSError.
  explicit AtomicFile(const Path& path, mode_t mode = 0644);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  /// Removes an uncommitted temporary; never throws.
  ~AtomicFile();

  /// Appends `data`. Throws OSError, or ValueError after commit/discard.
  void write(std::string_view data);
  /// Closes and renames into place; `sync` flushes data and the directory
  /// to disk first. On failure the temporary is removed and OSError thrown.
  void commit(bool sync = false);
  /// Drops the temporary without touching `path`.
  void discard() noexcept;

  const Path& path() const noexcept { return path_; }
  const Path& temp_path() const noexcept { return temp_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  Path path_;
  Path temp_;
  int fd_ = -1;
  pid_t owner_ = -1;
};

/// shutil.which: the first `name` on `search_path` (default $PATH, else
/// the system default path) that exists, is executable and is not a
/// directory. A `name` with a slash is checked as it is.
TOLVAR_API std::optional<std::string> which(
    std::string_view name,
    std::optional<std::string_view> search_path = std::nullopt);

}  // namespace tolvar::os::fs
