/*
 * Reads and writes zip archives through libzip, turning its failures into exceptions. A reader
 * opens an archive by path and lists entry names, looks up an entry's index and unpacks it within
 * a size limit. A writer only collects entries; commit closes the archive, and during that call
 * libzip sends the bytes through the act callback into the caller's descriptor. Each object owns
 * one libzip handle, which is null after a move or a commit, and destroying an uncommitted writer
 * discards its entries.
 */
#include "tolvar/utils/zip.hpp"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::utils {
namespace {

// The text belongs to the error record, so it is copied into a string before zip_error_fini frees
// it.
std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Lets ZipReader::read close the entry on every way out, exceptions included.
struct FileCloser {
  void operator()(zip_file_t* file) const noexcept {
    if (file) zip_fclose(file);
  }
};

// State behind one archive source. The descriptor is borrowed: act never closes it, and
// ZIP_SOURCE_FREE deletes only this record.
struct Target {
  int fd;
  zip_error_t error;
};

// Records the current errno, so it must be called before anything else can change that.
zip_int64_t fail(Target& target, int code) {
  zip_error_set(&target.error, code, errno);
  return -1;
}

// An exception must not pass through libzip's C frames, so it is caught here and its code put back
// into errno for fail to pick up.
zip_int64_t write_all(Target& target, const char* data, zip_uint64_t size) {
  try {
    os::write_all(target.fd, {data, static_cast<std::size_t>(size)});
  } catch (const OSError& e) {
    errno = e.error_code();
    return fail(target, ZIP_ER_WRITE);
  }
  return static_cast<zip_int64_t>(size);
}

// libzip drives the source by these commands. A result of -1 means failure, and libzip then asks
// for the reason with ZIP_SOURCE_ERROR, so each failing branch stores it in target.error first.
zip_int64_t act(void* state, void* data, zip_uint64_t length,
                zip_source_cmd_t command) {
  Target& target = *static_cast<Target*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      // Empty: the archive is new.
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &target.error);
      if (!stat) return -1;
      *stat = zip_stat_t{};
      // Only the size is marked valid, so libzip does not rely on the other fields.
      stat->valid = ZIP_STAT_SIZE;
      stat->size = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&target.error, data, length);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // ftruncate leaves the file position where it was. Without the lseek, a new attempt after a
      // partial write would start at the old position and leave a gap of zeros at the front.
      if (::ftruncate(target.fd, 0) != 0) return fail(target, ZIP_ER_WRITE);
      if (::lseek(target.fd, 0, SEEK_SET) < 0) return fail(target, ZIP_ER_SEEK);
      return 0;
    case ZIP_SOURCE_WRITE:
      return write_all(target, static_cast<const char*>(data), length);
    case ZIP_SOURCE_SEEK_WRITE: {
      // The macro yields null and sets the error when the passed block is too small for the
      // arguments.
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length,
                                       &target.error);
      if (!args) return -1;
      if (::lseek(target.fd, args->offset, args->whence) < 0)
        return fail(target, ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      off_t at = ::lseek(target.fd, 0, SEEK_CUR);
      return at < 0 ? fail(target, ZIP_ER_TELL) : at;
    }
    // Nothing is left to do, as each write already went to the descriptor.
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    // libzip's last call for this source; target is gone afterwards.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&target.error);
      delete &target;
      return 0;
    // Read back, the archive is as it was: empty.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    default:
      zip_error_set(&target.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A new, empty archive's source for zip_open_from_source (with ZIP_CREATE)
// that writes into `fd` from its start when the archive is closed; libzip
// frees it. libzip's own file target would write a temporary file of its
// own beside the archive, named through OpenSSL's random generator, whose
// start-up alone costs more than the archive of a small run.
zip_source_t* fd_target(int fd, zip_error_t* error) {
  auto* target = new Target{fd, {}};
  zip_error_init(&target->error);
  zip_source_t* source = zip_source_function_create(act, target, error);
  // No source took over the record, so it is freed here; otherwise ZIP_SOURCE_FREE does that.
  if (!source) {
    zip_error_fini(&target->error);
    delete target;
  }
  return source;
}

}  // namespace

// ---- ZipReader -------------------------------------------------------------

ZipReader::ZipReader(const std::filesystem::path& path) {
  os::Fd fd = os::fs::open_input(path);
  int code = 0;
  // libzip takes the descriptor only on success, so fd keeps it until the handle has been checked.
  archive_ = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!archive_) throw ZipError(code_text(code));
  fd.release();  // the archive owns it now
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  // Without this test, moving an object onto itself would discard its own open archive.
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

// Opened read-only: there is nothing to write back.
ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
    // An entry without a name still gets a place, so positions here match the indexes that find
    // returns and read takes.
    names.emplace_back(name ? name : "");
  }
  return names;
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  // libzip needs a NUL-terminated name, which a string_view does not promise; hence the copy.
  const zip_int64_t index =
      zip_name_locate(archive_, std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

// No value means the entry exceeds limit; an entry that cannot be read throws. Exactly limit bytes
// are still accepted.
std::optional<std::string> ZipReader::read(std::uint64_t index,
                                           std::size_t limit) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0)
    throw ZipError(zip_strerror(archive_));
  // Refuses an entry by its stated size before unpacking anything. With a limit of 100, a stated
  // 500 stops here; a stated 80 that unpacks to 150 is stopped in the loop.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limit) return std::nullopt;
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(archive_, index, 0));
  if (!file) throw ZipError(zip_strerror(archive_));
  std::string data;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) throw ZipError(zip_file_strerror(file.get()));
    if (n == 0) return data;
    // The stated size is the archive's word; the bytes are what count.
    if (data.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- ZipWriter -------------------------------------------------------------

ZipWriter::ZipWriter(int fd, std::string name) : name_(std::move(name)) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = fd_target(fd, &error);
  archive_ =
      target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error)
             : nullptr;
  if (!archive_) {
    // A failed open leaves the source with the caller. Freeing it reaches act, which deletes the
    // Target.
    if (target) zip_source_free(target);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw OSError("cannot create archive " + name_ + ": " + message);
  }
  zip_error_fini(&error);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      name_(std::move(other.name_)) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    // Entries added here but not committed are dropped before the other archive is taken over.
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
}

void ZipWriter::add_directory(const std::string& entry) {
  if (zip_dir_add(archive_, entry.c_str(), ZIP_FL_ENC_UTF_8) < 0)
    throw OSError("cannot add the folder " + entry + " to archive " + name_ +
                  ": " + zip_strerror(archive_));
}

// libzip reads the source file only when the archive is closed, so it must stay in place until
// commit. An entry of the same name is replaced.
void ZipWriter::add_file(const std::string& entry,
                         const std::filesystem::path& source) {
  zip_source_t* file = zip_source_file(archive_, source.c_str(), 0, 0);
  const zip_int64_t index =
      file ? zip_file_add(archive_, entry.c_str(), file,
                          ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
           : -1;
  if (index < 0) {
    // The archive takes over the source only when the entry was added.
    if (file) zip_source_free(file);
    throw OSError("cannot add " + source.string() + " to archive " + name_ +
                  ": " + zip_strerror(archive_));
  }
  // Deflate would save a few hundred bytes of such a file at most, and
  // sets up some 256 KiB of fresh state for each entry: a run's many small
  // task logs are stored.
  constexpr std::uintmax_t kStoredBelow = 1024;
  // A file of 1023 bytes is stored, one of 1024 keeps libzip's default method, and so does one
  // whose size cannot be read.
  std::error_code ec;
  if (std::filesystem::file_size(source, ec) < kStoredBelow && !ec)
    zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index),
                             ZIP_CM_STORE, 0);
}

void ZipWriter::commit() {
  // On failure the handle stays open, for the destructor to discard.
  if (zip_close(archive_) != 0)
    throw OSError("cannot write archive " + name_ + ": " +
                  zip_strerror(archive_));
  // zip_close has freed the handle, so the destructor must not discard it again, and nothing more
  // may be added.
  archive_ = nullptr;
}

}  // namespace tolvar::utils
