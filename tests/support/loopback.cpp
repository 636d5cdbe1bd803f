#include "support/loopback.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

namespace tolvar::test_support {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

os::Fd connect_loopback(int port) {
  os::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  if (sock.is_open() &&
      ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    sock.reset();
  return sock;
}

Listener listen_loopback(int backlog) {
  Listener listener{os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  // Port 0 lets the kernel pick a free port at bind(); getsockname() then overwrites addr with the
  // real one, so it has to come after bind() and before the port is read.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (!listener.fd.is_open() ||
      ::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd.get(), backlog) != 0 ||
      ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  listener.port = ntohs(addr.sin_port);
  return listener;
}

}  // namespace tolvar::test_support
