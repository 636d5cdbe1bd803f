/*
 * Lets libzip write a new archive through a descriptor that is already open. zip_fd_target wraps
 * the descriptor in a callback source, and libzip then drives act() with one command at a time:
 * begin, write, seek, tell, commit, free. Failures are recorded in the shared Target and answered
 * with -1; libzip fetches the details with a separate command.
 */
#include "tolvar/runvex/keepsake/zip_target.hpp"

#include <unistd.h>

#include <cerrno>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::runvex::detail {

namespace {

// State of one source. The descriptor is borrowed and not closed here; the Target itself lives
// until ZIP_SOURCE_FREE.
struct Target {
  int fd;
  zip_error_t error;
};

// Reads errno, so call it before anything else can overwrite the failed call's code.
zip_int64_t fail(Target& target, int code) {
  zip_error_set(&target.error, code, errno);
  return -1;
}

zip_int64_t write_all(Target& target, const char* data, zip_uint64_t size) {
  // An exception must not unwind through libzip's C frames, so it is turned back into errno and a
  // -1 result.
  try {
    os::write_all(target.fd, {data, static_cast<std::size_t>(size)});
  } catch (const OSError& e) {
    errno = e.error_code();
    return fail(target, ZIP_ER_WRITE);
  }
  return static_cast<zip_int64_t>(size);
}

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
      stat->valid = ZIP_STAT_SIZE;
      stat->size = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&target.error, data, length);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // Truncating does not move the file offset. Without the seek, a write after a rollback would
      // leave a gap of zero bytes at the start.
      if (::ftruncate(target.fd, 0) != 0) return fail(target, ZIP_ER_WRITE);
      if (::lseek(target.fd, 0, SEEK_SET) < 0) return fail(target, ZIP_ER_SEEK);
      return 0;
    case ZIP_SOURCE_WRITE:
      return write_all(target, static_cast<const char*>(data), length);
    case ZIP_SOURCE_SEEK_WRITE: {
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
    case ZIP_SOURCE_COMMIT_WRITE:
      // The bytes already went to the descriptor with each write, so nothing is left to move into
      // place.
      return 0;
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

}  // namespace

zip_source_t* zip_fd_target(int fd, zip_error_t* error) {
  auto* target = new Target{fd, {}};
  zip_error_init(&target->error);
  zip_source_t* source = zip_source_function_create(act, target, error);
  // Without a source, libzip never sends ZIP_SOURCE_FREE, so the state is freed here.
  if (!source) {
    zip_error_fini(&target->error);
    delete target;
  }
  return source;
}

}  // namespace tolvar::runvex::detail
