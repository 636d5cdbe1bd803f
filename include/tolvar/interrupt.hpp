#pragma once
// SIGINT, SIGTERM and SIGHUP are one path: the handler only notes the
// signal, and the run turns it into KeyboardInterrupt at check points
// (between hooks, tasks and waits), never inside the handler.

#include "tolvar/api.hpp"

namespace tolvar::interrupt {

/// Installs the handler of SIGINT, SIGTERM and SIGHUP (idempotent).
TOLVAR_API void install();
/// Whether one of them arrived since the last clear().
TOLVAR_API bool pending() noexcept;
/// The first of them since the last clear(), or 0.
TOLVAR_API int signal() noexcept;
/// How many arrived since the last clear().
TOLVAR_API int count() noexcept;
TOLVAR_API void clear() noexcept;
/// Notes `sig` as the handler would (tests, forwarded signals).
TOLVAR_API void raise_flag(int sig = 2) noexcept;
/// Throws KeyboardInterrupt when the flag is set, clearing it.
TOLVAR_API void check();
/// A descriptor that poll(2) sees readable while the flag is set, so a
/// wait in any thread wakes at once instead of at its next time step.
TOLVAR_API int wake_fd();
/// Called by the handler after it noted the signal, with its number; it
/// must be async-signal-safe. Null removes it.
TOLVAR_API void set_signal_hook(void (*hook)(int)) noexcept;

}  // namespace tolvar::interrupt
