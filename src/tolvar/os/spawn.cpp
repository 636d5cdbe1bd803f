// Starting children: posix_spawn for speed, fork+exec where the child
// must die with its parent, and fork_child for code that runs in a child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string_view>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

extern char** environ;

namespace tolvar::os {
namespace {

// glibc's execvp default when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// The child's environment as "NAME=value" words; nullopt means "as ours".
std::optional<std::vector<std::string>> child_environment(
    const std::optional<Environment>& env,
    const std::map<std::string, std::optional<std::string>>& update) {
  // Nothing to change, so the callers pass environ itself and skip the copying.
  if (!env && update.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  if (env) {
    for (const auto& [name, value] : *env) entries.emplace_back(name, value);
  } else {
    for (char** item = environ; item && *item; ++item) {
      std::string_view text = *item;
      // The first "=" ends the name, so "A=b=c" has the value "b=c". Words without "=" are
      // dropped.
      std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      entries.emplace_back(std::string(text.substr(0, eq)),
                           std::string(text.substr(eq + 1)));
    }
  }
  // A null value removes the name, and any other value replaces or adds it: A=1, B=2 with A null
  // and C=3 leaves B=2, C=3.
  for (const auto& [name, value] : update) {
    auto it =
        std::find_if(entries.begin(), entries.end(),
                     [&](const auto& entry) { return entry.first == name; });
    if (!value) {
      if (it != entries.end()) entries.erase(it);
    } else if (it != entries.end()) {
      it->second = *value;
    } else {
      entries.emplace_back(name, *value);
    }
  }
  std::vector<std::string> words;
  words.reserve(entries.size());
  for (const auto& [name, value] : entries) words.push_back(name + "=" + value);
  return words;
}

// The pointers borrow the text of words, which must stay alive and unchanged until the exec. The
// closing null is how exec finds the end of the list.
std::vector<char*> word_pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const std::string& word : words)
    out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

// options.program picks the file to run, while argv[0] stays what the child sees as its own name.
std::string program_name(const SpawnOptions& options) {
  if (options.argv.empty())
    throw ValueError("spawn: argv is empty; it needs at least argv[0]");
  return options.program.empty() ? options.argv.front()
                                 : options.program.string();
}

// A name without "/" is looked up on the child's PATH, as execvp would.
std::string resolve_program(const std::string& name,
                            const std::optional<std::vector<std::string>>& env,
                            const char* call) {
  if (name.empty()) throw_os_error(ENOENT, call, name);
  // A relative name with a slash is resolved by the child after its chdir, hence against
  // options.cwd.
  if (name.find('/') != std::string::npos) return name;
  std::string search;
  if (env) {
    // The child's own environment decides, not ours: without a PATH in it the default applies, and
    // the last of several PATH words wins.
    search = kDefaultPath;
    for (const std::string& word : *env) {
      if (word.rfind("PATH=", 0) == 0) search = word.substr(5);
    }
  } else {
    const char* path = std::getenv("PATH");
    search = path ? path : kDefaultPath;
  }
  std::optional<std::string> found = fs::which(name, search);
  if (!found) throw_os_error(ENOENT, call, name);
  return *found;
}

// The descriptor each of 0, 1, 2 becomes in the child (-1: inherited),
// what we opened for it, and the parent ends of pipes.
struct Stdio {
  int source[3] = {-1, -1, -1};
  Fd opened[3];
  Fd parent_end[3];
};

// Opens everything in the parent, where a failure can still be thrown with its cause. The
// descriptors carry close-on-exec; the copies made by dup2 in the child do not.
Stdio plan_stdio(const SpawnOptions& options) {
  Stdio plan;
  const Redirect* redirects[3] = {&options.std_in, &options.std_out,
                                  &options.std_err};
  static const char* const names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    const Redirect& r = *redirects[i];
    int fd = -1;
    switch (r.kind) {
      case Redirect::Kind::inherit:
        // Leaves the source at -1, so the child's descriptor is not touched.
        continue;
      case Redirect::Kind::null:
        fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) throw_os_error(errno, "open", "/dev/null");
        plan.opened[i] = Fd(fd);
        break;
      case Redirect::Kind::fd:
        // F_GETFD serves only to test whether the number is open.
        if (r.fd < 0 || ::fcntl(r.fd, F_GETFD) < 0) {
          throw ValueError(std::string("spawn: ") + names[i] +
                           " redirect to descriptor " + std::to_string(r.fd) +
                           ", which is not open");
        }
        fd = r.fd;
        // A low source could be overwritten by an earlier dup2 in the child.
        if (fd < 3 && fd != i) {
          // Take stdout sent to 2 and stderr sent to 1: copying 2 onto 1 first would lose the old
          // 1 before it is copied onto 2. Duplicates above 2 are out of reach of those copies.
          fd = ::fcntl(r.fd, F_DUPFD_CLOEXEC, 3);
          if (fd < 0) throw_os_error(errno, "fcntl");
          plan.opened[i] = Fd(fd);
        }
        break;
      case Redirect::Kind::append:
        // Opened before the child's chdir, so a relative path counts from the parent's directory.
        // O_APPEND puts each write at the current end of the file.
        fd = ::open(r.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                    0666);
        if (fd < 0) throw_os_error(errno, "open", r.path.string());
        plan.opened[i] = Fd(fd);
        break;
      case Redirect::Kind::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
        // The child reads from its stdin pipe and writes to the other two; the parent gets the
        // opposite ends.
        fd = i == 0 ? ends[0] : ends[1];
        plan.opened[i] = Fd(fd);
        // Close-on-exec matters here: a child that kept the write end of its own stdin pipe would
        // never see end of file.
        plan.parent_end[i] = Fd(i == 0 ? ends[1] : ends[0]);
        break;
      }
      case Redirect::Kind::to_stdout:
        if (i != 2) {
          throw ValueError(std::string("spawn: ") + names[i] +
                           " cannot be redirected to stdout; only stderr can");
        }
        fd = 1;  // the child's stdout, already in place when 2 is set
        break;
    }
    plan.source[i] = fd;
  }
  return plan;
}

// Returns the list sorted and without repeats, {7, 5, 7} becoming {5, 7}. Both spawn paths rely on
// that order when they close the gaps between entries.
std::vector<int> checked_pass_fds(const std::vector<int>& fds) {
  std::vector<int> out(fds);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  for (int fd : out) {
    // 0, 1 and 2 are refused because the redirects decide about them.
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) {
      throw ValueError("spawn: pass_fds entry " + std::to_string(fd) +
                       " is not an open descriptor above 2");
    }
  }
  return out;
}

// posix_spawn reports a failed chdir and a failed exec alike; name the
// directory when it is the one that is unusable.
[[noreturn]] void throw_start_error(int err, const char* call,
                                    const std::string& name,
                                    const std::filesystem::path& cwd) {
  if (!cwd.empty()) {
    struct stat st {};
    int cwd_err = 0;
    // Repeats the ways a chdir can fail: missing path, not a directory, no search permission. When
    // all three pass, the error is put down to the program.
    if (::stat(cwd.c_str(), &st) != 0) {
      cwd_err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      cwd_err = ENOTDIR;
    } else if (::access(cwd.c_str(), X_OK) != 0) {
      cwd_err = errno;
    }
    if (cwd_err) throw_os_error(cwd_err, "chdir", cwd.string());
  }
  throw_os_error(err, call, name);
}

template <typename T, int (*Destroy)(T*)>
struct SpawnObject {
  T value;
  // Set only after the init call succeeded, so an early throw does not destroy an object that was
  // never initialised.
  bool live = false;
  ~SpawnObject() {
    if (live) Destroy(&value);
  }
};

// Builds a list of file actions that the child carries out in the order added. The redirects come
// first, because closing the gaps before them would close their sources.
Process spawn_posix(const SpawnOptions& options, const std::string& name,
                    const std::optional<std::vector<std::string>>& env) {
  std::string program = resolve_program(name, env, "posix_spawn");
  std::vector<int> pass = checked_pass_fds(options.pass_fds);
  Stdio stdio = plan_stdio(options);

  SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy>
      actions;
  SpawnObject<posix_spawnattr_t, posix_spawnattr_destroy> attr;
  if (int rc = posix_spawn_file_actions_init(&actions.value))
    throw_os_error(rc, "posix_spawn");
  actions.live = true;
  if (int rc = posix_spawnattr_init(&attr.value))
    throw_os_error(rc, "posix_spawn");
  attr.live = true;

  int rc = 0;
  // Ascending order matters: stderr sent to stdout copies 1, which must already be the new stdout.
  for (int i = 0; i < 3 && rc == 0; ++i) {
    // dup2 onto itself clears close-on-exec (glibc >= 2.29).
    if (stdio.source[i] >= 0)
      rc = posix_spawn_file_actions_adddup2(&actions.value, stdio.source[i], i);
  }
  // Passing 5 and 8 closes 3 and 4, keeps 5, closes 6 and 7, keeps 8, and then closes from 9
  // upwards.
  int low = 3;
  for (int fd : pass) {
    for (int gap = low; gap < fd && rc == 0; ++gap) {
      rc = posix_spawn_file_actions_addclose(&actions.value, gap);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, fd, fd);
    low = fd + 1;
  }
  // Close-on-exec covers our descriptors; this covers a library's that
  // forgot it.
  if (rc == 0)
    rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, low);
  if (rc == 0 && !options.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.value,
                                              options.cwd.c_str());
  }
  // Ignored signals and the signal mask survive an exec, so both are reset; otherwise the child
  // would inherit whatever this process ignores or blocks.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  // Group 0 means a new group named after the child's pid. It takes effect only when
  // POSIX_SPAWN_SETPGROUP is in flags.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.value, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.value, flags);
  // These calls return their error instead of setting errno. rc keeps the first failure, and the
  // later steps are skipped.
  if (rc != 0) throw_os_error(rc, "posix_spawn");

  std::vector<char*> argv = word_pointers(options.argv);
  std::vector<char*> envp;
  if (env) envp = word_pointers(*env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attr.value,
                     argv.data(), env ? envp.data() : environ);
  if (rc != 0) throw_start_error(rc, "posix_spawn", name, options.cwd);
  // Only the parent ends move into the Process. The child's ends stay behind in stdio, since a
  // write end held here would keep our reads from reaching end of file.
  return Process(pid, std::move(stdio.parent_end[0]),
                 std::move(stdio.parent_end[1]),
                 std::move(stdio.parent_end[2]));
}

// What the child of fork_exec needs, prepared before the fork: after it,
// only async-signal-safe calls, no allocation.
struct ExecPlan {
  // The pointers borrow locals of spawn_fork_exec; they stay valid in the child because fork
  // copies the whole address space.
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  const int* source;
  // Sorted, all above 2: the passed descriptors and the report pipe.
  const std::vector<int>* keep;
  const std::vector<int>* pass;
  bool new_group;
  bool die_with_parent;
  // Taken before the fork, so the child can compare it with getppid().
  pid_t parent;
  int report_fd;
};

// Small enough for a pipe write to be atomic, so the parent reads either a whole report or none.
struct ExecReport {
  int stage;  // 1: setup, 2: chdir, 3: exec
  int err;
};

[[noreturn]] void fail_in_child(const ExecPlan& plan, int stage) noexcept {
  // errno is copied before write can change it. _exit then skips the exit handlers and stdio
  // buffers copied from the parent.
  ExecReport report{stage, errno};
  ssize_t ignored = ::write(plan.report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Closes low to high, both included. Without a working close_range it closes one by one, capped at
// 65536 so that a huge limit does not mean an endless loop.
void close_gap(unsigned low, unsigned high) noexcept {
  if (low > high) return;
  if (::close_range(low, high, 0) == 0) return;
  struct rlimit limit {};
  unsigned top =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
          ? static_cast<unsigned>(limit.rlim_cur)
          : 65536u;
  for (unsigned fd = low; fd <= high && fd < top; ++fd)
    ::close(static_cast<int>(fd));
}

// Covers ignored signals as well, which exec would leave ignored. SIGKILL and SIGSTOP cannot be
// changed, and a refusal for other reserved numbers does no harm.
void reset_signal_handlers() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
  if (plan.die_with_parent) {
    // Linux ties this signal to the thread that forked, so the child also gets it when that thread
    // ends before the process does.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(plan, 1);
    // The parent may have gone before the request took effect.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) fail_in_child(plan, 1);
  reset_signal_handlers();
  for (int i = 0; i < 3; ++i) {
    int src = plan.source[i];
    if (src < 0) continue;
    if (src == i) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared directly.
      if (::fcntl(i, F_SETFD, 0) != 0) fail_in_child(plan, 1);
    } else if (::dup2(src, i) < 0) {
      fail_in_child(plan, 1);
    }
  }
  // The flag is cleared only in the child; clearing it in the parent would leak these descriptors
  // into children started by other threads.
  for (int fd : *plan.pass) {
    if (::fcntl(fd, F_SETFD, 0) != 0) fail_in_child(plan, 1);
  }
  unsigned low = 3;
  // With 5 and 9 kept this closes 3 to 4 and 6 to 8, and the last call closes from 10 upwards. The
  // strict > skips empty gaps.
  for (int fd : *plan.keep) {
    if (static_cast<unsigned>(fd) > low)
      close_gap(low, static_cast<unsigned>(fd) - 1);
    low = static_cast<unsigned>(fd) + 1;
  }
  close_gap(low, ~0u);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(plan, 2);
  // Unblocked only now that the handlers are reset; a signal that arrived meanwhile meets its
  // default action.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  // execve returns only on failure. On success close-on-exec shuts the report pipe, which the
  // parent sees as end of file.
  fail_in_child(plan, 3);
}

// Signals are blocked across fork so that no handler of the parent runs in
// the child before the child has reset them.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  // Runs in the parent only, also after a failed fork. Both users leave the child through exec or
  // _exit, so it sets its own mask.
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

// Does all allocation and opening before the fork, then waits on a pipe for the outcome, so a
// failed chdir or exec is thrown here as it would be from spawn_posix.
Process spawn_fork_exec(const SpawnOptions& options, const std::string& name,
                        const std::optional<std::vector<std::string>>& env) {
  std::string program = resolve_program(name, env, "execv");
  std::vector<int> pass = checked_pass_fds(options.pass_fds);
  Stdio stdio = plan_stdio(options);
  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
  Fd report_read(report_ends[0]);
  Fd report_write(report_ends[1]);
  std::vector<int> keep = pass;
  // The report pipe must be among the kept descriptors, or exec_child would close it before a
  // failed exec could be reported.
  keep.push_back(report_write.get());
  std::sort(keep.begin(), keep.end());

  std::vector<char*> argv = word_pointers(options.argv);
  std::vector<char*> envp;
  if (env) envp = word_pointers(*env);
  ExecPlan plan{program.c_str(),
                argv.data(),
                env ? envp.data() : environ,
                options.cwd.empty() ? nullptr : options.cwd.c_str(),
                stdio.source,
                &keep,
                &pass,
                options.new_process_group,
                options.die_with_parent,
                ::getpid(),
                report_write.get()};
  pid_t pid;
  int fork_errno = 0;
  {
    BlockedSignals blocked;
    pid = ::fork();
    if (pid == 0) exec_child(plan);
    // Saved inside the block, because restoring the signal mask on leaving it may change errno.
    fork_errno = errno;
  }
  if (pid < 0) throw_os_error(fork_errno, "fork");
  // While our own copy of the write end is open, the read below would never reach end of file.
  report_write.reset();
  ExecReport report{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  // A full report means that a step before or at the exec failed; zero bytes mean the exec closed
  // the pipe. No Process is made on failure, so the child is reaped here to leave no zombie.
  if (got == static_cast<ssize_t>(sizeof report)) {
    // It is leaving with _exit(127) right now.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (report.stage == 2)
      throw_os_error(report.err, "chdir", options.cwd.string());
    if (report.stage == 3) throw_os_error(report.err, "execv", name);
    throw_os_error(report.err, "child setup for " + name);
  }
  return Process(pid, std::move(stdio.parent_end[0]),
                 std::move(stdio.parent_end[1]),
                 std::move(stdio.parent_end[2]));
}

// mutex guards hooks; fork_child holds it only while it copies the list.
struct HookList {
  std::mutex mutex;
  std::vector<ForkHooks> hooks;
};

HookList& fork_hooks() {
  // Never destroyed: a child may fork after static destructors ran.
  static HookList* list = new HookList;
  return *list;
}

// A hook that throws is printed and passed over, so the remaining hooks and the fork itself still
// go ahead.
void run_guarded(const std::function<void()>& hook) noexcept {
  if (!hook) return;
  try {
    hook();
  } catch (...) {
    std::fputs(format_exception(std::current_exception()).c_str(), stderr);
  }
}

// Text still buffered at a fork would be written twice, once by each process, and at an exec it
// would be lost.
void flush_standard_streams() noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
  } catch (...) {
  }
  // Comes after the C++ streams, since those may write through the C buffers.
  std::fflush(nullptr);
}

}  // namespace

Process spawn(const SpawnOptions& options) {
  std::string name = program_name(options);
  // Must live until the call returns, because the chosen path hands pointers into it to the child.
  auto env = child_environment(options.env, options.env_update);
  return options.die_with_parent ? spawn_fork_exec(options, name, env)
                                 : spawn_posix(options, name, env);
}

void register_at_fork(ForkHooks hooks) {
  HookList& list = fork_hooks();
  std::lock_guard lock(list.mutex);
  list.hooks.push_back(std::move(hooks));
}

Process fork_child(std::function<int()> body) {
  // Working on a copy lets a hook call register_at_fork without deadlock, and gives all three
  // phases the same hooks even if others are added meanwhile.
  std::vector<ForkHooks> hooks;
  {
    HookList& list = fork_hooks();
    std::lock_guard lock(list.mutex);
    hooks = list.hooks;
  }
  flush_standard_streams();
  // before runs in reverse order of registration and the after hooks in forward order, as with
  // pthread_atfork, so resources are taken and given back in nested order.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
    run_guarded(it->before);
  pid_t pid;
  int fork_errno = 0;
  {
    BlockedSignals blocked;
    pid = ::fork();
    // The child never leaves this block: _exit at its end keeps it from returning into the
    // caller's code as a second copy.
    if (pid == 0) {
      reset_signal_handlers();
      // Signals are still blocked here, so the hooks finish before any can arrive.
      for (const ForkHooks& hook : hooks) run_guarded(hook.after_child);
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      // The exit code is body's result, the code of a SystemExit, or 1 after any other exception,
      // which is printed first.
      int code = 1;
      try {
        code = body();
      } catch (const SystemExit& e) {
        code = e.code();
      } catch (...) {
        std::fputs(format_exception(std::current_exception()).c_str(), stderr);
        code = 1;
      }
      // _exit flushes nothing, so output the body left in buffers must go out now.
      flush_standard_streams();
      ::_exit(code);
    }
    fork_errno = errno;
  }
  // Runs after a failed fork too, since the before hooks have already run and need their
  // counterpart.
  for (const ForkHooks& hook : hooks) run_guarded(hook.after_parent);
  if (pid < 0) throw_os_error(fork_errno, "fork");
  return Process(pid);
}

// Replaces the running program and returns only by throwing. program is used as given, without a
// PATH search.
void exec_replace(const std::filesystem::path& program,
                  const std::vector<std::string>& argv) {
  flush_standard_streams();
  std::vector<char*> words = word_pointers(argv);
  // The signal mask survives an exec, so it is emptied for the new program; old brings it back if
  // the exec fails.
  sigset_t none, old;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(program.c_str(), words.data());
  // Saved because restoring the mask may change errno.
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  throw_os_error(err, "execv", program.string());
}

}  // namespace tolvar::os
