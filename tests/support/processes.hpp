#pragma once
// Looking at the machine's processes through /proc, for tests of what a
// run leaves behind. Processes come and go meanwhile: one that ended is
// simply not there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::test_support {

/// A file of /proc, empty when the process went away meanwhile (or is not
/// ours to read).
std::string proc_file(const std::filesystem::path& path);

struct ProcessEntry {
  pid_t pid, ppid, pgrp;
};

/// The processes that have not ended; a zombie waiting for its parent has.
std::vector<ProcessEntry> live_processes();

/// The entry of `pid` while it has not ended.
std::optional<ProcessEntry> live_process(pid_t pid);

/// Whether `id` (a pid) or a member of the process group -`id` is still
/// there after up to `bound`: ends are reaped asynchronously, so it is
/// looked at again until it is gone.
bool still_there(pid_t id, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace tolvar::test_support
