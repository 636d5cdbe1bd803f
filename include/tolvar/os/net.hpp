#pragma once
// Small network look-ups.

#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::os::net {

/// A TCP port free on `host` at the moment of the call: binds an IPv4
/// socket to (host, 0), reads the port the kernel chose and closes it. An
/// empty `host` means every address. Throws OSError naming the host when
/// it does not resolve to IPv4 or the bind fails.
TOLVAR_API int pick_free_port(std::string_view host = "localhost");

}  // namespace tolvar::os::net
