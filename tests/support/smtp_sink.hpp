#pragma once
// A real SMTP server on loopback for the mail tests: aiosmtpd, run by
// smtp_sink.py, which parses every message it receives with Python's email
// package.

#include <filesystem>
#include <string>
#include <vector>

#include "support/value_path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/utils/email.hpp"
#include "tolvar/value.hpp"

namespace tolvar::test_support {

/// aiosmtpd on a free loopback port; each message it receives is written
/// to `dir`/N.json (envelope, decoded headers, MIME tree with each leaf's
/// text and bytes, parser defects, raw text).
class SmtpSink {
 public:
  /// With `auth_user`, AUTH is required, the password being
  /// `auth_password`. Waits (bounded) until the server is ready.
  explicit SmtpSink(const std::filesystem::path& dir, const std::string& auth_user = {},
                    const std::string& auth_password = {});

  int port() const { return port_; }
  /// Where to deliver, with a generous timeout.
  utils::SmtpSettings settings() const;
  /// What arrived, in order.
  std::vector<Value> messages() const;
  /// The one message that arrived; fails the test when there are more or
  /// none.
  Value only_message() const;

 private:
  void wait_ready();

  std::filesystem::path dir_;
  int port_;
  os::Process process_;
};

/// The MIME leaves of a node of a received message, depth first.
std::vector<Value> leaves(const Value& node);

}  // namespace tolvar::test_support
