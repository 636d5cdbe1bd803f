/*
 * Polls a condition every 10 ms until a deadline; it is asked at least once, even with a zero
 * bound.
 */
#include "support/wait.hpp"

#include <thread>

namespace tolvar::test_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tolvar::test_support
