#include "support/http_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "tolvar/os/fd.hpp"
#include "tolvar/os/net.hpp"

namespace tolvar::test_support {

HttpServer::HttpServer(const std::filesystem::path& directory)
    : port_(os::net::pick_free_port("127.0.0.1")) {
  os::SpawnOptions options;
  options.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_),
                  "--directory", directory.string()};
  options.std_out = os::Redirect::null();
  options.std_err = os::Redirect::null();
  process_ = os::spawn(options);
  for (int i = 0; i < 200 && !listening(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

std::string HttpServer::url(std::string_view name, std::string_view userinfo) const {
  std::string authority = "127.0.0.1:" + std::to_string(port_);
  if (!userinfo.empty()) authority = std::string(userinfo) + "@" + authority;
  return "http://" + authority + "/" + std::string(name);
}

bool HttpServer::listening() const {
  os::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace tolvar::test_support
