#pragma once
// Child processes, started the careful way: from a vector of words, with
// every descriptor close-on-exec, signals reset in the child, and a
// move-only owner that always reaps within a bound.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/os/fd.hpp"

namespace tolvar::os {

/// How a child ended: an exit code, or the signal that killed it.
struct TOLVAR_API ExitStatus {
  int code = 0;
  int signal = 0;

  bool exited() const noexcept { return signal == 0; }
  bool signaled() const noexcept { return signal != 0; }
  /// The shell's $?: the code, or 128 + signal.
  int to_shell() const noexcept { return signal ? 128 + signal : code; }
  /// From a waitpid(2) status.
  static ExitStatus from_wait_status(int status) noexcept;
  bool operator==(const ExitStatus&) const = default;
};

/// Where one of the child's standard descriptors goes.
struct TOLVAR_API Redirect {
  enum class Kind { inherit, null, fd, append, pipe, to_stdout };
  Kind kind = Kind::inherit;
  int fd = -1;                 // Kind::fd: a descriptor of the parent
  std::filesystem::path path;  // Kind::append

  static Redirect inherit() { return {}; }
  /// /dev/null.
  static Redirect null() { return {Kind::null, -1, {}}; }
  static Redirect to_fd(int fd) { return {Kind::fd, fd, {}}; }
  /// Appends to a file, creating it (0666 less umask).
  static Redirect append(std::filesystem::path path) {
    return {Kind::append, -1, std::move(path)};
  }
  /// A pipe whose other end the Process owns.
  static Redirect pipe() { return {Kind::pipe, -1, {}}; }
  /// For stderr only: wherever the child's stdout goes.
  static Redirect to_stdout() { return {Kind::to_stdout, -1, {}}; }
};

using Environment = std::map<std::string, std::string>;

struct SpawnOptions {
  /// The words; argv[0] is what the child sees as its name.
  std::vector<std::string> argv;
  /// The file to run; empty means argv[0]. A name without "/" is looked up
  /// on the child's PATH.
  std::filesystem::path program;
  /// Empty: the parent's.
  std::filesystem::path cwd;
  /// The whole environment; unset: the parent's.
  std::optional<Environment> env;
  /// Applied on top of `env` (or the parent's): a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env_update;
  Redirect std_in;
  Redirect std_out;
  Redirect std_err;
  /// Descriptors the child inherits under the same numbers (all others
  /// above 2 are closed).
  std::vector<int> pass_fds;
  /// The child leads a new process group (signal_group reaches its
  /// children too).
  bool new_process_group = false;
  /// The child gets SIGTERM when this thread of the parent ends
  /// (PR_SET_PDEATHSIG); starts with fork+exec instead of posix_spawn.
  bool die_with_parent = false;
};

struct StopOptions {
  std::chrono::milliseconds terminate_wait{1000};
  std::chrono::milliseconds kill_wait{1000};
  /// Signal the child's process group rather than the child alone.
  bool whole_group = false;
};

/// Owner of a child process. Move-only; it acts only in the process that
/// created it (fork copies owners), and its destructor stops and reaps a
/// child that is still running.
class TOLVAR_API Process {
 public:
  Process() = default;
  /// Takes ownership of `pid`, a child of this process, and of the parent
  /// ends of its pipes.
  explicit Process(pid_t pid, Fd std_in = {}, Fd std_out = {}, Fd std_err = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  /// stop() with the default bounds; never throws.
  ~Process();

  pid_t pid() const noexcept { return pid_; }
  bool owns() const noexcept { return pid_ > 0; }
  /// The status once reaped.
  const std::optional<ExitStatus>& status() const noexcept { return status_; }

  /// Reaps without blocking; nullopt while it runs.
  std::optional<ExitStatus> poll();
  /// How it ended, without reaping it: until it is reaped its pid (and
  /// the id of the process group it leads) cannot go to another process,
  /// so signals sent meanwhile reach only what was ours.
  std::optional<ExitStatus> peek();
  /// A descriptor that poll(2) sees readable once the child has ended;
  /// -1 where the kernel has no pidfd.
  int pidfd() const noexcept { return pidfd_.get(); }
  /// Blocks until it ends or `timeout` passes (nullopt: no bound); a
  /// timeout is nullopt, not an error. It leaves the SIGINT flag alone:
  /// callers that react to an interrupt wait in bounded steps and check
  /// tolvar::interrupt between them.
  std::optional<ExitStatus> wait(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  /// Sends `sig` unless already reaped (so a reused pid is never hit).
  void send_signal(int sig);
  /// Sends `sig` to the process group led by the child.
  void signal_group(int sig);
  void terminate();
  void kill();
  /// SIGTERM, wait, SIGKILL, wait, each bounded; nullopt only if even
  /// SIGKILL did not end it in time. Never throws.
  std::optional<ExitStatus> stop(const StopOptions& options = {}) noexcept;
  /// Stops owning the child (it is left running and unreaped); returns its pid.
  pid_t release() noexcept;

  /// Parent ends of Redirect::pipe() descriptors (closed when not piped).
  Fd& stdin_pipe() noexcept { return in_; }
  Fd& stdout_pipe() noexcept { return out_; }
  Fd& stderr_pipe() noexcept { return err_; }

 private:
  std::optional<ExitStatus> reap();
  void drop() noexcept;

  pid_t pid_ = -1;
  pid_t owner_ = -1;
  Fd pidfd_;
  std::optional<ExitStatus> status_;
  Fd in_;
  Fd out_;
  Fd err_;
};

/// Starts a child. Uses posix_spawn (its cost does not grow with the
/// parent's size), or fork+exec for `die_with_parent`. A program that
/// cannot start (missing, not executable, bad cwd) throws the fitting
/// OSError naming it; no child is left behind then.
TOLVAR_API Process spawn(const SpawnOptions& options);

/// Callbacks run around every fork_child(): `before` in reverse order of
/// registration, the `after_*` ones in order (as Python's
/// os.register_at_fork). Any may be empty; one that throws has its
/// traceback printed on stderr. spawn() runs none, even on its fork+exec
/// path: that child only makes async-signal-safe calls before exec.
struct ForkHooks {
  std::function<void()> before{};
  std::function<void()> after_parent{};
  std::function<void()> after_child{};
};
TOLVAR_API void register_at_fork(ForkHooks hooks);

/// Forks a child that runs `body` and leaves with _exit(its result), never
/// running the parent's exit handlers or static destructors. Standard I/O
/// buffers are flushed before the fork (so nothing of the parent's is
/// written twice) and after `body`. In the child, signal handlers are
/// reset to default and the mask cleared; an exception from `body` prints
/// its traceback on stderr and exits 1 (SystemExit exits with its code).
/// Throws OSError when fork fails.
TOLVAR_API Process fork_child(std::function<int()> body);

// Members carry initializers so designated initializers may leave any out.
struct RunOptions {
  std::filesystem::path cwd{};
  std::optional<Environment> env{};
  std::map<std::string, std::optional<std::string>> env_update{};
  /// Written to the child's stdin; nullopt: stdin is /dev/null.
  std::optional<std::string> input{};
  /// After this the child is stopped and `timed_out` set.
  std::optional<std::chrono::milliseconds> timeout{};
  /// stderr into `out` (in order) rather than `err`.
  bool merge_stderr = false;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Runs `argv` to its end, capturing stdout and stderr. Throws as spawn().
/// A check point for SIGINT: the interrupt flag (tolvar::interrupt)
/// throws KeyboardInterrupt, after the child is stopped.
TOLVAR_API RunResult run(const std::vector<std::string>& argv,
                         const RunOptions& options = {});

/// Replaces this process image (execv: no PATH search, argv[0] as given),
/// after flushing standard I/O and clearing the signal mask. Returns only
/// by throwing OSError naming `program`.
[[noreturn]] TOLVAR_API void exec_replace(const std::filesystem::path& program,
                                          const std::vector<std::string>& argv);

TOLVAR_API pid_t getpid() noexcept;

/// Makes the calling process the leader of a new process group, which its
/// children join: a signal to the group reaches them all.
TOLVAR_API void lead_new_process_group();
/// Has the kernel send `sig` to the calling process when `parent`, which
/// forked it, ends. False when `parent` is already gone.
TOLVAR_API bool die_with_parent(int sig, pid_t parent) noexcept;
/// Makes the calling process the parent of its descendants that lose
/// their own parent (PR_SET_CHILD_SUBREAPER), so it can reap them; false
/// turns that off again.
TOLVAR_API void adopt_orphans(bool on = true);
/// For the leader of a process group: moves the calling process into its
/// parent's group, then ends what is left of the group it led (SIGTERM,
/// up to `grace` for the group to empty, SIGKILL), reaping the caller's
/// children that end meanwhile. Since the caller lives on with the group's
/// id as its pid, no other process can own that id meanwhile. Does
/// nothing when the caller leads no group.
TOLVAR_API void end_own_process_group(std::chrono::milliseconds grace) noexcept;
/// The effective user's name from the password database, else $USER, else
/// $LOGNAME. Throws OSError when none gives a name.
TOLVAR_API std::string login_name();
/// gethostname(2). Throws OSError.
TOLVAR_API std::string hostname();
/// The file of the running program (/proc/self/exe), symlinks resolved.
/// Throws OSError.
TOLVAR_API std::filesystem::path program_path();
/// This process's words as exec gave them (/proc/self/cmdline), argv[0]
/// first; empty when the kernel shows none.
TOLVAR_API std::vector<std::string> command_line();

}  // namespace tolvar::os
