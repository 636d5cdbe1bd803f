#pragma once
// The socket address of a server path, shared by both ends.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::ipc::detail {

/// A file-system address: the path must be absolute, so it can never name
/// the abstract namespace, and must fit sun_path with its NUL.
inline sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.front() != '/') {
    throw ValueError("socket path " + pytext::str_repr(path) +
                     " is not absolute");
  }
  if (path.size() >= sizeof(address.sun_path) ||
      path.find('\0') != std::string::npos) {
    throw ValueError("socket path " + pytext::str_repr(path) + " is " +
                     std::to_string(path.size()) +
                     " bytes; a socket path holds at most " +
                     std::to_string(sizeof(address.sun_path) - 1));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

/// Operations the server itself answers, before any service sees them.
inline constexpr const char* kShutdownOp = "shutdown";
inline constexpr const char* kCloseOp = "close";
/// Answers, once every request before it is handled, the first error of
/// the requests that asked for no reply since the last sync.
inline constexpr const char* kSyncOp = "sync";
/// The request member that asks for no reply (true means none is sent).
inline constexpr const char* kNoReply = "noreply";

}  // namespace tolvar::ipc::detail
