// The URL the viewer announces. Serving itself is checked through the
// program, in command_test.cpp: serve() blocks signals and runs threads,
// which this test process must not.

#include "tolvar/logview/server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvar::logview {
namespace {

TEST(LogsServer, ShownUrlIsTheDisplayedOneElseTheHostnameOrHostAndPort) {
  struct Row {
    const char* name;
    ViewerOptions options;
    std::string url;
  };
  const Row rows[] = {
      {"default host", {}, "http://localhost:8080/"},
      {"host", {.host = "127.0.0.1"}, "http://127.0.0.1:8080/"},
      {"hostname over host", {.host = "0.0.0.0", .hostname = "logs.example"},
       "http://logs.example:8080/"},
      {"IPv6 host in brackets", {.host = "::1"}, "http://[::1]:8080/"},
      {"IPv6 hostname in brackets", {.hostname = "fe80::1"}, "http://[fe80::1]:8080/"},
      {"displayed url as given",
       {.hostname = "x", .displayed_url = "https://ci.example/logs/7"},
       "https://ci.example/logs/7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown_url(row.options, 8080), row.url);
  }
}

}  // namespace
}  // namespace tolvar::logview
