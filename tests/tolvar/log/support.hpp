#pragma once
// What the log tests share: whole-file reads and handlers attached for one
// test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tolvar/log/logging.hpp"

namespace tolvar::log::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
