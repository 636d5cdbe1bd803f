/*
 * Runs a service in a forked child that answers requests, one JSON line each, on a Unix socket.
 * The parent makes a private directory, forks, and waits on a pipe until the child says that it
 * listens or why it cannot. In the child, a single-threaded poll loop accepts peers of its own
 * user, hands each complete line to that peer's session and buffers the replies. The loop ends on
 * SIGTERM or on a shutdown request from the process that started it. To stop the child, the parent
 * first asks, then waits, then falls back to signals, and it removes the directory in the end.
 */
#include "tolvar/ipc/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/address.hpp"
#include "tolvar/ipc/client.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::ipc {

Session::~Session() = default;
Service::~Service() = default;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSocketName = "sock";

log::Logger& logger() { return log::get_logger("tolvar.ipc"); }

// Rounds up and never goes below 0, because poll(2) takes a negative wait as no limit; 0 tells
// callers that the deadline has passed.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string status_text(const os::ExitStatus& status) {
  if (status.signaled())
    return "killed by signal " + std::to_string(status.signal);
  return "exit status " + std::to_string(status.code);
}

// The run directory may be deep, so the socket lives in a short private
// directory of its own: $TMPDIR when the path fits sun_path, else /tmp.
std::string make_private_dir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  std::string pattern = base + "/tolvar-XXXXXX";
  // Counts the slash, the name and, through >=, the NUL. With the 108 bytes of sun_path on Linux,
  // a pattern of 102 fits (102 + 1 + 4 = 107) and one of 103 falls back to /tmp. mkdtemp keeps the
  // length, so the result holds for the final path.
  if (pattern.size() + 1 + std::strlen(kSocketName) >=
      sizeof(sockaddr_un{}.sun_path)) {
    pattern = "/tmp/tolvar-XXXXXX";
  }
  // mkdtemp overwrites the X's in place, so it works on a copy and the error can still name the
  // pattern.
  std::string name = pattern;
  if (!::mkdtemp(name.data())) throw_os_error(errno, "mkdtemp", pattern);
  return name;  // mkdtemp makes it 0700
}

void remove_private_dir(const std::string& dir,
                        const std::string& socketpath) noexcept {
  // Both the child and the parent call this, so the second to come finds nothing; the results of
  // unlink and rmdir are ignored for that reason. An empty dir means that there is nothing left to
  // remove.
  if (dir.empty()) return;
  ::unlink(socketpath.c_str());
  ::rmdir(dir.c_str());
}

// The server needs none of what it inherited (log files, the parent's
// connections, pipes of other children). Each such descriptor is pointed
// at /dev/null rather than closed: objects copied from the parent that
// still hold its number then write nowhere, instead of into a socket that
// reuses the number.
void isolate_descriptors(std::initializer_list<int> keep) {
  // The numbers are collected first and replaced afterwards, so the directory does not change
  // while it is being read.
  std::vector<int> found;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      // Passes over "." and "..", the descriptor of this listing, and the three standard streams.
      if (end == entry->d_name || *end != '\0' || fd == own || fd <= 2)
        continue;
      if (std::find(keep.begin(), keep.end(), static_cast<int>(fd)) !=
          keep.end())
        continue;
      found.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
  }
  // Without /dev/null the descriptors found are closed instead.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : found) {
    if (null >= 0 && fd != null) {
      ::dup3(null, fd, O_CLOEXEC);
    } else if (null < 0) {
      ::close(fd);
    }
  }
  if (null >= 0) ::close(null);
}

// Tells the parent and lets go of the pipe; a parent that stopped waiting
// reads nothing, and that is no error of the server's.
void tell_parent(os::Fd& ready, std::string_view text) noexcept {
  try {
    os::write_all(ready.get(), text);
  } catch (const std::exception&) {
  }
  // Closing the pipe gives the parent the EOF that marks the end of a failure's reason.
  ready.reset();
}

// One accepted peer and its buffers. It is not removed where it fails: the code there sets dead,
// and reap_dead erases it at the end of the round, so references and indexes in use further up the
// call chain stay valid.
struct Connection {
  os::Fd fd;
  Peer peer;
  std::unique_ptr<Session> session;
  // Received bytes not yet handled; between reads, at most the start of an unfinished line while
  // the server is running normally.
  std::string in;
  std::string out;
  // The first error reply a request that asked for none would have had,
  // kept for the next sync.
  std::string unsent_error;
  bool closing = false;  // said goodbye: close once the reply is out
  bool dead = false;
  // The stream ended without a goodbye or broke a limit; passed on to the session's on_close.
  bool lost = false;
};

// Calls the sessions one at a time from a single thread, so no two requests overlap, and a slow
// one holds up every other peer. The service and the options are kept by reference and must
// outlive the loop.
class Loop {
 public:
  Loop(Service& service, const ServerOptions& options, int listen_fd,
       int signal_fd, pid_t owner)
      : service_(service),
        options_(options),
        listen_fd_(listen_fd),
        signal_fd_(signal_fd),
        owner_(owner) {}

  void run() {
    while (!stopping_) {
      std::vector<pollfd> entries;
      // The first two entries are fixed, so connection i is found at entries[i + 2].
      entries.push_back({listen_fd_, POLLIN, 0});
      entries.push_back({signal_fd_, POLLIN, 0});
      for (auto& c : connections_) {
        // After a goodbye no more input is wanted, only room for the reply; poll reports hang-ups
        // and errors even with no events asked for.
        short events = c->closing ? 0 : POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        entries.push_back({c->fd.get(), events, 0});
      }
      if (::poll(entries.data(), entries.size(), -1) < 0) {
        if (errno == EINTR) continue;
        logger().error(options_.name + ": poll: " + std::strerror(errno));
        break;
      }
      // SIGTERM only sets stopping_; the rest of this round still runs, and finish() sends what is
      // left.
      if (entries[1].revents) on_signal();
      // Connections accepted below are polled from the next round on.
      std::size_t count = connections_.size();
      // The count is fixed because handling a request can add connections through catch_up, and
      // entries has no element for those.
      for (std::size_t i = 0; i < count; ++i) {
        Connection& c = *connections_[i];
        short revents = entries[i + 2].revents;
        // A hang-up also goes through recv, so requests sent just before it are read before the
        // end of the stream is seen.
        if (revents & (POLLIN | POLLHUP | POLLERR)) on_readable(c);
        // Tried at once without waiting for POLLOUT, which is asked for only when a reply did not
        // fit into the socket.
        if (!c.dead && !c.out.empty()) flush(c);
        if (!c.dead && c.closing && c.out.empty()) c.dead = true;
      }
      if (entries[0].revents & POLLIN) accept_all();
      reap_dead();
    }
    finish();
  }

 private:
  void on_signal() {
    signalfd_siginfo info;
    // The descriptor is non-blocking, so the loop ends when no signal is left.
    while (::read(signal_fd_, &info, sizeof info) ==
           static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGTERM) stopping_ = true;
    }
  }

  void accept_all() {
    for (;;) {
      int fd =
          ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          logger().error(options_.name + ": accept: " + std::strerror(errno));
        }
        return;
      }
      // From here each continue closes the descriptor, through owned or through the Connection
      // that takes it over.
      os::Fd owned(fd);
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, as of the peer's connect(); nothing the peer writes
      // can change them. The pid is what handle_request later compares with owner_.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        logger().warning(options_.name +
                         ": refused a peer whose credentials are unreadable: " +
                         std::strerror(errno));
        continue;
      }
      if (cred.uid != ::geteuid()) {
        logger().warning(options_.name + ": refused a peer of uid " +
                         std::to_string(cred.uid) + " (pid " +
                         std::to_string(cred.pid) + "); it serves uid " +
                         std::to_string(::geteuid()) + " only");
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->fd = std::move(owned);
      // Ids start at 1; one spent on a peer that the service then refuses is not given out again.
      c->peer = Peer{++next_id_, cred.pid, cred.uid};
      try {
        c->session = service_.on_open(c->peer);
      } catch (const std::exception& e) {
        logger().error(options_.name + ": refused the peer of pid " +
                       std::to_string(cred.pid) + ": " + e.what());
        continue;
      }
      connections_.push_back(std::move(c));
    }
  }

  // Reads until the socket is empty and handles complete lines after each piece. An end of stream
  // counts as lost here; for a peer that has said goodbye, reap_dead overrides that.
  void on_readable(Connection& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (!handle_lines(c)) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.dead = true;
      c.lost = true;
      return;
    }
  }

  // False when the connection was dropped.
  bool handle_lines(Connection& c) {
    // start moves along the buffer and the handled part is cut off once at the end, not once per
    // line. With "a\nb\nc" received, a and b are handled and c stays for the next read.
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = c.in.find('\n', start);
      std::size_t length = (nl == std::string::npos ? c.in.size() : nl) - start;
      // Tested on unfinished lines too, so a peer that never sends a newline cannot make the
      // buffer grow without end.
      if (length > options_.max_line) {
        logger().error(options_.name + ": closed the connection of pid " +
                       std::to_string(c.peer.pid) +
                       ": a request line is longer than " +
                       std::to_string(options_.max_line) + " bytes");
        c.in.clear();
        c.dead = true;
        c.lost = true;
        return false;
      }
      if (nl == std::string::npos) break;
      // This view points into c.in, which must not change while the request is handled; catch_up
      // skips the asking connection and so leaves it alone.
      std::string_view line(c.in.data() + start, nl - start);
      start = nl + 1;
      // Lines that follow a goodbye are consumed but not handled.
      if (!c.closing) handle_request(c, line);
      if (stopping_) break;
    }
    c.in.erase(0, start);
    return true;
  }

  // Made around the value's text where it is sent from, so a large value
  // is not copied again.
  static void append_ok_reply(std::string& out, std::string_view value) {
    // The value must be JSON without a raw newline, because the client ends the reply at the first
    // one. This binds what a session returns from on_message_json.
    out += "{\"ok\":true,\"value\":";
    out += value;
    out += "}\n";
  }

  static std::string ok_reply(const Value& value) {
    std::string reply;
    append_ok_reply(reply, to_json_compact(value));
    return reply;
  }

  // The client turns the kind back into an exception type; a name it does not know arrives as a
  // RuntimeError.
  static std::string error_reply(std::string kind, std::string text) {
    Dict reply;
    reply.set("ok", false);
    reply.set("kind", std::move(kind));
    reply.set("error", std::move(text));
    return to_json_compact(reply) + "\n";
  }

  // Parses a line and deals with sync, shutdown and close before the session sees anything. Those
  // three are answered even when the request asked for no reply. Other operations go to the
  // session, and their errors pass through fail.
  void handle_request(Connection& c, std::string_view line) {
    std::string op;
    Dict args;
    bool no_reply = false;
    try {
      Value request = from_json(line, "request");
      const Value* op_value =
          request.is_dict() ? request.as_dict().find("op") : nullptr;
      if (!op_value || !op_value->is_text()) {
        throw ValueError(options_.name +
                         ": a request is a mapping with a text 'op'");
      }
      op = op_value->as_text();
      // Settled before the args are looked at, so a complaint about them already respects it.
      const Value* quiet = request.as_dict().find(detail::kNoReply);
      no_reply = quiet && quiet->is_bool() && quiet->as_bool();
      // Moved out of the request, not copied: a record's args are most of it.
      if (Value* a = request.as_dict().find("args"); a && a->is_dict()) {
        args = std::move(a->as_dict());
      } else if (a && !a->is_null()) {
        throw ValueError(options_.name + ": the 'args' of request '" + op +
                         "' are not a mapping");
      }
    } catch (const std::exception& e) {
      fail(c, no_reply, error_reply("ValueError", e.what()));
      return;
    }
    if (op == detail::kSyncOp) {
      // unsent_error is a finished reply line, newline included, and can be sent as it is.
      c.out += c.unsent_error.empty() ? ok_reply(nullptr) : c.unsent_error;
      c.unsent_error.clear();
      return;
    }
    if (op == detail::kShutdownOp) {
      // Only the process that started the server may end it. A forked child of that process
      // connects under its own pid and is refused, though its other requests are served.
      if (c.peer.pid != owner_) {
        c.out += error_reply("PermissionError",
                             options_.name + ": shutdown refused: process " +
                                 std::to_string(c.peer.pid) +
                                 " does not own the server");
        return;
      }
      c.out += ok_reply(nullptr);
      // The reply leaves in this round's flush or, if the socket is full, in finish().
      stopping_ = true;
      return;
    }
    if (op == detail::kCloseOp) {
      c.out += ok_reply(nullptr);
      c.closing = true;
      return;
    }
    // Nothing is added to c.out when the session throws, so a failed first try leaves no trace in
    // the stream and can be repeated.
    std::string error = answer(c, op, args, no_reply);
    // What another peer sent before this request's peer sent it is in
    // that peer's socket by now, read or not.
    if (!error.empty() && !catching_up_ && c.session->depends_on_others(op)) {
      catch_up(c);
      // The session gets the same request a second time, so an operation that depends on others
      // must leave nothing behind when it fails. The second result stands.
      error = answer(c, op, args, no_reply);
    }
    if (!error.empty()) fail(c, no_reply, std::move(error));
  }

  // The session's answer goes out; what it threw comes back as the error
  // reply, which is empty when there was none.
  std::string answer(Connection& c, const std::string& op, const Dict& args,
                     bool no_reply) {
    try {
      // An empty optional means that the session has no ready JSON for this operation; on_message
      // is then called with the same args, so on_message_json must not have acted on them.
      if (std::optional<std::string> json = c.session->on_message_json(op, args)) {
        if (!no_reply) append_ok_reply(c.out, *json);
      } else {
        Value value = c.session->on_message(op, args);
        if (!no_reply) c.out += ok_reply(value);
      }
      return {};
    } catch (const KeyError& e) {
      // Sends the bare key instead of what(), because the client builds a new KeyError from this
      // text.
      return error_reply("KeyError", e.key());
    } catch (const std::exception& e) {
      return error_reply(kind_of(std::current_exception()), e.what());
    } catch (...) {
      return error_reply(kind_of(std::current_exception()),
                         text_of(std::current_exception()));
    }
  }

  // Handles what every other connection, a new one too, has sent so far.
  void catch_up(Connection& asking) {
    // Runs in the middle of a request of asking, whose input buffer handle_lines is still walking,
    // hence the skip below. While the flag is set, requests handled here do not catch up in turn,
    // which limits the nesting to one level.
    catching_up_ = true;
    accept_all();
    // By index and with the size read each time, since accept_all may just have made the vector
    // longer and reallocated it.
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& other = *connections_[i];
      if (&other == &asking || other.dead) continue;
      if (!other.closing) on_readable(other);
      if (!other.dead && !other.out.empty()) flush(other);
    }
    catching_up_ = false;
  }

  // A request that asked for no reply gets none: its error waits for the
  // next sync (only the first; what follows a refused record is moot).
  static void fail(Connection& c, bool no_reply, std::string reply) {
    if (!no_reply) {
      c.out += reply;
    } else if (c.unsent_error.empty()) {
      c.unsent_error = std::move(reply);
    }
  }

  // Sends until the buffer is empty or the socket is full; what remains waits for POLLOUT. On any
  // other error the replies are discarded, as nobody is left to read them.
  void flush(Connection& c) {
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.dead = true;
      c.lost = true;
      c.out.clear();
      return;
    }
  }

  // The session ends before its descriptor is closed, so the peer sees the end of the stream only
  // after on_close has returned. Being noexcept, this must stop whatever on_close throws, and one
  // failing session does not keep the others from closing.
  void close_session(Connection& c, bool lost) noexcept {
    try {
      if (c.session) c.session->on_close(lost);
    } catch (const std::exception& e) {
      logger().error(options_.name + ": closing the connection of pid " +
                     std::to_string(c.peer.pid) + ": " + e.what());
    } catch (...) {
    }
    c.session.reset();
    c.fd.reset();
  }

  void reap_dead() {
    for (auto& c : connections_) {
      // A peer that said goodbye is not lost, even if it hung up without reading the reply.
      if (c->dead) close_session(*c, c->lost && !c->closing);
    }
    std::erase_if(connections_, [](const auto& c) { return c->dead; });
  }

  // Gives all peers together one second to take their pending replies, so a slow reader uses up
  // the time of those after it. Input not yet read is left unhandled. Peers still connected are
  // closed as not lost.
  void finish() {
    // The owner waits for the reply to its shutdown request.
    const auto deadline = Clock::now() + milliseconds(1000);
    for (auto& c : connections_) {
      while (!c->dead && !c->out.empty()) {
        pollfd entry{c->fd.get(), POLLOUT, 0};
        int wait = left_ms(deadline);
        if (wait == 0 || ::poll(&entry, 1, wait) <= 0) break;
        flush(*c);
      }
    }
    for (auto& c : connections_) close_session(*c, c->dead && c->lost);
    connections_.clear();
  }

  Service& service_;
  const ServerOptions& options_;
  int listen_fd_;
  int signal_fd_;
  pid_t owner_;
  // Held by pointer so that a Connection& stays valid when accepting a peer makes the vector
  // reallocate, which can happen during a request.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  bool catching_up_ = false;
};

// The child's life: readiness is told through `ready` ("R", or "E" and
// the reason), then it serves until shutdown or SIGTERM.
int serve(const ServerProcess::ServiceFactory& factory,
          const ServerOptions& options, const std::string& dir,
          const std::string& socketpath, os::Fd ready, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent)
    return 1;  // the parent died before prctl took hold
  // ps and top tell the run's helpers apart by this name (at most 15 bytes).
  ::prctl(PR_SET_NAME, options.name.substr(0, 15).c_str());
  // Ctrl-C reaches the whole process group; the job process handles it
  // and still needs the server to write its report.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Must come before the server opens anything of its own, which would be pointed at /dev/null
  // too. Only the pipe to the parent is kept.
  isolate_descriptors({ready.get()});

  std::unique_ptr<Service> service;
  os::Fd listener;
  os::Fd signals;
  try {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    // A signalfd receives only what is blocked; otherwise SIGTERM would end the process at once
    // and skip the cleanup. Blocked before the factory runs, a SIGTERM during startup waits until
    // the loop reads it.
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0)
      throw_os_error(errno, "sigprocmask");
    signals = os::Fd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.is_open()) throw_os_error(errno, "signalfd");
    // Built before the socket exists, so no client can connect to a server whose service failed to
    // start.
    service = factory();
    const sockaddr_un address = detail::socket_address(socketpath);
    listener = os::Fd(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.is_open()) throw_os_error(errno, "socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0)
      throw_os_error(errno, "bind", socketpath);
    if (::listen(listener.get(), 128) != 0)
      throw_os_error(errno, "listen", socketpath);
  } catch (const std::exception& e) {
    tell_parent(ready,
                std::string("E") + exception_line(std::current_exception()));
    remove_private_dir(dir, socketpath);
    return 1;
  }
  // Sent only after listen(): from now on the kernel queues connections, even before the loop
  // first accepts one.
  tell_parent(ready, "R");

  try {
    Loop(*service, options, listener.get(), signals.get(), parent).run();
  } catch (const std::exception& e) {
    logger().error(options.name + ": " + e.what());
  }
  // The socket goes first, so new clients are turned away at once, however long the service takes
  // to be destroyed.
  listener.reset();
  remove_private_dir(dir, socketpath);
  service.reset();
  return 0;
}

}  // namespace

// Returns only a server that already accepts connections. The child's word on the pipe decides:
// "R" means ready, "E" starts the reason of a failure, and EOF with nothing before it means that
// the child died. Each failure throws after the directory has been removed.
ServerProcess ServerProcess::start(ServiceFactory factory,
                                   ServerOptions options) {
  ServerProcess server;
  server.options_ = std::move(options);
  server.directory_ = make_private_dir();
  server.socketpath_ = server.directory_ + "/" + kSocketName;
  server.owner_ = ::getpid();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    // Saved because the cleanup may overwrite errno.
    int err = errno;
    remove_private_dir(server.directory_, server.socketpath_);
    throw_os_error(err, "pipe2");
  }
  os::Fd ready(pipefd[0]);
  os::Fd ready_w(pipefd[1]);
  const pid_t parent = ::getpid();
  try {
    server.child_ = os::fork_child([&]() -> int {
      ready.reset();
      return serve(factory, server.options_, server.directory_,
                   server.socketpath_, std::move(ready_w), parent);
    });
  } catch (...) {
    ready_w.reset();
    remove_private_dir(server.directory_, server.socketpath_);
    // Emptied so that the destructor of server does not try to remove it again.
    server.directory_.clear();
    throw;
  }
  // The parent's copy of the write end has to go: while it is open, the death of the child would
  // bring no EOF and the wait would last until the deadline.
  ready_w.reset();

  std::string told;
  const auto deadline = Clock::now() + server.options_.start_timeout;
  for (;;) {
    pollfd entry{ready.get(), POLLIN, 0};
    int wait = left_ms(deadline);
    int got = wait == 0 ? 0 : ::poll(&entry, 1, wait);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      // Ends the child and removes the directory before the error is thrown.
      server.stop();
      throw TimeoutError("the " + server.options_.name +
                         " did not accept connections within " +
                         std::to_string(server.options_.start_timeout.count()) +
                         " ms");
    }
    char buf[4096];
    ssize_t n = ::read(ready.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      told.append(buf, static_cast<std::size_t>(n));
      // A reason begins with "E", so no part of one can match this.
      if (told == "R") return server;
      continue;  // the reason of a failure, up to EOF
    }
    break;  // EOF
  }
  // The child has closed the pipe without saying "R" and should be exiting by itself; it is
  // stopped only if that takes longer than stop_timeout.
  auto status = server.child_.wait(server.options_.stop_timeout);
  if (!status) status = server.child_.stop();
  remove_private_dir(server.directory_, server.socketpath_);
  server.directory_.clear();
  if (told.size() > 1 && told[0] == 'E') {
    throw RuntimeError("the " + server.options_.name +
                       " did not start: " + told.substr(1));
  }
  throw RuntimeError(
      "the " + server.options_.name +
      " exited before it accepted connections (" +
      (status ? status_text(*status) : std::string("still running")) + ")");
}

// The source is left with owner_ -1 and no directory, so its destructor returns at the pid test in
// stop() and the server lives on in the new object.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : options_(std::move(other.options_)),
      child_(std::move(other.child_)),
      socketpath_(std::move(other.socketpath_)),
      directory_(std::exchange(other.directory_, {})),
      owner_(std::exchange(other.owner_, -1)),
      asked_to_stop_(std::exchange(other.asked_to_stop_, false)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The server held so far is stopped before its fields are overwritten; this can block as long
    // as stop() does.
    stop();
    options_ = std::move(other.options_);
    child_ = std::move(other.child_);
    socketpath_ = std::move(other.socketpath_);
    directory_ = std::exchange(other.directory_, {});
    owner_ = std::exchange(other.owner_, -1);
    asked_to_stop_ = std::exchange(other.asked_to_stop_, false);
  }
  return *this;
}

ServerProcess::~ServerProcess() { stop(); }

// False as soon as a stop has been asked for, even if the child has not exited yet, and false in a
// forked copy of this object.
bool ServerProcess::running() {
  if (owner_ != ::getpid() || !child_.owns() || asked_to_stop_) return false;
  try {
    return !child_.poll();
  } catch (const std::exception&) {
    return false;
  }
}

// Sends the shutdown request as an ordinary client, with a single connection attempt, and does not
// wait for the child to exit. The flag is set before the attempt, so a later stop() does not ask a
// second time, whether or not this one got through.
void ServerProcess::ask_to_stop() noexcept {
  if (owner_ != ::getpid() || !child_.owns() || asked_to_stop_) return;
  asked_to_stop_ = true;
  try {
    ClientOptions shutdown;
    shutdown.name = options_.name;
    shutdown.connect_timeout = milliseconds(0);
    shutdown.reply_timeout = options_.stop_timeout;
    shutdown.forked = false;
    Client client(socketpath_, shutdown);
    client.connect();
    client.request(detail::kShutdownOp);
  } catch (const std::exception&) {
    // Dead or hung: stop()'s signals settle it.
  }
}

std::optional<os::ExitStatus> ServerProcess::stop() noexcept {
  // A forked copy of this object must neither signal the server nor delete its directory; both
  // belong to the process that started it.
  if (owner_ != ::getpid()) return std::nullopt;
  std::optional<os::ExitStatus> status;
  if (child_.owns()) {
    try {
      // A child that has already ended is collected here and not asked. Otherwise come the
      // request, a wait, and last the signals, each step with stop_timeout as its limit; the
      // destructor takes this path too.
      status = child_.poll();
      if (!status) {
        ask_to_stop();
        status = child_.wait(options_.stop_timeout);
      }
    } catch (const std::exception&) {
    }
    if (!status) {
      status = child_.stop({.terminate_wait = options_.stop_timeout,
                            .kill_wait = options_.stop_timeout,
                            .whole_group = false});
    }
  }
  // A server that was killed could not tidy up after itself.
  remove_private_dir(directory_, socketpath_);
  directory_.clear();
  return status;
}

}  // namespace tolvar::ipc
