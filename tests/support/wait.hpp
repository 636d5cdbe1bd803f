#pragma once
// Waiting, bounded, for what another process does: a file it writes, a
// process it starts or ends.

#include <chrono>
#include <functional>

namespace tolvar::test_support {

/// Whether `done` holds within `bound`. It is asked again after short
/// sleeps, so the test process stays single-threaded.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace tolvar::test_support
