#pragma once
// The client side of a service process (see server.hpp): one connection
// per process. A process forked from the one that connected never uses the
// inherited descriptor (it would interleave with the parent's stream); it
// closes it without a byte sent and, in forked mode, opens its own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::ipc {

struct ClientOptions {
  /// Names the server in errors ("report server").
  std::string name = "server";
  /// connect() retries this long while the server starts; a process that
  /// opens a connection later (a forked child, or after a dropped one)
  /// tries once.
  std::chrono::milliseconds connect_timeout{5000};
  /// Bound for each reply.
  std::chrono::milliseconds reply_timeout{30000};
  /// Whether a forked child may open a connection of its own.
  bool forked = true;
};

/// Not for concurrent use by several threads of one process.
class TOLVAR_API Client {
 public:
  /// Connects nothing yet. Throws ValueError for a path that is not
  /// absolute or does not fit a socket address.
  explicit Client(std::string socketpath, ClientOptions options = {});
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  /// Closes this process's connection, silently.
  ~Client();

  /// Connects this process, retrying within connect_timeout. Throws
  /// ConnectionError naming the server and the socket path.
  void connect();
  /// Says goodbye (bounded, errors ignored) and closes this process's
  /// connection; requests after it throw ConnectionError, here and in
  /// children forked later.
  void close() noexcept;
  /// Whether this process holds a connection.
  bool is_connected() const noexcept;
  /// Opens this process's connection now if it holds none, as its next
  /// request would (in a forked child, under forked mode). Throws as
  /// request() does.
  void open_connection();
  void set_forked(bool forked) noexcept;
  bool is_forked() const noexcept;
  const std::string& socketpath() const noexcept;

  /// Sends one request and waits for its reply; returns the reply value.
  /// An error reply throws its kind where it is one of ours (KeyError,
  /// ValueError, TypeError, RuntimeError, the OSError family, ...), else
  /// RuntimeError "Kind: text". A server that is gone throws
  /// ConnectionError; no reply within reply_timeout throws TimeoutError
  /// (the connection is dropped then, the next request opens a new one).
  /// A request line longer than kMaxLine throws ValueError, unsent.
  Value request(std::string_view op, const Dict& args = {});
  /// Sends one request that asks for no reply, and returns once it is
  /// sent: requests that need nothing back go without a round trip each.
  /// The server handles requests in the order they are sent; an error of
  /// a posted request is kept for the next sync(). Throws as request()
  /// does for sending.
  void post(std::string_view op, const Dict& args = {});
  /// From now on posted requests are held back, and go in one write with
  /// the next request or sync(), or at release(): records made together
  /// wake the server once.
  void hold() noexcept;
  /// Sends what was held back and stops holding. Throws as post() does.
  void release();
  /// Waits until the server has handled everything sent before; throws
  /// the first error of a request posted since the last sync, as
  /// request() throws an error reply.
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::ipc
