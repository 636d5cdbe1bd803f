/*
 * Implements file operations directly on Linux calls: copying and removing trees, making
 * directories, reading and writing whole files, replacing a file atomically and finding a program
 * on a search path. copytree recurses through copy_dir, which hands non-directories to copy2, and
 * that is copyfile followed by copystat. rmtree descends through directory descriptors instead of
 * paths, so a renamed parent cannot redirect it. AtomicFile writes to a temporary beside its
 * target and renames it on commit; an fd_ of -1 marks it as finished or moved from.
 */
#include "tolvar/os/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar::os::fs {
namespace {

// The caller owns the returned descriptor. O_CLOEXEC is added for every open here, so programs
// started later do not inherit it.
int open_or_throw(const Path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, "open", path.string());
  return fd;
}

// Both loops use the descriptors' own offsets. If sendfile gives up after some bytes, the read
// loop therefore carries on from that point, neither repeating nor losing data.
void copy_content(int in, int out, const Path& src, const Path& dst) {
  // sendfile keeps the bytes in the kernel; some file systems refuse it.
  for (;;) {
    ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    throw_os_error(errno, "sendfile", dst.string());
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "read", src.string());
    }
    if (n == 0) return;
    write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
              dst.native());
  }
}

struct stat stat_or_throw(const Path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) throw_os_error(errno, follow ? "stat" : "lstat", path.string());
  return st;
}

// Copying attributes is best effort: one that is unsupported, has vanished or may not be touched
// is passed over, while other errors, such as a full disk, still end the copy.
bool ignorable_xattr_error(int err) {
  return err == ENOTSUP || err == ENODATA || err == EINVAL || err == EPERM ||
         err == EACCES;
}

void copy_xattrs(const Path& src, const Path& dst) {
  std::vector<char> names(4096);
  ssize_t size;
  // ERANGE means the buffer is too small, so it grows from 4096 to 16384 bytes and so on. Looping
  // also covers a list that grows between two calls.
  while ((size = ::listxattr(src.c_str(), names.data(), names.size())) < 0 &&
         errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (size < 0) {
    if (ignorable_xattr_error(errno)) return;
    throw_os_error(errno, "listxattr", src.string());
  }
  std::vector<char> value(4096);
  // The list is a row of NUL-terminated names. For "user.a" and "user.b" size is 14 and `at` goes
  // 0, 7, 14. It moves on before the value is read, so that `continue` cannot repeat a name.
  for (ssize_t at = 0; at < size;) {
    const char* name = names.data() + at;
    at += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
    ssize_t length;
    while ((length = ::getxattr(src.c_str(), name, value.data(),
                                value.size())) < 0 &&
           errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (length < 0) {
      if (ignorable_xattr_error(errno)) continue;
      throw_os_error(errno, "getxattr", src.string());
    }
    if (::setxattr(dst.c_str(), name, value.data(),
                   static_cast<std::size_t>(length), 0) != 0 &&
        !ignorable_xattr_error(errno)) {
      throw_os_error(errno, "setxattr", dst.string());
    }
  }
}

// shutil.copystat's order: times, extended attributes, then the mode,
// since a read-only mode would forbid setting attributes. `st` is taken
// before the content is read, since reading may move the access time.
void copystat(const Path& src, const struct stat& st, const Path& dst) {
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
    throw_os_error(errno, "utime", dst.string());
  }
  copy_xattrs(src, dst);
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0)
    throw_os_error(errno, "chmod", dst.string());
}

// The names in `dir`, sorted, without "." and ".."; closes `dir`.
std::vector<std::string> list_names(DIR* dir, const Path& path) {
  // Closes the directory on the throwing path as well.
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It has
  // to be zero before each call, hence the second reset in the loop.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) throw_os_error(errno, "scandir", path.string());
  // readdir order depends on the file system; sorting makes tree operations visit entries in a
  // repeatable order.
  std::sort(names.begin(), names.end());
  return names;
}

void copy_dir(const Path& src, const Path& dst, const CopyTreeOptions& options,
              CopyLoopGuard& guard) {
  struct stat st = guard.enter(src);
  if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, "scandir", src.string());
  // The names are read before dst is made, so a dst newly created directly inside src is not in
  // the list and is not copied into itself.
  std::vector<std::string> names = listdir(src);
  makedirs(dst, options.dirs_exist_ok);
  for (const std::string& name : names) {
    Path from = src / name;
    Path to = dst / name;
    if (options.ignore && options.ignore(from)) continue;
    // lstat first, to see the link itself. Without options.symlinks the entry is then looked up
    // again through the link, so a dangling link throws.
    struct stat entry = stat_or_throw(from, false);
    if (S_ISLNK(entry.st_mode)) {
      if (options.symlinks) {
        symlink(readlink(from), to);
        continue;
      }
      entry = stat_or_throw(from, true);
    }
    if (S_ISDIR(entry.st_mode)) {
      copy_dir(from, to, options, guard);
    } else {
      copy2(from, to);
    }
  }
  guard.leave();
  // Last, because creating entries changes the directory's modification time, and a source mode
  // without write permission would have kept them from being created.
  copystat(src, st, dst);
}

// Entries are looked up and removed relative to dirfd; `path` serves only the error messages. One
// descriptor per level stays open during the descent. The caller removes the emptied directory
// itself.
void remove_contents(int dirfd, const Path& path) {
  std::vector<std::string> names;
  {
    // closedir will close the descriptor given to fdopendir, so a duplicate is used and dirfd
    // stays open for the calls below.
    Fd listing(::dup(dirfd));
    if (!listing.is_open()) throw_os_error(errno, "scandir", path.string());
    DIR* dir = ::fdopendir(listing.get());
    if (!dir) throw_os_error(errno, "scandir", path.string());
    listing.release();  // the listing owns it now
    names = list_names(dir, path);
  }
  for (const std::string& name : names) {
    Path entry_path = path / name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed by someone else meanwhile
      throw_os_error(errno, "lstat", entry_path.string());
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW: a directory swapped for a link after the fstatat must
      // not lead the removal outside the tree.
      Fd child(::openat(dirfd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;
        throw_os_error(errno, "open", entry_path.string());
      }
      remove_contents(child.get(), entry_path);
      // Works only on an empty directory, so it must follow the recursion. ENOENT counts as
      // success, since the entry is gone either way.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        throw_os_error(errno, "rmdir", entry_path.string());
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw_os_error(errno, "unlink", entry_path.string());
    }
  }
}

// For a directory X_OK means permission to search it, so directories have to be ruled out
// separately.
bool executable_file(const std::string& candidate) {
  return exists(candidate) && ::access(candidate.c_str(), X_OK) == 0 &&
         !isdir(candidate);
}

}  // namespace

// Follows links, so a dangling link gives false, as does a stat that fails for another reason,
// such as an unsearchable parent.
bool exists(const Path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Looks at the link itself, so a dangling link counts as present.
bool lexists(const Path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isdir(const Path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isfile(const Path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool islink(const Path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool readable(const Path& path) noexcept {
  return ::access(path.c_str(), R_OK) == 0;
}
bool writable(const Path& path) noexcept {
  return ::access(path.c_str(), W_OK) == 0;
}

Path copyfile(const Path& src, const Path& dst) {
  struct stat from = stat_or_throw(src, true);
  struct stat to {};
  bool dst_exists = ::stat(dst.c_str(), &to) == 0;
  // Has to come before dst is opened: O_TRUNC would empty the source if both names lead to one
  // file. Device and inode also catch hard links and symbolic links.
  if (dst_exists && from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    throw OSError(pytext::str_repr(src.string()) + " and " +
                  pytext::str_repr(dst.string()) + " are the same file");
  }
  // Opening a named pipe would block until a writer comes.
  if (S_ISFIFO(from.st_mode))
    throw OSError("`" + src.string() + "` is a named pipe");
  if (dst_exists && S_ISFIFO(to.st_mode))
    throw OSError("`" + dst.string() + "` is a named pipe");
  // The source is opened first, so one that cannot be opened leaves an existing dst untouched.
  Fd in(open_or_throw(src, O_RDONLY));
  Fd out(open_or_throw(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  copy_content(in.get(), out.get(), src, dst);
  // Closed explicitly because some file systems report a write error only at close, and the
  // destructor would drop it.
  out.close(dst.string());
  return dst;
}

Path copy2(const Path& src, const Path& dst) {
  // An existing directory as dst receives the file under the source's base name; the returned path
  // is the file really written.
  Path target = isdir(dst) ? dst / path::basename(src.string()) : dst;
  struct stat st = stat_or_throw(src, true);
  copyfile(src, target);
  copystat(src, st, target);
  return target;
}

void copymode(const Path& src, const Path& dst) {
  struct stat st = stat_or_throw(src, true);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // 0100644 becomes 0644.
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0)
    throw_os_error(errno, "chmod", dst.string());
}

// Directories are told apart by device and inode, so a followed link back to an ancestor is caught
// although its path is new. Without this check the copy would recurse through it again and again.
// The result also gives copy_dir the times from before the directory is read.
struct stat CopyLoopGuard::enter(const Path& path) {
  struct stat st = stat_or_throw(path, true);
  for (const auto& [dev, ino] : entered_) {
    if (dev == st.st_dev && ino == st.st_ino) {
      throw OSError(ELOOP,
                    "copytree: link loop back to a directory being copied",
                    path.string());
    }
  }
  entered_.emplace_back(st.st_dev, st.st_ino);
  return st;
}

std::vector<std::string> listdir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw_os_error(errno, "scandir", path.string());
  // list_names takes over `dir` and closes it, even when it throws.
  return list_names(dir, path);
}

Path copytree(const Path& src, const Path& dst,
              const CopyTreeOptions& options) {
  CopyLoopGuard guard;
  copy_dir(src, dst, options, guard);
  return dst;
}

void rmtree(const Path& path) {
  struct stat before = stat_or_throw(path, false);
  if (S_ISLNK(before.st_mode))
    throw OSError("Cannot call rmtree on a symbolic link");
  if (!S_ISDIR(before.st_mode))
    throw_os_error(ENOTDIR, "scandir", path.string());
  Fd dir(open_or_throw(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0)
    throw_os_error(errno, "fstat", path.string());
  // The name could be given to another directory between the lstat and the open, and O_NOFOLLOW
  // refuses only links. Matching device and inode prove that the directory checked is the one
  // about to be emptied.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    throw OSError(ENOTDIR, "rmtree: directory replaced while opening it",
                  path.string());
  }
  remove_contents(dir.get(), path);
  if (::rmdir(path.c_str()) != 0) throw_os_error(errno, "rmdir", path.string());
}

// Creates missing parents first, by recursion, with the same mode. exist_ok applies to the last
// directory only; parents may always exist already.
void makedirs(const Path& path, bool exist_ok, mode_t mode) {
  auto [head, tail] = path::split(path.string());
  // An empty tail comes from a trailing slash: "a/b/" gives "a/b" and "", and the second split
  // gives "a" and "b". Without it the recursion would create "a/b" itself and the mkdir below
  // would then fail with EEXIST.
  if (tail.empty()) std::tie(head, tail) = path::split(head);
  if (!head.empty() && !tail.empty() && !lexists(head)) {
    try {
      makedirs(head, true, mode);
    } catch (const FileExistsError&) {
      // created meanwhile by someone else: fine
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat inside isdir may overwrite errno.
    int err = errno;
    if (err == EEXIST && exist_ok && isdir(path)) return;
    throw_os_error(err, "mkdir", path.string());
  }
}

// False means the name is already taken, by whatever kind of file. mkdir is atomic, so of several
// processes trying the same name only one gets true. The directory starts as 0700 so that no other
// user can enter before the final mode is set.
bool try_mkdir(const Path& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    throw_os_error(errno, "mkdir", path.string());
  }
  // mkdir(2) applies the umask; the mode asked for is what the caller gets.
  if (::chmod(path.c_str(), mode) != 0)
    throw_os_error(errno, "chmod", path.string());
  return true;
}

// Returns false, leaving both files alone, when `to` exists. The check and the rename are one step
// in the kernel, so no other process can slip in between. In the fallback both names refer to the
// file for a moment, and directories fail there because they cannot be hard-linked.
bool rename_new(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS)
    throw_os_error(errno, "rename", to.string());
  // A file system without RENAME_NOREPLACE: link(2) never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_os_error(errno, "link", to.string());
  }
  ::unlink(from.c_str());
  return true;
}

void remove(const Path& path) {
  if (::unlink(path.c_str()) != 0)
    throw_os_error(errno, "unlink", path.string());
}

// The target is stored as given and need not exist; a relative one is resolved from the directory
// holding the link, not from the current one.
void symlink(const Path& target, const Path& linkpath) {
  if (::symlink(target.c_str(), linkpath.c_str()) != 0) {
    throw_os_error(errno, "symlink", linkpath.string());
  }
}

std::string readlink(const Path& path) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) throw_os_error(errno, "readlink", path.string());
    // readlink cuts a long target silently, so a completely full buffer may hold only part of it.
    // A target of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// What is left of `fd` up to its end, or as soon as it is more than
// `limit` bytes.
std::string read_to_end(int fd, const Path& path,
                        std::size_t limit = std::string::npos) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "read", path.string());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // The result may pass the limit by up to one buffer; being longer than `limit` is how the
    // caller learns of the excess. The default limit can never be exceeded.
    if (out.size() > limit) return out;
  }
}

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Whole multiples of 1048576 are shown in MiB, the rest exactly: 2097152 gives "2 MiB", 2097153
// gives "2097153 bytes". Zero counts as a multiple and gives "0 MiB".
std::string size_text(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// Reads until end of file without asking for the size, so it also works for /proc files, which
// report a size of 0.
std::string read_bytes(const Path& path) {
  Fd fd(open_or_throw(path, O_RDONLY));
  return read_to_end(fd.get(), path);
}

Fd open_input(const Path& path, std::uintmax_t* size) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  Fd fd(open_or_throw(path, O_RDONLY | O_NONBLOCK));
  // The open descriptor is examined, not the path, so the file checked is the one the caller will
  // read even if the name changes hands.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, "fstat", path.string());
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "read", path.string());
  if (!S_ISREG(st.st_mode)) {
    throw ValueError(pytext::str_repr(path.string()) + " is " + file_kind(st.st_mode) +
                     ", not a regular file");
  }
  // Non-blocking mode was wanted only for the open, so it is cleared before the descriptor is
  // handed out.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (size) *size = static_cast<std::uintmax_t>(st.st_size);
  return fd;
}

std::string read_input(const Path& path, std::size_t limit) {
  std::uintmax_t size = 0;
  Fd fd = open_input(path, &size);
  auto too_large = [&](std::size_t size) {
    return ValueError(pytext::str_repr(path.string()) + " is " + size_text(size) +
                      ", larger than the " + size_text(limit) + " an input may be");
  };
  // The reported size rejects a large file before any of it is read. The read is limited too,
  // because the file may grow after the check. A file of exactly `limit` bytes is accepted.
  if (size > limit) throw too_large(static_cast<std::size_t>(size));
  std::string out = read_to_end(fd.get(), path, limit);
  if (out.size() > limit) throw too_large(out.size());  // it grew meanwhile
  return out;
}

// Only validates: the bytes come back unchanged, with no newline or byte order mark handling.
std::string read_text(const Path& path) {
  std::string text = read_bytes(path);
  if (std::optional<pytext::InvalidUtf8> bad = pytext::find_invalid_utf8(text))
    throw UnicodeDecodeError(path.string() + ": " + bad->message());
  return text;
}

// `mode` matters only when the file is created, and the umask is taken off it; an existing file
// keeps its mode. It is truncated at once, so a failed write leaves partial content, which
// write_atomic avoids.
void write_text(const Path& path, std::string_view text, mode_t mode) {
  Fd fd(open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  write_all(fd.get(), text, path.native());
  fd.close(path.string());
}

void write_atomic(const Path& path, std::string_view text, mode_t mode) {
  AtomicFile file(path, mode);
  file.write(text);
  file.commit();
}

AtomicFile::AtomicFile(const Path& path, mode_t mode)
    : path_(path), owner_(::getpid()) {
  // The temporary sits in the target's directory because rename cannot cross file systems. For
  // "out/a.txt" the pattern is "out/.a.txt.tmp-XXXXXX", and mkostemp replaces the X's in place, so
  // temp_ is set only afterwards.
  std::string pattern =
      (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX"))
          .string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw_os_error(errno, "mkstemp", path.string());
  temp_ = pattern;
  // mkostemp creates the file as 0600. fchmod ignores the umask, so the file gets exactly `mode`.
  if (::fchmod(fd_, mode) != 0) {
    int err = errno;
    // The destructor does not run for a constructor that throws, so the temporary is removed here.
    // errno was saved first because these calls may change it.
    discard();
    throw_os_error(err, "chmod", temp_.string());
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(other.owner_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Drops this object's own uncommitted temporary, which nothing would delete once temp_ is
    // overwritten.
    discard();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = other.owner_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) {
    throw ValueError("write to " + pytext::str_repr(path_.string()) +
                     ": the atomic file is already committed or discarded");
  }
  write_all(fd_, data, temp_.native());
}

// The order matters: data is synced before the rename, so that after a crash the name does not
// lead to unwritten content. The first failure is kept in `call` and skips the rename, leaving the
// old file in place.
void AtomicFile::commit(bool sync) {
  if (fd_ < 0) {
    throw ValueError("commit of " + pytext::str_repr(path_.string()) +
                     ": the atomic file is already committed or discarded");
  }
  int err = 0;
  const char* call = nullptr;
  if (sync && ::fsync(fd_) != 0) {
    err = errno;
    call = "fsync";
  }
  if (::close(std::exchange(fd_, -1)) != 0 && !call && errno != EINTR) {
    err = errno;
    call = "close";
  }
  if (!call && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    err = errno;
    call = "rename";
  }
  // fd_ is already -1, so discard would do nothing; the temporary has to be removed here.
  if (call) {
    ::unlink(temp_.c_str());
    throw_os_error(err, call, path_.string());
  }
  // Syncing the directory makes the rename itself durable. The target is already replaced at this
  // point, so an exception from here does not mean that the old content survived.
  if (sync) {
    Path dir = path_.parent_path().empty() ? Path(".") : path_.parent_path();
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() >= 0 && ::fsync(dirfd.get()) != 0 && errno != EINVAL) {
      throw_os_error(errno, "fsync", dir.string());
    }
  }
}

void AtomicFile::discard() noexcept {
  // Makes a second call, or one after commit or a move, do nothing.
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  // A forked copy must not delete the creator's temporary.
  if (owner_ == ::getpid()) ::unlink(temp_.c_str());
}

// A name with a slash is tested as it stands, without a search. Otherwise the directories come
// from the argument, else PATH, else the system default. A list that is given but empty finds
// nothing instead of using the default.
std::optional<std::string> which(std::string_view name,
                                 std::optional<std::string_view> search_path) {
  std::string command(name);
  if (command.find('/') != std::string::npos) {
    if (executable_file(command)) return command;
    return std::nullopt;
  }
  std::string dirs;
  if (search_path) {
    dirs = std::string(*search_path);
  } else if (const char* env = std::getenv("PATH")) {
    dirs = env;
  } else {
    // The first call only asks for the size, which includes the terminating NUL; that byte is cut
    // off again after the second.
    std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size > 0) {
      dirs.resize(size);
      ::confstr(_CS_PATH, dirs.data(), size);
      dirs.resize(size - 1);
    }
    if (dirs.empty()) dirs = "/bin:/usr/bin";
  }
  if (dirs.empty()) return std::nullopt;
  std::vector<std::string> seen;
  std::size_t start = 0;
  for (;;) {
    // For "/a:/b" the first round takes "/a" and sets start to 3; the next finds no colon, takes
    // the rest and is the last. `seen` keeps a repeated directory from being probed twice.
    std::size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? end : end - start);
    if (std::find(seen.begin(), seen.end(), dir) == seen.end()) {
      seen.push_back(dir);
      std::string candidate = path::join(dir, command);
      if (executable_file(candidate)) return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace tolvar::os::fs
