#pragma once
// What did not pass, as the end of a run lists it before "Results:".

#include <string>

#include "tolvar/results/results.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {

/// From the finished job's result tree (job.details()): a heading, then one
/// line per task that did not pass (failed, errored, aborted, blocked) with
/// its result and cause, each followed by its level-1 sections that did
/// not pass, indented, with its cause where it is not its task's. Empty
/// when every task passed, or when `details` has no tasks.
std::string failure_list(const Value& details);

}  // namespace tolvar::runvex
