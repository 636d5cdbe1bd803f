// The fork server: its loop, in its own process, and the job process's
// handle of it.
//
// Job -> server, one JSON line each on a stream socket:
//   {"op": "start", "request": ...}   answered by {"pid": N} carrying the
//                                     read end of the task's pipe, or by
//                                     {"error": text}
//   {"op": "signal", "pid": N, "signal": S}   not answered
// The server writes into a task's pipe once, after the task process has
// ended: a status line, which the owner needs only when no result came.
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
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/task_process.hpp"
#include "tolvar/runvex/task_wire.hpp"

namespace tolvar::runvex {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a task's leftovers get between SIGTERM and SIGKILL, when the task
// process itself could not end them (it was killed), and what running tasks
// get when the server is told to end.
constexpr milliseconds kLeftoverGrace{1000};
constexpr milliseconds kShutdownGrace{2000};

log::Logger& logger() { return log::getLogger("tolvar.runvex.tasks"); }

void send_with_fd(int socket, const std::string& line, int fd) {
  iovec io{const_cast<char*>(line.data()), line.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  // One small message: it goes whole, or the job process is gone.
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) throw_os_error(errno, "sendmsg");
  }
}

// A task process that has not got its task yet.
struct Spare {
  os::Process process;
  os::Fd request;         // the spare reads its task here
  os::Fd messages_read;   // goes to the job process with the task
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
    for (;;) {
      if (!spare_) spare_ = make_spare();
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

  Spare make_spare() {
    int request[2], messages[2];
    if (::pipe2(request, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
    os::Fd request_read(request[0]), request_write(request[1]);
    if (::pipe2(messages, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
    os::Fd messages_read(messages[0]), messages_write(messages[1]);
    const pid_t server = ::getpid();
    os::Process process = os::fork_child([&]() -> int {
      // Nothing of the server's may stay open here: not the job's socket,
      // not the other tasks' pipes.
      ::close(socket_);
      signals_.reset();
      for (Running& r : running_) r.messages_write.reset();
      request_write.reset();
      messages_read.reset();
      if (!os::die_with_parent(SIGKILL, server)) return 0;
      os::lead_new_process_group();
      os::adopt_orphans();
      return serve_one(request_read, messages_write);
    });
    // Both sides set the group, so it exists before the server signals it.
    ::setpgid(process.pid(), process.pid());
    return Spare{std::move(process), std::move(request_write), std::move(messages_read),
                 std::move(messages_write)};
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
    return body_(task, messages.get());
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
    if (spare_ && spare_->process.peek()) {
      spare_->process.poll();
      spare_.reset();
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
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      handle(from_json(line, "fork server request").as_dict());
    }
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
    if (op != "start") throw ValueError("fork server: unknown request '" + op + "'");
    try {
      if (!spare_) spare_ = make_spare();
      Spare spare = std::move(*spare_);
      spare_.reset();
      std::string line = to_json_compact(message.at("request")) + "\n";
      task_wire::write_all(spare.request.get(), line);
      spare.request.reset();
      const pid_t pid = spare.process.pid();
      send_with_fd(socket_, to_json_compact(Value(Dict{{"pid", std::int64_t{pid}}})) + "\n",
                   spare.messages_read.get());
      running_.push_back(Running{std::move(spare.process), std::move(spare.messages_write), false, std::nullopt});
    } catch (const std::exception&) {
      send_with_fd(socket_,
                   to_json_compact(Value(Dict{{"error", exception_line(std::current_exception())}})) +
                       "\n",
                   -1);
    }
    // Ready, and warm, by the time the next task comes.
    if (!spare_) spare_ = make_spare();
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
        std::string line = std::string(1, ForkServer::kStatusMark) +
                           to_json_compact(Value(Dict{{"code", status->code},
                                                      {"signal", status->signal}})) +
                           "\n";
        try {
          task_wire::write_all(r.messages_write.get(), line);
        } catch (const std::exception&) {
          // The owner stopped reading: it had the result already.
        }
        r.messages_write.reset();
        // A task process that ended normally left its group and ended it;
        // one that was killed still leads it, with its script inside.
        if (::getpgid(r.process.pid()) == r.process.pid() &&
            ::kill(-r.process.pid(), SIGTERM) == 0) {
          r.kill_at = now + kLeftoverGrace;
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

  int shut_down() {
    if (spare_) {
      spare_->request.reset();  // it ends without running anything
      if (!spare_->process.wait(kShutdownGrace)) spare_->process.stop();
      spare_.reset();
    }
    for (Running& r : running_) {
      if (r.ended) continue;
      logger().debug("fork server: stopping task process " + std::to_string(r.process.pid()));
      ::kill(r.process.pid(), SIGTERM);
      ::kill(-r.process.pid(), SIGTERM);
    }
    const auto deadline = Clock::now() + kShutdownGrace;
    for (;;) {
      tend_running();
      bool alive = std::any_of(running_.begin(), running_.end(),
                               [](const Running& r) { return !r.ended; });
      if (!alive || Clock::now() >= deadline) break;
      timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    for (Running& r : running_) {
      ::kill(r.process.pid(), SIGKILL);
      ::kill(-r.process.pid(), SIGKILL);
      r.process.wait(kShutdownGrace);
    }
    running_.clear();
    return 0;
  }

  int socket_;
  const ForkServer::Body& body_;
  const ForkServer::Warm& warm_;
  os::Fd signals_;
  std::optional<Spare> spare_;
  std::list<Running> running_;
  std::string pending_;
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

void ForkServer::send_signal(ServerLink& link, pid_t pid, int sig) {
  std::lock_guard lock(link.mutex);
  if (!link.socket.is_open()) return;
  std::string line =
      to_json_compact(Value(Dict{{"op", "signal"}, {"pid", std::int64_t{pid}}, {"signal", sig}})) +
      "\n";
  try {
    task_wire::write_all(link.socket.get(), line);
  } catch (const std::exception&) {
    // A server that is gone took its task processes with it.
  }
}

TaskProcess ForkServer::launch(const Value& request) {
  std::lock_guard lock(link_->mutex);
  os::Fd& socket = link_->socket;
  if (!socket.is_open()) throw RuntimeError("the task fork server is not running");
  task_wire::write_all(socket.get(),
                       to_json_compact(Value(Dict{{"op", "start"}, {"request", request}})) + "\n");
  std::string reply;
  os::Fd pipe;
  while (reply.empty() || reply.back() != '\n') {
    char buffer[512];
    iovec io{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket.get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      socket.reset();
      throw RuntimeError("the task fork server has gone");
    }
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
        pipe = os::Fd(fd);
      }
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  Value answer = from_json(reply, "fork server reply");
  if (const Value* error = answer.as_dict().find("error"))
    throw RuntimeError("the task fork server could not start a task: " + error->str());
  if (!pipe.is_open()) throw RuntimeError("the task fork server sent no pipe");
  return TaskProcess(link_, static_cast<pid_t>(answer.as_dict().at("pid").as_int()),
                     std::move(pipe));
}

void ForkServer::stop() noexcept {
  std::lock_guard lock(link_->mutex);
  if (!link_->socket.is_open()) return;
  link_->socket.reset();  // end of file: the server ends
  process_.wait(kShutdownGrace + kShutdownGrace + milliseconds(1000));
  process_.stop();
}

}  // namespace tolvar::runvex
