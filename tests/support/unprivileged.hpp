#pragma once
// For tests of what only an unprivileged user sees (a file it may not
// read, an entry it may not remove, a server of another user): the body
// runs in a forked child that, when the test runs as root (as CI does),
// first becomes the user "nobody" for good. The body's text comes back.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "tolvar/os/fd.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::test_support {

inline constexpr uid_t kNobody = 65534;

/// Whether this process can run a body as another user.
inline bool can_drop_privileges() { return ::geteuid() == 0; }

/// Runs `body` in a child as "nobody" (uid and gid 65534, no groups) when
/// this process is root, else as this user; `owned`, when given, and
/// everything under it is handed to that user first, so the body works on
/// files that are its own. Returns the body's text, or "exception: ..."
/// when it threw. Throws std::runtime_error when the child could not run.
inline std::string as_unprivileged(const std::function<std::string()>& body,
                                   const std::filesystem::path& owned = {}) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  os::Fd reader(pipefd[0]);
  os::Fd writer(pipefd[1]);
  os::Process child = os::fork_child([&]() -> int {
    reader.reset();
    if (can_drop_privileges()) {
      if (!owned.empty()) {
        std::error_code ec;
        ::lchown(owned.c_str(), kNobody, kNobody);
        for (auto it = std::filesystem::recursive_directory_iterator(owned, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
          ::lchown(it->path().c_str(), kNobody, kNobody);
      }
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        return 3;
    }
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(writer.get(), text.data() + done, text.size() - done);
      if (n <= 0) return 4;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  });
  writer.reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  auto status = child.wait(std::chrono::seconds(60));
  if (!status || *status != os::ExitStatus{0, 0})
    throw std::runtime_error("the unprivileged child did not end well");
  return out;
}

}  // namespace tolvar::test_support
