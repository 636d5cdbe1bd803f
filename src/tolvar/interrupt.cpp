#include "tolvar/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "tolvar/errors.hpp"

namespace tolvar::interrupt {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> first{0};
std::atomic<int> seen{0};
std::atomic<void (*)(int)> hook{nullptr};
// The wake pipe: one byte sits in it while the flag is set.
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};

extern "C" void on_signal(int sig) {
  int saved = errno;
  int none = 0;
  first.compare_exchange_strong(none, sig);
  if (seen.fetch_add(1) == 0) {
    int fd = wake_write.load();
    if (fd >= 0) {
      char byte = 1;
      ssize_t ignored = ::write(fd, &byte, 1);
      (void)ignored;
    }
  }
  if (auto* call = hook.load()) call(sig);
  errno = saved;
}

bool open_wake_pipe() noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_read = ends[0];
  wake_write = ends[1];
  return true;
}

// A forked child gets a pipe of its own: its signals must not wake the
// parent's waits, nor the parent's its.
extern "C" void renew_wake_pipe_in_child() {
  int old_read = wake_read.exchange(-1), old_write = wake_write.exchange(-1);
  if (old_read >= 0) ::close(old_read);
  if (old_write >= 0) ::close(old_write);
  first = 0;
  seen = 0;
  open_wake_pipe();
}

void make_wake_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!open_wake_pipe()) throw_os_error(errno, "pipe2");
    ::pthread_atfork(nullptr, nullptr, renew_wake_pipe_in_child);
  });
}

void drain_wake_pipe() noexcept {
  int fd = wake_read.load();
  if (fd < 0) return;
  char buffer[16];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

void install() {
  make_wake_pipe();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR and checks
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

bool pending() noexcept { return seen.load() != 0; }
int signal() noexcept { return first.load(); }
int count() noexcept { return seen.load(); }

void clear() noexcept {
  first = 0;
  seen = 0;
  drain_wake_pipe();
  // A signal between the reset and the drain lost its byte: put it back.
  if (seen.load() != 0) {
    int fd = wake_write.load();
    char byte = 1;
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
    }
  }
}

void raise_flag(int sig) noexcept { on_signal(sig); }

void check() {
  if (pending()) {
    int sig = signal();
    clear();
    throw KeyboardInterrupt({}, sig);
  }
}

int wake_fd() {
  make_wake_pipe();
  return wake_read.load();
}

void set_signal_hook(void (*call)(int)) noexcept { hook = call; }

}  // namespace tolvar::interrupt
