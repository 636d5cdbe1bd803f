#pragma once
// A real HTTP server on loopback for tests that fetch inputs: Python's
// http.server, as a child, serving one directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvar/os/process.hpp"

namespace tolvar::test_support {

class HttpServer {
 public:
  /// Starts the server and waits (bounded) until it accepts connections.
  explicit HttpServer(const std::filesystem::path& directory);
  int port() const { return port_; }
  /// The URL of `name`, with `userinfo` ("user:password") before the host
  /// when given.
  std::string url(std::string_view name, std::string_view userinfo = {}) const;
  bool listening() const;

 private:
  int port_;
  os::Process process_;
};

}  // namespace tolvar::test_support
