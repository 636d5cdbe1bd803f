// A run's ZIP archive, read with libzip.

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "tolvar/errors.hpp"
#include "tolvar/logview/listing.hpp"
#include "tolvar/logview/source.hpp"

namespace tolvar::logview {
namespace fs = std::filesystem;
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const noexcept {
    if (z) zip_discard(z);  // opened read-only: nothing to write back
  }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept {
    if (f) zip_fclose(f);
  }
};

// The folder every file member is in, when there is exactly one ("run1/"
// for an archive of the folder rather than of its content).
std::string common_folder(const std::vector<std::string>& files) {
  std::optional<std::string> folder;
  for (const auto& f : files) {
    auto slash = f.find('/');
    if (slash == std::string::npos) return {};
    std::string first = f.substr(0, slash + 1);
    if (folder && *folder != first) return {};
    folder = first;
  }
  return folder.value_or("");
}

class ArchiveSource final : public Source {
 public:
  ArchiveSource(const fs::path& path, std::unique_ptr<zip_t, ZipCloser> zip)
      : path_(path.string()),
        title_(path.filename().string()),
        zip_(std::move(zip)) {
    std::vector<std::pair<std::string, zip_uint64_t>> files;
    zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name =
          zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), 0);
      if (!name || !*name) continue;
      std::string n(name);
      if (n.back() == '/') continue;  // a folder entry
      files.emplace_back(std::move(n), static_cast<zip_uint64_t>(i));
    }
    std::vector<std::string> names;
    for (const auto& [n, _] : files) names.push_back(n);
    const std::string folder = common_folder(names);
    for (auto& [n, index] : files) {
      std::string rel = n.substr(folder.size());
      if (is_plain_name(rel)) members_.emplace(std::move(rel), index);
    }
  }

  std::string title() const override { return title_; }

  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    for (const auto& [n, _] : members_) out.push_back(n);
    return out;
  }

  Lookup open(std::string_view name) const override {
    auto it = members_.find(std::string(name));
    if (it == members_.end()) return {Lookup::Status::not_found};
    auto data =
        std::make_shared<std::string>(read_member(it->first, it->second));
    Lookup found{Lookup::Status::found};
    found.content.size = data->size();
    found.content.read = [data](std::uint64_t offset, char* buf,
                                std::size_t n) {
      if (offset >= data->size()) return std::size_t{0};
      std::size_t len = std::min<std::uint64_t>(n, data->size() - offset);
      std::memcpy(buf, data->data() + offset, len);
      return len;
    };
    return found;
  }

 private:
  std::string read_member(const std::string& name, zip_uint64_t index) const {
    // libzip's archive handle is not safe to share between threads.
    std::lock_guard lock(mutex_);
    const std::string what = "archive " + path_ + ": member " + name;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), index, 0, &st) != 0)
      throw ValueError(what + ": " + zip_strerror(zip_.get()));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxMemberBytes)
      throw ValueError(what + " is larger than 256 MiB");
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(zip_.get(), index, 0));
    if (!file) throw ValueError(what + ": " + zip_strerror(zip_.get()));
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) throw ValueError(what + ": " + zip_file_strerror(file.get()));
      if (n == 0) break;
      // The stated size is the archive's word; the bytes are what count.
      if (out.size() + static_cast<std::size_t>(n) > kMaxMemberBytes)
        throw ValueError(what + " is larger than 256 MiB");
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string path_;
  std::string title_;
  mutable std::mutex mutex_;
  std::unique_ptr<zip_t, ZipCloser> zip_;
  std::map<std::string, zip_uint64_t> members_;
};

}  // namespace

std::unique_ptr<Source> open_archive(const fs::path& archive) {
  std::error_code ec;
  if (!fs::exists(archive, ec))
    throw_os_error(ENOENT, "open archive", archive.string());
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(
      zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string message = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError("archive " + archive.string() +
                     " is not a readable ZIP archive: " + message);
  }
  return std::make_unique<ArchiveSource>(archive, std::move(zip));
}

}  // namespace tolvar::logview
