/*
 * Finds a free TCP port by binding an IPv4 socket and reading back the number the kernel chose. An
 * empty host binds to all interfaces; otherwise the first address the name resolves to is used.
 * The socket closes on return, so the port is not reserved and another process may take it before
 * the caller binds.
 */
#include "tolvar/os/net.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::os::net {

int pick_free_port(std::string_view host) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string name(host);
  if (!name.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
      // Only EAI_SYSTEM leaves its reason in errno; other codes have their own texts.
      int err = rc == EAI_SYSTEM ? errno : 0;
      std::string reason =
          rc == EAI_SYSTEM ? std::strerror(err) : ::gai_strerror(rc);
      throw OSError("cannot resolve host " + pytext::str_repr(name) +
                    " to an IPv4 address: " + reason);
    }
    address.sin_addr =
        reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.is_open()) throw_os_error(errno, "socket", name);
  // Port 0 asks the kernel to choose; getsockname then fills in the real number, in network byte
  // order.
  address.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
    throw_os_error(errno, "bind", name);
  }
  socklen_t length = sizeof address;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0) {
    throw_os_error(errno, "getsockname", name);
  }
  return ntohs(address.sin_port);
}

}  // namespace tolvar::os::net
