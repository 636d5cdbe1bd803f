#pragma once
// Task processes and the fork server they come from.
//
// The fork server is a small child of the job process, started before the
// job file's interpreter, from which every task process is forked: forking
// it costs what forking a small process costs, whatever the job process
// grew to. It is the parent of the task processes, so it alone reaps them
// and signals them, never a pid or a group that may have gone to another
// process. A task process leads a process group of its own, which its test
// script and the script's children join; the task process ends what is
// left of that group when it ends. Every process of the chain dies with its
// parent.
//
// A task process talks to its owner in the job process over a pipe of its
// own: message lines, then its result line, written before the process is
// torn down. The fork server adds the process's exit status when it ended
// without one.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {

class ForkServer;
struct ServerLink;

/// How a task process ended, as far as its owner learned it.
struct TOLVAR_API TaskEnd {
  /// What the task process sent as its result (a mapping), if it did.
  std::optional<Value> report;
  /// How the process ended, when it ended without a report; nullopt when
  /// not even that is known (the fork server went away).
  std::optional<os::ExitStatus> status;
};

/// The job process's owner of one task process. Move-only. Every call but
/// the move operations is safe to make from several threads at once; a
/// wait in one thread and terminate() in another is the usual pairing.
class TOLVAR_API TaskProcess {
 public:
  TaskProcess();
  TaskProcess(TaskProcess&&) noexcept;
  TaskProcess& operator=(TaskProcess&&) noexcept;
  TaskProcess(const TaskProcess&) = delete;
  TaskProcess& operator=(const TaskProcess&) = delete;
  /// stop() with the default bounds when it still runs; never throws.
  ~TaskProcess();

  pid_t pid() const noexcept;
  bool owns() const noexcept;
  /// Whether its end is known.
  bool ended() const;
  std::optional<TaskEnd> end() const;

  using MessageSink = std::function<void(const std::string&)>;
  /// Waits for the end, handing each message line to `on_message`, for at
  /// most `timeout` (none: no bound). Returns early, with nullopt, when a
  /// signal noted by tolvar::interrupt is pending.
  std::optional<TaskEnd> wait(std::optional<std::chrono::milliseconds> timeout,
                              const MessageSink& on_message = {});
  /// Sends `sig` to the task process and its process group.
  void signal(int sig);
  /// SIGTERM to the task's group, up to `grace` for its end, then SIGKILL
  /// and up to `kill_wait`. Messages still go to `on_message`. Returns the
  /// end, with a null status when even SIGKILL did not show an end in
  /// time. Never throws.
  TaskEnd stop(std::chrono::milliseconds grace = std::chrono::seconds(3),
               std::chrono::milliseconds kill_wait = std::chrono::seconds(3),
               const MessageSink& on_message = {}) noexcept;

 private:
  friend class ForkServer;
  struct State;
  TaskProcess(std::shared_ptr<ServerLink> server, pid_t pid, os::Fd messages);
  std::shared_ptr<State> state_;
};

/// The job process's handle of the fork server. launch() and signalling
/// are safe from several threads.
class TOLVAR_API ForkServer {
 public:
  /// Runs in each task process, with the request given to launch() and
  /// the pipe to the owner; its result is the process's exit status.
  using Body = std::function<int(const Value& request, int message_fd)>;
  /// Runs in each spare task process while it waits for its task: what
  /// the task will need that can be had ahead. Its errors are ignored.
  using Warm = std::function<void()>;

  ForkServer();
  ~ForkServer();  // stop()
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  /// Forks the server, which forks a spare task process at once so the
  /// first task does not wait for a fork. Throws OSError.
  void start(Body body, Warm warm = {});
  bool running() const;
  /// Starts a task process for `request` (a JSON value). Throws
  /// RuntimeError when the server is not running or has gone.
  TaskProcess launch(const Value& request);
  /// Ends the server: the spare ends, and what still runs is stopped
  /// (SIGTERM, a short bound, SIGKILL). Returns once none of them is
  /// left; the server's own exit is reaped by stop(). Never throws.
  void end() noexcept;
  /// end(), then waits for the server itself; never throws.
  void stop() noexcept;

  /// One line of a task's pipe, as the owner reads it.
  static constexpr char kResultMark = '\x01';
  static constexpr char kStatusMark = '\x02';

 private:
  friend class TaskProcess;
  static void send_signal(ServerLink& link, pid_t pid, int sig);

  std::shared_ptr<ServerLink> link_;
  os::Process process_;
};

}  // namespace tolvar::runvex
