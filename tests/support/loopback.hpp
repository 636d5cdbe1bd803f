#pragma once
// Plain TCP sockets on 127.0.0.1, for tests that speak to a server of the
// program, or stand in for one, byte for byte.

#include "tolvar/os/fd.hpp"

namespace tolvar::test_support {

/// A connection to 127.0.0.1:`port`; closed when nothing listens there.
os::Fd connect_loopback(int port);

struct Listener {
  os::Fd fd;
  int port = 0;
};
/// A socket listening on 127.0.0.1, at a port the kernel chose. Throws
/// std::runtime_error when it cannot.
Listener listen_loopback(int backlog = 4);

}  // namespace tolvar::test_support
