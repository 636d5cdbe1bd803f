// A small program the process tests start. It runs its words as a list of
// commands, in order, so one binary covers every case:
//   out TEXT | err TEXT   write TEXT and a newline (unbuffered)
//   args                  print every argv word, argv[0] first
//   env NAME              print NAME=value, or "NAME unset"
//   cwd                   print the working directory
//   fd N                  print "fd N open" or "fd N closed"
//   pgid                  print "leader" when it leads its process group
//   ignore-term           ignore SIGTERM from now on
//   sleep MS              sleep
//   cat                   copy stdin to stdout until end of file
//   signal N              raise signal N
//   exit N                exit with N
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void put(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) std::_Exit(99);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::_Exit(98);
      return argv[++i];
    };
    if (command == "out") {
      put(1, next());
    } else if (command == "err") {
      put(2, next());
    } else if (command == "args") {
      for (int k = 0; k < argc; ++k) put(1, argv[k]);
    } else if (command == "env") {
      std::string name = next();
      const char* value = std::getenv(name.c_str());
      put(1, value ? name + "=" + value : name + " unset");
    } else if (command == "cwd") {
      char buffer[4096];
      put(1, ::getcwd(buffer, sizeof buffer) ? buffer : "?");
    } else if (command == "fd") {
      std::string number = next();
      bool open = ::fcntl(std::atoi(number.c_str()), F_GETFD) >= 0;
      put(1, "fd " + number + (open ? " open" : " closed"));
    } else if (command == "pgid") {
      put(1, ::getpgrp() == ::getpid() ? "leader" : "member");
    } else if (command == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(next().c_str())));
    } else if (command == "cat") {
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          ssize_t w =
              ::write(1, buffer + done, static_cast<std::size_t>(n - done));
          if (w <= 0) return 97;
          done += w;
        }
      }
    } else if (command == "signal") {
      ::raise(std::atoi(next().c_str()));
    } else if (command == "exit") {
      return std::atoi(next().c_str());
    } else {
      put(2, "child_program: unknown command " + command);
      return 96;
    }
  }
  return 0;
}
