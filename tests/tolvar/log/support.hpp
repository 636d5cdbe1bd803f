#pragma once
// What the log tests share: handlers attached for one test.

#include <memory>
#include <utility>

#include "tolvar/log/logging.hpp"

namespace tolvar::log::testing {

/// Takes a handler off a logger when the test ends, so tests sharing the
/// process-wide hierarchy stay independent.
class Attached {
 public:
  Attached(Logger& logger, std::shared_ptr<Handler> handler)
      : logger_(logger), handler_(std::move(handler)) {
    logger_.add_handler(handler_);
  }
  ~Attached() { logger_.remove_handler(handler_); }

 private:
  Logger& logger_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace tolvar::log::testing
