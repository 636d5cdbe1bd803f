// The job process's owner of a task process: it reads the task's pipe and
// asks the fork server, the process's parent, to signal it.
#include "tolvar/runvex/task_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/runvex/task_wire.hpp"

namespace tolvar::runvex {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A second waiter (another thread) looks again this often for the end the
// first one is reading, or for an interrupt.
constexpr milliseconds kTurn{20};
}  // namespace

struct TaskProcess::State {
  std::shared_ptr<ServerLink> server;
  pid_t pid = -1;
  // Held by the one thread that reads the pipe.
  std::timed_mutex reading;
  os::Fd messages;
  task_wire::LineBuffer lines;
  // Guards `end`, which every thread may read.
  mutable std::mutex mutex;
  std::optional<TaskEnd> end;

  void set_end(TaskEnd e) {
    std::lock_guard lock(mutex);
    if (!end) end = std::move(e);
  }
  std::optional<TaskEnd> get_end() const {
    std::lock_guard lock(mutex);
    return end;
  }

  // One line of the pipe; true when it tells the end.
  bool take(const std::string& line, const MessageSink& on_message) {
    // The server's status line comes after all the process wrote, which a
    // kill may have cut inside a line; messages never hold the mark.
    if (auto at = line.find(ForkServer::kStatusMark); at != 0 && at != std::string::npos) {
      if (on_message) on_message(line.substr(0, at));
      return take(line.substr(at), on_message);
    }
    if (!line.empty() && line[0] == ForkServer::kResultMark) {
      set_end(TaskEnd{from_json(std::string_view(line).substr(1), "task result"), std::nullopt});
      return true;
    }
    if (!line.empty() && line[0] == ForkServer::kStatusMark) {
      Value v = from_json(std::string_view(line).substr(1), "task status");
      const Dict& d = v.as_dict();
      set_end(TaskEnd{std::nullopt, os::ExitStatus{static_cast<int>(d.at("code").as_int()),
                                                   static_cast<int>(d.at("signal").as_int())}});
      return true;
    }
    if (on_message) on_message(line);
    return false;
  }

  // Reads until the end or `deadline` (nullopt: no bound), or a pending
  // interrupt when `interruptible`; the caller holds `reading`.
  void read(std::optional<Clock::time_point> deadline, const MessageSink& on_message,
            bool interruptible) {
    const int wake = interruptible ? interrupt::wake_fd() : -1;
    while (!get_end()) {
      if (interruptible && interrupt::pending()) return;
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return;
        wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      pollfd fds[2] = {{messages.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, wake >= 0 ? 2 : 1, wait_ms) < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, "poll");
      }
      if (!fds[0].revents) continue;
      char buffer[8192];
      ssize_t n = ::read(messages.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Both the task process and the fork server are gone.
        std::string rest = lines.rest();
        if (!rest.empty() && on_message) on_message(rest);
        set_end(TaskEnd{});
        break;
      }
      lines.append(buffer, static_cast<std::size_t>(n));
      while (auto line = lines.next())
        if (take(*line, on_message)) break;
    }
    // The result came first: the rest of the pipe is only the process's
    // own end, which the owner does not wait for.
    if (get_end()) messages.reset();
  }
};

TaskProcess::TaskProcess() = default;
TaskProcess::TaskProcess(std::shared_ptr<ServerLink> server, pid_t pid, os::Fd messages)
    : state_(std::make_shared<State>()) {
  state_->server = std::move(server);
  state_->pid = pid;
  state_->messages = std::move(messages);
}
TaskProcess::TaskProcess(TaskProcess&&) noexcept = default;
TaskProcess& TaskProcess::operator=(TaskProcess&& other) noexcept {
  if (this != &other) {
    if (state_ && !ended()) stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
TaskProcess::~TaskProcess() {
  if (state_ && !ended()) stop();
}

pid_t TaskProcess::pid() const noexcept { return state_ ? state_->pid : -1; }
bool TaskProcess::owns() const noexcept { return state_ != nullptr; }
bool TaskProcess::ended() const { return !state_ || state_->get_end().has_value(); }
std::optional<TaskEnd> TaskProcess::end() const {
  return state_ ? state_->get_end() : std::nullopt;
}

std::optional<TaskEnd> TaskProcess::wait(std::optional<milliseconds> timeout,
                                         const MessageSink& on_message) {
  if (!state_) throw ValueError("wait: this TaskProcess owns no task process");
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    if (auto end = state_->get_end()) return end;
    if (interrupt::pending()) return std::nullopt;
    milliseconds turn = kTurn;
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      turn = std::min(turn, left);
    }
    std::unique_lock lock(state_->reading, std::defer_lock);
    if (!lock.try_lock_for(turn)) continue;
    state_->read(deadline, on_message, true);
    if (auto end = state_->get_end()) return end;
    if (interrupt::pending()) return std::nullopt;
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
  }
}

void TaskProcess::signal(int sig) {
  if (!state_ || ended()) return;
  ForkServer::send_signal(*state_->server, state_->pid, sig);
}

TaskEnd TaskProcess::stop(milliseconds grace, milliseconds kill_wait,
                          const MessageSink& on_message) noexcept {
  if (!state_) return {};
  // An interrupt is what brings a stop about: these waits do not end at
  // one, they count their own time.
  auto wait_for = [&](milliseconds bound) -> std::optional<TaskEnd> {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (auto end = state_->get_end()) return end;
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::unique_lock lock(state_->reading, std::defer_lock);
      if (lock.try_lock_for(std::min(left, kTurn))) state_->read(deadline, on_message, false);
    }
  };
  try {
    if (auto end = state_->get_end()) return *end;
    signal(SIGTERM);
    if (auto end = wait_for(grace)) return *end;
    signal(SIGKILL);
    if (auto end = wait_for(kill_wait)) return *end;
  } catch (...) {
  }
  TaskEnd unknown;
  state_->set_end(unknown);
  return *state_->get_end();
}

}  // namespace tolvar::runvex
