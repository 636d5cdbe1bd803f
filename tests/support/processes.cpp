/*
 * Reads process state from /proc and polls it until a process or group is gone. A process that
 * vanishes between listing and reading yields empty text, which parses to no entry.
 */
#include "support/processes.hpp"

#include <sstream>

#include "support/wait.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::test_support {

std::string proc_file(const std::filesystem::path& path) {
  try {
    return os::fs::read_bytes(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<ProcessEntry> live_process(pid_t pid) {
  std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold ')' or blanks, so parsing starts after the
  // last one: "7 (a) b) S 1 7" leaves "S 1 7".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  if (!rest || state == 'Z' || state == 'X') return std::nullopt;
  return ProcessEntry{pid, ppid, pgrp};
}

std::vector<ProcessEntry> live_processes() {
  std::vector<ProcessEntry> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto process = live_process(std::stoi(name))) out.push_back(*process);
  }
  return out;
}

bool still_there(pid_t id, std::chrono::milliseconds bound) {
  // For id 42 the pid is compared with 42, for -42 the process group is.
  auto exists = [id] {
    for (const ProcessEntry& p : live_processes())
      if (id > 0 ? p.pid == id : p.pgrp == -id) return true;
    return false;
  };
  return !wait_until([&] { return !exists(); }, bound);
}

}  // namespace tolvar::test_support
