#pragma once
// What the mail bot's tests share: a real SMTP server on loopback (the
// aiosmtpd sink of the mail message tests, which parses every message it
// receives with Python's email package), and the records of a logger.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/log/logging.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex::testing {

/// aiosmtpd on a free loopback port; each message it receives is written
/// to `dir`/N.json (envelope, decoded headers, MIME tree with each leaf's
/// text, parser defects, raw text).
class SmtpSink {
 public:
  /// With `auth_user`, AUTH is required, the password being
  /// `auth_password`.
  explicit SmtpSink(const std::filesystem::path& dir,
                    const std::string& auth_user = {},
                    const std::string& auth_password = {})
      : dir_(dir), port_(os::net::pick_free_port("127.0.0.1")) {
    std::filesystem::create_directories(dir_);
    os::SpawnOptions options;
    options.argv = {"/usr/bin/python3",
                    TOLVAR_SOURCE_DIR "/tests/tolvar/utils/smtp_sink.py",
                    std::to_string(port_), dir_.string()};
    if (!auth_user.empty()) {
      options.argv.insert(options.argv.end(), {"--auth-user", auth_user});
      options.env_update["SMTP_SINK_PASSWORD"] = auth_password;
    }
    options.std_in = os::Redirect::null();
    options.std_out = os::Redirect::pipe();
    process_ = os::spawn(options);
    wait_ready();
  }

  int port() const { return port_; }

  /// What arrived, in order.
  std::vector<Value> messages() const {
    std::vector<Value> out;
    for (int n = 1;; ++n) {
      std::filesystem::path path = dir_ / (std::to_string(n) + ".json");
      if (!std::filesystem::exists(path)) return out;
      out.push_back(from_json(os::fs::read_text(path), path.string()));
    }
  }

 private:
  void wait_ready() {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "SMTP sink did not start; said: " << seen;
      pollfd p{process_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "SMTP sink ended before it was ready; said: " << seen;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path dir_;
  int port_;
  os::Process process_;
};

/// The value at a path of mapping keys.
inline const Value& at_path(const Value& record,
                            std::initializer_list<const char*> path) {
  const Value* v = &record;
  for (const char* step : path) v = &v->as_dict().at(step);
  return *v;
}

/// The MIME leaves of a received message, depth first.
inline void collect_leaves(const Value& node, std::vector<Value>& out) {
  if (const Value* parts = node.as_dict().find("parts")) {
    for (const Value& part : parts->as_list()) collect_leaves(part, out);
  } else {
    out.push_back(node);
  }
}

struct LogEntry {
  int level;
  std::string message;
  std::optional<std::string> exc_text;
};

/// Captures a logger's records at every level while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view name)
      : logger_(log::getLogger(name)),
        handler_(std::make_shared<Handler>()),
        level_(logger_.level()),
        propagate_(logger_.propagate) {
    logger_.setLevel(log::kDebug);
    logger_.addHandler(handler_);
    logger_.propagate = false;  // keeps the console quiet
  }
  ~LogCapture() {
    logger_.removeHandler(handler_);
    logger_.setLevel(level_);
    logger_.propagate = propagate_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogEntry>& entries() const { return handler_->entries; }
  /// "LEVEL: message" of each record.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : entries())
      out.push_back(log::level_name(e.level) + ": " + e.message);
    return out;
  }

 private:
  class Handler : public log::Handler {
   public:
    void emit(const log::LogRecord& record) override {
      entries.push_back({record.levelno, record.message, record.exc_text});
    }
    std::vector<LogEntry> entries;
  };
  log::Logger& logger_;
  std::shared_ptr<Handler> handler_;
  int level_;
  bool propagate_;
};

}  // namespace tolvar::runvex::testing
