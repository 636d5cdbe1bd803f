#include "tolvar/reporter/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <vector>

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

// Whether git may find a repository holding `dir`: one named by the
// environment, or a ".git" in it or above it. Most runs' job files are in
// none, and then no git process is started at all.
bool may_be_in_repository(const std::filesystem::path& dir) {
  if (std::getenv("GIT_DIR")) return true;
  std::error_code ec;
  for (std::filesystem::path at = dir;; at = at.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(at / ".git", ec)))
      return true;
    if (at == at.parent_path()) return false;
  }
}

}  // namespace

Value get_git_info(const std::string& path, const std::string& file_hash) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(file, ec)) return Dict();
  fs::path dir = file.parent_path();
  if (!may_be_in_repository(dir)) return Dict();
  try {
    // The three asks run side by side: a run in a repository waits for
    // the slowest, not for their sum. rev-parse gives the top level,
    // commit and branch in one: it fails as a whole where there is no
    // commit yet, and a repository without a commit tracks nothing.
    auto ask = [&dir](std::vector<std::string> words) {
      return std::async(std::launch::async, git, dir, std::move(words));
    };
    auto rev_parse = ask({"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"});
    auto file_status = ask({"status", "--porcelain", "--ignored", "--", file.string()});
    auto remote = ask({"config", "--get", "remote.origin.url"});
    auto facts = rev_parse.get();
    auto status = file_status.get();
    auto url = remote.get();
    if (!facts) return Dict();
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin <= facts->size();) {
      std::size_t end = facts->find('\n', begin);
      if (end == std::string::npos) end = facts->size();
      lines.push_back(facts->substr(begin, end - begin));
      begin = end + 1;
    }
    if (lines.size() != 3 || lines[0].empty()) return Dict();
    const std::string& top = lines[0];
    const std::string& commit = lines[1];
    const std::string& branch = lines[2];
    if (!status) return Dict();
    // "??" untracked, "!!" ignored: the repository does not hold the file.
    if (status->rfind("??", 0) == 0 || status->rfind("!!", 0) == 0)
      return Dict();

    Dict info;
    info.set("repository", top);
    info.set("path", fs::relative(file, fs::path(top), ec).generic_string());
    info.set("commit", commit);
    info.set("branch", branch);
    info.set("remote", url && !url->empty() ? Value(*url) : Value());
    info.set("modified", !status->empty());
    info.set("file_hash", file_hash);
    return info;
  } catch (const OSError&) {
    return Dict();  // git is not installed or cannot start
  }
}

}  // namespace tolvar::reporter::utils
