#pragma once
// SIGINT turns into KeyboardInterrupt at check points: the run checks
// between hooks, tasks and waits, never inside a signal handler.

#include "tolvar/api.hpp"

namespace tolvar::interrupt {

/// Installs the SIGINT handler that sets the flag (idempotent).
TOLVAR_API void install();
/// Whether SIGINT arrived since the last clear().
TOLVAR_API bool pending() noexcept;
TOLVAR_API void clear() noexcept;
/// Sets the flag as SIGINT would (tests, forwarded signals).
TOLVAR_API void raise_flag() noexcept;
/// Throws KeyboardInterrupt when the flag is set, clearing it.
TOLVAR_API void check();

}  // namespace tolvar::interrupt
