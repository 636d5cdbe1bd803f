#pragma once

#include "tolvar/api.hpp"

namespace tolvar::runvex {

/// Registers the runner core's own modules (tolvar.runvex.main,
/// tolvar.runvex.job, tolvar.runvex.keepsake, tolvar.runvex.keepsake.base)
/// so configurations can name their classes. Idempotent.
TOLVAR_API void register_builtin_modules();

}  // namespace tolvar::runvex
