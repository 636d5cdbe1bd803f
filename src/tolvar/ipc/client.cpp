/*
 * Sends requests as single lines of JSON over a Unix stream socket and reads one reply line for
 * each request that wants one. A request first gets a usable connection, reopened if need be, then
 * its line is written, the answer read, and an error reply rethrown as a C++ exception. Posted
 * requests want no reply; between hold and release they gather in a buffer that the next exchange
 * sends ahead of itself, so order is kept. Replies carry no id, so a failure that could leave one
 * unread drops the connection. A registry shared by the process lets a forked child give up
 * inherited sockets.
 */
#include "tolvar/ipc/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/address.hpp"
#include "tolvar/ipc/server.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::ipc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A reply may hold a whole result tree, so it may be longer than a request.
constexpr std::size_t kMaxReply = std::size_t{256} << 20;

// Rounds up, so 0.3 ms left gives 1: callers take 0 to mean that the deadline has passed. The
// clamp also keeps a past deadline from going negative, which poll(2) would read as no limit.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string seconds_text(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// Turns the kind named in an error reply back into an exception type, so callers catch a failure
// in the server as they would a local one. A kind not listed becomes a RuntimeError that keeps its
// name: "Foo" with text "bar" gives "Foo: bar".
[[noreturn]] void throw_reply_error(const std::string& kind,
                                    const std::string& text) {
  if (kind == "KeyError") throw KeyError(text);
  if (kind == "ValueError" || kind == "UnicodeDecodeError")
    throw ValueError(text);
  if (kind == "TypeError") throw TypeError(text);
  if (kind == "AttributeError") throw AttributeError(text);
  if (kind == "IndexError") throw IndexError(text);
  if (kind == "LookupError") throw LookupError(text);
  if (kind == "RuntimeError") throw RuntimeError(text);
  if (kind == "NotImplementedError") throw NotImplementedError(text);
  if (kind == "AssertionError") throw AssertionError(text);
  if (kind == "TimeoutError") throw TimeoutError(text);
  if (kind == "FileNotFoundError") throw FileNotFoundError(text);
  if (kind == "PermissionError") throw PermissionError(text);
  if (kind == "FileExistsError") throw FileExistsError(text);
  if (kind == "IsADirectoryError") throw IsADirectoryError(text);
  if (kind == "NotADirectoryError") throw NotADirectoryError(text);
  if (kind == "ConnectionError") throw ConnectionError(text);
  if (kind == "OSError") throw OSError(text);
  throw RuntimeError(text.empty() ? kind : kind + ": " + text);
}

}  // namespace

namespace {

// The descriptor part of a client, which the fork handler reaches.
struct Connection {
  os::Fd fd;
  pid_t fd_pid = -1;  // the process that opened fd
  // Bytes received on the current fd but not yet returned as a line.
  std::string inbuf;
  // Posted request lines not sent yet, while holding; a forked copy drops
  // them with the descriptor: they are the parent's to send.
  std::string held;
  bool holding = false;

  // Resets everything tied to one stream together, since half a reply left in inbuf would be read
  // as the start of the next connection's first one. Held posts are lost here, and later posts go
  // out at once.
  void drop() noexcept {
    fd.reset();
    inbuf.clear();
    held.clear();
    holding = false;
  }
  void forget_inherited() noexcept {
    // A forked copy only lets go of the parent's descriptor: nothing may be
    // sent on it, and shutdown(2) would cut the parent's stream too.
    if (fd.is_open() && fd_pid != ::getpid()) drop();
  }
};

}  // namespace

// Connection is a base so that the registry and the fork handlers can work on plain Connection
// pointers without knowing this type.
struct Client::Impl : Connection {
  std::string path;
  ClientOptions options;
  pid_t origin = -1;  // the process that called connect()
  // Set by close() and cleared only by connect(). A connection that was merely dropped is reopened
  // by the next request; a closed one is not.
  bool closed = false;

  Impl(std::string p, ClientOptions o);
  ~Impl();

  std::string where() const {
    return "the " + options.name + " at " + pytext::str_repr(path);
  }
  void open_connection(milliseconds timeout);
  void ensure_connection();
  void send_line(const std::string& line, std::string_view op,
                 Clock::time_point deadline);
  std::string read_line(std::string_view op, Clock::time_point deadline);
  Value exchange(std::string_view op, const Dict& args, milliseconds timeout);
  std::string request_line(std::string_view op, const Dict& args, bool no_reply);
};

namespace {

// Every live client, so a forked child drops the inherited connections at
// once, before anything in it can write to them.
struct Registry {
  std::mutex mutex;
  std::unordered_set<Connection*> clients;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destruction
  return *r;
}

// The lock is held across fork() and released on both sides, so the child never sees the set
// halfway through a change. Without it, a thread inside enrol at that moment would leave the
// child's copy of the mutex locked for good.
void at_fork_prepare() { registry().mutex.lock(); }
void at_fork_parent() { registry().mutex.unlock(); }
void at_fork_child() {
  Registry& r = registry();
  for (Connection* c : r.clients) c->forget_inherited();
  r.mutex.unlock();
}

// The handlers are in place before the first client enters the set, and are registered once
// because pthread_atfork has no way to take them back.
void enrol(Connection* impl) {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(at_fork_prepare, at_fork_parent, at_fork_child);
  });
  std::lock_guard lock(registry().mutex);
  registry().clients.insert(impl);
}

void withdraw(Connection* impl) {
  std::lock_guard lock(registry().mutex);
  registry().clients.erase(impl);
}

}  // namespace

// A relative or overlong path throws here, not at the first connect. Enrolment comes last because
// a constructor that throws runs no destructor, and the registry would keep a dangling pointer.
Client::Impl::Impl(std::string p, ClientOptions o)
    : path(std::move(p)), options(std::move(o)) {
  detail::socket_address(path);  // validates
  enrol(this);
}

Client::Impl::~Impl() {
  withdraw(this);
  forget_inherited();
  drop();
}

// Tries at least once, even with a zero timeout. The errors a server still starting would cause
// (no socket file yet, nobody listening) are retried on a fresh socket, after pauses of 2, 4, 8,
// 16, 32 and then 50 ms, each cut to the time left. Other errors throw at once.
void Client::Impl::open_connection(milliseconds timeout) {
  const sockaddr_un address = detail::socket_address(path);
  const auto deadline = Clock::now() + timeout;
  auto pause = milliseconds(2);
  for (;;) {
    os::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.is_open()) throw_os_error(errno, "socket");
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == 0) {
      // Non-blocking from here on, so that send and recv return EAGAIN and the waiting is done in
      // poll, where the deadline applies.
      int flags = ::fcntl(s.get(), F_GETFL);
      ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK);
      fd = std::move(s);
      fd_pid = ::getpid();
      inbuf.clear();
      return;
    }
    // Saved first, because closing the socket may overwrite errno.
    int err = errno;
    s.reset();
    bool starting =
        err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
    if (!starting || Clock::now() >= deadline) {
      throw ConnectionError(err,
                            std::string(std::strerror(err)) +
                                ": cannot connect to the " + options.name,
                            path);
    }
    std::this_thread::sleep_for(
        std::min(pause, milliseconds(left_ms(deadline))));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

// Every send outside close() passes through here first. It reopens a connection lost to an error
// or a fork, provided connect() has succeeded before. A forked child lets go of the parent's
// socket and opens its own only when options.forked is set.
void Client::Impl::ensure_connection() {
  forget_inherited();
  if (closed)
    throw ConnectionError("the connection to " + where() + " is closed");
  if (fd.is_open()) return;
  if (origin < 0) throw ConnectionError("not connected to " + where());
  if (origin != ::getpid() && !options.forked) {
    throw ConnectionError("the connection to " + where() +
                          " belongs to process " + std::to_string(origin) +
                          "; process " + std::to_string(::getpid()) +
                          " may not use it (forked mode is off)");
  }
  // The server was up when connect() returned: a refusal now means it is
  // gone, and waiting would only delay the caller.
  open_connection(milliseconds(0));
}

// Sends the whole line or drops the connection and throws: after a partly sent line, the next
// request would run into its remains. MSG_NOSIGNAL turns a vanished peer into an EPIPE error
// instead of a SIGPIPE.
void Client::Impl::send_line(const std::string& line, std::string_view op,
                             Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n =
        ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = left_ms(deadline);
      if (wait == 0) {
        drop();
        throw TimeoutError(where() + " took no request '" + std::string(op) +
                           "' within " + seconds_text(options.reply_timeout));
      }
      // The result of poll is not needed: whatever ended the wait, the next send or the deadline
      // test settles it.
      pollfd entry{fd.get(), POLLOUT, 0};
      ::poll(&entry, 1, wait);
      continue;
    }
    int err = errno;
    drop();
    throw ConnectionError(err, std::string(std::strerror(err)) + ": " +
                                   where() + " is gone (sending '" +
                                   std::string(op) + "')");
  }
}

// Returns one line without its newline and keeps the rest for the next call: with "a\nb" buffered
// it returns "a" and leaves "b".
std::string Client::Impl::read_line(std::string_view op,
                                    Clock::time_point deadline) {
  for (;;) {
    std::size_t nl = inbuf.find('\n');
    if (nl != std::string::npos) {
      if (nl + 1 == inbuf.size()) {
        // The whole buffer (as a reply is): no copy of a large one.
        std::string line = std::move(inbuf);
        // A moved-from string has no specified content, so it is emptied explicitly.
        inbuf.clear();
        line.pop_back();
        return line;
      }
      std::string line = inbuf.substr(0, nl);
      inbuf.erase(0, nl + 1);
      return line;
    }
    // Reached only when no newline is buffered, so it bounds an unfinished line; the buffer passes
    // the limit by at most one 64 KiB read.
    if (inbuf.size() > kMaxReply) {
      drop();
      throw ConnectionError("the reply of " + where() + " to '" +
                            std::string(op) + "' is longer than " +
                            std::to_string(kMaxReply) + " bytes");
    }
    int wait = left_ms(deadline);
    pollfd entry{fd.get(), POLLIN, 0};
    // With no time left, 0 stands for a timeout without calling poll. The buffer was searched
    // before this, so a reply already received in full is returned even after the deadline.
    int ready = wait == 0 ? 0 : ::poll(&entry, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A reply that came late on this stream would be taken for the answer to the next request.
      drop();
      throw TimeoutError("no reply from " + where() + " to '" +
                         std::string(op) + "' within " +
                         seconds_text(options.reply_timeout));
    }
    char buf[65536];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      inbuf.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    drop();
    throw ConnectionError(where() + " closed the connection during '" +
                          std::string(op) + "'");
  }
}

std::string Client::Impl::request_line(std::string_view op, const Dict& args,
                                       bool no_reply) {
  // {"op":...,"args":{...}}, written around the args where they are: a
  // request mapping made first would copy them for every request.
  std::string line;
  JsonWriter json(line, -1, true);
  json.begin_object();
  json.key("op");
  json.value(op);
  json.key("args");
  json.begin_object();
  for (std::size_t i = 0; i < args.size(); ++i) {
    json.key(args.key_at(i));
    json.value(args.value_at(i));
  }
  json.end_object();
  if (no_reply) {
    json.key(detail::kNoReply);
    json.value(true);
  }
  json.end_object();
  // Measured without the newline, as the server measures it. Thrown before anything is sent or the
  // held lines are taken, so the connection stays usable.
  if (line.size() > kMaxLine) {
    throw ValueError("request '" + std::string(op) + "' to " + where() +
                     " is " + std::to_string(line.size()) +
                     " bytes, more than the limit of " +
                     std::to_string(kMaxLine));
  }
  line += '\n';
  return line;
}

// One deadline covers both sending and waiting. Held posts go in front of the request, and the
// server handles lines in order, so the request sees their effects.
Value Client::Impl::exchange(std::string_view op, const Dict& args,
                             milliseconds timeout) {
  std::string line = request_line(op, args, false);
  line.insert(0, std::exchange(held, {}));
  const auto deadline = Clock::now() + timeout;
  send_line(line, op, deadline);
  std::string text = read_line(op, deadline);
  Value reply;
  try {
    reply = from_json(text, "reply of the " + options.name);
  } catch (const ValueError&) {
    drop();
    throw;
  }
  const Dict* fields = reply.is_dict() ? &reply.as_dict() : nullptr;
  const Value* ok = fields ? fields->find("ok") : nullptr;
  if (!ok || !ok->is_bool()) {
    // A line that is no reply means the two ends are out of step, and the lines after it could not
    // be matched to requests.
    drop();
    throw ConnectionError("the reply of " + where() + " to '" +
                          std::string(op) +
                          "' is not a reply: " + text.substr(0, 200));
  }
  if (ok->as_bool()) return fields->get("value");
  Value kind = fields->get("kind", "RuntimeError");
  Value error = fields->get("error", "");
  // A well-formed error reply leaves the stream in step, so the connection is kept.
  throw_reply_error(kind.is_text() ? kind.as_text() : kind.str(),
                    error.is_text() ? error.as_text() : error.str());
}

Client::Client(std::string socketpath, ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(socketpath), std::move(options))) {
}

Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;
// Destruction without close() sends no goodbye: held posts are discarded, and the server closes
// the session as lost.
Client::~Client() = default;

// Waits up to connect_timeout for a server that is still starting, unlike the single try of a
// later reopening. origin is set only on success, so after a failed first connect requests still
// report "not connected".
void Client::connect() {
  impl_->forget_inherited();
  impl_->closed = false;
  if (impl_->fd.is_open()) return;
  impl_->open_connection(impl_->options.connect_timeout);
  impl_->origin = ::getpid();
}

void Client::close() noexcept {
  // A moved-from client has no impl_.
  if (!impl_) return;
  impl_->forget_inherited();
  if (impl_->fd.is_open()) {
    // The goodbye lets the server tell a finished peer from a dead one.
    try {
      // Being an exchange, this also delivers the held posts. It waits two seconds at most, or
      // less if reply_timeout is shorter.
      impl_->exchange(
          detail::kCloseOp, {},
          std::min(impl_->options.reply_timeout, milliseconds(2000)));
    } catch (const std::exception&) {
    }
    impl_->drop();
  }
  impl_->closed = true;
}

bool Client::is_connected() const noexcept {
  return impl_ && impl_->fd.is_open() && impl_->fd_pid == ::getpid() &&
         !impl_->closed;
}

void Client::set_forked(bool forked) noexcept {
  impl_->options.forked = forked;
}
bool Client::is_forked() const noexcept { return impl_->options.forked; }
const std::string& Client::socketpath() const noexcept { return impl_->path; }

Value Client::request(std::string_view op, const Dict& args) {
  impl_->ensure_connection();
  return impl_->exchange(op, args, impl_->options.reply_timeout);
}

void Client::open_connection() { impl_->ensure_connection(); }

// Does not wait for an answer; what the server refuses comes out at the next sync(). While
// holding, lines gather up to 64 KiB in all. With 60 KiB held, a line of 5 KiB is not added: both
// go out together, the held part first, and holding goes on.
void Client::post(std::string_view op, const Dict& args) {
  impl_->ensure_connection();
  std::string line = impl_->request_line(op, args, true);
  // A long burst still goes out in pieces of about this size.
  constexpr std::size_t kHeldBytes = 64 * 1024;
  if (impl_->holding && impl_->held.size() + line.size() <= kHeldBytes) {
    impl_->held += line;
    return;
  }
  impl_->send_line(std::exchange(impl_->held, {}) + line, op,
                   Clock::now() + impl_->options.reply_timeout);
}

void Client::hold() noexcept { impl_->holding = true; }

void Client::release() {
  impl_->holding = false;
  // Tested before ensure_connection, so releasing nothing neither opens a connection nor throws on
  // a closed client.
  if (impl_->held.empty()) return;
  impl_->ensure_connection();
  impl_->send_line(std::exchange(impl_->held, {}), "held requests",
                   Clock::now() + impl_->options.reply_timeout);
}

// Throws the first error among the posts since the last sync. The server keeps that error with the
// connection, so it does not outlive a reconnect.
void Client::sync() { request(detail::kSyncOp); }

}  // namespace tolvar::ipc
