/*
 * Gives a test a scratch directory that lasts as long as one object, and runs a child program
 * while collecting its two output streams separately. run_process builds the environment and
 * argument arrays, spawns the child on two pipes, drains both to end of file, and only then reaps
 * the child and decodes its wait status. Failing to create the pipes or start the program throws,
 * while a program that starts and then fails is reported through the status field.
 */
#pragma once
// Helpers of the cli tests: a per-test temporary directory and a child
// process run to its end with its output captured.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tolvar::cli::test_support {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // final name is read back from it.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "cli_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs argv[0] (a path) with `argv`, the environment plus `env`, and
/// waits for it.
inline ProcessResult run_process(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // The "=" is part of the match, so overriding PATH drops "PATH=/bin" but keeps "PATHX=1".
    for (const auto& [k, v] : env)
      replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) env_words.push_back(entry);
  }
  for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
  // These arrays only point into env_words and argv_copy, so neither vector may change before
  // posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& w : argv_copy) args.push_back(w.data());
  args.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 do not
  // carry the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ProcessResult result;
  // Both pipes are watched together, because a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // The timeout starts anew with each poll, so it limits 60 seconds of silence, not the whole
    // run.
    if (poll(fds, 2, 60000) <= 0) {
      kill(pid, SIGKILL);  // a hung child must not hang the test
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL, signal 9, yields 128 + 9 = 137.
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tolvar::cli::test_support
