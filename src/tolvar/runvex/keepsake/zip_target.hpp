#pragma once
// A ZIP archive written straight into a descriptor its caller opened.

#include <zip.h>

namespace tolvar::runvex::detail {

/// A new, empty archive's source for zip_open_from_source (with ZIP_CREATE)
/// that writes into `fd` from its start when the archive is closed. The
/// caller keeps `fd` and closes it after zip_close; libzip frees the
/// source. libzip's own file target would write a temporary file of its
/// own beside the archive, named through OpenSSL's random generator, whose
/// start-up alone costs more than the archive of a small run.
zip_source_t* zip_fd_target(int fd, zip_error_t* error);

}  // namespace tolvar::runvex::detail
