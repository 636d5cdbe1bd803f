/*
 * Controls child processes and offers calls about the calling process itself. A Process owns one
 * child: poll, wait and stop collect its exit through reap, which stores it in status_, while peek
 * looks without collecting. The destructor stops a child that has not been collected, but only in
 * the process that created the object. run ties this together: it spawns a child, serves its pipes
 * from one poll loop, then waits for it or stops it at the deadline.
 */
#include "tolvar/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"

namespace tolvar::os {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// SIGPIPE would kill the job process when the child closed its stdin; a
// write then reports EPIPE instead.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // A SIGPIPE pending before the write is not ours; it must stay pending, so only one caused by
  // this write is taken away below.
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // The zero timeout takes the signal without waiting. It has to be consumed before the old mask
    // returns, or it would be delivered at that moment.
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls after write may change errno, and the caller decides by the write's own error.
  errno = err;
  return n;
}

// Reads what is there; false at end of file.
bool drain(Fd& fd, std::string& into) {
  char buffer[65536];
  // Needs a nonblocking descriptor; a blocking one would hold the caller here until end of file.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // The pipe is empty but its write end is still open. Other errors are reported like end of
    // file, so that run() closes the descriptor.
    if (errno == EAGAIN) return true;
    return false;
  }
}

// Closed descriptors are skipped because not each stream has a pipe. The flag belongs to our end
// of the pipe; the child's end stays blocking.
void set_nonblocking(const Fd& fd) {
  if (!fd.is_open()) return;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw_os_error(errno, "fcntl");
  }
}

}  // namespace

// At most one of the two values is nonzero: exit code 3 gives {3, 0}, death by signal 9 gives {0,
// 9}.
ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

Process::Process(pid_t pid, Fd std_in, Fd std_out, Fd std_err)
    : pid_(pid),
      owner_(::getpid()),
      pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      in_(std::move(std_in)),
      out_(std::move(std_out)),
      err_(std::move(std_err)) {}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      owner_(other.owner_),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far must be dealt with before pid_ is overwritten, or nobody would stop or
    // reap it. The self-assignment test keeps an object from stopping its own child.
    drop();
    pid_ = std::exchange(other.pid_, -1);
    owner_ = other.owner_;
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Process::~Process() { drop(); }

void Process::drop() noexcept {
  // A child still reading our stdin pipe must see its end before we wait.
  in_.reset();
  // A forked copy of the object has another getpid() and leaves the child alone; a collected child
  // needs no stop.
  if (pid_ > 0 && owner_ == ::getpid() && !status_) stop();
  pid_ = -1;
}

// Callers make sure pid_ is positive, since waitpid(-1) would collect some other child. nullopt
// means it is still running.
std::optional<ExitStatus> Process::reap() {
  int raw = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = ExitStatus::from_wait_status(raw);
      pidfd_.reset();
      return status_;
    }
    if (got == 0) return std::nullopt;
    if (errno == EINTR) continue;
    throw_os_error(errno, "waitpid for pid " + std::to_string(pid_));
  }
}

std::optional<ExitStatus> Process::poll() {
  if (status_ || pid_ <= 0) return status_;
  return reap();
}

// WNOWAIT leaves the ended child unreaped, so its pid stays reserved and a later poll() or wait()
// can still collect it. status_ is therefore not set here.
std::optional<ExitStatus> Process::peek() {
  if (status_ || pid_ <= 0) return status_;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0) {
      // waitid returns 0 also when nothing has ended; the zeroed si_pid tells the two apart.
      if (info.si_pid == 0) return std::nullopt;
      // si_status holds the exit code only for CLD_EXITED; otherwise it is the signal number.
      if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
      return ExitStatus{0, info.si_status};
    }
    if (errno == EINTR) continue;
    throw_os_error(errno, "waitid for pid " + std::to_string(pid_));
  }
}

// No timeout waits without limit, and a timeout of zero checks once. nullopt means time ran out
// with the child still running.
std::optional<ExitStatus> Process::wait(std::optional<milliseconds> timeout) {
  if (status_) return status_;
  if (pid_ <= 0) throw ValueError("wait: this Process owns no child");
  const auto deadline = Clock::now() + timeout.value_or(milliseconds(0));
  auto pause = milliseconds(1);
  for (;;) {
    // Reaping comes before the deadline test, so a child that has already ended is reported even
    // when no time is left.
    if (auto status = reap()) return status;
    int wait_ms = -1;
    if (timeout) {
      // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and end the wait too early.
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    if (pidfd_.is_open()) {
      // A pidfd becomes readable when the child ends. After any wakeup, also EINTR, the loop reaps
      // again and recomputes the time left.
      pollfd entry{pidfd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, wait_ms) < 0 && errno != EINTR)
        throw_os_error(errno, "poll");
    } else {
      // No pidfd (old kernel): poll waitpid with growing pauses.
      auto nap = wait_ms < 0 ? pause : std::min(pause, milliseconds(wait_ms));
      timespec ts{static_cast<time_t>(nap.count() / 1000),
                  static_cast<long>((nap.count() % 1000) * 1000000)};
      ::nanosleep(&ts, nullptr);
      // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
      pause = std::min(pause * 2, milliseconds(50));
    }
  }
}

void Process::send_signal(int sig) {
  // After reaping, the kernel may give the pid to an unrelated process, so nothing is sent once
  // status_ is set.
  if (pid_ <= 0 || status_) return;
  if (::kill(pid_, sig) != 0 && errno != ESRCH) {
    throw_os_error(errno, "kill of pid " + std::to_string(pid_));
  }
}

// Works only when the child leads its own group, whose id is then the child's pid. Unlike
// send_signal it ignores status_, because group members can outlive their leader.
void Process::signal_group(int sig) {
  if (pid_ <= 0) return;
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
    throw_os_error(errno, "killpg of group " + std::to_string(pid_));
  }
}

void Process::terminate() { send_signal(SIGTERM); }
void Process::kill() { send_signal(SIGKILL); }

std::optional<ExitStatus> Process::stop(const StopOptions& options) noexcept {
  if (pid_ <= 0) return std::nullopt;
  try {
    auto hit = [&](int sig) {
      options.whole_group ? signal_group(sig) : send_signal(sig);
    };
    // One ended child needs no signal. For a group this shortcut is skipped, as the leader's end
    // says nothing about the other members.
    if (!options.whole_group && reap()) return status_;
    hit(SIGTERM);
    if (auto status = wait(options.terminate_wait)) return status;
    hit(SIGKILL);
    return wait(options.kill_wait);
  } catch (...) {
    // Keeps the function noexcept for drop(). On a child already collected, waitpid fails with
    // ECHILD and the stored status is returned from here.
    return status_;
  }
}

// The caller takes over the pid and has to reap it; the destructor will no longer stop the child.
pid_t Process::release() noexcept {
  pidfd_.reset();
  status_.reset();
  return std::exchange(pid_, -1);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.argv = argv;
  spawn_options.cwd = options.cwd;
  spawn_options.env = options.env;
  spawn_options.env_update = options.env_update;
  spawn_options.std_in = options.input ? Redirect::pipe() : Redirect::null();
  spawn_options.std_out = Redirect::pipe();
  spawn_options.std_err =
      options.merge_stderr ? Redirect::to_stdout() : Redirect::pipe();
  Process child = spawn(spawn_options);
  // One loop serves all pipes. A blocking write to stdin could deadlock with a child that is
  // itself blocked writing output nobody reads.
  set_nonblocking(child.stdin_pipe());
  set_nonblocking(child.stdout_pipe());
  set_nonblocking(child.stderr_pipe());

  RunResult result;
  std::string_view input =
      options.input ? std::string_view(*options.input) : "";
  // With nothing to send, closing at once lets the child see end of file.
  if (input.empty()) child.stdin_pipe().reset();
  const auto deadline =
      Clock::now() + options.timeout.value_or(milliseconds(0));
  // Values suit poll(): -1 waits without limit, 0 means the deadline has passed.
  auto left_ms = [&]() -> int {
    if (!options.timeout) return -1;
    auto left =
        std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };
  // Output ends only when each holder of the write end has closed it, so a grandchild that
  // inherited stdout keeps the loop running after the child's exit.
  while (child.stdin_pipe().is_open() || child.stdout_pipe().is_open() ||
         child.stderr_pipe().is_open()) {
    interrupt::check();
    int wait_ms = left_ms();
    if (wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    pollfd entries[3];
    nfds_t count = 0;
    Fd* owners[3];
    for (Fd* fd :
         {&child.stdin_pipe(), &child.stdout_pipe(), &child.stderr_pipe()}) {
      if (!fd->is_open()) continue;
      // Closed pipes are left out of entries, so owners maps each index back to its descriptor.
      owners[count] = fd;
      entries[count++] = {
          fd->get(),
          static_cast<short>(fd == &child.stdin_pipe() ? POLLOUT : POLLIN), 0};
    }
    int ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      // POLLHUP and POLLERR arrive unrequested and count too; the read or write that follows then
      // meets the end or error and closes the descriptor.
      if (!entries[i].revents) continue;
      Fd& fd = *owners[i];
      if (&fd == &child.stdin_pipe()) {
        ssize_t n = write_without_sigpipe(
            fd.get(), input.data(), std::min<std::size_t>(input.size(), 65536));
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // A child that closes stdin early is no failure: the rest of the input is dropped and its
        // output is still read.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty())
          fd.reset();
      } else if (!drain(fd, &fd == &child.stdout_pipe() ? result.out
                                                        : result.err)) {
        fd.reset();
      }
    }
  }
  std::optional<ExitStatus> status;
  if (!result.timed_out) {
    // A child may close its output and go on running, so the remaining time also covers its exit.
    status = child.wait(
        options.timeout ? std::optional<milliseconds>(milliseconds(left_ms()))
                        : std::nullopt);
    result.timed_out = !status;
  }
  if (result.timed_out) {
    status = child.stop();
    // Whatever it wrote before it was stopped, without waiting for more.
    if (child.stdout_pipe().is_open()) drain(child.stdout_pipe(), result.out);
    if (child.stderr_pipe().is_open()) drain(child.stderr_pipe(), result.err);
  }
  // A child that even SIGKILL did not end in time counts as killed.
  result.status = status.value_or(ExitStatus{0, SIGKILL});
  return result;
}

pid_t getpid() noexcept { return ::getpid(); }

// The caller becomes leader of a group whose id is its own pid. setpgid refuses this to a session
// leader.
void lead_new_process_group() {
  if (::setpgid(0, 0) != 0) throw_os_error(errno, "setpgid");
}

// parent must be the pid the parent read before forking. false means the request failed or that
// parent is already gone.
bool die_with_parent(int sig, pid_t parent) noexcept {
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0) return false;
  // The parent may have gone before the request took hold.
  return ::getppid() == parent;
}

// While on, orphaned descendants are handed to this process instead of init, and it must reap
// them.
void adopt_orphans(bool on) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0) != 0) throw_os_error(errno, "prctl");
}

void end_own_process_group(milliseconds grace) noexcept {
  const pid_t self = ::getpid();
  // Only a group leader goes on; anyone else would signal a group that is not its own.
  if (::getpgrp() != self) return;
  pid_t parent_group = ::getpgid(::getppid());
  // Moves into the parent's group first, so that the signals below do not hit this process. If
  // that is refused, nothing is sent.
  if (parent_group < 0 || ::setpgid(0, parent_group) != 0) return;
  // kill(-group, 0) fails with ESRCH once no member is left.
  if (::kill(-self, SIGTERM) != 0) return;
  const auto deadline = Clock::now() + grace;
  auto pause = milliseconds(1);
  // The inner waitpid(-1) collects any ended child of this process, so a later wait() on such a
  // child finds no status.
  for (;;) {
    // Ended members stay in the group until reaped.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-self, 0) != 0) return;
    // Tested after at least one look at the group; members still left when grace has run out get
    // SIGKILL.
    if (Clock::now() >= deadline) {
      ::kill(-self, SIGKILL);
      return;
    }
    timespec ts{0, static_cast<long>(pause.count()) * 1000000};
    ::nanosleep(&ts, nullptr);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

std::string login_name() {
  uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found && found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  // Reached when the effective uid has no usable password entry. Empty variables are skipped like
  // unset ones.
  for (const char* name : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  throw OSError("cannot tell the login name: uid " + std::to_string(uid) +
                " has no password entry and neither USER nor LOGNAME is set");
}

std::string hostname() {
  // gethostname may leave a truncated name unterminated; the last byte is never offered to it and
  // stays zero.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0)
    throw_os_error(errno, "gethostname");
  return buffer;
}

std::filesystem::path program_path() {
  std::error_code ec;
  // The kernel adds " (deleted)" to the link text once the running executable has been unlinked.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw_os_error(ec.value(), "readlink", "/proc/self/exe");
  return path;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  // Each argument ends in a NUL, so empty ones survive: "a", "" and "b" come back as three words.
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

}  // namespace tolvar::os
