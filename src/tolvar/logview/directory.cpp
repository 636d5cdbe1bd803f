// A run directory served as it is at each request.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tolvar/errors.hpp"
#include "tolvar/logview/listing.hpp"
#include "tolvar/logview/source.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::logview {
namespace fs = std::filesystem;

Source::~Source() = default;

namespace {

// Where an open descriptor really is, links resolved by the kernel: a link
// swapped between a check and the open cannot fool this.
fs::path location_of(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : p;
}

class DirectorySource final : public Source {
 public:
  explicit DirectorySource(fs::path dir)
      : dir_(std::move(dir)), title_(dir_.filename().string()) {}

  std::string title() const override { return title_; }

  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::error_code e;
      if (!it->is_regular_file(e)) continue;
      if (it->is_symlink(e)) {
        fs::path target = fs::canonical(it->path(), e);
        if (e || !is_servable(target)) continue;
      }
      out.push_back(it->path().filename().string());
    }
    return out;
  }

  Lookup open(std::string_view name) const override {
    fs::path path = dir_ / std::string(name);
    // O_NONBLOCK: a named pipe under a log's name must not hang the open.
    auto fd = std::make_shared<os::Fd>(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd->is_open()) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return {Lookup::Status::not_found};
      if (err == EACCES || err == EPERM || err == ELOOP)
        return {Lookup::Status::forbidden};
      throw_os_error(err, "open", path.string());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
      throw_os_error(errno, "fstat", path.string());
    if (!S_ISREG(st.st_mode)) return {Lookup::Status::not_found};
    // The name asked for chose the file; what it resolves to must be one
    // the viewer serves too (a log's name on a link to credentials is not).
    if (!is_servable(location_of(fd->get()))) return {Lookup::Status::forbidden};
    Lookup found{Lookup::Status::found};
    found.content.size = static_cast<std::uint64_t>(st.st_size);
    found.content.read = [fd, shown = path.string()](std::uint64_t offset,
                                                     char* buf, std::size_t n) {
      for (;;) {
        ssize_t got = ::pread(fd->get(), buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_os_error(errno, "read", shown);
      }
    };
    return found;
  }

 private:
  // A resolved path: in the run directory itself, under a name served.
  bool is_servable(const fs::path& resolved) const {
    return resolved.parent_path() == dir_ && classify(resolved.filename().string());
  }

  fs::path dir_;  // canonical, so parents compare as paths
  std::string title_;
};

}  // namespace

std::unique_ptr<Source> open_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw_os_error(ec.value(), "open run directory", dir.string());
  if (!fs::is_directory(canonical, ec))
    throw_os_error(ENOTDIR, "open run directory", dir.string());
  return std::make_unique<DirectorySource>(std::move(canonical));
}

}  // namespace tolvar::logview
