#pragma once
// Process-exit handlers of the job process: our own registry, run once at
// the normal end of the job process. Unlike std::atexit, handlers belong
// to the process that registered them, so a forked child never runs its
// parent's.

#include <cstdint>
#include <functional>

#include "tolvar/api.hpp"

namespace tolvar::os::atexit {

using HandlerId = std::uint64_t;

/// Adds a handler; handlers run in reverse order of registration.
TOLVAR_API HandlerId register_handler(std::function<void()> handler);
/// Adds a handler that runs after every register_handler() one, whatever
/// the order of registration (last-registered of these first).
TOLVAR_API HandlerId register_last(std::function<void()> handler);
/// Removes a handler that has not run; returns whether it was there.
TOLVAR_API bool unregister(HandlerId id) noexcept;
/// Runs, once each, the handlers this process registered; handlers of the
/// parent of a forked child are skipped. A handler that throws gets its
/// traceback printed on stderr and the next one runs. Handlers added while
/// running run too; a second call runs only handlers added since. Never
/// throws.
TOLVAR_API void run_handlers() noexcept;

/// The exit status the process is about to end with, set by the program
/// before it runs the handlers (a handler that replaces the process can
/// still tell it); null until set.
TOLVAR_API void set_exit_status(int status) noexcept;
TOLVAR_API const int* exit_status() noexcept;

}  // namespace tolvar::os::atexit
