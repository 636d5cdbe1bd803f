#include "tolvar/utils/fetch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/os/net.hpp"

namespace tolvar::utils {
namespace {

using test_support::expect_error;
using test_support::HttpServer;

class Fetch : public test_support::TempDirTest {};

TEST_F(Fetch, TheBodyOfAnAnswerThatSucceeded) {
  write("served/lab.yaml", "testbed: {name: lab}\n");
  HttpServer server(at("served"));
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(fetch(server.url("lab.yaml")), "testbed: {name: lab}\n");
}

TEST_F(Fetch, FailuresNameWhatWasFetchedAsItMayBeShown) {
  write("served/big.yaml", std::string(2048, 'x'));
  HttpServer server(at("served"));
  ASSERT_TRUE(server.listening());
  const std::string shown = server.url("missing.yaml", "bob:********");
  expect_error(
      [&] {
        fetch(server.url("missing.yaml", "bob:pw"), {.what = "testbed", .shown_url = shown});
      },
      "ValueError", "fetching testbed " + shown + ": HTTP status 404");
  expect_error([&] { fetch(server.url("big.yaml"), {.max_bytes = 1024}); }, "ValueError",
               "fetching " + server.url("big.yaml") + ": the response is larger than 1 KiB");
  EXPECT_EQ(fetch(server.url("big.yaml"), {.max_bytes = 2048}).size(), 2048u);
}

TEST_F(Fetch, NothingListeningIsAConnectionErrorWithoutThePassword) {
  const int port = os::net::pick_free_port("127.0.0.1");
  const std::string url = "http://bob:pw@127.0.0.1:" + std::to_string(port) + "/lab.yaml";
  const std::string shown = "http://bob:********@127.0.0.1:" + std::to_string(port) + "/lab.yaml";
  const std::string message =
      test_support::message_of([&] { fetch(url, {.shown_url = shown}); }, "ConnectionError");
  EXPECT_TRUE(message.starts_with("fetching " + shown + ": ")) << message;
  EXPECT_EQ(message.find(":pw@"), std::string::npos) << message;
}

TEST_F(Fetch, OnlyHttpAndHttpsAreFetched) {
  write("local.yaml", "x: 1\n");
  const std::string url = "file://" + at("local.yaml").string();
  const std::string message = test_support::message_of([&] { fetch(url); }, "ConnectionError");
  EXPECT_TRUE(message.starts_with("fetching " + url + ": ")) << message;
}

}  // namespace
}  // namespace tolvar::utils
