/*
 * Keeps a process-wide list of exit callbacks and runs them one at a time, newest first, holding
 * back those from register_last until no ordinary one is left. Each entry carries the pid that
 * registered it, so a forked child skips what it inherited. One mutex guards the list;
 * run_handlers calls a handler only after that lock is released, so a handler may itself register
 * or unregister. The exit status is a separate pair of plain variables outside the lock.
 */
#include "tolvar/os/atexit.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"

namespace tolvar::os::atexit {
namespace {

struct Entry {
  HandlerId id;
  pid_t owner;
  bool is_last;
  std::function<void()> handler;
};

struct Registry {
  std::mutex mutex;
  HandlerId next_id = 1;
  std::vector<Entry> entries;  // registration order
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives static destructors
  return *instance;
}

HandlerId add(std::function<void()> handler, bool is_last) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  HandlerId id = r.next_id++;
  r.entries.push_back({id, ::getpid(), is_last, std::move(handler)});
  return id;
}

// The next handler to run in this process: the latest ordinary one, else
// the latest "last" one. Handlers of other processes stay (they are the
// parent's, copied by fork).
std::optional<Entry> take_next(pid_t self) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (bool want_last : {false, true}) {
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
      if (it->owner == self && it->is_last == want_last) {
        Entry entry = std::move(*it);
        // base() of a reverse iterator points one past its element, so stepping once first makes
        // it name the entry just moved out.
        r.entries.erase(std::next(it).base());
        return entry;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

HandlerId register_handler(std::function<void()> handler) {
  return add(std::move(handler), false);
}

HandlerId register_last(std::function<void()> handler) {
  return add(std::move(handler), true);
}

bool unregister(HandlerId id) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.entries.begin(), r.entries.end(),
                         [id](const Entry& e) { return e.id == id; });
  if (it == r.entries.end()) return false;
  r.entries.erase(it);
  return true;
}

void run_handlers() noexcept {
  const pid_t self = ::getpid();
  // The list is searched afresh each round, so a handler added by a running handler still gets its
  // turn. With ordinary A, then B, and last L, the order is B, A, L.
  for (;;) {
    std::optional<Entry> entry;
    try {
      entry = take_next(self);
    } catch (...) {
      return;
    }
    if (!entry) return;
    try {
      if (entry->handler) entry->handler();
    } catch (...) {
      std::string text = format_exception(std::current_exception());
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
    }
  }
}

namespace {
int status_value = 0;
bool status_set = false;
}  // namespace

void set_exit_status(int status) noexcept {
  status_value = status;
  status_set = true;
}

// Null until a status has been set, which tells an explicit 0 from none.
const int* exit_status() noexcept { return status_set ? &status_value : nullptr; }

}  // namespace tolvar::os::atexit
