#include "tolvar/reporter/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/sha256.hpp"

namespace tolvar::reporter::utils {

std::string source_hash(const std::string& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) throw_os_error(errno, "open", path);
  detail::Sha256 sha;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, "read", path);
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return sha.hex_digest();
}

namespace {

// A hung git (a network file system, a lock) must not hold up the run.
constexpr std::chrono::milliseconds kGitTimeout{10000};

// git's answer with the line end dropped; nullopt when it failed.
std::optional<std::string> git(const std::filesystem::path& cwd,
                               std::vector<std::string> words) {
  words.insert(words.begin(), "git");
  os::RunOptions options;
  options.cwd = cwd;
  options.timeout = kGitTimeout;
  // Keeps a status from writing the index while the job runs.
  options.env_update = {{"GIT_OPTIONAL_LOCKS", "0"},
                        {"GIT_TERMINAL_PROMPT", "0"}};
  os::RunResult result = os::run(words, options);
  if (result.timed_out || !result.status.exited() || result.status.code != 0) {
    return std::nullopt;
  }
  std::string out = std::move(result.out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

}  // namespace

Value get_git_info(const std::string& path, const std::string& file_hash) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(file, ec)) return Dict();
  fs::path dir = file.parent_path();
  try {
    auto top = git(dir, {"rev-parse", "--show-toplevel"});
    if (!top || top->empty()) return Dict();
    auto commit = git(dir, {"rev-parse", "HEAD"});
    if (!commit) return Dict();  // a repository without a commit tracks nothing
    auto branch = git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    auto status =
        git(dir, {"status", "--porcelain", "--ignored", "--", file.string()});
    if (!status) return Dict();
    // "??" untracked, "!!" ignored: the repository does not hold the file.
    if (status->rfind("??", 0) == 0 || status->rfind("!!", 0) == 0)
      return Dict();
    auto url = git(dir, {"config", "--get", "remote.origin.url"});

    Dict info;
    info.set("repository", *top);
    info.set("path", fs::relative(file, fs::path(*top), ec).generic_string());
    info.set("commit", *commit);
    info.set("branch", branch ? Value(*branch) : Value());
    info.set("remote", url && !url->empty() ? Value(*url) : Value());
    info.set("modified", !status->empty());
    info.set("file_hash", file_hash);
    return info;
  } catch (const OSError&) {
    return Dict();  // git is not installed or cannot start
  }
}

}  // namespace tolvar::reporter::utils
