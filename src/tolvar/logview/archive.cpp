// A run's ZIP archive.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "tolvar/errors.hpp"
#include "tolvar/logview/listing.hpp"
#include "tolvar/logview/source.hpp"
#include "tolvar/utils/zip.hpp"

namespace tolvar::logview {
namespace fs = std::filesystem;
namespace {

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
  ArchiveSource(const fs::path& path, utils::ZipReader zip)
      : path_(path.string()),
        title_(path.filename().string()),
        zip_(std::move(zip)) {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t index = 0;
    for (std::string& n : zip_.names()) {
      const std::uint64_t i = index++;
      if (n.empty() || n.back() == '/') continue;  // a folder entry
      files.emplace_back(std::move(n), i);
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
  std::string read_member(const std::string& name, std::uint64_t index) const {
    // The reader is not safe to share between threads.
    std::lock_guard lock(mutex_);
    const std::string what = "archive " + path_ + ": member " + name;
    std::optional<std::string> data;
    try {
      data = zip_.read(index, kMaxMemberBytes);
    } catch (const utils::ZipError& e) {
      throw ValueError(what + ": " + e.what());
    }
    if (!data) throw ValueError(what + " is larger than 256 MiB");
    return std::move(*data);
  }

  std::string path_;
  std::string title_;
  mutable std::mutex mutex_;
  utils::ZipReader zip_;
  std::map<std::string, std::uint64_t> members_;
};

}  // namespace

std::unique_ptr<Source> open_archive(const fs::path& archive) {
  std::error_code ec;
  if (!fs::exists(archive, ec))
    throw_os_error(ENOENT, "open archive", archive.string());
  std::optional<utils::ZipReader> zip;
  try {
    zip.emplace(archive);
  } catch (const utils::ZipError& e) {
    throw ValueError("archive " + archive.string() +
                     " is not a readable ZIP archive: " + e.what());
  }
  return std::make_unique<ArchiveSource>(archive, std::move(*zip));
}

}  // namespace tolvar::logview
