#pragma once
// Private to the task engine: what the job process, the fork server and the
// task processes share of their wiring.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvar/os/fd.hpp"

namespace tolvar::runvex {

namespace task_wire {

/// What is left of a task's process group when its task ends gets this
/// long between SIGTERM and SIGKILL: from the task process, or from the
/// fork server when the task process was killed.
inline constexpr std::chrono::milliseconds kLeftoverGrace{1000};

/// Complete lines out of what was read; the rest waits for more.
class LineBuffer {
 public:
  void append(const char* data, std::size_t size) { pending_.append(data, size); }
  std::optional<std::string> next() {
    auto nl = pending_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }
  std::string rest() { return std::exchange(pending_, {}); }

 private:
  std::string pending_;
};

}  // namespace task_wire

/// The job process's end of the socket to the fork server, shared by the
/// server's handle and every task process it started, so that a task can
/// still be signalled, or find the server gone, after the handle ended.
struct ServerLink {
  std::mutex mutex;
  os::Fd socket;
  // What the server offered that launch() has not taken yet.
  task_wire::LineBuffer offers;
  std::deque<os::Fd> offered_fds;
};

}  // namespace tolvar::runvex
