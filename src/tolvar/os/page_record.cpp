/*
 * Records which pages of read-only file mappings are present in one process, so that another
 * sharing the record can map them in advance and avoid the page faults. The record lives in shared
 * anonymous memory, so it has to be created before the fork that separates the two. note_mapped
 * fills it once, moving the state from kEmpty through kNoting to kNoted; map_noted does nothing
 * before that. The addresses are useful only where the same files are mapped at the same places,
 * as in forked relatives.
 */
#include "tolvar/os/page_record.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"

#ifndef MADV_POPULATE_READ
// For system headers that lack the constant; a kernel that lacks the feature is handled in
// map_noted.
#define MADV_POPULATE_READ 22
#endif

namespace tolvar::os {

namespace {

enum State : int { kEmpty, kNoting, kNoted };

// A work path touches some hundreds of runs; more are dropped, which only
// leaves their pages to be faulted in as before.
constexpr std::size_t kMaxRuns = 8192;

// `start` is a byte address and `pages` a count: with 4096-byte pages, {0x7000, 3} covers 0x7000
// up to 0xa000.
struct Run {
  std::uintptr_t start;
  std::uintptr_t pages;
};

// A line of /proc/self/maps that is a read-only mapping of a file.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
};

std::optional<Mapping> read_only_file(std::string_view line) {
  // start-end perms offset dev inode [path]
  Mapping m;
  const char* p = line.data();
  const char* end = p + line.size();
  auto [dash, e1] = std::from_chars(p, end, m.start, 16);
  if (e1 != std::errc() || dash == end || *dash != '-') return std::nullopt;
  auto [space, e2] = std::from_chars(dash + 1, end, m.end, 16);
  // Six characters guarantee that the four permission letters after the space can be read.
  if (e2 != std::errc() || end - space < 6) return std::nullopt;
  std::string_view perms(space + 1, 4);
  if (perms[0] != 'r' || perms[1] == 'w') return std::nullopt;
  // The inode is the fifth field; 0 is an anonymous or special mapping.
  std::string_view rest(space + 1, static_cast<std::size_t>(end - space - 1));
  // Each round drops one field: "r-xp 00000000 08:01 42 /x" loses permissions, offset and device,
  // leaving "42 /x".
  for (int field = 0; field < 3; ++field) {
    std::size_t gap = rest.find(' ');
    if (gap == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(gap + 1);
  }
  if (rest.empty() || rest.front() == '0') return std::nullopt;
  return m;
}

}  // namespace

// Only `state` is atomic. The plain fields belong to the process that set kNoting and may be read
// by others only after they see kNoted.
struct PageRecord::Shared {
  std::atomic<int> state{kEmpty};
  std::size_t count = 0;
  Run runs[kMaxRuns];
};

PageRecord PageRecord::create() {
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw_os_error(errno, "mmap");
  PageRecord record;
  record.shared_ = new (memory) Shared;
  return record;
}

PageRecord::PageRecord(PageRecord&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)) {}

PageRecord& PageRecord::operator=(PageRecord&& other) noexcept {
  if (this != &other) {
    if (shared_) ::munmap(shared_, sizeof(Shared));
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

// Each process unmaps its own view; the memory goes with the last one.
PageRecord::~PageRecord() {
  if (shared_) ::munmap(shared_, sizeof(Shared));
}

bool PageRecord::is_noted() const noexcept {
  return shared_ && shared_->state.load(std::memory_order_acquire) == kNoted;
}

void PageRecord::note_mapped() noexcept {
  if (!shared_) return;
  int expected = kEmpty;
  // Only the first caller, in whichever process, gets past this; a record is never filled twice.
  if (!shared_->state.compare_exchange_strong(expected, kNoting)) return;
  std::size_t count = 0;
  try {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::string maps = fs::read_bytes("/proc/self/maps");
    Fd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    // pagemap holds one 64-bit entry per page, so a full buffer covers 32 MiB of addresses with 4
    // KiB pages. Larger mappings take several rounds.
    std::vector<std::uint64_t> entries(8192);
    for (std::size_t at = 0; pagemap.is_open() && at < maps.size() && count < kMaxRuns;) {
      std::size_t nl = maps.find('\n', at);
      if (nl == std::string::npos) nl = maps.size();
      std::optional<Mapping> m = read_only_file(std::string_view(maps).substr(at, nl - at));
      at = nl + 1;
      if (!m) continue;
      for (std::uintptr_t first = m->start / page, last = m->end / page;
           first < last && count < kMaxRuns;) {
        const std::size_t n = std::min<std::uintptr_t>(last - first, entries.size());
        ssize_t got = ::pread(pagemap.get(), entries.data(), n * sizeof entries[0],
                              static_cast<off_t>(first * sizeof entries[0]));
        // Gives up on this mapping only; the outer loop goes on with the next line.
        if (got <= 0) break;
        const std::size_t read = static_cast<std::size_t>(got) / sizeof entries[0];
        for (std::size_t i = 0; i < read && count < kMaxRuns; ++i) {
          if (!(entries[i] >> 63)) continue;  // not present
          const std::uintptr_t address = (first + i) * page;
          Run* previous = count ? &shared_->runs[count - 1] : nullptr;
          // Adjoining pages extend the last run: present pages 5, 6 and 8 become a run of two and
          // a run of one.
          if (previous && previous->start + previous->pages * page == address) {
            ++previous->pages;
          } else {
            shared_->runs[count++] = Run{address, 1};
          }
        }
        first += read;
      }
    }
  } catch (const std::exception&) {
    // What was noted before the failure stands.
  }
  // The count is written before the release store, so a process that sees kNoted through is_noted
  // also sees the count and the runs.
  shared_->count = count;
  shared_->state.store(kNoted, std::memory_order_release);
}

void PageRecord::map_noted(int until) const noexcept {
  if (!is_noted()) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t i = 0; i < shared_->count; ++i) {
    pollfd ready{until, POLLIN, 0};
    // A poll without waiting before each run: once `until` has input, or has been hung up, the
    // remaining runs are left to ordinary faults. A negative `until` turns this off.
    if (until >= 0 && ::poll(&ready, 1, 0) > 0) return;
    const Run& run = shared_->runs[i];
    // A range no longer mapped here is skipped (ENOMEM); a kernel that
    // cannot populate says so at once (EINVAL).
    if (::madvise(reinterpret_cast<void*>(run.start), run.pages * page,
                  MADV_POPULATE_READ) != 0 &&
        errno == EINVAL && i == 0)
      return;
  }
}

}  // namespace tolvar::os
