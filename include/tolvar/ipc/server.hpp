#pragma once
// A service process of the job process: a forked child that serves JSON
// lines on a Unix stream socket at a file-system path in a private (0700)
// directory. One request per line, {"op": ..., "args": {...}}; one reply
// line, {"ok": true, "value": ...} or {"ok": false, "kind": ..., "error":
// ...}. The child dies with its parent, accepts only peers of its own
// effective uid and serves one request at a time, single-threaded.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::ipc {

/// Longest request line a server reads; a longer one closes its connection.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

/// An accepted peer, as its credentials tell.
struct TOLVAR_API Peer {
  std::uint64_t id = 0;  // per server, counting from 1
  pid_t pid = 0;
  uid_t uid = 0;
};

/// The state and callbacks of one connection, in the server process.
class TOLVAR_API Session {
 public:
  virtual ~Session();
  /// Answers one request. An exception becomes an error reply carrying its
  /// kind and text (a KeyError its key); the connection stays open.
  virtual Value on_message(const std::string& op, const Dict& args) = 0;
  /// Answers one request with its value already as JSON text, for a value
  /// too large to build first (the text is the reply's value); nullopt
  /// leaves the request to on_message. Errors as for on_message.
  virtual std::optional<std::string> on_message_json(const std::string& op,
                                                     const Dict& args) {
    (void)op;
    (void)args;
    return std::nullopt;
  }
  /// Whether a refused `op` may only have come too early: it names what
  /// another peer opens (a task its job process starts), and that peer
  /// sent it first. The server then handles what every other connection
  /// has sent so far and answers the request once more.
  virtual bool depends_on_others(const std::string& op) const {
    (void)op;
    return false;
  }
  /// The connection ended: `lost` when the peer went away without closing
  /// (it died, or its line was too long), false after its "close" request
  /// and at shutdown. Exceptions are logged, not thrown.
  virtual void on_close(bool lost) { (void)lost; }
};

/// What a server process runs. Built in the child by the factory given to
/// ServerProcess::start, so nothing of it lives in the owner.
class TOLVAR_API Service {
 public:
  virtual ~Service();
  /// A peer connected; its session lives until its on_close has run.
  virtual std::unique_ptr<Session> on_open(const Peer& peer) = 0;
};

struct ServerOptions {
  /// Names the server in errors and logs ("report server").
  std::string name = "server";
  std::size_t max_line = kMaxLine;
  /// Bound for start() to see the socket accept connections.
  std::chrono::milliseconds start_timeout{5000};
  /// Bound for the shutdown reply and for the exit after it; each stop
  /// step after that (SIGTERM, SIGKILL) waits this long at most too.
  std::chrono::milliseconds stop_timeout{5000};
};

/// Owner of a server child. Move-only; only the process that started it
/// stops or reaps it (fork copies owners: a copy in a child does nothing).
class TOLVAR_API ServerProcess {
 public:
  using ServiceFactory = std::function<std::unique_ptr<Service>()>;

  ServerProcess() = default;
  /// Forks the server and returns once its socket accepts connections.
  /// Throws OSError when the directory or the fork fails, RuntimeError
  /// when the child fails or dies before it listens (with its reason),
  /// TimeoutError when it does not listen within start_timeout.
  static ServerProcess start(ServiceFactory factory,
                             ServerOptions options = {});

  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  /// stop(); never throws.
  ~ServerProcess();

  const std::string& socketpath() const noexcept { return socketpath_; }
  /// The private directory holding the socket.
  const std::string& directory() const noexcept { return directory_; }
  pid_t pid() const noexcept { return child_.pid(); }
  /// Started by this process, not asked to stop, and not yet seen to end.
  bool running();
  /// A "shutdown" request, a bounded wait for the exit, then SIGTERM and
  /// SIGKILL, each bounded, and the child is reaped; the directory goes
  /// too. The exit status, or nullopt when even SIGKILL did not end it in
  /// time or this process is not the owner. Never throws.
  std::optional<os::ExitStatus> stop() noexcept;
  /// The "shutdown" request alone: returns once the server has answered it
  /// (it has served its last request), not once it has exited; stop()
  /// reaps it later. Never throws.
  void ask_to_stop() noexcept;

 private:
  ServerOptions options_;
  os::Process child_;
  std::string socketpath_;
  std::string directory_;
  pid_t owner_ = -1;
  bool asked_to_stop_ = false;
};

}  // namespace tolvar::ipc
