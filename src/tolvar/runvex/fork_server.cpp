// The fork server: its loop, in its own process, and the job process's
// handle of it.
//
// The server keeps one spare task process ready and hands the job its ends
// ahead of time, so starting a task is the job's own write to the spare:
//
// Server -> job, one JSON line each on a stream socket:
//   {"spare": N}    carrying the spare's request socket and the read end
//                   of its pipe; the next one follows once it is taken
//   {"error": text} no spare could be made; the next comes on "again"
// Job -> server:
//   {"op": "took", "pid": N}                 the job gave spare N its task
//   {"op": "again"}                          the job read an error
//   {"op": "signal", "pid": N, "signal": S}
// None is answered. The server writes into a task's pipe once, after the
// task process has ended: a status line, which the owner needs only when
// no result came.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/page_record.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/task_process.hpp"
#include "tolvar/runvex/task_wire.hpp"

namespace tolvar::runvex {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What running tasks get when the server is told to end.
constexpr milliseconds kShutdownGrace{2000};
// How long the job waits for an ending server: its grace for the tasks,
// as long again for their SIGKILL, and a second for itself.
constexpr milliseconds kServerEndBound = kShutdownGrace + kShutdownGrace + milliseconds(1000);

log::Logger& logger() { return log::get_logger("tolvar.runvex.tasks"); }

void send_with_fds(int socket, const std::string& line, std::initializer_list<int> fds) {
  iovec io{const_cast<char*>(line.data()), line.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (fds.size() > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds.begin(), fds.size() * sizeof(int));
  }
  // One small message: it goes whole, or the job process is gone.
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) throw_os_error(errno, "sendmsg");
  }
}

// A task process that has not got its task yet.
struct Spare {
  os::Process process;
  os::Fd messages_write;  // the server's copy, for the status line
};

// A task process after it got its task.
struct Running {
  os::Process process;
  os::Fd messages_write;
  bool ended = false;
  std::optional<Clock::time_point> kill_at;  // its group's SIGKILL, then reap
};

class Server {
 public:
  Server(int socket, const ForkServer::Body& body, const ForkServer::Warm& warm)
      : socket_(socket), body_(body), warm_(warm) {}

  int run() {
    setup_signals();
    try {
      pages_ = os::PageRecord::create();
    } catch (const std::exception&) {
      // Task processes fault their pages in as they go.
    }
    offer_spare();
    for (;;) {
      if (stopping_) return shut_down();
      poll_once();
    }
  }

 private:
  void setup_signals() {
    // Ctrl-C and a hangup reach the whole job's process group; the job
    // process decides what they mean. SIGTERM (also sent when the job
    // process dies) ends the server.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) throw_os_error(errno, "sigprocmask");
    signals_ = os::Fd(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.is_open()) throw_os_error(errno, "signalfd");
  }

  // Makes the next spare and hands the job its ends: the job starts a task
  // by writing it there. What keeps a spare from being made is the error
  // the job's next start reports. A job that closed its end (right after
  // its last start, maybe) is offered nothing: the server ends instead.
  void offer_spare() {
    if (stopping_) return;
    std::optional<Made> made;
    try {
      made = make_spare();
    } catch (const std::exception&) {
      send_to_job(to_json_compact(Value(Dict{{"error", exception_line(std::current_exception())}})) +
                      "\n",
                  {});
      return;
    }
    const pid_t pid = made->spare.process.pid();
    spare_ = std::move(made->spare);
    send_to_job(to_json_compact(Value(Dict{{"spare", std::int64_t{pid}}})) + "\n",
                {made->request.get(), made->messages.get()});
  }

  void send_to_job(const std::string& line, std::initializer_list<int> fds) {
    try {
      send_with_fds(socket_, line, fds);
    } catch (const OSError&) {
      stopping_ = true;
    }
  }

  // A spare, and the ends of it that go to the job.
  struct Made {
    Spare spare;
    os::Fd request;
    os::Fd messages;
  };

  Made make_spare() {
    int request[2], messages[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0)
      throw_os_error(errno, "socketpair");
    os::Fd request_spare(request[0]), request_job(request[1]);
    if (::pipe2(messages, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
    os::Fd messages_read(messages[0]), messages_write(messages[1]);
    const pid_t server = ::getpid();
    os::Process process = os::fork_child([&]() -> int {
      // Nothing of the server's may stay open here: not the job's socket,
      // not the other tasks' pipes.
      ::close(socket_);
      signals_.reset();
      for (Running& r : running_) r.messages_write.reset();
      request_job.reset();
      messages_read.reset();
      if (!os::die_with_parent(SIGKILL, server)) return 0;
      os::lead_new_process_group();
      os::adopt_orphans();
      return serve_one(request_spare, messages_write);
    });
    // Both sides set the group, so it exists before the server signals it.
    ::setpgid(process.pid(), process.pid());
    return Made{Spare{std::move(process), std::move(messages_write)}, std::move(request_job),
                std::move(messages_read)};
  }

  // In the spare: waits for its task, then runs it.
  int serve_one(os::Fd& request, os::Fd& messages) {
    interrupt::install();
    // Only SIGTERM means something to a task process: its owner stops it.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (warm_) {
      try {
        warm_();
      } catch (const std::exception&) {
        // Only a head start: the task does it again when it needs it.
      }
    }
    // Until the task comes: a task that came early faults in what is left.
    pages_.map_noted(request.get());
    std::string line;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(request.get(), buffer, sizeof buffer);
      if (n > 0) {
        line.append(buffer, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n') break;
        continue;
      }
      if (n < 0 && errno == EINTR) {
        if (interrupt::pending()) return 0;
        continue;
      }
      return 0;  // the run ended without a task for it
    }
    request.reset();
    Value task = from_json(line, "task request");
    const int code = body_(task, messages.get());
    // Its result is out: what its work touched is noted for the spares
    // that come after it, once.
    pages_.note_mapped();
    return code;
  }

  void poll_once() {
    std::vector<pollfd> fds;
    fds.push_back({socket_, POLLIN, 0});
    fds.push_back({signals_.get(), POLLIN, 0});
    if (spare_ && spare_->process.pidfd() >= 0)
      fds.push_back({spare_->process.pidfd(), POLLIN, 0});
    for (Running& r : running_)
      if (!r.ended && r.process.pidfd() >= 0) fds.push_back({r.process.pidfd(), POLLIN, 0});
    int timeout = -1;
    const auto now = Clock::now();
    for (const Running& r : running_) {
      if (!r.kill_at) continue;
      auto left = std::chrono::ceil<milliseconds>(*r.kill_at - now).count();
      int ms = static_cast<int>(std::max<long long>(left, 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    // Without pidfds (old kernels) ends are found by polling.
    bool blind = std::any_of(running_.begin(), running_.end(), [](const Running& r) {
      return !r.ended && r.process.pidfd() < 0;
    });
    if (blind) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      throw_os_error(errno, "poll");
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(signals_.get(), &info, sizeof info) > 0) {
      }
      stopping_ = true;
    }
    if (fds[0].revents) read_requests();
    if (std::optional<os::ExitStatus> end = spare_ ? spare_->process.peek() : std::nullopt) {
      // Given its task just now, maybe: its owner learns how it ended.
      tell_end(spare_->messages_write, *end);
      spare_->process.poll();
      spare_.reset();
      offer_spare();
    }
    tend_running();
  }

  void read_requests() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      stopping_ = true;  // the job process closed its end, or is gone
      break;
    }
    while (std::optional<std::string> line = pending_.next())
      handle(from_json(*line, "fork server request").as_dict());
  }

  void handle(const Dict& message) {
    const std::string op = message.get("op").str();
    if (op == "signal") {
      pid_t pid = static_cast<pid_t>(message.at("pid").as_int());
      int sig = static_cast<int>(message.at("signal").as_int());
      for (Running& r : running_) {
        if (r.process.pid() != pid) continue;
        // Unreaped, so both ids are still this task's.
        ::kill(pid, sig);
        ::kill(-pid, sig);
      }
      return;
    }
    if (op == "took") {
      // Another spare took its place when it ended before this came.
      pid_t pid = static_cast<pid_t>(message.at("pid").as_int());
      if (!spare_ || spare_->process.pid() != pid) return;
      running_.push_back(Running{std::move(spare_->process), std::move(spare_->messages_write),
                                 false, std::nullopt});
      spare_.reset();
      offer_spare();
      return;
    }
    if (op == "again") {
      if (!spare_) offer_spare();
      return;
    }
    throw ValueError("fork server: unknown request '" + op + "'");
  }

  static void tell_end(os::Fd& messages, const os::ExitStatus& status) {
    std::string line = std::string(1, ForkServer::kStatusMark) +
                       to_json_compact(Value(Dict{{"code", status.code},
                                                  {"signal", status.signal}})) +
                       "\n";
    try {
      os::write_all(messages.get(), line);
    } catch (const std::exception&) {
      // The owner stopped reading: it had the result already.
    }
    messages.reset();
  }

  // Tells each ended task's owner how it ended, and reaps it once nothing
  // of its group can be left.
  void tend_running() {
    const auto now = Clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
      Running& r = *it;
      if (!r.ended) {
        std::optional<os::ExitStatus> status = r.process.peek();
        if (!status) {
          ++it;
          continue;
        }
        r.ended = true;
        tell_end(r.messages_write, *status);
        // A task process that ended normally left its group and ended it;
        // one that was killed still leads it, with its script inside.
        if (::getpgid(r.process.pid()) == r.process.pid() &&
            ::kill(-r.process.pid(), SIGTERM) == 0) {
          r.kill_at = now + task_wire::kLeftoverGrace;
        }
      }
      if (r.kill_at && now < *r.kill_at) {
        ++it;
        continue;
      }
      if (r.kill_at) ::kill(-r.process.pid(), SIGKILL);
      r.process.poll();
      it = running_.erase(it);
    }
  }

  // The spare and the task processes still running are told at once, so
  // their ends (and their bounds) come side by side; each end is seen as
  // it comes, not at a polling step.
  int shut_down() {
    // A spare ends without running anything: its request socket reaches
    // end of file as the job's end goes, and SIGTERM ends its wait at once.
    if (spare_) ::kill(spare_->process.pid(), SIGTERM);
    for (Running& r : running_) {
      if (r.ended) continue;
      logger().debug("fork server: stopping task process " + std::to_string(r.process.pid()));
      ::kill(r.process.pid(), SIGTERM);
      ::kill(-r.process.pid(), SIGTERM);
    }
    const auto deadline = Clock::now() + kShutdownGrace;
    for (;;) {
      tend_running();
      if (spare_ && spare_->process.peek()) {
        spare_->process.poll();
        spare_.reset();
      }
      std::vector<pollfd> ends;
      bool blind = false;
      auto watch = [&](const os::Process& process) {
        if (process.pidfd() >= 0) {
          ends.push_back({process.pidfd(), POLLIN, 0});
        } else {
          blind = true;
        }
      };
      if (spare_) watch(spare_->process);
      for (const Running& r : running_)
        if (!r.ended) watch(r.process);
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if ((ends.empty() && !blind) || left <= 0) break;
      int timeout = static_cast<int>(blind ? std::min<long long>(left, 10) : left);
      if (::poll(ends.data(), ends.size(), timeout) < 0 && errno != EINTR) break;
    }
    if (spare_) spare_->process.stop();
    spare_.reset();
    for (Running& r : running_) {
      ::kill(r.process.pid(), SIGKILL);
      ::kill(-r.process.pid(), SIGKILL);
      r.process.wait(kShutdownGrace);
    }
    running_.clear();
    // Nothing it ran is left: the job goes on now, not once this process
    // has been torn down.
    ::shutdown(socket_, SHUT_RDWR);
    return 0;
  }

  int socket_;
  const ForkServer::Body& body_;
  const ForkServer::Warm& warm_;
  os::Fd signals_;
  std::optional<Spare> spare_;
  std::list<Running> running_;
  os::PageRecord pages_;
  task_wire::LineBuffer pending_;
  bool stopping_ = false;
};

}  // namespace

ForkServer::ForkServer() : link_(std::make_shared<ServerLink>()) {}
ForkServer::~ForkServer() { stop(); }

void ForkServer::start(Body body, Warm warm) {
  std::lock_guard lock(link_->mutex);
  if (link_->socket.is_open()) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw_os_error(errno, "socketpair");
  os::Fd job_end(ends[0]), server_end(ends[1]);
  const pid_t job = ::getpid();
  // The kernel's parent-death signal follows the thread that forked, so it
  // is asked for only from the main thread; the server also ends when its
  // socket reaches end of file, which the job process's death brings.
  const bool main_thread = ::gettid() == job;
  process_ = os::fork_child([&]() -> int {
    job_end.reset();
    if (main_thread && !os::die_with_parent(SIGTERM, job)) return 0;
    return Server(server_end.get(), body, warm).run();
  });
  server_end.reset();
  link_->socket = std::move(job_end);
}

bool ForkServer::running() const {
  std::lock_guard lock(link_->mutex);
  return link_->socket.is_open();
}

namespace {

// A spare's request socket and the read end of its pipe, or why none came.
struct Offer {
  pid_t pid = -1;
  os::Fd request;
  os::Fd messages;
  std::optional<std::string> error;
};

// Up to `size` bytes of what the server sent, and the descriptors that
// came with them.
ssize_t receive(int socket, char* buffer, std::size_t size, std::deque<os::Fd>& fds) {
  iovec io{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return n;
}

// The server's next offer, in the order sent; waits for it.
Offer next_offer(ServerLink& link) {
  for (;;) {
    if (std::optional<std::string> line = link.offers.next()) {
      Value answer = from_json(*line, "fork server offer");
      Offer offer;
      if (const Value* error = answer.as_dict().find("error")) {
        offer.error = error->str();
        return offer;
      }
      offer.pid = static_cast<pid_t>(answer.as_dict().at("spare").as_int());
      if (link.offered_fds.size() < 2) throw RuntimeError("the task fork server sent no spare");
      offer.request = std::move(link.offered_fds.front());
      link.offered_fds.pop_front();
      offer.messages = std::move(link.offered_fds.front());
      link.offered_fds.pop_front();
      return offer;
    }
    char buffer[512];
    ssize_t n = receive(link.socket.get(), buffer, sizeof buffer, link.offered_fds);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      link.socket.reset();
      throw RuntimeError("the task fork server has gone");
    }
    link.offers.append(buffer, static_cast<std::size_t>(n));
  }
}

// A line on a socket; false when its peer is gone. Never SIGPIPE: the
// job process may not ignore it.
bool send_line(int socket, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::send(socket, line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
    if (n < 0) throw_os_error(errno, "send");
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A spare that ends before its task is replaced; one that keeps ending is
// a fault of the machine, not of a task.
constexpr int kSpareAttempts = 3;

}  // namespace

void ForkServer::send_signal(ServerLink& link, pid_t pid, int sig) {
  std::lock_guard lock(link.mutex);
  if (!link.socket.is_open()) return;
  std::string line =
      to_json_compact(Value(Dict{{"op", "signal"}, {"pid", std::int64_t{pid}}, {"signal", sig}})) +
      "\n";
  // A server that is gone took its task processes with it.
  send_line(link.socket.get(), line);
}

TaskProcess ForkServer::launch(const Value& request) {
  std::lock_guard lock(link_->mutex);
  os::Fd& socket = link_->socket;
  if (!socket.is_open()) throw RuntimeError("the task fork server is not running");
  const std::string line = to_json_compact(request) + "\n";
  for (int attempt = 0; attempt < kSpareAttempts; ++attempt) {
    Offer offer = next_offer(*link_);
    auto tell = [&](const Value& message) {
      if (send_line(socket.get(), to_json_compact(message) + "\n")) return;
      socket.reset();
      throw RuntimeError("the task fork server has gone");
    };
    if (offer.error) {
      tell(Dict{{"op", "again"}});
      throw RuntimeError("the task fork server could not start a task: " + *offer.error);
    }
    // A spare that ended before its task came has been replaced.
    if (!send_line(offer.request.get(), line)) continue;
    tell(Dict{{"op", "took"}, {"pid", std::int64_t{offer.pid}}});
    return TaskProcess(link_, offer.pid, std::move(offer.messages));
  }
  throw RuntimeError("the task fork server could not start a task: its spare task processes "
                     "ended before they got one");
}

void ForkServer::end() noexcept {
  std::lock_guard lock(link_->mutex);
  if (!link_->socket.is_open()) return;
  os::Fd socket = std::move(link_->socket);
  link_->offers = {};
  link_->offered_fds.clear();
  // End of file: the server ends. It closes its end once its spare and
  // task processes have ended; offers sent meanwhile are dropped.
  ::shutdown(socket.get(), SHUT_WR);
  const auto deadline = Clock::now() + kServerEndBound;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd entry{socket.get(), POLLIN, 0};
    int got = ::poll(&entry, 1, static_cast<int>(left));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    char buffer[512];
    std::deque<os::Fd> dropped;
    ssize_t n = receive(socket.get(), buffer, sizeof buffer, dropped);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void ForkServer::stop() noexcept {
  end();
  std::lock_guard lock(link_->mutex);
  if (!process_.owns()) return;
  process_.wait(kServerEndBound);
  process_.stop();
}

}  // namespace tolvar::runvex
