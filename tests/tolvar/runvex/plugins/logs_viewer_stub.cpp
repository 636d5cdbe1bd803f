// Stands in for "tolvar logs view" in the log-viewer tests: it writes what
// it was started with (pid, parent, callback token from the environment,
// every argument including argument 0) to $LOGS_TEST_VIEWER_RECORD.live,
// or .final when it serves an archive, then says it is up on the ready
// descriptor, when it was given one, and waits for SIGTERM (recording
// who its parent was then in .stopped), or, serving an archive, exits 42.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string record_base;

void write_atomically(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "w");
  if (!out) std::_Exit(2);
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0) std::_Exit(2);
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::_Exit(2);
}

void on_term(int) {
  write_atomically(record_base + ".stopped",
                   "ppid=" + std::to_string(getppid()) + "\n");
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("LOGS_TEST_VIEWER_RECORD");
  if (!base) return 2;
  record_base = base;
  bool serves_archive = false;
  std::string text = "pid=" + std::to_string(getpid()) + "\n" +
                     "ppid=" + std::to_string(getppid()) + "\n";
  const char* token = std::getenv("TOLVAR_LIVEVIEW_CALLBACK_TOKEN");
  text += token ? "token=" + std::string(token) + "\n" : "token-unset\n";
  for (int i = 0; i < argc; ++i) {
    text += "arg=" + std::string(argv[i]) + "\n";
    if (std::strcmp(argv[i], "--archive") == 0) serves_archive = true;
  }
  if (serves_archive) {
    write_atomically(record_base + ".final", text);
    return 42;
  }
  struct sigaction action {};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, nullptr);
  write_atomically(record_base + ".live", text);
  // Up: says where it serves, as the real viewer does.
  if (const char* fd = std::getenv("TOLVAR_LOGVIEW_READY_FD")) {
    const char line[] = "http://stub.invalid:1/\n";
    if (write(std::atoi(fd), line, sizeof line - 1) < 0) return 2;
    close(std::atoi(fd));
  }
  for (;;) pause();
}
