// libzip, loaded on first use. Linked, it would map libzip and OpenSSL's
// libcrypto (which Debian's libzip needs) into every tolvar process: their
// loading is a good part of a run's start, and each mapping costs every
// forked task process at fork and at exit, while only the archive at the
// end of a run, a rerun file read from an archive and the log viewer need
// them. These definitions stand in for the library's own and forward to
// it once dlopen found it; they are hidden, for zip.cpp beside them only.

// Our definitions are hidden, as everything here is by default.
#define ZIP_EXTERN
#include <zip.h>

#include <mutex>

#include "tolvar/utils/lazy_library.hpp"

namespace {

// The number is the library's ABI version; the pointer types below come from zip.h, so header and
// library must agree on it.
constexpr const char* kLibrary = "libzip.so.4";
constexpr const char* kNotLoaded = "libzip (libzip.so.4) could not be loaded";

// One pointer for each libzip function that zip.cpp calls. decltype takes each signature from
// zip.h, so a forwarder that passes wrong arguments does not compile. The pointers are null until
// library() has bound them.
struct Zip {
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_dir_add) dir_add = nullptr;
  decltype(&::zip_file_add) file_add = nullptr;
  decltype(&::zip_set_file_compression) set_file_compression = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_source_file) source_file = nullptr;
  decltype(&::zip_source_function_create) source_function_create = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_set) error_set = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_to_data) error_to_data = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  // Tells whether the pointers may be called. Functions that can be reached without an open
  // archive test it first.
  bool loaded = false;
};

// Binds the library at the first call and returns the same table ever after. call_once makes other
// threads wait until the table is filled; later calls only read it, so they need no lock. When
// bind_library reports failure, loaded stays false for the life of the process and no new attempt
// is made.
const Zip& library() {
  static Zip z;
  static std::once_flag once;
  std::call_once(once, [] {
    using tolvar::utils::detail::Symbol;
    // Each Symbol pairs a pointer with the name to look up, and the two must belong together. A
    // further libzip function used in zip.cpp needs a member in Zip, an entry here and a forwarder
    // below.
    z.loaded = tolvar::utils::detail::bind_library(
        kLibrary,
        Symbol{z.fdopen, "zip_fdopen"},
        Symbol{z.open_from_source, "zip_open_from_source"},
        Symbol{z.close, "zip_close"},
        Symbol{z.discard, "zip_discard"},
        Symbol{z.strerror, "zip_strerror"},
        Symbol{z.dir_add, "zip_dir_add"},
        Symbol{z.file_add, "zip_file_add"},
        Symbol{z.set_file_compression, "zip_set_file_compression"},
        Symbol{z.name_locate, "zip_name_locate"},
        Symbol{z.get_num_entries, "zip_get_num_entries"},
        Symbol{z.get_name, "zip_get_name"},
        Symbol{z.stat_init, "zip_stat_init"},
        Symbol{z.stat_index, "zip_stat_index"},
        Symbol{z.fopen_index, "zip_fopen_index"},
        Symbol{z.fread, "zip_fread"},
        Symbol{z.fclose, "zip_fclose"},
        Symbol{z.file_strerror, "zip_file_strerror"},
        Symbol{z.source_file, "zip_source_file"},
        Symbol{z.source_function_create, "zip_source_function_create"},
        Symbol{z.source_free, "zip_source_free"},
        Symbol{z.error_init, "zip_error_init"},
        Symbol{z.error_init_with_code, "zip_error_init_with_code"},
        Symbol{z.error_set, "zip_error_set"},
        Symbol{z.error_strerror, "zip_error_strerror"},
        Symbol{z.error_to_data, "zip_error_to_data"},
        Symbol{z.error_fini, "zip_error_fini"});
  });
  return z;
}

// Without the library an archive cannot be opened at all, so no handle
// reaches the functions that take one.
void set_code(int* code) {
  if (code) *code = ZIP_ER_INTERNAL;
}

}  // namespace

extern "C" {

// When loading failed, ZipReader gets null and a code, turns the code into a record through
// zip_error_init_with_code, and ends up throwing a ZipError with the kNotLoaded text.
zip_t* zip_fdopen(int fd, int flags, int* error) {
  if (library().loaded) return library().fdopen(fd, flags, error);
  set_code(error);
  return nullptr;
}

// ZipWriter does not get this far without the library, as zip_source_function_create has already
// failed and left it no source to open.
zip_t* zip_open_from_source(zip_source_t* source, int flags,
                            zip_error_t* error) {
  if (library().loaded) return library().open_from_source(source, flags, error);
  zip_error_set(error, ZIP_ER_INTERNAL, 0);
  return nullptr;
}

// From here on, forwarders that take a handle do not test loaded. A handle proves that the library
// was bound; called without one, they could jump through a null pointer.
int zip_close(zip_t* archive) { return library().close(archive); }
void zip_discard(zip_t* archive) { library().discard(archive); }
const char* zip_strerror(zip_t* archive) { return library().strerror(archive); }

zip_int64_t zip_dir_add(zip_t* archive, const char* name, zip_flags_t flags) {
  return library().dir_add(archive, name, flags);
}

zip_int64_t zip_file_add(zip_t* archive, const char* name,
                         zip_source_t* source, zip_flags_t flags) {
  return library().file_add(archive, name, source, flags);
}

int zip_set_file_compression(zip_t* archive, zip_uint64_t index,
                             zip_int32_t method, zip_uint32_t flags) {
  return library().set_file_compression(archive, index, method, flags);
}

// A negative result means that the name was not found, which ZipReader::find turns into an empty
// optional.
zip_int64_t zip_name_locate(zip_t* archive, const char* name,
                            zip_flags_t flags) {
  return library().name_locate(archive, name, flags);
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  return library().get_num_entries(archive, flags);
}

// The returned text belongs to the archive, so a caller that outlives the handle has to copy it,
// as ZipReader::names does.
const char* zip_get_name(zip_t* archive, zip_uint64_t index,
                         zip_flags_t flags) {
  return library().get_name(archive, index, flags);
}

// Takes no handle and yet does not test loaded: its one caller, ZipReader::read, works on an
// archive that is already open. A call from anywhere earlier would need the test.
void zip_stat_init(zip_stat_t* stat) { library().stat_init(stat); }

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                   zip_stat_t* stat) {
  return library().stat_index(archive, index, flags, stat);
}

// The entry handle returned here is what zip_fread, zip_file_strerror and zip_fclose work on, so
// those three also run only with the library bound.
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index,
                            zip_flags_t flags) {
  return library().fopen_index(archive, index, flags);
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
  return library().fread(file, buffer, size);
}

int zip_fclose(zip_file_t* file) { return library().fclose(file); }

const char* zip_file_strerror(zip_file_t* file) {
  return library().file_strerror(file);
}

// The archive is passed along to receive the error, which is where ZipWriter::add_file reads it
// from when null comes back.
zip_source_t* zip_source_file(zip_t* archive, const char* path,
                              zip_uint64_t start, zip_int64_t length) {
  return library().source_file(archive, path, start, length);
}

// The first libzip function a ZipWriter needs beyond the error records, so a failed load shows up
// here. state is not taken over in that case, and fd_target deletes its Target itself.
zip_source_t* zip_source_function_create(zip_source_callback callback,
                                         void* state, zip_error_t* error) {
  if (library().loaded)
    return library().source_function_create(callback, state, error);
  zip_error_set(error, ZIP_ER_INTERNAL, 0);
  return nullptr;
}

// Without the library no source can have been created, so there is nothing to free.
void zip_source_free(zip_source_t* source) {
  if (source && library().loaded) library().source_free(source);
}

// The error records work without the library too, so a caller can still
// say why nothing was opened.
void zip_error_init(zip_error_t* error) {
  // The real function is preferred whenever it is there, so a record is filled and freed by the
  // same side.
  if (library().loaded) return library().error_init(error);
  *error = zip_error_t{ZIP_ER_OK, 0, nullptr};
}

// The fallback keeps the code but no text; the null in the last field means that the record owns
// no memory.
void zip_error_init_with_code(zip_error_t* error, int code) {
  if (library().loaded) return library().error_init_with_code(error, code);
  *error = zip_error_t{code, 0, nullptr};
}

void zip_error_set(zip_error_t* error, int code, int system_error) {
  if (library().loaded) return library().error_set(error, code, system_error);
  // The fallback ignores a null record instead of writing through it.
  if (error) {
    error->zip_err = code;
    error->sys_err = system_error;
  }
}

// Without the library the code in the record is ignored, since the failed load is the reason for
// every error then. The result is a constant, while libzip's own text lives in the record and must
// be copied before zip_error_fini.
const char* zip_error_strerror(zip_error_t* error) {
  return library().loaded ? library().error_strerror(error) : kNotLoaded;
}

// In zip.cpp only act calls this, and only libzip calls act, so the -1 is not reached from there.
zip_int64_t zip_error_to_data(const zip_error_t* error, void* data,
                              zip_uint64_t length) {
  return library().loaded ? library().error_to_data(error, data, length) : -1;
}

// Records made by the fallbacks own no memory, so skipping the call leaks nothing.
void zip_error_fini(zip_error_t* error) {
  if (library().loaded) library().error_fini(error);
}

}  // extern "C"
