/*
 * Checks that a picked port can be bound afterwards, and that failures to resolve or bind name the
 * host.
 */
#include "tolvar/os/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::os::net {
namespace {

TEST(Net, PickedPortIsFreeToBind) {
  for (const char* host : {"localhost", "127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    int port = pick_free_port(host);
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);
    // The bind succeeds only if the picker has already closed its own socket. Another process
    // could still take the port between the two steps.
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
              0);
  }
}

TEST(Net, ErrorsNameTheHost) {
  struct Row {
    const char* name;
    const char* host;
    const char* error;
  } rows[] = {
      {"not IPv4", "::1",
       "cannot resolve host '::1' to an IPv4 address: Address family for "
       "hostname not supported"},
      {"not a local address", "192.0.2.1",
       "[Errno 99] bind failed: Cannot assign requested address: '192.0.2.1'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      pick_free_port(row.host);
      // ADD_FAILURE records the failure and goes on to the next row, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      // The kind is checked apart from the text, because what() does not contain it.
      EXPECT_STREQ(e.kind(), "OSError");
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

}  // namespace
}  // namespace tolvar::os::net
