/*
 * Serves a directory over loopback with Python's http.server in a child process. The constructor
 * picks the port, spawns the server and polls it by connecting.
 */
#include "support/http_server.hpp"

#include <chrono>

#include "support/loopback.hpp"
#include "support/wait.hpp"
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
  // The spawn can return before Python has bound the port, so a request made at once could be
  // refused.
  wait_until([this] { return listening(); }, std::chrono::seconds(5));
}

std::string HttpServer::url(std::string_view name, std::string_view userinfo) const {
  std::string authority = "127.0.0.1:" + std::to_string(port_);
  // The userinfo is inserted as given, so reserved characters must already be escaped by the
  // caller.
  if (!userinfo.empty()) authority = std::string(userinfo) + "@" + authority;
  return "http://" + authority + "/" + std::string(name);
}

bool HttpServer::listening() const { return connect_loopback(port_).is_open(); }

}  // namespace tolvar::test_support
